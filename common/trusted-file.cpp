/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "common/trusted-file.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <vector>

namespace stw {

// Decides whether a path leads to a file under root's control alone, and opens it if so.
// open_trusted_file keeps a queue of names still to walk and one current directory: it takes names
// off the front and puts those of a symbolic link's target back there. Each directory passes
// check_directory before a name is looked up in it, and the file passes check_file on the very
// descriptor handed out. The helpers return the reason for a refusal, an empty string meaning
// none, and the first reason ends the walk. descriptor_path needs /proc mounted.
std::string
TrustedFile::descriptor_path () const
{
  return "/proc/self/fd/" + std::to_string (fd.get ());
}

namespace {

/* As many links as the kernel follows on one path. */
constexpr int kMaxLinks = 40;

struct Component {
  std::string name;
  bool from_link; /* part of a link's target, not of the path as given */
};

/* The directory the walk is in, checked, and the names that led there
 * from "/" (the way back up for ".."). One descriptor at a time: a process
 * near its limit of descriptors needs no more for the walk than for the
 * file. */
struct Directory {
  UniqueFd fd;
  std::vector<std::string> names;

  std::string path () const
  {
    std::string path;
    for (const std::string &name : names)
      path += "/" + name;
    return path.empty () ? "/" : path;
  }
};

std::string
child_path (const std::string &dir, const std::string &name)
{
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Puts the parts of path ahead of what is already pending, in their own order, dropping empty
// parts and ".". With "b" pending, "/srv//./a" leaves srv, a, b. A ".." is kept, because where it
// leads depends on the directory the walk has reached by then.
void
push_components (std::deque<Component> &pending, const std::string &path, bool from_link)
{
  std::deque<Component> parts;
  for (std::size_t start = 0; start <= path.size ();)
    {
      std::size_t slash = path.find ('/', start);
      if (slash == std::string::npos)
        slash = path.size ();
      std::string name = path.substr (start, slash - start);
      if (!name.empty () && name != ".")
        parts.push_back ({std::move (name), from_link});
      start = slash + 1;
    }
  pending.insert (pending.begin (), parts.begin (), parts.end ());
}

int
open_at (int dir, const char *name, int flags)
{
  int fd;
  do
    {
      errno = 0;
      fd = openat (dir, name, flags | O_CLOEXEC);
    }
  while (fd < 0 && errno == EINTR);
  return fd;
}

/* Only root can change what it holds. */
std::string
check_directory (const struct stat &st, const std::string &path)
{
  if (!S_ISDIR (st.st_mode))
    return "'" + path + "' is not a directory";
  if (st.st_uid != 0)
    return "its directory '" + path + "' is owned by uid " + std::to_string (st.st_uid) + ", not by root";
  if (st.st_mode & S_IWOTH)
    return "its directory '" + path + "' is writable by others";
  if (st.st_mode & S_IWGRP)
    return "its directory '" + path + "' is writable by its group";
  return "";
}

/* The file at the end of the walk, on its own descriptor. */
std::string
check_file (int fd)
{
  struct stat st;
  struct statfs fs;
  if (fstat (fd, &st) != 0 || fstatfs (fd, &fs) != 0)
    return std::string ("it cannot be examined: ") + std::strerror (errno);
  if (!S_ISREG (st.st_mode))
    return "it is not a regular file";
  if (fs.f_type == FUSE_SUPER_MAGIC)
    return "it is on a FUSE filesystem";
  if (st.st_uid != 0)
    return "it is owned by uid " + std::to_string (st.st_uid) + ", not by root";
  if (st.st_mode & S_IWOTH)
    return "it is writable by others";
  if (st.st_mode & S_IWGRP)
    return "it is writable by its group";
  return "";
}

std::string
read_link (int fd, std::string &target)
{
  char buffer[PATH_MAX];
  ssize_t n = readlinkat (fd, "", buffer, sizeof buffer);
  if (n < 0)
    return std::strerror (errno);
  // readlinkat cuts a long target without saying so. A full buffer may therefore hold only part of
  // one, and following that part could lead to another file.
  if (n == sizeof buffer)
    return std::strerror (ENAMETOOLONG);
  target.assign (buffer, n);
  return "";
}

} // namespace

TrustedFile
open_trusted_file (const char *path)
{
  TrustedFile file;
  const std::string given = path;
  auto refuse = [&] (std::string why) {
    file.why = std::move (why);
    return std::move (file);
  };
  if (given.empty ())
    return refuse ("its path is empty");
  // These endings ask for a directory. push_components drops empty parts and ".", so the
  // difference would be lost if they were not refused first.
  if (given.back () == '/' || given == "." || given.ends_with ("/."))
    return refuse ("it is not a regular file");

  std::deque<Component> pending;
  push_components (pending, given, false);
  if (given[0] != '/')
    {
      char cwd[PATH_MAX];
      if (!getcwd (cwd, sizeof cwd))
        return refuse (std::string ("the working directory cannot be examined: ") + std::strerror (errno));
      // Pushed second so that it is walked first: in /srv, the path "a/b" becomes srv, a, b. The
      // working directory's own parents are thus checked too.
      push_components (pending, cwd, false);
    }

  Directory here;
  /* Enters the directory held by fd, as its path says. */
  auto enter = [&] (UniqueFd fd, std::vector<std::string> names) -> std::string {
    Directory next{std::move (fd), std::move (names)};
    struct stat st;
    if (!next.fd || fstat (next.fd.get (), &st) != 0)
      return "its directory '" + next.path () + "' cannot be examined: " + std::strerror (errno);
    if (std::string why = check_directory (st, next.path ()); !why.empty ())
      return why;
    here = std::move (next);
    return "";
  };
  auto enter_root = [&] { return enter (UniqueFd (open_at (AT_FDCWD, "/", O_PATH | O_DIRECTORY)), {}); };
  if (std::string why = enter_root (); !why.empty ())
    return refuse (why);

  int links = 0;
  while (!pending.empty ())
    {
      Component part = std::move (pending.front ());
      pending.pop_front ();
      if (part.name == "..")
        {
          if (pending.empty ())
            return refuse ("it is not a regular file");
          // The parent of "/" is "/" itself, so the walk stays where it is.
          if (here.names.empty ())
            continue;
          std::vector<std::string> up (here.names.begin (), here.names.end () - 1);
          if (std::string why = enter (UniqueFd (open_at (here.fd.get (), "..", O_PATH)), std::move (up));
              !why.empty ())
            return refuse (why);
          continue;
        }
      const bool last = pending.empty ();
      const std::string shown = child_path (here.path (), part.name);

      // O_PATH only gets hold of the entry, without opening it for reading, so a FIFO or device is
      // not set off. With O_NOFOLLOW a symbolic link yields a descriptor for the link itself,
      // whose owner can then be checked.
      UniqueFd entry (open_at (here.fd.get (), part.name.c_str (), O_PATH | O_NOFOLLOW));
      struct stat st;
      if (!entry)
        {
          if (errno != ENOENT)
            return refuse ("'" + shown + "' cannot be examined: " + std::strerror (errno));
          // Set for /etc/a.conf when only a.conf is absent. Not set when a directory before it is
          // absent, nor when a.conf is a link whose target is: that name comes from the link, not
          // from the caller.
          file.missing = last && !part.from_link;
          return refuse ("'" + shown + "' does not exist");
        }
      if (fstat (entry.get (), &st) != 0)
        return refuse ("'" + shown + "' cannot be examined: " + std::strerror (errno));

      if (S_ISLNK (st.st_mode))
        {
          /* Whoever owns a link can point it elsewhere at any time. */
          if (st.st_uid != 0)
            return refuse ("'" + shown + "' is a symbolic link owned by uid " + std::to_string (st.st_uid));
          // Counted over the whole walk, so links that lead to each other end here too: the 40th
          // is followed, the 41st refused.
          if (++links > kMaxLinks)
            return refuse ("'" + shown + "' is one symbolic link too many on its path");
          std::string target;
          if (std::string why = read_link (entry.get (), target); !why.empty ())
            return refuse ("'" + shown + "' cannot be examined: " + why);
          // The target takes the link's place ahead of the remaining names. A relative one goes on
          // from here, the directory holding the link; an absolute one starts over from the root
          // below. A target such as "/" adds no names, so with nothing else pending the path ends
          // at a directory.
          push_components (pending, target, true);
          if (pending.empty ())
            return refuse ("it is not a regular file");
          if (target.starts_with ('/'))
            if (std::string why = enter_root (); !why.empty ())
              return refuse (why);
          continue;
        }

      if (!last)
        {
          std::vector<std::string> down = here.names;
          down.push_back (part.name);
          if (std::string why = enter (std::move (entry), std::move (down)); !why.empty ())
            return refuse (why);
          continue;
        }

      /* Looked at before it is opened: opening a FIFO would wait for a
       * writer. Opened without following a link, in a directory only root
       * can change, so it is the entry just examined. */
      if (!S_ISREG (st.st_mode))
        return refuse ("it is not a regular file");
      // Let go before the file is opened for reading, so that the two descriptors are not needed
      // at once. An O_PATH descriptor cannot be read from, hence the second open.
      entry.reset ();
      UniqueFd opened (open_at (here.fd.get (), part.name.c_str (), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
      if (!opened)
        return refuse (std::string ("it cannot be opened: ") + std::strerror (errno));
      if (std::string why = check_file (opened.get ()); !why.empty ())
        return refuse (why);
      file.fd = std::move (opened);
      return file;
    }
  return refuse ("it is not a regular file");
}

} // namespace stw
