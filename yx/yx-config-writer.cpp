/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Configuration store: writer.
 *
 * The model is written line by line in its stored order: root lines first,
 * then each section as "[name]" and its lines. Text lines are written as
 * they are, key lines as "key=value" with the value escaped so that the
 * reader's unescaping gives it back byte for byte.
 *
 * The new text goes to a temporary file in the target's directory that is
 * renamed over the old file only once it is completely written and flushed,
 * so a failed or interrupted save never leaves a truncated file behind and
 * readers see either the old or the new file. Only a file in a directory
 * that cannot take the temporary file is written in place. A symbolic link
 * is followed only where the kernel's rule for shared directories would
 * follow it. A configuration that was not read in full, or a line that the
 * reader could not read back whole, is refused rather than written. Every
 * save that does not happen says why in a warning.
 */
#include "yx/yx-config-private.h"

#include "common/check.h"
#include "common/fd-write.h"
#include "common/replace-file.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

using namespace yx;

namespace {

/* Appends one line with its newline; false when the reader could not take
 * it back as one line. */
bool
append_checked (std::string &out, size_t start)
{
  out += '\n';
  return out.size () - start <= static_cast<size_t> (kLineMax);
}

bool
render_section (const YxSection *section, std::string &out, const YxLine **ret_long)
{
  for (const YxLine *line : section->lines)
    {
      size_t start = out.size ();
      if (line->type != YX_LINE_KEY)
        out += line->string;
      else
        {
          out += line->key;
          out += '=';
          if (line->escaped)
            append_reescaped (out, line->string);
          else
            append_escaped (out, line->string);
        }
      if (!append_checked (out, start))
        {
          *ret_long = line;
          return false;
        }
    }
  return true;
}

/* The whole file text. On a line too long to read back: false, with the
 * offending line or section named in ret_what. */
bool
render (const YxConfig *config, std::string &out, std::string &ret_what)
{
  const YxLine *long_line = nullptr;
  auto describe = [&ret_what] (const YxLine *line) {
    ret_what = line->type == YX_LINE_KEY ? std::string ("the line of key \"") + line->fullkey + "\""
                                         : std::string ("a text line");
  };

  if (!render_section (config->root, out, &long_line))
    {
      describe (long_line);
      return false;
    }
  for (const YxSection *section : config->sections)
    {
      size_t start = out.size ();
      out += '[';
      out += section->name;
      out += ']';
      if (!append_checked (out, start))
        {
          ret_what = std::string ("the header of section \"") + section->name + "\"";
          return false;
        }
      if (!render_section (section, out, &long_line))
        {
          describe (long_line);
          return false;
        }
    }
  return true;
}

/* Why a save did not happen: refused (the file must not be replaced) or
 * failed (a system call said no). */
struct SaveFailure {
  bool refused = false;
  std::string why;
};

bool
refuse (SaveFailure &failure, std::string why)
{
  failure.refused = true;
  failure.why = std::move (why);
  return false;
}

bool
fail (SaveFailure &failure, int error, const char *what = nullptr)
{
  failure.refused = false;
  failure.why = g_strerror (error);
  if (what)
    failure.why = failure.why + " " + what;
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
      (void) close (fd_);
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
open_directory (int at, const char *name)
{
  int fd;
  do
    {
      errno = 0;
      fd = openat (at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
  while (fd < 0 && errno == EINTR);
  return Fd (fd);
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
        return refuse (failure, "it is not a regular file");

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
          if (!may_follow (st, holder))
            return refuse (failure, "the symbolic link " + shown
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

bool
truncate_retrying (int fd, off_t length)
{
  int r;
  do
    {
      errno = 0;
      r = ftruncate (fd, length);
    }
  while (r != 0 && errno == EINTR);
  return r == 0;
}

/* For a file the caller may write in a directory it may not: the same text
 * written over the old, cut to its length and flushed. Not atomic, so only
 * the road of last resort. */
bool
write_in_place (const Target &target, const std::string &text, SaveFailure &failure)
{
  int raw;
  do
    {
      errno = 0;
      raw = openat (target.dir.get (), target.name.c_str (), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
  while (raw < 0 && errno == EINTR);
  if (raw < 0)
    return fail (failure, errno);
  Fd fd (raw);

  struct stat st;
  if (fstat (fd.get (), &st) != 0)
    return fail (failure, errno);
  if (!S_ISREG (st.st_mode))
    return refuse (failure, "it is not a regular file");

  bool ok = stw::write_all (fd.get (), text.data (), text.size ())
            && truncate_retrying (fd.get (), static_cast<off_t> (text.size ())) && stw::sync_retrying (fd.get ());
  if (!stw::close_after (fd.release (), ok))
    return fail (failure, errno, "(writing in place, as its directory does not let a new file be made there)");
  return true;
}

/* Replaces the target by text: through a temporary file renamed over it, so
 * that a failed save leaves the old file whole, or in place when the
 * directory cannot take a temporary file. On failure nothing but a
 * temporary file was touched, and that is gone again. */
bool
replace_file (const Target &target, const std::string &text, SaveFailure &failure)
{
  int dir = target.dir.get ();
  const char *name = target.name.c_str ();
  if (target.exists)
    {
      /* Only a regular file is replaced, and only one that could be
       * written in place: the rename must not get round its permissions. */
      if (!S_ISREG (target.st.st_mode))
        return refuse (failure, "it is not a regular file");
      if (faccessat (dir, name, W_OK, AT_EACCESS) != 0)
        return fail (failure, errno);
    }

  stw::ReplacementFile temp (dir, target.name, 0666);
  if (!temp.made ())
    {
      if (target.exists && (errno == EACCES || errno == EPERM))
        return write_in_place (target, text, failure);
      return fail (failure, errno);
    }

  if (target.exists)
    {
      const struct stat &old = target.st;
      struct stat now;
      /* Keep the owner where we may (best effort, as an editor would), then
       * the permission bits, which chown may have cleared. */
      if (fstat (temp.fd (), &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid))
        (void) !fchown (temp.fd (), old.st_uid, old.st_gid);
      if (fchmod (temp.fd (), old.st_mode & 07777) != 0)
        return fail (failure, errno);
    }
  if (!temp.fill (text, true) || !temp.rename_over ())
    return fail (failure, errno);
  return true;
}

/* The warning for a configuration the reader did not take in full. */
void
warn_read_gap (const YxConfig *config)
{
  const char *file = config->file;
  int detail = config->read_gap_detail;
  switch (config->read_gap)
    {
    case ReadGap::UNREADABLE:
      g_warning ("Not saving %s: it could not be read (%s), and saving would replace what it holds",
                 file, g_strerror (detail));
      break;
    case ReadGap::NOT_REGULAR:
      g_warning ("Not saving %s: it is not a regular file", file);
      break;
    case ReadGap::READ_ERROR:
      g_warning ("Not saving %s: reading it failed before its end (%s), and saving would lose the rest",
                 file, g_strerror (detail));
      break;
    case ReadGap::TOO_MANY_LINES:
      g_warning ("Not saving %s: it has more than the %d lines the reader takes, and saving would "
                 "lose the rest", file, kLinesMax);
      break;
    case ReadGap::LONG_LINE:
      g_warning ("Not saving %s: its line %d is longer than the %d bytes the reader takes as one "
                 "line, and saving would break it up", file, detail, kLineMax);
      break;
    case ReadGap::NONE:
      g_assert_not_reached ();
    }
}

} // namespace

gboolean
yx_config_save (YxConfig *config, gboolean force)
{
  STW_RETURN_VAL_IF_FAIL (config != NULL, FALSE);

  if (!force && !config->dirty)
    return TRUE;

  if (config->read_partly)
    {
      warn_read_gap (config);
      return FALSE;
    }

  std::string text;
  std::string what;
  /* About the size of the file that was read, in one allocation. */
  text.reserve ((config->read_memory ? config->read_memory->text_size () : 0) + 4096);
  if (!render (config, text, what))
    {
      g_warning ("Not saving %s: %s would be longer than the %d bytes a line may have",
                 config->file, what.c_str (), kLineMax);
      return FALSE;
    }

  Target target;
  SaveFailure failure;
  if (!resolve_target (config->file, target, failure) || !replace_file (target, text, failure))
    {
      if (failure.refused)
        g_warning ("Not saving %s: %s", config->file, failure.why.c_str ());
      else
        g_warning ("Could not save %s: %s", config->file, failure.why.c_str ());
      return FALSE;
    }

  config->mtime = file_mtime (config->file);
  config->dirty = false;
  return TRUE;
}
