/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Configuration store: writer.
 *
 * The model is written line by line in its stored order: root lines first,
 * then each section as "[name]" and its lines. Text lines are written as
 * they are, key lines as "key=value" with the value escaped so that the
 * reader's unescaping gives it back byte for byte; a file whose last line
 * had no newline gets none.
 *
 * A configuration that was not read in full, or a line that the reader
 * could not read back whole, is refused with a warning rather than written:
 * those are the store's own rules. A save that the system refuses (a
 * missing directory, no permission, a full disk) fails quietly, with errno
 * telling why. yx-config-replace.cpp puts the text in place.
 */
#include "yx/yx-config-private.h"

#include "common/check.h"

#include <cerrno>
#include <string>

using namespace yx;

namespace {

/* Ends the line begun at start with its newline, unless it is the
 * non-empty last line of a file that had none there; false when the reader
 * could not take it back as one line. */
bool
end_line (std::string &out, size_t start, bool open_end)
{
  if (!open_end || out.size () == start)
    out += '\n';
  return out.size () - start <= static_cast<size_t> (kLineMax);
}

/* The line or header that ends the text, when it ended the file that was
 * read without a newline; else NULL. */
const void *
open_end_of (const YxConfig *config)
{
  const YxSection *last = config->sections.empty () ? config->root : config->sections.back ();
  const void *end = nullptr;
  if (!last->lines.empty ())
    end = last->lines.back ();
  else if (last != config->root)
    end = last;
  return end && (end == config->open_end_line || end == config->open_end_header) ? end : nullptr;
}

bool
render_section (const YxSection *section, const void *open_end, std::string &out, const YxLine **ret_long)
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
      if (!end_line (out, start, line == open_end))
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
  const void *open_end = open_end_of (config);
  const YxLine *long_line = nullptr;
  auto describe = [&ret_what] (const YxLine *line) {
    ret_what = line->type == YX_LINE_KEY ? std::string ("the line of key \"") + line->fullkey + "\""
                                         : std::string ("a text line");
  };

  if (!render_section (config->root, open_end, out, &long_line))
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
      if (!end_line (out, start, section == open_end))
        {
          ret_what = std::string ("the header of section \"") + section->name + "\"";
          return false;
        }
      if (!render_section (section, open_end, out, &long_line))
        {
          describe (long_line);
          return false;
        }
    }
  return true;
}

/* The warning for a configuration the reader did not take in full; the
 * errno for it. */
int
warn_read_gap (const YxConfig *config)
{
  const char *file = config->file;
  int detail = config->read_gap_detail;
  switch (config->read_gap)
    {
    case ReadGap::UNREADABLE:
      g_warning ("Not saving %s: it could not be read (%s), and saving would replace what it holds", file,
                 g_strerror (detail));
      return detail;
    case ReadGap::NOT_REGULAR: g_warning ("Not saving %s: it is not a regular file", file); break;
    case ReadGap::READ_ERROR:
      g_warning ("Not saving %s: reading it failed before its end (%s), and saving would lose the rest", file,
                 g_strerror (detail));
      return detail;
    case ReadGap::TOO_MANY_LINES:
      g_warning ("Not saving %s: it has more than the %d lines the reader takes, and saving would "
                 "lose the rest",
                 file, kLinesMax);
      break;
    case ReadGap::LONG_LINE:
      g_warning ("Not saving %s: its line %d is longer than the %d bytes the reader takes as one "
                 "line, and saving would break it up",
                 file, detail, kLineMax);
      break;
    case ReadGap::NUL_BYTE:
      g_warning ("Not saving %s: its line %d holds a NUL byte, where the reader ends the line, and "
                 "saving would lose what follows it",
                 file, detail);
      break;
    case ReadGap::NONE: g_assert_not_reached ();
    }
  return EINVAL;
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
      errno = warn_read_gap (config);
      return FALSE;
    }

  std::string text;
  std::string what;
  /* About the size of the file that was read, in one allocation. */
  text.reserve ((config->read_memory ? config->read_memory->text_size () : 0) + 4096);
  if (!render (config, text, what))
    {
      g_warning ("Not saving %s: %s would be longer than the %d bytes a line may have", config->file, what.c_str (),
                 kLineMax);
      errno = EINVAL;
      return FALSE;
    }

  SaveFailure failure;
  if (!put_in_place (config->file, text, failure))
    {
      if (failure.refused)
        g_warning ("Not saving %s: %s", config->file, failure.why.c_str ());
      errno = failure.error;
      return FALSE;
    }

  config->mtime = file_mtime (config->file);
  config->dirty = false;
  return TRUE;
}
