/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The public headers from C, as an installed caller includes them. */
#include <sctoken/sctoken.h>

/* Calls the monitor and token interface from plain C and turns the outcome into an exit status, 0
   when every check holds. No main loop runs here, so the handler mainly has to compile and
   connect. */
static void
on_inserted (ScSecurityTokenMonitor *monitor, ScSecurityToken *token, gpointer data)
{
  (void) monitor;
  (void) data;
  (void) sc_security_token_get_state (token);
}

int
main (void)
{
  ScSecurityTokenMonitor *monitor = sc_security_token_monitor_new (NULL);
  char *path;
  int status;

  g_signal_connect (monitor, "security-token-inserted", G_CALLBACK (on_inserted), NULL);
  path = sc_security_token_monitor_get_module_path (monitor);
  /* A monitor created with NULL must report no module path; the comparisons with 4 and 1 pin enum
     values that callers compile in. */
  status = SC_IS_SECURITY_TOKEN_MONITOR (monitor) && path == NULL && SC_SECURITY_TOKEN_MONITOR_ERROR != 0
               && SC_SECURITY_TOKEN_MONITOR_ERROR_EVENT_REPORT == 4 && SC_SECURITY_TOKEN_STATE_REMOVED == 1
             ? 0
             : 1;
  g_object_unref (monitor);
  return status;
}
