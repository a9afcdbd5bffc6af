/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "replace-file.h"

#include "fd-write.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace stw {

namespace {

/* Random bits for a name: from the kernel, or from the clock and the
 * process where it has none to give (the exclusive create still holds). */
uint64_t
name_bits ()
{
  uint64_t bits;
  // GRND_NONBLOCK makes getrandom fail instead of waiting for a kernel pool that is not ready yet;
  // a failure or a short read falls through to the clock.
  if (getrandom (&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t> (sizeof bits))
    return bits;
  static uint64_t counter;
  struct timespec now;
  clock_gettime (CLOCK_REALTIME, &now);
  // The counter goes up on each call, so two calls that read the same time in one process still
  // get different bits, and a retry gets another name.
  return (static_cast<uint64_t> (now.tv_nsec) ^ (static_cast<uint64_t> (now.tv_sec) << 30)
          ^ (static_cast<uint64_t> (getpid ()) << 20))
         + ++counter * 0x9e3779b97f4a7c15u;
}

} // namespace

ReplacementFile::ReplacementFile (int dir, const std::string &path, mode_t mode) : dir_ (dir), path_ (path)
{
  static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr size_t suffix = 6;
  size_t slash = path.rfind ('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  // With NAME_MAX 255, at most 247 bytes of the last component are kept: 1 + 247 + 1 + 6 = 255.
  // The path "etc/app.conf" gives "etc/.app.conf." before the suffix. Staying in the same
  // directory keeps the later rename within one file system.
  std::string base = path.substr (0, name_start) + "." + path.substr (name_start, NAME_MAX - suffix - 2) + ".";
  for (int tries = 0; tries < 100; tries++)
    {
      std::string temp = base;
      uint64_t bits = name_bits ();
      // sizeof chars counts the closing NUL, hence the - 1: each step takes one base-62 digit and
      // divides it away.
      for (size_t i = 0; i < suffix; i++, bits /= sizeof chars - 1)
        temp += chars[bits % (sizeof chars - 1)];
      int fd;
      do
        {
          errno = 0;
          fd = openat (dir, temp.c_str (), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        }
      while (fd < 0 && errno == EINTR);
      if (fd >= 0)
        {
          fd_ = fd;
          made_ = true;
          temp_ = std::move (temp);
          return;
        }
      // Only a name already taken is worth another try. Any other error ends the constructor with
      // errno set for the caller, as do 100 taken names, with EEXIST.
      if (errno != EEXIST)
        return;
    }
}

ReplacementFile::~ReplacementFile ()
{
  if (!made () || renamed_)
    return;
  // close and unlinkat may change errno, and a caller may still want to report why fill() or
  // rename_over() failed.
  int error = errno;
  if (fd_ >= 0)
    close (fd_);
  (void) unlinkat (dir_, temp_.c_str (), 0);
  errno = error;
}

bool
ReplacementFile::fill (const std::string &text, bool durable)
{
  // The sync runs only after a complete write. fd_ is cleared before the descriptor is handed on,
  // so that the destructor cannot close the same number again.
  bool ok = write_all (fd_, text.data (), text.size ()) && (!durable || sync_retrying (fd_));
  int fd = fd_;
  fd_ = -1;
  return close_after (fd, ok);
}

bool
ReplacementFile::rename_over ()
{
  if (renameat (dir_, temp_.c_str (), dir_, path_.c_str ()) != 0)
    return false;
  // From here the destructor leaves the directory alone, since the temporary name no longer
  // belongs to this object.
  renamed_ = true;
  return true;
}

} // namespace stw
