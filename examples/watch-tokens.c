/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Prints every insertion and removal of a token of one PKCS #11 driver. */
#include <sctoken/sctoken.h>

#include <stdio.h>

/* Serves both signals: the user data given at connection, "inserted" or "removed", is the word
   printed before the token's name. The flush gets each line out at once even when stdout is a
   pipe, and the name is freed here. */
static void
on_token (ScSecurityTokenMonitor *monitor, ScSecurityToken *token, gpointer what)
{
  char *name = sc_security_token_get_name (token);

  (void) monitor;
  printf ("%s: %s\n", (const char *) what, name);
  fflush (stdout);
  g_free (name);
}

int
main (int argc, char **argv)
{
  ScSecurityTokenMonitor *monitor = sc_security_token_monitor_new (argc > 1 ? argv[1] : NULL);
  GError *error = NULL;

  /* The handlers are connected before the start, so that no signal emitted from then on is missed. */
  g_signal_connect (monitor, "security-token-inserted", G_CALLBACK (on_token), "inserted");
  g_signal_connect (monitor, "security-token-removed", G_CALLBACK (on_token), "removed");
  if (!sc_security_token_monitor_start (monitor, &error))
    {
      fprintf (stderr, "%s\n", error->message);
      return 1;
    }
  printf ("watching\n");
  fflush (stdout);
  /* Nothing quits this loop, so the program watches until it is killed. */
  g_main_loop_run (g_main_loop_new (NULL, FALSE));
  return 0;
}
