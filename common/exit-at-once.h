/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Ending a process whose other thread may be inside NSS or a driver. */
#pragma once

#include "log-queue.h"

#include <cstdio>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define STW_LEAK_CHECK_BEFORE_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define STW_LEAK_CHECK_BEFORE_EXIT 1
#endif
#endif

#ifdef STW_LEAK_CHECK_BEFORE_EXIT
#include <sanitizer/lsan_interface.h>
#include <sys/resource.h>
#endif

namespace stw {

/* Ends the process with status at once: exit handlers and static
 * destructors would tear NSS and the driver down under a thread that is
 * still waiting in them. The calling thread's waiting log lines (for at
 * most half a second) and what stdio holds are written first. */
[[noreturn]] inline void
exit_at_once (int status)
{
  drain_log ();
  fflush (nullptr);
#ifdef STW_LEAK_CHECK_BEFORE_EXIT
  /* _exit skips the sanitizer's leak check at exit: make it here, so that
   * a leak on this road fails the sanitizer build's tests too. The check
   * reads /proc through descriptors of its own, and a process that ends
   * because it ran out of them (or whose other thread holds the last one
   * for a moment) still needs a few: the log socket, whose lines have
   * gone, gives one back where the limit cannot be raised. */
  close_log_socket ();
  struct rlimit files;
  if (getrlimit (RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    {
      struct rlimit more = files;
      more.rlim_cur = files.rlim_cur + 16;
      if (more.rlim_max != RLIM_INFINITY && more.rlim_max < more.rlim_cur)
        more.rlim_max = more.rlim_cur;
      if (setrlimit (RLIMIT_NOFILE, &more) != 0 && files.rlim_cur < files.rlim_max)
        {
          files.rlim_cur = files.rlim_max;
          setrlimit (RLIMIT_NOFILE, &files);
        }
    }
  __lsan_do_leak_check ();
#endif
  _exit (status);
}

} // namespace stw
