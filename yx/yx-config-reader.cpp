/* Configuration store: the reader, from a file to the model.
 *
 * Each line is a header "[name]", a comment, a blank line, a key line
 * "key=value" (the value unescaped) or, when it is none of these, an opaque
 * line. The reader takes at most kLinesMax lines of at most kLineMax bytes
 * each (a longer line arrives in pieces that are taken as lines of their
 * own), and a NUL byte ends a line's text. It remembers when and why it had
 * to cut the file short or split a line, so that the writer can refuse to
 * save a configuration that would lose the rest.
 */
#include "yx/yx-config-private.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace yx;

namespace {

constexpr size_t kPieceMax = kLineMax;

/* Reads a file in pieces with the semantics of fgets on a buffer of
 * kPieceMax + 1 bytes: up to and including a newline, at most kPieceMax
 * bytes. Knows the exact length of a piece, NUL bytes included, and
 * whether anything is left. */
class PieceReader {
public:
  /* size_hint: the file's size, so that a small file gets a small buffer
   * and is read in one call. */
  PieceReader (int fd, off_t size_hint)
    : fd_ (fd),
      chunk_size_ (size_hint >= 0 && static_cast<size_t> (size_hint) < kChunk ? size_hint + 1 : kChunk),
      chunk_ (new char[chunk_size_])
  {
  }

  /* The next piece into buf (NUL-terminated), its length in *ret_len;
   * false at end of file or on a read error. */
  bool next (char *buf, size_t *ret_len)
  {
    size_t n = 0;
    while (n < kPieceMax)
      {
        if (pos_ == len_ && !fill ())
          break;
        size_t avail = std::min (len_ - pos_, kPieceMax - n);
        const char *start = chunk_.get () + pos_;
        const char *nl = static_cast<const char *> (memchr (start, '\n', avail));
        size_t take = nl ? static_cast<size_t> (nl - start) + 1 : avail;
        memcpy (buf + n, start, take);
        n += take;
        pos_ += take;
        if (nl)
          break;
      }
    buf[n] = '\0';
    *ret_len = n;
    return n > 0;
  }

  /* Whether bytes remain unread (a read error counts as more left, since
   * the file was not read to its end). */
  bool more_left ()
  {
    return pos_ < len_ || fill () || failed_;
  }

  bool failed () const { return failed_; }
  int error () const { return error_; }

private:
  bool fill ()
  {
    if (at_end_)
      return false;
    pos_ = len_ = 0;
    for (;;)
      {
        errno = 0;
        ssize_t got = read (fd_, chunk_.get (), chunk_size_);
        if (got > 0)
          {
            len_ = got;
            return true;
          }
        if (got < 0 && errno == EINTR)
          continue;
        /* A directory opens but has no lines: as a file that cannot be
         * opened, not as one that failed halfway. */
        failed_ = got < 0 && errno != EISDIR;
        error_ = failed_ ? errno : 0;
        at_end_ = true;
        return false;
      }
  }

  static constexpr size_t kChunk = 64 * 1024;
  int fd_;
  size_t chunk_size_;
  std::unique_ptr<char[]> chunk_;
  size_t pos_ = 0, len_ = 0;
  bool at_end_ = false, failed_ = false;
  int error_ = 0;
};

/* Notes the first reason why the model lacks part of the file. */
void
note_read_gap (YxConfig *config, ReadGap gap, int detail)
{
  if (config->read_partly)
    return;
  config->read_partly = true;
  config->read_gap = gap;
  config->read_gap_detail = detail;
}

/* Opens the file to read without waiting on it: a FIFO in its place would
 * block the open, or the reads, for ever. Only a regular file or a directory
 * is read; anything else fails with ENODEV, as a file that cannot be read.
 * O_NONBLOCK stays set: it changes nothing for either. Returns the
 * descriptor and the file's size, or -1. */
int
open_for_reading (const char *path, off_t *ret_size)
{
  int fd;
  do
    {
      errno = 0;
      fd = open (path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
  while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return -1;

  struct stat st;
  if (fstat (fd, &st) != 0 || !(S_ISREG (st.st_mode) || S_ISDIR (st.st_mode)))
    {
      close (fd);
      errno = ENODEV;
      return -1;
    }
  *ret_size = S_ISREG (st.st_mode) ? st.st_size : 0;
  return fd;
}

/* Handles one piece (without its newline, len bytes up to the first NUL)
 * as the reader's steps describe; returns the section that is current
 * afterwards. */
YxSection *
read_line (YxConfig *config, YxSection *current, char *line, size_t len)
{
  const char *end = line + len;
  const char *p = line;
  while (*p == ' ' || *p == '\t')
    p++;

  if (*p == '[')
    {
      const char *name = p + 1;
      const char *close = static_cast<const char *> (memchr (name, ']', end - name));
      YxSection *section = new_section (config, name, (close ? close : end) - name);
      config->sections.push_back (section);
      return section;
    }
  if (*p == '\0')
    {
      append_text_line (current, "", 0);
      return current;
    }
  if (*p == '#')
    {
      append_text_line (current, line, len);
      return current;
    }

  const char *eq = static_cast<const char *> (memchr (p, '=', end - p));
  if (!eq)
    {
      append_text_line (current, line, len, YX_LINE_OPAQUE);
      return current;
    }
  const char *value = eq + 1;
  add_key_line (config, current, p, eq - p, value, end - value, copy_unescaped);
  return current;
}

} // namespace

namespace yx {

void
read_config (YxConfig *config)
{
  config->mtime = file_mtime (config->file);

  off_t size = 0;
  int fd = open_for_reading (config->file, &size);
  if (fd < 0)
    {
      /* A file that is there but cannot be read is not an empty one: a
       * save must not replace what could not be read. */
      if (errno == ENODEV)
        note_read_gap (config, ReadGap::NOT_REGULAR, 0);
      else if (errno != ENOENT && errno != ENOTDIR)
        note_read_gap (config, ReadGap::UNREADABLE, errno);
      return;
    }

  PieceReader reader (fd, size);
  YxSection *current = config->root;
  char buf[kPieceMax + 1];
  size_t len;
  int count = 0;

  while (reader.next (buf, &len))
    {
      if (buf[len - 1] == '\n')
        buf[len - 1] = '\0';
      /* A piece that filled the buffer without its newline is part of a
       * longer line (unless the file ends right there). */
      else if (len == kPieceMax && reader.more_left () && !reader.failed ())
        note_read_gap (config, ReadGap::LONG_LINE, count + 1);
      current = read_line (config, current, buf, strlen (buf));
      if (++count >= kLinesMax)
        {
          if (reader.more_left () && !reader.failed ())
            note_read_gap (config, ReadGap::TOO_MANY_LINES, 0);
          break;
        }
    }
  /* A failed read is the truest reason, whatever was noted before it. */
  if (reader.failed ())
    {
      config->read_partly = false;
      note_read_gap (config, ReadGap::READ_ERROR, reader.error ());
    }

  close (fd);
}

} // namespace yx
