/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* How the event thread paces its waits when the driver's wait comes back
 * without a slot. Not installed. */
#ifndef SC_SECURITY_TOKEN_MONITOR_PACING_H
#define SC_SECURITY_TOKEN_MONITOR_PACING_H

#include <glib.h>

/* A wait that returns without an event (NSS's code 0 or SEC_ERROR_NO_EVENT)
 * is spurious; any other code is a failure. A driver may return either at
 * once, again and again (a confused driver, a reader daemon that restarts):
 * after a few such returns in a row the thread sleeps before the next wait,
 * longer each time up to about a second, and says so once instead of once
 * per pass. Failures are retried the same way until they have lasted
 * sc_wait_failures_last_at_most_us; then the thread gives up. A slot
 * returned, or a wait that blocked for a while before it came back, starts
 * afresh. */
#ifndef SC_WAIT_FAILURES_LAST_AT_MOST_S
/* Test builds of the library define it shorter, so that their tests need
 * not wait out the real budget; the installed library and watcher keep this. */
#define SC_WAIT_FAILURES_LAST_AT_MOST_S 30
#endif
constexpr gint64 sc_wait_failures_last_at_most_us = SC_WAIT_FAILURES_LAST_AT_MOST_S * G_USEC_PER_SEC;

class ScWaitPacing
{
public:
  /* Called just before each wait. */
  void before_wait ();
  /* The wait returned a slot. */
  void after_event ();
  /* The wait returned no slot; error_code is PORT_GetError's. Logs, sleeps
   * as the pace demands, and returns FALSE when the thread should give up. */
  gboolean after_empty_return (int error_code);

private:
  gint64 wait_started_ = 0;
  int returns_in_a_row_ = 0;
  gint64 delay_us_ = 0;
  gint64 failing_since_ = 0;
  bool said_backing_off_ = false;
};

#endif /* SC_SECURITY_TOKEN_MONITOR_PACING_H */
