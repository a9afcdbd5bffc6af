/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The soak's baseline: the same insert/remove cycles on the virtual driver
 * in NSS alone, with no code of the project's but the driver. NSS keeps
 * some memory per token it sees, so the soak measures the watcher's growth
 * against this one.
 *
 * nss-insert-loop MODULE VTOKEN CYCLES WARM_UP prints the resident memory in
 * kB at the start, after WARM_UP cycles and at the end: "START WARM END". */
#include <nss.h>
#include <pk11pub.h>
#include <secmod.h>

#include "child-process.h"

#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

bool
vtoken (const char *command, std::initializer_list<std::string> args)
{
  std::vector<std::string> argv{command};
  argv.insert (argv.end (), args);
  return stw::test::exited_with (stw::test::run_child (argv), 0);
}

/* One slot event, looked at as the event thread does. */
bool
next_event (SECMODModule *module)
{
  PK11SlotInfo *slot = SECMOD_WaitForAnyTokenEvent (module, 0, PR_SecondsToInterval (1));
  if (!slot)
    return false;
  (void) PK11_GetSlotSeries (slot);
  (void) PK11_IsPresent (slot);
  PK11_FreeSlot (slot);
  return true;
}

} // namespace

int
main (int argc, char **argv)
{
  if (argc != 5)
    {
      fprintf (stderr, "usage: nss-insert-loop MODULE VTOKEN CYCLES WARM_UP\n");
      return 2;
    }
  const char *vtoken_command = argv[2];
  int cycles = atoi (argv[3]), warm_up = atoi (argv[4]);

  if (NSS_Initialize ("./nssdb", "", "", "secmod.db", 191) != SECSuccess)
    return 1;
  std::string spec = std::string ("library=\"") + argv[1] + "\"";
  SECMODModule *module = SECMOD_LoadUserModule (spec.data (), nullptr, PR_FALSE);
  if (!module || !module->loaded)
    return 1;

  /* In a thread of its own, as the event thread: its allocations then come
   * from a malloc arena of their own, as the watcher's do. */
  long start = stw::test::resident_kb (), warm = start;
  bool ok = true;
  std::thread waiter ([&] {
    for (int i = 0; i < cycles && ok; i++)
      {
        if (i == warm_up)
          warm = stw::test::resident_kb ();
        ok = vtoken (vtoken_command, {"insert", "0", "soak-" + std::to_string (i)}) && next_event (module)
             && vtoken (vtoken_command, {"remove", "0"}) && next_event (module);
        if (!ok)
          fprintf (stderr, "nss-insert-loop: cycle %d failed\n", i);
      }
  });
  waiter.join ();
  if (!ok)
    return 1;
  printf ("%ld %ld %ld\n", start, warm, stw::test::resident_kb ());
  return 0;
}
