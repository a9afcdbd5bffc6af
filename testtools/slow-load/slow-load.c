/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Preload library for tests: holds the watcher inside the loading of its
 * driver, after NSS has been initialized.
 *
 * Every call of SECMOD_LoadUserModule first appends the line "loading" to
 * the file STW_SLOW_LOAD_MARK (when set), so that the test knows the moment
 * has come, then sleeps STW_SLOW_LOAD_MS milliseconds, then loads. With
 * STW_SLOW_LOAD_IGNORE set, it first sets SIGPIPE and SIGTERM to be
 * ignored, as a driver's own initialization might.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <secmod.h>

#define EXPORT __attribute__ ((visibility ("default")))

typedef SECMODModule *(*load_fn) (char *, SECMODModule *, PRBool);

static void
mark (void)
{
  const char *path = getenv ("STW_SLOW_LOAD_MARK");
  if (!path || !*path)
    return;
  int fd = open (path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  if (write (fd, "loading\n", 8) < 0)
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

EXPORT SECMODModule *
SECMOD_LoadUserModule (char *spec, SECMODModule *parent, PRBool recurse)
{
  static load_fn real;
  if (!real)
    real = (load_fn) dlsym (RTLD_NEXT, "SECMOD_LoadUserModule");

  int saved_errno = errno;
  if (getenv ("STW_SLOW_LOAD_IGNORE"))
    {
      signal (SIGPIPE, SIG_IGN);
      signal (SIGTERM, SIG_IGN);
    }
  mark ();
  const char *ms = getenv ("STW_SLOW_LOAD_MS");
  if (ms && *ms)
    sleep_ms (strtol (ms, NULL, 10));
  errno = saved_errno;
  return real (spec, parent, recurse);
}
