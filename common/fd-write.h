/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Writing a file through its descriptor: all of a text, the flush to the
 * disk and the close, each again after an interruption where that is safe.
 * Plain POSIX, no GLib: the virtual driver's command uses it too. */
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace stw {

/* Writes all size bytes, again after an interruption; false with errno set
 * on any other failure. */
inline bool
write_all (int fd, const void *bytes, std::size_t size)
{
  const char *p = static_cast<const char *> (bytes);
  while (size > 0)
    {
      errno = 0;
      ssize_t n = write (fd, p, size);
      if (n < 0)
        {
          if (errno == EINTR)
            continue;
          return false;
        }
      p += n;
      size -= static_cast<std::size_t> (n);
    }
  return true;
}

/* fsync, again after an interruption. */
inline bool
sync_retrying (int fd)
{
  int r;
  do
    {
      errno = 0;
      r = fsync (fd);
    }
  while (r != 0 && errno == EINTR);
  return r == 0;
}

/* Closes fd once, also when interrupted: a retry could close another
 * process's new file. Whether everything before it (ok) and the close went
 * well; errno is that of the first failure. */
inline bool
close_after (int fd, bool ok)
{
  int error = errno;
  if (close (fd) != 0 && ok)
    return false;
  if (!ok)
    errno = error;
  return ok;
}

} // namespace stw
