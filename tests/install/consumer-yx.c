/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A consumer of libyx built from the staged install through pkg-config. */
#include <yx/yx.h>

#include <stdio.h>

int
main (void)
{
  YxConfig *config;
  char *driver;
  int ok;

  config = yx_config_new ("/nonexistent/securitytokens.conf");
  yx_config_set_string (config, "SecurityTokens/Driver", "/x/driver.so");
  driver = yx_config_get_string (config, "SecurityTokens/Driver");
  ok = driver && g_strcmp0 (driver, "/x/driver.so") == 0 && yx_config_get_bool (config, "SecurityTokens/Enabled=true")
       && yx_strv_count (NULL) == 0;
  printf ("yx consumer: %s\n", ok ? "ok" : "wrong results");
  g_free (driver);
  yx_config_destroy (config);
  return ok ? 0 : 1;
}
