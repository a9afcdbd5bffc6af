/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Preload library for tests: swaps the driver file between its check and
 * its load, as a user who controls a directory on the driver's path could.
 *
 * With STW_SWAP_DRIVER set to the driver's path and STW_SWAP_WITH to another
 * file, the process's first dlopen of that path, or of a /proc/self/fd/ name
 * (a file loaded through its descriptor), first renames the driver to the
 * same path plus ".checked" and then the other file to the driver's path.
 * The load goes on with the name it was given: by path it finds the other
 * file, through a descriptor the file that was opened.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__ ((visibility ("default")))

static int swapped;

static void
swap (void)
{
  const char *driver = getenv ("STW_SWAP_DRIVER");
  const char *with = getenv ("STW_SWAP_WITH");
  char away[4096];
  if (!driver || !with || snprintf (away, sizeof away, "%s.checked", driver) >= (int) sizeof away)
    return;
  if (rename (driver, away) != 0 || rename (with, driver) != 0)
    perror ("stw-swap-driver: rename");
}

EXPORT void *
dlopen (const char *file, int flags)
{
  static void *(*real_dlopen) (const char *, int);
  if (!real_dlopen)
    real_dlopen = (void *(*) (const char *, int)) dlsym (RTLD_NEXT, "dlopen");

  const char *driver = getenv ("STW_SWAP_DRIVER");
  if (!swapped && file && driver
      && (strcmp (file, driver) == 0 || strncmp (file, "/proc/self/fd/", strlen ("/proc/self/fd/")) == 0))
    {
      swapped = 1;
      swap ();
    }
  return real_dlopen (file, flags);
}
