/* The floor: the least a program can do to report token events through NSS.
 *
 *   bench-floor MODULE
 *
 * It initialises NSS the way the watcher does, loads MODULE, writes "ready"
 * to standard error, then only loops in SECMOD_WaitForAnyTokenEvent and
 * writes one letter per event to standard output: "I" when the slot holds a
 * token, "R" when it does not. Whatever the watcher costs above this is the
 * cost of the watcher itself. */
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secerr.h>
#include <secmod.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

int main (int argc, char **argv)
{
  if (argc != 2) {
    std::fprintf (stderr, "usage: bench-floor MODULE\n");
    return 2;
  }
  /* Same database, flags and module spec as the watcher's start-up. */
  const unsigned flags = NSS_INIT_READONLY | NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB | NSS_INIT_FORCEOPEN |
                         NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE | NSS_INIT_PK11RELOAD;
  if (NSS_Initialize ("/etc/pki/nssdb", "", "", "secmod.db", flags) != SECSuccess) {
    std::fprintf (stderr, "bench-floor: NSS_Initialize failed: %d\n", PORT_GetError ());
    return 1;
  }
  std::string spec = "library=\"" + std::string (argv[1]) + "\"";
  SECMODModule *module = SECMOD_LoadUserModule (spec.data (), nullptr, PR_FALSE);
  if (!module || !module->loaded) {
    std::fprintf (stderr, "bench-floor: cannot load %s: %d\n", argv[1], PORT_GetError ());
    return 1;
  }
  std::fprintf (stderr, "ready\n");
  std::fflush (stderr);

  for (;;) {
    PK11SlotInfo *slot = SECMOD_WaitForAnyTokenEvent (module, 0, PR_SecondsToInterval (1));
    if (!slot) {
      int error = PORT_GetError ();
      if (error == 0 || error == SEC_ERROR_NO_EVENT)
        continue;
      std::fprintf (stderr, "bench-floor: wait failed: %d\n", error);
      return 1;
    }
    char letter = PK11_IsPresent (slot) ? 'I' : 'R';
    PK11_FreeSlot (slot);
    while (write (STDOUT_FILENO, &letter, 1) < 0 && errno == EINTR) {
    }
  }
}
