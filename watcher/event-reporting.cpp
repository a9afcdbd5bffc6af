/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The standard-output protocol: one letter per token event, "I" for an
 * insertion and "R" for a removal, with no separator, flushed at once.
 * Nothing else is ever written to standard output; diagnostics go to
 * syslog. */
#include "event-reporting.h"

#include "standard-streams.h"

#include "common/log-queue.h"
#include "token/securitytokenmonitor.h"

#include <glib-object.h>

static ScSecurityTokenMonitor *security_token_monitor;

/* Connected swapped: the letter (the connection's data) comes first. */
static void
on_security_token_event (const char *letter, ScSecurityToken *token, ScSecurityTokenMonitor *monitor)
{
  (void) token;
  (void) monitor;
  stw::log_debug ("security token event '%s' happened", letter);
  write_letter (letter[0]);
}

void
set_up_security_token_monitor (const char *driver_path)
{
  security_token_monitor = sc_security_token_monitor_new (driver_path);
  g_signal_connect_data (security_token_monitor, "security-token-inserted",
                         G_CALLBACK (on_security_token_event), (gpointer) "I", nullptr,
                         G_CONNECT_SWAPPED);
  g_signal_connect_data (security_token_monitor, "security-token-removed",
                         G_CALLBACK (on_security_token_event), (gpointer) "R", nullptr,
                         G_CONNECT_SWAPPED);

  GError *error = nullptr;
  if (sc_security_token_monitor_start (security_token_monitor, &error))
    return;

  g_object_unref (security_token_monitor);
  security_token_monitor = nullptr;
  if (error)
    {
      stw::log_debug ("%s", error->message);
      g_error_free (error);
    }
  else
    stw::log_debug ("could not start security token monitor");
}

void
shut_down_security_token_monitor ()
{
  if (!security_token_monitor)
    return;
  /* With the event thread running, the stop ends the process. */
  sc_security_token_monitor_stop (security_token_monitor);
  g_object_unref (security_token_monitor);
  security_token_monitor = nullptr;
}
