/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "securitytokenmonitor-pacing.h"

#include "securitytokenmonitor-private.h"

#include <secerr.h>
#include <prerror.h>
#include <secport.h>

namespace {

/* Returns that come sooner than this after the call are "at once". */
constexpr gint64 kAtOnceUs = G_USEC_PER_SEC;
constexpr int kReturnsBeforeBackingOff = 3;
constexpr gint64 kFirstDelayUs = 10 * 1000;
constexpr gint64 kLongestDelayUs = G_USEC_PER_SEC;

} // namespace

void
ScWaitPacing::before_wait ()
{
  wait_started_ = g_get_monotonic_time ();
}

void
ScWaitPacing::after_event ()
{
  if (failing_since_)
    SC_LOG ("[%u] waiting for token events works again \n");
  *this = ScWaitPacing ();
}

gboolean
ScWaitPacing::after_empty_return (int error_code)
{
  const gint64 now = g_get_monotonic_time ();
  const bool at_once = now - wait_started_ < kAtOnceUs;
  if (!at_once)
    {
      returns_in_a_row_ = 0;
      delay_us_ = 0;
      said_backing_off_ = false;
    }
  returns_in_a_row_++;

  if (error_code == 0 || error_code == SEC_ERROR_NO_EVENT)
    {
      /* A wait that blocked before it came back works; one that comes
       * back at once between failures proves nothing. */
      if (failing_since_ && !at_once)
        {
          SC_LOG ("[%u] waiting for token events works again \n");
          failing_since_ = 0;
        }
      if (returns_in_a_row_ <= kReturnsBeforeBackingOff)
        SC_LOG ("[%u] spurrious event occurred \n");
    }
  else if (!failing_since_)
    {
      failing_since_ = now;
      const char *text = PORT_ErrorToString (error_code);
      SC_LOG ("[%u] waiting for token events failed - %s (%d), trying again \n", text ? text : "unknown error",
              error_code);
    }
  else if (now - failing_since_ >= sc_wait_failures_last_at_most_us)
    return FALSE;

  if (returns_in_a_row_ > kReturnsBeforeBackingOff)
    {
      if (!said_backing_off_)
        SC_LOG ("[%u] the driver's wait keeps returning at once, slowing down \n");
      said_backing_off_ = true;
      delay_us_ = delay_us_ ? MIN (2 * delay_us_, kLongestDelayUs) : kFirstDelayUs;
      stw::send_log (); /* not held back by the sleep */
      g_usleep (delay_us_);
    }
  return TRUE;
}
