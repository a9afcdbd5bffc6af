/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* How the event thread paces its waits when the driver's wait comes back
 * without a slot, and when it re-initializes the driver. Not installed. */
#ifndef SC_SECURITY_TOKEN_MONITOR_PACING_H
#define SC_SECURITY_TOKEN_MONITOR_PACING_H

#include <glib.h>

/* A wait that returns without an event (NSS's code 0 or SEC_ERROR_NO_EVENT)
 * is spurious; any other code is a failure. A driver may return either at
 * once, again and again: a confused driver, or one whose context went stale
 * (a reader daemon that restarted: only a new initialization of the driver
 * reaches the new one). So a failure, or more than a few spurious returns in
 * a row, has the thread re-initialize the driver before it waits again; and
 * after a few such returns or failed re-initializations in a row the thread
 * sleeps before the next try, longer each time up to about a second, and
 * says so once instead of once per pass.
 *
 * Returns, failures and re-initializations form an episode that ends only
 * with a healthy wait: one that returned a slot, or one that blocked for a
 * while before it came back (a failure after such a wait starts the next
 * episode); or with a re-initialization that found tokens come or go. An
 * episode whose failures have lasted sc_wait_failures_last_at_most_us ends
 * the thread; spurious returns alone never do. */
#ifndef SC_WAIT_FAILURES_LAST_AT_MOST_S
/* Test builds of the library define it shorter, so that their tests need
 * not wait out the real budget; the installed library and watcher keep this. */
#define SC_WAIT_FAILURES_LAST_AT_MOST_S 30
#endif
constexpr gint64 sc_wait_failures_last_at_most_us = SC_WAIT_FAILURES_LAST_AT_MOST_S * G_USEC_PER_SEC;

/* The time and the sleeps of the pacing; tests set their own. Plain
 * function pointers, not virtual functions: the event thread also runs in a
 * process that has run out of descriptors, where the sanitizer's check of
 * a virtual call cannot read the object's type and reports it as broken. */
struct ScPacingClock
{
  /* Monotonic, in microseconds. */
  gint64 (*now) (ScPacingClock *clock);
  void (*sleep) (ScPacingClock *clock, gint64 us);
  static ScPacingClock &system ();
};

/* What the thread does next. */
enum class ScWaitStep
{
  wait,         /* wait for the next event */
  reinitialize, /* re-initialize the driver first */
  give_up,      /* end the thread: the failures have lasted too long */
};

class ScWaitPacing
{
public:
  explicit ScWaitPacing (ScPacingClock &clock = ScPacingClock::system ()) : clock_ (&clock) {}

  /* Called just before each wait. */
  void before_wait ();
  /* The wait returned a slot. */
  void after_event ();
  /* The wait returned no slot; error_code is PORT_GetError's. Logs and
   * sleeps as the pace demands. */
  ScWaitStep after_empty_return (int error_code);
  /* A re-initialization ended: the driver shows its slots again (and
   * tokens came or went meanwhile: found_changes), or it does not, and why.
   * Logs and sleeps as the pace demands; never asks to wait on a driver
   * that could not be re-initialized. */
  ScWaitStep after_reinitialization (bool works, bool found_changes, const char *why);

private:
  /* One more return at once or failed re-initialization in a row; sleeps
   * once there have been a few. */
  void pace ();
  /* A failure: the episode's failures have lasted too long, or not. */
  bool failing_too_long (gint64 now);
  ScWaitStep reinitialize ();

  ScPacingClock *clock_;
  gint64 wait_started_ = 0;
  int returns_in_a_row_ = 0;
  gint64 delay_us_ = 0;
  gint64 failing_since_ = 0;
  bool said_backing_off_ = false;
  bool said_reinitializing_ = false;
  enum class Outcome
  {
    none,
    works,
    fails
  } last_outcome_ = Outcome::none;
};

#endif /* SC_SECURITY_TOKEN_MONITOR_PACING_H */
