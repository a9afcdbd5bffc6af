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
 * readers see either the old or the new file. A configuration that was not
 * read in full, or a line that the reader could not read back whole, is
 * refused rather than written.
 */
#include "yx/yx-config-internal.h"

#include "common/check.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace yx;

namespace {

bool
needs_escape (unsigned char c)
{
  return c < 0x20 || c == '"' || c == '\\';
}

/* Whether one of the eight bytes of word needs an escape: a control byte,
 * a double quote or a backslash. Exact for the question "any", which is all
 * the scan asks. */
bool
word_needs_escape (uint64_t word)
{
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  uint64_t quote = word ^ (ones * '"'), backslash = word ^ (ones * '\\');
  return (((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs;
}

void
append_escaped (std::string &out, const char *value)
{
  const char *p = value, *end = value + strlen (value);
  for (;;)
    {
      /* Values are mostly plain text: pass over it eight bytes at a time,
       * then byte by byte to the byte that needs its escape. */
      const char *run = p;
      for (uint64_t word; end - p >= 8 && (memcpy (&word, p, 8), !word_needs_escape (word));)
        p += 8;
      while (p < end && !needs_escape (static_cast<unsigned char> (*p)))
        p++;
      out.append (run, static_cast<size_t> (p - run));
      if (p == end)
        return;
      unsigned char c = static_cast<unsigned char> (*p++);
      switch (c)
        {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"':  out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
          {
            /* Always three digits, so that a digit behind it stays apart. */
            char octal[4] = {'\\', static_cast<char> ('0' + ((c >> 6) & 3)),
                             static_cast<char> ('0' + ((c >> 3) & 7)),
                             static_cast<char> ('0' + (c & 7))};
            out.append (octal, 4);
          }
        }
    }
}

/* Appends one line with its newline; false when the reader could not take
 * it back as one line. */
bool
append_checked (std::string &out, size_t start)
{
  out += '\n';
  return out.size () - start <= READ_PIECE_MAX;
}

bool
render_section (const YxSection *section, std::string &out, const YxLine **ret_long)
{
  for (const YxLine *line : section->lines)
    {
      size_t start = out.size ();
      if (line->type == YX_LINE_TEXT)
        out += line->string;
      else
        {
          out += line->key;
          out += '=';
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

/* The file a path finally names, following symbolic links (also one that
 * names a file not made yet). */
bool
resolve_target (const char *file, std::string &ret_target)
{
  std::string path = file;
  for (int hops = 0; hops < 40; hops++)
    {
      struct stat st;
      if (lstat (path.c_str (), &st) != 0)
        {
          if (errno != ENOENT)
            return false;
          ret_target = path;
          return true;
        }
      if (!S_ISLNK (st.st_mode))
        {
          ret_target = path;
          return true;
        }
      char buf[PATH_MAX];
      ssize_t len = readlink (path.c_str (), buf, sizeof buf - 1);
      if (len < 0)
        return false;
      buf[len] = '\0';
      if (buf[0] == '/')
        path = buf;
      else
        {
          stw::GUniquePtr<char> dir (g_path_get_dirname (path.c_str ()));
          path = std::string (dir.get ()) + "/" + buf;
        }
    }
  return false; /* a loop of links */
}

bool
write_all (int fd, const std::string &text)
{
  const char *p = text.data ();
  size_t left = text.size ();
  while (left > 0)
    {
      errno = 0;
      ssize_t n = write (fd, p, left);
      if (n < 0)
        {
          if (errno == EINTR)
            continue;
          return false;
        }
      p += n;
      left -= static_cast<size_t> (n);
    }
  return true;
}

bool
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

/* Replaces the file that `file` names by text, atomically. On failure
 * nothing but a temporary file was touched, and that is gone again. */
bool
replace_file (const char *file, const std::string &text)
{
  std::string target;
  if (!resolve_target (file, target))
    return false;

  struct stat old;
  bool exists = stat (target.c_str (), &old) == 0;
  if (exists)
    {
      /* Only a regular file is replaced, and only one that could be
       * written in place: the rename must not get round its permissions. */
      if (!S_ISREG (old.st_mode) || faccessat (AT_FDCWD, target.c_str (), W_OK, AT_EACCESS) != 0)
        return false;
    }

  stw::GUniquePtr<char> dir (g_path_get_dirname (target.c_str ()));
  stw::GUniquePtr<char> base (g_path_get_basename (target.c_str ()));
  std::string pattern = std::string (dir.get ()) + "/." + base.get () + ".XXXXXX";
  std::string temp;
  int fd;
  do
    {
      temp = pattern;
      errno = 0;
      fd = g_mkstemp_full (temp.data (), O_WRONLY | O_CLOEXEC, 0666);
    }
  while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return false;

  bool ok = true;
  if (exists)
    {
      struct stat now;
      /* Keep the owner where we may (best effort, as an editor would), then
       * the permission bits, which chown may have cleared. */
      if (fstat (fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid))
        (void) !fchown (fd, old.st_uid, old.st_gid);
      ok = fchmod (fd, old.st_mode & 07777) == 0;
    }
  ok = ok && write_all (fd, text) && sync_retrying (fd);
  /* Closed once, also when interrupted: a retry could close another file. */
  ok = close (fd) == 0 && ok;
  ok = ok && rename (temp.c_str (), target.c_str ()) == 0;
  if (!ok)
    {
      (void) unlink (temp.c_str ());
      return false;
    }

  return true;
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
      g_warning ("Not saving %s: it could not be read in full (a read error, more than 5001 "
                 "lines or a line longer than 2047 bytes), and saving would lose the rest",
                 config->file);
      return FALSE;
    }

  std::string text;
  std::string what;
  if (!render (config, text, what))
    {
      g_warning ("Not saving %s: %s would be longer than the 2047 bytes a line may have",
                 config->file, what.c_str ());
      return FALSE;
    }

  if (!replace_file (config->file, text))
    return FALSE;

  config->mtime = file_mtime (config->file);
  config->dirty = false;
  return TRUE;
}
