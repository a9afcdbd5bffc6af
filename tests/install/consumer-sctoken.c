/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A consumer of libsctoken built from the staged install through
 * pkg-config. */
#include <sctoken/sctoken.h>

#include <stdio.h>

int
main (void)
{
  ScSecurityTokenMonitor *monitor = sc_security_token_monitor_new ("/x/driver.so");
  char *path = sc_security_token_monitor_get_module_path (monitor);
  int ok = SC_IS_SECURITY_TOKEN_MONITOR (monitor) && g_strcmp0 (path, "/x/driver.so") == 0
           && !sc_security_token_monitor_has_login_token (monitor);

  printf ("sctoken consumer: %s\n", ok ? "ok" : "wrong results");
  g_free (path);
  g_object_unref (monitor);
  return ok ? 0 : 1;
}
