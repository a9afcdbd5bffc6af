/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Preload library for tests: swaps a file between its check and its use,
 * as a user who controls a directory on the file's path could.
 *
 * With STW_SWAP_FILE set to a path and STW_SWAP_WITH to another file, the
 * process's first dlopen or open of that path, or of a /proc/self/fd/ name
 * of the same file (used through its descriptor), first renames the file to the same
 * path plus ".checked" and then the other file to the path. The call goes
 * on with the name it was given: by path it finds the other file, through a
 * descriptor the file that was opened and checked.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#define EXPORT __attribute__ ((visibility ("default")))

static int swapped;

static void
swap_before (const char *name)
{
  const char *file = getenv ("STW_SWAP_FILE");
  const char *with = getenv ("STW_SWAP_WITH");
  if (swapped || !name || !file || !with)
    return;
  struct stat by_name, named;
  if (strcmp (name, file) != 0
      && (strncmp (name, "/proc/self/fd/", strlen ("/proc/self/fd/")) != 0 || stat (name, &by_name) != 0
          || stat (file, &named) != 0 || by_name.st_dev != named.st_dev || by_name.st_ino != named.st_ino))
    return;
  swapped = 1;
  char away[4096];
  if (snprintf (away, sizeof away, "%s.checked", file) >= (int) sizeof away || rename (file, away) != 0
      || rename (with, file) != 0)
    perror ("stw-swap-after-check");
}

EXPORT void *
dlopen (const char *file, int flags)
{
  static void *(*real) (const char *, int);
  if (!real)
    real = (void *(*) (const char *, int) ) dlsym (RTLD_NEXT, "dlopen");
  swap_before (file);
  return real (file, flags);
}

#define OPEN_WRAPPER(name)                                                                                             \
  EXPORT int name (const char *file, int flags, ...)                                                                   \
  {                                                                                                                    \
    static int (*real) (const char *, int, ...);                                                                       \
    if (!real)                                                                                                         \
      real = (int (*) (const char *, int, ...)) dlsym (RTLD_NEXT, #name);                                              \
    mode_t mode = 0;                                                                                                   \
    if (flags & (O_CREAT | O_TMPFILE))                                                                                 \
      {                                                                                                                \
        va_list ap;                                                                                                    \
        va_start (ap, flags);                                                                                          \
        mode = va_arg (ap, mode_t);                                                                                    \
        va_end (ap);                                                                                                   \
      }                                                                                                                \
    swap_before (file);                                                                                                \
    return real (file, flags, mode);                                                                                   \
  }

OPEN_WRAPPER (open)
OPEN_WRAPPER (open64)
