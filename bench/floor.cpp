/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The NSS floor: the least a program can do to report token events through
 * NSS.
 *
 *   bench-floor MODULE
 *
 * It initialises NSS the way the watcher does, loads MODULE, writes "ready"
 * to standard error, then only loops in SECMOD_WaitForAnyTokenEvent and
 * writes one letter per event to standard output: "I" when the slot holds a
 * token, "R" when it does not. Whatever the watcher costs above this is the
 * cost of the watcher itself. */
#include "floor-nss.h"

#include <pk11pub.h>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

int main (int argc, char **argv)
{
  if (argc != 2) {
    std::fprintf (stderr, "usage: bench-floor MODULE\n");
    return 2;
  }
  SECMODModule *module = stw::bench::floor_load_module ("bench-floor", argv[1]);
  if (!module)
    return 1;
  std::fprintf (stderr, "ready\n");
  std::fflush (stderr);

  int error = stw::bench::floor_wait_for_events (module, [] (PK11SlotInfo *slot) {
    char letter = PK11_IsPresent (slot) ? 'I' : 'R';
    while (write (STDOUT_FILENO, &letter, 1) < 0 && errno == EINTR) {
    }
    return true;
  });
  std::fprintf (stderr, "bench-floor: wait failed: %d\n", error);
  return 1;
}
