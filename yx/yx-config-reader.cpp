/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Configuration store: the reader, from a file to the model.
 *
 * Each line is a header "[name]", a comment, a blank line, a key line
 * "key=value" or, when it is none of these, an opaque line. The reader
 * takes at most kLinesMax lines of at most kLineMax bytes each (a longer
 * line arrives in pieces that are taken as lines of their own), and a NUL
 * byte ends a line's text. It remembers when and why it had to cut the
 * file short, split a line or lose the bytes behind a NUL, so that the
 * writer can refuse to save a configuration that would lose the rest, and
 * which line ended the file without a newline, so that the writer keeps
 * it so.
 *
 * The file is read whole into one block that the model keeps: its lines
 * point into it, so a load copies no line, and a value stays escaped there
 * until it is first asked for.
 */
#include "yx/yx-config-private.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace yx;

namespace {

constexpr size_t kPieceMax = kLineMax;
/* The most the line limit lets the reader take: every line a full piece. */
constexpr size_t kReadMax = static_cast<size_t> (kLinesMax) * kPieceMax;

/* A file's bytes, read whole into one block (from g_malloc, with room for
 * a NUL behind them), but no more than kReadMax + 1 of them: enough to
 * tell whether the line limit leaves some unread. */
struct FileText {
  char *data = nullptr;
  size_t len = 0;
  bool failed = false; /* a read failed (not at the first byte of a directory) */
  int error = 0;
};

FileText
read_text (int fd, off_t size_hint)
{
  FileText text;
  /* One byte more than the size, to see the end of the file (or that it
   * grew) in the same read. */
  size_t room = size_hint > 0 ? std::min (static_cast<size_t> (size_hint), kReadMax) + 1 : 4096;
  text.data = static_cast<char *> (g_malloc (room + 1));
  for (;;)
    {
      if (text.len == room)
        {
          if (room > kReadMax)
            break;
          room = std::min (room * 2, kReadMax + 1);
          text.data = static_cast<char *> (g_realloc (text.data, room + 1));
        }
      errno = 0;
      ssize_t got = read (fd, text.data + text.len, room - text.len);
      if (got > 0)
        {
          text.len += static_cast<size_t> (got);
          continue;
        }
      if (got < 0 && errno == EINTR)
        continue;
      /* A directory opens but has no lines: as a file that cannot be
       * opened, not as one that failed halfway. */
      text.failed = got < 0 && errno != EISDIR;
      text.error = text.failed ? errno : 0;
      break;
    }
  /* A file that was smaller than its size said gives back the rest. */
  if (room - text.len > 4096)
    text.data = static_cast<char *> (g_realloc (text.data, text.len + 1));
  return text;
}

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

/* Handles the text of one piece, from line to end (a NUL there), as the
 * reader's steps describe; returns the section that is current afterwards.
 * The lines made keep pointing into the text. */
YxSection *
read_line (YxConfig *config, YxSection *current, char *line, char *end)
{
  char *p = line;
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
      append_read_text_line (config, current, end, YX_LINE_TEXT);
      return current;
    }
  if (*p == '#')
    {
      append_read_text_line (config, current, line, YX_LINE_TEXT);
      return current;
    }

  char *eq = static_cast<char *> (memchr (p, '=', end - p));
  if (!eq)
    {
      append_read_text_line (config, current, line, YX_LINE_OPAQUE);
      return current;
    }
  char *value = eq + 1;
  YxLine *added = add_read_key_line (config, current, p, eq - p, value, line);
  /* g_strcompress warns about such a value: it does so now, as the file
   * is read, rather than whenever the value is first asked for. */
  if (added && ends_in_lone_backslash (value, end - value))
    {
      stw::GUniquePtr<char> plain (g_strcompress (value));
      strcpy (value, plain.get ());
      added->escaped = false;
    }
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
  FileText text = read_text (fd, size);
  close (fd);

  /* The lines point into the text, so it lives as long as they do. Their
   * records take about three times the text in a file of short lines. */
  if (!config->read_memory)
    config->read_memory = new ReadMemory (std::min<size_t> (3 * text.len, 32 * 1024));
  config->read_memory->keep_text (text.data, text.len);

  char *data = text.data, *data_end = data + text.len;
  /* The first NUL byte from where the reader is on; one scan finds that a
   * file holds none. */
  char *nul = static_cast<char *> (memchr (data, '\0', text.len));
  if (!nul)
    nul = data_end;
  YxSection *current = config->root;
  char *pos = data;
  int count = 0;

  while (pos < data_end)
    {
      /* The next piece, as fgets on a buffer of kPieceMax + 1 bytes would
       * give it: up to and including a newline, at most kPieceMax bytes. */
      char *line = pos;
      size_t avail = std::min (static_cast<size_t> (data_end - pos), kPieceMax);
      char *nl = static_cast<char *> (memchr (line, '\n', avail));
      char *end = nl ? nl : line + avail;
      pos = nl ? nl + 1 : end;

      /* A NUL byte ends the text, and the rest of the line is lost. */
      bool cut = nul < end;
      if (cut)
        {
          end = nul;
          note_read_gap (config, ReadGap::NUL_BYTE, count + 1);
        }
      if (nul < pos)
        {
          nul = static_cast<char *> (memchr (pos, '\0', data_end - pos));
          if (!nul)
            nul = data_end;
        }

      if (nl || pos == data_end)
        *end = '\0'; /* over the newline, or in the room behind the text */
      else
        {
          /* A piece that filled the buffer without its newline is part of
           * a longer line; its end is the next piece's first byte, so the
           * line gets a copy of its own. */
          note_read_gap (config, ReadGap::LONG_LINE, count + 1);
          if (!cut)
            {
              size_t len = end - line;
              char *copy = static_cast<char *> (config->read_memory->allocate (len + 1));
              memcpy (copy, line, len);
              copy[len] = '\0';
              line = copy;
              end = copy + len;
            }
        }
      YxSection *before = current;
      current = read_line (config, current, line, end);
      if (!nl && pos == data_end)
        {
          if (current != before)
            config->open_end_header = current;
          else
            config->open_end_line = current->lines.back ();
        }
      if (++count >= kLinesMax)
        break;
    }
  /* Only the line limit stops the reader before the end of the text. */
  if (pos < data_end)
    note_read_gap (config, ReadGap::TOO_MANY_LINES, 0);
  /* A failed read is the truest reason, whatever was noted before it,
   * unless the line limit had stopped the reader before it. */
  else if (text.failed)
    {
      config->read_partly = false;
      note_read_gap (config, ReadGap::READ_ERROR, text.error);
    }
}

} // namespace yx
