/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "securitytokenmonitor-pacing.h"

#include "securitytokenmonitor-private.h"

#include <secerr.h>
#include <prerror.h>
#include <secport.h>

namespace {

/* Returns that come sooner than this after the call are "at once". */
constexpr gint64 kAtOnceUs = G_USEC_PER_SEC;
// Compared with <=, so three returns in a row pass without a sleep and the fourth is the first to
// be slowed.
constexpr int kReturnsBeforeBackingOff = 3;
constexpr gint64 kFirstDelayUs = 10 * 1000;
constexpr gint64 kLongestDelayUs = G_USEC_PER_SEC;

} // namespace

ScPacingClock &
ScPacingClock::system ()
{
  static ScPacingClock clock = {
    [] (ScPacingClock *) { return g_get_monotonic_time (); },
    [] (ScPacingClock *, gint64 us) { g_usleep (us); },
  };
  return clock;
}

void
ScWaitPacing::before_wait ()
{
  wait_started_ = clock_->now (clock_);
}

void
ScWaitPacing::after_event ()
{
  // Replacing the whole object clears the count, the delay, the failure start and the said-once
  // flags together, so the next episode logs afresh and starts again from the shortest delay. Only
  // the clock is carried over.
  if (failing_since_)
    SC_LOG ("[%u] waiting for token events works again \n");
  *this = ScWaitPacing (*clock_);
}

ScWaitStep
ScWaitPacing::after_empty_return (int error_code)
{
  // Read before the possible reset below, so a failure that ends a long wait still starts its new
  // episode at this time.
  const gint64 now = clock_->now (clock_);
  /* A wait that blocked before it came back worked: the episode is over,
   * whatever this return says. */
  if (now - wait_started_ >= kAtOnceUs)
    after_event ();

  if (error_code == 0 || error_code == SEC_ERROR_NO_EVENT)
    {
      returns_in_a_row_++;
      if (returns_in_a_row_ <= kReturnsBeforeBackingOff)
        {
          SC_LOG ("[%u] spurrious event occurred \n");
          return ScWaitStep::wait;
        }
      pace ();
      return reinitialize ();
    }

  if (!failing_since_)
    {
      // The first failure only starts the budget; giving up is considered from the second one on.
      failing_since_ = now;
      const char *text = PORT_ErrorToString (error_code);
      SC_LOG ("[%u] waiting for token events failed - %s (%d), trying again \n", text ? text : "unknown error",
              error_code);
    }
  else if (failing_too_long (now))
    return ScWaitStep::give_up;
  returns_in_a_row_++;
  pace ();
  return reinitialize ();
}

ScWaitStep
ScWaitPacing::after_reinitialization (bool works, bool found_changes, const char *why)
{
  if (works)
    {
      if (last_outcome_ != Outcome::works)
        SC_LOG ("[%u] security token driver re-initialized \n");
      // Without changes the count, delay and failure start stay as they are: a driver that
      // re-initializes well but whose wait still returns at once keeps slowing down.
      last_outcome_ = Outcome::works;
      /* The driver sees tokens again: as good as an event. */
      if (found_changes)
        after_event ();
      return ScWaitStep::wait;
    }

  // Read after the re-initialization, so the time that took counts against the failure budget too.
  const gint64 now = clock_->now (clock_);
  if (!failing_since_)
    failing_since_ = now;
  else if (failing_too_long (now))
    return ScWaitStep::give_up;
  if (last_outcome_ != Outcome::fails)
    SC_LOG ("[%u] security token driver could not be re-initialized - %s, trying again \n", why);
  last_outcome_ = Outcome::fails;
  returns_in_a_row_++;
  pace ();
  return reinitialize ();
}

void
ScWaitPacing::pace ()
{
  if (returns_in_a_row_ <= kReturnsBeforeBackingOff)
    return;
  if (!said_backing_off_)
    SC_LOG ("[%u] the driver's wait keeps returning at once, slowing down \n");
  said_backing_off_ = true;
  // Doubles from 10 ms: 20, 40, 80, 160, 320, 640, then 1000 instead of 1280, where it stays until
  // the episode ends.
  delay_us_ = delay_us_ ? MIN (2 * delay_us_, kLongestDelayUs) : kFirstDelayUs;
  stw::send_log (); /* not held back by the sleep */
  clock_->sleep (clock_, delay_us_);
}

bool
ScWaitPacing::failing_too_long (gint64 now)
{
  // Meaningful only once failing_since_ is set, as zero stands for no failure yet; both callers
  // test that first.
  return now - failing_since_ >= sc_wait_failures_last_at_most_us;
}

ScWaitStep
ScWaitPacing::reinitialize ()
{
  if (!said_reinitializing_)
    SC_LOG ("[%u] re-initializing the security token driver \n");
  said_reinitializing_ = true;
  return ScWaitStep::reinitialize;
}
