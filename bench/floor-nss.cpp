/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "floor-nss.h"

#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secerr.h>

#include <cstdio>
#include <string>

namespace stw::bench {

// Starts NSS without databases, loads one PKCS #11 module into it and turns that module's token
// events into callbacks. NSS has to be initialised before the module can load, and
// floor_wait_for_events needs the module returned here.
SECMODModule *floor_load_module (const char *program, const char *path)
{
  const unsigned flags = NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB | NSS_INIT_FORCEOPEN |
                         NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE | NSS_INIT_PK11RELOAD;
  if (NSS_Initialize ("/etc/pki/nssdb", "", "", "secmod.db", flags) != SECSuccess) {
    std::fprintf (stderr, "%s: NSS_Initialize failed: %d\n", program, PORT_GetError ());
    return nullptr;
  }
  std::string spec = "library=\"" + std::string (path) + "\"";
  SECMODModule *module = SECMOD_LoadUserModule (spec.data (), nullptr, PR_FALSE);
  // NSS can return a module object whose library failed to load, so the loaded flag is tested as
  // well.
  if (!module || !module->loaded) {
    std::fprintf (stderr, "%s: cannot load %s: %d\n", program, path, PORT_GetError ());
    return nullptr;
  }
  return module;
}

int floor_wait_for_events (SECMODModule *module, const std::function<bool (PK11SlotInfo *)> &on_event)
{
  for (;;) {
    /* A stale code of an earlier call is not the wait's own. */
    PORT_SetError (0);
    PK11SlotInfo *slot = SECMOD_WaitForAnyTokenEvent (module, 0, PR_SecondsToInterval (1));
    if (!slot) {
      int error = PORT_GetError ();
      // Neither code is a failure of the wait, so the loop goes on.
      if (error == 0 || error == SEC_ERROR_NO_EVENT)
        continue;
      return error;
    }
    bool go_on = on_event (slot);
    // The wait hands over a slot reference; releasing it before go_on is tested covers both
    // outcomes.
    PK11_FreeSlot (slot);
    if (!go_on)
      return 0;
  }
}

} // namespace stw::bench
