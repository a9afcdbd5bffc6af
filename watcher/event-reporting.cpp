/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The standard-output protocol: one letter per token event, "I" for an
 * insertion and "R" for a removal, with no separator, flushed at once.
 * Nothing else is ever written to standard output; diagnostics go to
 * syslog. */
#include "event-reporting.h"

#include "standard-streams.h"

#include "common/glib-ptr.h"
#include "common/log-queue.h"
#include "token/securitytokenmonitor.h"

#include <glib-object.h>

#include <utility>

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
  stw::GObjectPtr<ScSecurityTokenMonitor> monitor (sc_security_token_monitor_new (driver_path));
  g_signal_connect_data (monitor.get (), "security-token-inserted", G_CALLBACK (on_security_token_event),
                         (gpointer) "I", nullptr, G_CONNECT_SWAPPED);
  g_signal_connect_data (monitor.get (), "security-token-removed", G_CALLBACK (on_security_token_event), (gpointer) "R",
                         nullptr, G_CONNECT_SWAPPED);

  stw::GUniquePtr<GError> error;
  if (sc_security_token_monitor_start (monitor.get (), stw::GErrorOut (error)))
    {
      security_token_monitor = monitor.release ();
      return;
    }

  /* Released before the reason is logged. */
  monitor.reset ();
  stw::log_debug ("%s", error ? error->message : "could not start security token monitor");
}

void
shut_down_security_token_monitor ()
{
  if (!security_token_monitor)
    return;
  stw::GObjectPtr<ScSecurityTokenMonitor> monitor (std::exchange (security_token_monitor, nullptr));
  /* With the event thread running, the stop ends the process. */
  sc_security_token_monitor_stop (monitor.get ());
}
