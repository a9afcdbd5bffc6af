/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "private-dev.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace stw::test {

namespace {

// The code gives the process a /dev of its own by building a copy on a tmpfs under /tmp and moving
// it over the real one. enter_private_dev first leaves the shared mount namespace, then has
// mirror_dev fill the new directory, and only then swaps it in, since the originals must still be
// reachable at /dev while they are bound. A failing system call ends in fail, which puts errno
// into the exception's text.
[[noreturn]] void
fail (const std::string &what)
{
  throw std::runtime_error (what + ": " + std::strerror (errno));
}

/* Every entry of the machine's /dev but its log socket, bound (or, for a
 * link, copied) into dir. */
void
mirror_dev (const std::string &dir)
{
  DIR *d = opendir ("/dev");
  if (!d)
    fail ("cannot read /dev");
  while (struct dirent *e = readdir (d))
    {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == "log")
        continue;
      std::string from = "/dev/" + name, to = dir + "/" + name;
      struct stat st;
      if (lstat (from.c_str (), &st) != 0)
        continue; /* gone meanwhile */
      if (S_ISLNK (st.st_mode))
        {
          char target[4096];
          ssize_t n = readlink (from.c_str (), target, sizeof target - 1);
          if (n < 0)
            {
              closedir (d);
              fail ("cannot read " + from);
            }
          target[n] = '\0';
          if (symlink (target, to.c_str ()) != 0)
            {
              closedir (d);
              fail ("cannot link " + to);
            }
          continue;
        }
      // A bind mount needs an existing target of a matching kind: a directory for a directory,
      // while an empty regular file serves for device nodes and sockets.
      int made = S_ISDIR (st.st_mode) ? mkdir (to.c_str (), 0755) : mknod (to.c_str (), S_IFREG | 0600, 0);
      if (made != 0 || mount (from.c_str (), to.c_str (), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        {
          closedir (d);
          fail ("cannot bind " + from);
        }
    }
  closedir (d);
}

} // namespace

void
enter_private_dev ()
{
  if (unshare (CLONE_NEWNS) != 0)
    fail ("cannot enter a private mount namespace (needs root)");
  // A new namespace keeps the propagation of the old one, so without this the mounts below could
  // spread to the machine's shared tree.
  if (mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail ("cannot make the mounts private");
  char tmpl[] = "/tmp/stw-dev-XXXXXX";
  if (!mkdtemp (tmpl))
    fail ("cannot make a directory for the private /dev");
  try
    {
      if (mount ("tmpfs", tmpl, "tmpfs", MS_NOSUID, "mode=755,size=1m") != 0)
        fail ("cannot mount the private /dev");
      mirror_dev (tmpl);
      if (mount (tmpl, "/dev", nullptr, MS_MOVE, nullptr) != 0)
        fail ("cannot move the private /dev into place");
    }
  catch (...)
    {
      (void) umount2 (tmpl, MNT_DETACH);
      (void) rmdir (tmpl);
      // The lazy unmount takes the tmpfs and everything bound on it, which leaves an empty
      // directory for rmdir.
      throw;
    }
  (void) rmdir (tmpl);
}

} // namespace stw::test
