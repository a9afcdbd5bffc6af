/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Preload library for tests: slows the token monitor's presence checks.
 *
 * With STW_SLOW_PRESENCE_MS set to a number of milliseconds, every call of
 * PK11_IsPresent that the watcher's event thread makes sleeps that long
 * before it asks NSS, so that a test can change the slot while an event is
 * being handled. Calls from the main thread (the start-up) and NSS's own
 * calls (its polling of drivers without a blocking wait) keep their speed.
 *
 * With STW_SLOW_PRESENCE_MARK set to a path, each slowed call first appends
 * one line "slot ID" to that file, so the test knows when to make its
 * change. Each line is one write() with O_APPEND; the file is opened and
 * closed for each call.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <pk11pub.h>

#define EXPORT __attribute__ ((visibility ("default")))

typedef PRBool (*is_present_fn) (PK11SlotInfo *);

static int
slowed_caller (const void *return_address)
{
  if (gettid () == getpid ())
    return 0;
  Dl_info info;
  if (dladdr (return_address, &info) && info.dli_fname && strstr (info.dli_fname, "/libnss3.so"))
    return 0;
  return 1;
}

static void
mark (PK11SlotInfo *slot)
{
  const char *path = getenv ("STW_SLOW_PRESENCE_MARK");
  if (!path || !*path)
    return;
  int fd = open (path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  char line[64];
  int length = snprintf (line, sizeof line, "slot %lu\n", (unsigned long) PK11_GetSlotID (slot));
  if (write (fd, line, length) < 0)
    {
      /* Nothing to do: the test will miss the mark and say so. */
    }
  close (fd);
}

static void
sleep_ms (long ms)
{
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep (&left, &left) != 0 && errno == EINTR)
    ;
}

EXPORT PRBool
PK11_IsPresent (PK11SlotInfo *slot)
{
  static is_present_fn real;
  if (!real)
    real = (is_present_fn) dlsym (RTLD_NEXT, "PK11_IsPresent");

  const char *ms = getenv ("STW_SLOW_PRESENCE_MS");
  if (ms && *ms && slowed_caller (__builtin_return_address (0)))
    {
      int saved_errno = errno;
      mark (slot);
      sleep_ms (strtol (ms, NULL, 10));
      errno = saved_errno;
    }
  return real (slot);
}
