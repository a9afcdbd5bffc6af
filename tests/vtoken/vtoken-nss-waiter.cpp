/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* vtoken-nss-waiter MODULE: loads the driver into NSS, prints "waiting",
 * blocks in one SECMOD_WaitForAnyTokenEvent and prints "event ID PRESENT
 * LABEL", or "error CODE". Exit status 0 when an event came. */
#include <nss.h>
#include <pk11pub.h>
#include <secmod.h>

#include <cstdio>
#include <string>

int
main (int argc, char **argv)
{
  if (argc != 2)
    {
      fprintf (stderr, "usage: vtoken-nss-waiter MODULE\n");
      return 2;
    }
  if (NSS_Initialize ("/nonexistent/nssdb", "", "", "secmod.db", 191) != SECSuccess)
    {
      printf ("error %d\n", PORT_GetError ());
      return 1;
    }
  std::string spec = std::string ("library=\"") + argv[1] + "\" name=\"vtoken\"";
  SECMODModule *mod = SECMOD_LoadUserModule (spec.data (), nullptr, PR_FALSE);
  int status = 1;
  if (mod && mod->loaded)
    {
      printf ("waiting\n");
      fflush (stdout);
      PK11SlotInfo *slot = SECMOD_WaitForAnyTokenEvent (mod, 0, PR_SecondsToInterval (1));
      if (slot)
        {
          bool present = PK11_IsPresent (slot);
          printf ("event %lu %d %s\n", static_cast<unsigned long> (PK11_GetSlotID (slot)), present ? 1 : 0,
                  present ? PK11_GetTokenName (slot) : "");
          PK11_FreeSlot (slot);
          status = 0;
        }
      else
        printf ("error %d\n", PORT_GetError ());
    }
  else
    printf ("error %d\n", PORT_GetError ());
  fflush (stdout);
  if (mod)
    SECMOD_DestroyModule (mod);
  NSS_Shutdown ();
  return status;
}
