/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Configuration store: putting a saved text in the place of the file.
 *
 * The path is walked one component at a time through directories held
 * open, and a symbolic link on it is followed only where the kernel's rule
 * for shared directories would follow it.
 *
 * The new text goes to a temporary file beside the old one, which is renamed
 * over it only once it is whole and flushed: readers see the old file or the
 * new one, and a failed save leaves the old one as it was. The temporary
 * file is made readable by its owner alone and takes the old file's owner,
 * group, extended attributes (its ACL among them) and mode before the text
 * goes in, so that no one who could not read the old file reads the new
 * text, and the new file may be used by exactly those who could use the old.
 *
 * Where a new file cannot be what the old was (the saver may not give it
 * the old owner, group or attributes, or the old file has other names that
 * would keep the old text) or cannot be made at all (the directory is not
 * writable), the old file is written in place instead, as careful editors
 * do. That road first reserves the room for the new text, so that a full
 * disk fails it before the first byte and leaves the file whole.
 */
#include "yx/yx-config-private.h"

#include "common/fd-write.h"
#include "common/replace-file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

using namespace yx;

namespace {

bool
refuse (SaveFailure &failure, int error, std::string why)
{
  failure.refused = true;
  failure.error = error;
  failure.why = std::move (why);
  return false;
}

bool
fail (SaveFailure &failure, int error)
{
  failure.refused = false;
  failure.error = error;
  return false;
}

/* A descriptor, closed once when it goes. */
class Fd {
public:
  explicit Fd (int fd = -1) : fd_ (fd) {}
  ~Fd () { reset (); }
  Fd (const Fd &) = delete;
  Fd &operator= (const Fd &) = delete;
  Fd &operator= (Fd &&other) noexcept
  {
    reset (other.release ());
    return *this;
  }
  int get () const { return fd_; }
  int release ()
  {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset (int fd = -1)
  {
    if (fd_ >= 0)
      {
        int error = errno;
        (void) close (fd_);
        errno = error;
      }
    fd_ = fd;
  }

private:
  int fd_;
};

/* The file a save replaces: its name in a directory held open, so that no
 * later step walks the path again. */
struct Target {
  Fd dir;
  std::string name;
  bool exists = false;
  struct stat st {};
};

/* The kernel's rule for links in shared directories: a link in a directory
 * that is sticky and writable by all is followed only by its owner, or when
 * it belongs to the directory's owner. Applied whatever the kernel is set
 * to, since the walk below does not let the kernel follow any link. */
bool
may_follow (const struct stat &link, const struct stat &dir)
{
  bool shared = (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  return !shared || link.st_uid == geteuid () || link.st_uid == dir.st_uid;
}

/* Pushes the components of path in front of pending, in order. A trailing
 * "/" becomes a final ".", which can never name a regular file. */
void
push_components (std::deque<std::string> &pending, const std::string &path)
{
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size ())
    {
      size_t slash = path.find ('/', start);
      if (slash == std::string::npos)
        slash = path.size ();
      if (slash > start)
        parts.push_back (path.substr (start, slash - start));
      start = slash + 1;
    }
  if (!path.empty () && path.back () == '/')
    parts.emplace_back (".");
  pending.insert (pending.begin (), parts.begin (), parts.end ());
}

Fd
open_at (int at, const char *name, int flags)
{
  int fd;
  do
    {
      errno = 0;
      fd = openat (at, name, flags | O_NOFOLLOW | O_CLOEXEC);
    }
  while (fd < 0 && errno == EINTR);
  return Fd (fd);
}

Fd
open_directory (int at, const char *name)
{
  return open_at (at, name, O_PATH | O_DIRECTORY);
}

/* Walks file one component at a time, as the kernel would, and follows each
 * symbolic link met (in the last component or before it) only where
 * may_follow allows. A missing last component is a file to create. */
bool
resolve_target (const char *file, Target &ret, SaveFailure &failure)
{
  std::deque<std::string> pending;
  push_components (pending, file);
  bool absolute = file[0] == '/';
  Fd dir = open_directory (AT_FDCWD, absolute ? "/" : ".");
  if (dir.get () < 0)
    return fail (failure, errno);
  std::string walked = absolute ? "/" : "";
  int hops = 0;

  while (!pending.empty ())
    {
      std::string name = std::move (pending.front ());
      pending.pop_front ();
      bool last = pending.empty ();
      std::string shown = walked.empty () || walked.back () == '/' ? walked + name : walked + "/" + name;
      if (last && (name == "." || name == ".."))
        return fail (failure, EISDIR);

      struct stat st;
      if (fstatat (dir.get (), name.c_str (), &st, AT_SYMLINK_NOFOLLOW) != 0)
        {
          if (errno != ENOENT || !last)
            return fail (failure, errno);
          ret.exists = false;
          ret.name = std::move (name);
          ret.dir = std::move (dir);
          return true;
        }

      if (S_ISLNK (st.st_mode))
        {
          struct stat holder;
          if (++hops > 40)
            return fail (failure, ELOOP);
          if (fstat (dir.get (), &holder) != 0)
            return fail (failure, errno);
          /* EACCES, as the kernel's own rule gives. */
          if (!may_follow (st, holder))
            return refuse (failure, EACCES,
                           "the symbolic link " + shown
                             + " belongs to another user and lies in a directory that"
                               " is sticky and writable by all; it is not followed");
          char buf[PATH_MAX];
          ssize_t len = readlinkat (dir.get (), name.c_str (), buf, sizeof buf);
          if (len < 0)
            return fail (failure, errno);
          if (len == 0 || static_cast<size_t> (len) == sizeof buf)
            return fail (failure, len == 0 ? ENOENT : ENAMETOOLONG);
          std::string target (buf, static_cast<size_t> (len));
          push_components (pending, target);
          if (target[0] == '/')
            {
              dir = open_directory (AT_FDCWD, "/");
              if (dir.get () < 0)
                return fail (failure, errno);
              walked = "/";
            }
          continue;
        }

      if (last)
        {
          ret.exists = true;
          ret.st = st;
          ret.name = std::move (name);
          ret.dir = std::move (dir);
          return true;
        }
      Fd next = open_directory (dir.get (), name.c_str ());
      if (next.get () < 0)
        return fail (failure, errno);
      dir = std::move (next);
      walked = std::move (shown);
    }
  /* Only the empty path names nothing at all. */
  return fail (failure, ENOENT);
}

/* A file that is not a regular one: a directory fails as opening it to
 * write would, anything else is refused. */
bool
not_regular (const struct stat &st, SaveFailure &failure)
{
  if (S_ISDIR (st.st_mode))
    return fail (failure, EISDIR);
  return refuse (failure, EINVAL, "it is not a regular file");
}

template <typename Call>
bool
retrying (Call call)
{
  int r;
  do
    {
      errno = 0;
      r = call ();
    }
  while (r != 0 && errno == EINTR);
  return r == 0;
}

/* Room for length bytes from the start of fd, without changing its size.
 * A file system that cannot reserve room may still take a text no longer
 * than the file in the blocks the file has. */
bool
reserve (int fd, off_t length, off_t old_size)
{
  if (length == 0)
    return true;
  if (retrying ([&] { return fallocate (fd, FALLOC_FL_KEEP_SIZE, 0, length); }))
    return true;
  return (errno == EOPNOTSUPP || errno == ENOSYS) && length <= old_size;
}

/* The same text written over the old, cut to its length and flushed: not
 * atomic, but the file keeps everything that makes it the file it was. The
 * room is reserved first, so that only a failure of the device itself can
 * stop the writing halfway. */
bool
write_in_place (const Target &target, const std::string &text, SaveFailure &failure)
{
  Fd fd = open_at (target.dir.get (), target.name.c_str (), O_WRONLY | O_NONBLOCK);
  if (fd.get () < 0)
    return fail (failure, errno);
  struct stat st;
  if (fstat (fd.get (), &st) != 0)
    return fail (failure, errno);
  if (!S_ISREG (st.st_mode))
    return not_regular (st, failure);

  auto length = static_cast<off_t> (text.size ());
  if (!reserve (fd.get (), length, st.st_size))
    return fail (failure, errno);
  bool ok = stw::write_all (fd.get (), text.data (), text.size ())
            && retrying ([&] { return ftruncate (fd.get (), length); }) && stw::sync_retrying (fd.get ());
  if (!stw::close_after (fd.release (), ok))
    return fail (failure, errno);
  return true;
}

/* The names of fd's extended attributes; empty where the file system has
 * none. nullopt with errno set on a failure. */
std::optional<std::vector<std::string>>
xattr_names (int fd)
{
  std::vector<char> buf;
  for (;;)
    {
      ssize_t size = flistxattr (fd, nullptr, 0);
      if (size < 0 && errno == ENOTSUP)
        return std::vector<std::string>{};
      if (size < 0)
        return std::nullopt;
      buf.resize (static_cast<size_t> (size));
      size = flistxattr (fd, buf.data (), buf.size ());
      if (size < 0 && errno == ERANGE)
        continue; /* grew in between */
      if (size < 0)
        return std::nullopt;
      std::vector<std::string> names;
      for (size_t at = 0; at < static_cast<size_t> (size); at += names.back ().size () + 1)
        names.emplace_back (buf.data () + at);
      return names;
    }
}

/* Gives to the extended attributes exactly those of from, the access ACL
 * among them. */
bool
copy_xattrs (int from, int to)
{
  auto wanted = xattr_names (from);
  auto present = xattr_names (to);
  if (!wanted || !present)
    return false;
  for (const std::string &name : *present)
    if (std::find (wanted->begin (), wanted->end (), name) == wanted->end () && fremovexattr (to, name.c_str ()) != 0)
      return false;
  std::vector<char> value;
  for (const std::string &name : *wanted)
    {
      ssize_t size;
      do
        {
          size = fgetxattr (from, name.c_str (), nullptr, 0);
          if (size < 0)
            return false;
          value.resize (static_cast<size_t> (size));
          size = fgetxattr (from, name.c_str (), value.data (), value.size ());
        }
      while (size < 0 && errno == ERANGE);
      if (size < 0 || fsetxattr (to, name.c_str (), value.data (), static_cast<size_t> (size), 0) != 0)
        return false;
    }
  return true;
}

/* Makes the fresh file temp what the old file is in all but its text: its
 * owner and group, its extended attributes, then its mode (which the change
 * of owner may have cut). false where the saver may not. */
bool
take_identity (int old_fd, const struct stat &old, int temp)
{
  struct stat now;
  if (fstat (temp, &now) != 0)
    return false;
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && fchown (temp, old.st_uid, old.st_gid) != 0)
    return false;
  if (!copy_xattrs (old_fd, temp) || fchmod (temp, old.st_mode & 07777) != 0)
    return false;
  /* The kernel drops a set-group-ID bit silently where it may not be set. */
  return fstat (temp, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid
         && (now.st_mode & 07777) == (old.st_mode & 07777);
}

bool
replace_existing (const Target &target, const std::string &text, SaveFailure &failure)
{
  int dir = target.dir.get ();
  const char *name = target.name.c_str ();
  if (!S_ISREG (target.st.st_mode))
    return not_regular (target.st, failure);
  /* The rename must not get round the file's own permissions. */
  if (faccessat (dir, name, W_OK, AT_EACCESS) != 0)
    return fail (failure, errno);
  /* Another name would keep the old text. */
  if (target.st.st_nlink > 1)
    return write_in_place (target, text, failure);

  Fd old = open_at (dir, name, O_RDONLY | O_NONBLOCK);
  struct stat old_st;
  if (old.get () < 0 || fstat (old.get (), &old_st) != 0 || !S_ISREG (old_st.st_mode) || old_st.st_nlink > 1)
    return write_in_place (target, text, failure);

  /* Owner only until it is the old file's double, whatever the umask. */
  std::optional<stw::ReplacementFile> temp (std::in_place, dir, target.name, 0600);
  if (!temp->made ())
    {
      if (errno == EACCES || errno == EPERM)
        return write_in_place (target, text, failure);
      return fail (failure, errno);
    }
  if (!take_identity (old.get (), old_st, temp->fd ()))
    {
      temp.reset ();
      return write_in_place (target, text, failure);
    }
  if (!temp->fill (text, true) || !temp->rename_over ())
    return fail (failure, errno);
  return true;
}

} // namespace

namespace yx {

bool
put_in_place (const char *file, const std::string &text, SaveFailure &failure)
{
  Target target;
  if (!resolve_target (file, target, failure))
    return false;
  if (target.exists)
    return replace_existing (target, text, failure);

  /* A new file: its mode and ACL come from the umask and the directory. */
  stw::ReplacementFile temp (target.dir.get (), target.name, 0666);
  if (!temp.made () || !temp.fill (text, true) || !temp.rename_over ())
    return fail (failure, errno);
  return true;
}

} // namespace yx
