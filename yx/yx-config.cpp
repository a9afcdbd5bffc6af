/* Configuration store: model, reader and queries.
 *
 * The file is a sequence of lines. Lines before the first "[name]" header
 * belong to the unnamed root section; each header opens a named section
 * holding the lines up to the next header. A line is either text (a comment
 * or a blank line, kept verbatim) or a key line "key=value", whose value is
 * stored unescaped. Every key line has a full key, "section/key" or the bare
 * key in the root section; the first line with a given full key wins.
 *
 * A line that is none of these (no "=", a stray word) is kept as an opaque
 * line: no query sees it, and a save writes it back as it was read.
 *
 * The reader takes at most 5001 lines of at most 2047 bytes each (a longer
 * line arrives in pieces that are taken as lines of their own). It remembers
 * when and why it had to cut the file short or split a line, so that the
 * writer can refuse to save a configuration that would lose the rest.
 */
#include "yx/yx-config-internal.h"

#include "common/check.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

using namespace yx;

namespace {

YxLine *add_key (YxConfig *config, YxSection *section, const char *key, size_t key_len,
                 const char *value, size_t value_len, bool careful, bool unescape);

/* Reads a file in pieces with the semantics of fgets on a buffer of
 * READ_PIECE_MAX + 1 bytes: up to and including a newline, at most
 * READ_PIECE_MAX bytes. Knows the exact length of a piece, NUL bytes
 * included, and whether anything is left. */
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
    while (n < READ_PIECE_MAX)
      {
        if (pos_ == len_ && !fill ())
          break;
        size_t avail = std::min (len_ - pos_, READ_PIECE_MAX - n);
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

YxSection *
new_section (YxConfig *config, const char *name, size_t name_len)
{
  auto *section = new YxSection;
  section->name = name ? g_strndup (name, name_len) : nullptr;
  section->config = config;
  return section;
}

void
free_section (YxSection *section)
{
  if (!section)
    return;
  for (YxLine *line : section->lines)
    free_line (line);
  g_free (section->name);
  delete section;
}

/* A new line with room for a string of string_len bytes and a fullkey of
 * fullkey_len bytes (none for a text line) in the same block. */
YxLine *
new_line (YxLineType type, YxSection *section, size_t string_len, size_t fullkey_len)
{
  bool key = type == YX_LINE_KEY;
  size_t size = sizeof (YxLine) + string_len + 1 + (key ? fullkey_len + 1 : 0);
  auto *line = static_cast<YxLine *> (g_malloc (size));
  char *p = reinterpret_cast<char *> (line + 1);
  line->type = type;
  line->section = section;
  line->string_owned = false;
  line->string = p;
  line->fullkey = key ? p + string_len + 1 : nullptr;
  line->fullkey_len = key ? fullkey_len : 0;
  line->key = nullptr;
  line->hash = 0;
  return line;
}

void
append_text (YxSection *section, const char *text, size_t len, YxLineType type = YX_LINE_TEXT)
{
  YxLine *line = new_line (type, section, len, 0);
  memcpy (line->string, text, len);
  line->string[len] = '\0';
  section->lines.push_back (line);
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

void
init_config (YxConfig *config)
{
  config->root = new_section (config, nullptr, 0);
  config->line_table = new LineTable;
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

/* The first backslash in [p, end), or end. Escapes come every few dozen
 * bytes in escape-heavy values, where a library call per run costs more
 * than this scan of eight bytes at a time. */
const char *
find_backslash (const char *p, const char *end)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  while (end - p >= 8)
    {
      uint64_t word;
      memcpy (&word, p, 8);
      uint64_t x = word ^ (ones * '\\');
      uint64_t zero = (x - ones) & ~x & highs;
      if (zero)
        return p + (__builtin_ctzll (zero) >> 3);
      p += 8;
    }
#endif
  while (p < end && *p != '\\')
    p++;
  return p;
}

/* g_strcompress of src (len bytes, no NUL) into dest, which has room for
 * len + 1 bytes; the length of the result as a C string. Leaves a value
 * with a trailing lone backslash to g_strcompress itself, for its warning. */
size_t
compress_into (char *dest, const char *src, size_t len)
{
  const char *p = src, *end = src + len;
  char *q = dest;
  for (;;)
    {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      /* Eight bytes at a time up to the next backslash. The store may run
       * ahead of q, but never past p + 8 <= end, within dest's room. */
      constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
      while (end - p >= 8)
        {
          uint64_t word;
          memcpy (&word, p, 8);
          memcpy (q, &word, 8);
          uint64_t x = word ^ (ones * '\\');
          uint64_t zero = (x - ones) & ~x & highs;
          if (zero)
            {
              size_t run = __builtin_ctzll (zero) >> 3;
              p += run;
              q += run;
              break;
            }
          p += 8;
          q += 8;
        }
#endif
      while (p < end && *p != '\\')
        *q++ = *p++;
      if (p == end)
        break;

      if (++p == end)
        {
          std::string copy (src, len);
          stw::GUniquePtr<char> plain (g_strcompress (copy.c_str ()));
          size_t n = strlen (plain.get ());
          memcpy (dest, plain.get (), n + 1);
          return n;
        }
      switch (*p)
        {
        case '0': case '1': case '2': case '3':
        case '4': case '5': case '6': case '7':
          {
            unsigned value = 0;
            for (int digits = 0; digits < 3 && p < end && *p >= '0' && *p <= '7'; digits++)
              value = value * 8 + static_cast<unsigned> (*p++ - '0');
            *q++ = static_cast<char> (value);
            continue;
          }
        case 'b': *q++ = '\b'; break;
        case 'f': *q++ = '\f'; break;
        case 'n': *q++ = '\n'; break;
        case 'r': *q++ = '\r'; break;
        case 't': *q++ = '\t'; break;
        case 'v': *q++ = '\v'; break;
        default: *q++ = *p; break; /* also \" and \\ */
        }
      p++;
    }
  *q = '\0';
  /* An octal escape of 0 ends the C string there. */
  return strlen (dest);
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
      append_text (current, "", 0);
      return current;
    }
  if (*p == '#')
    {
      append_text (current, line, len);
      return current;
    }

  const char *eq = static_cast<const char *> (memchr (p, '=', end - p));
  if (!eq)
    {
      append_text (current, line, len, YX_LINE_OPAQUE);
      return current;
    }
  const char *value = eq + 1;
  add_key (config, current, p, eq - p, value, end - value, false, true);
  return current;
}

/* add_key_line on counted strings; with unescape, the value is taken
 * through g_strcompress's unescaping on its way into the line. */
YxLine *
add_key (YxConfig *config, YxSection *section, const char *key, size_t key_len,
         const char *value, size_t value_len, bool careful, bool unescape)
{
  size_t name_len = section->name ? strlen (section->name) : 0;
  size_t fullkey_len = section->name ? name_len + 1 + key_len : key_len;
  YxLine *line = new_line (YX_LINE_KEY, section, value_len, fullkey_len);

  char *fullkey = line->fullkey;
  if (section->name)
    {
      memcpy (fullkey, section->name, name_len);
      fullkey[name_len] = '/';
      line->key = fullkey + name_len + 1;
    }
  else
    line->key = fullkey;
  memcpy (line->key, key, key_len);
  fullkey[fullkey_len] = '\0';

  /* The first line with a full key wins. */
  if (!config->line_table->insert_new (line))
    {
      g_free (line);
      return nullptr;
    }

  if (unescape && find_backslash (value, value + value_len) != value + value_len)
    compress_into (line->string, value, value_len);
  else
    {
      memcpy (line->string, value, value_len);
      line->string[value_len] = '\0';
    }

  if (!careful || section->lines.empty ())
    section->lines.push_back (line);
  else
    careful_append (section, line);
  return line;
}

GHashTable *config_cache;

/* The full key of a key text: its length up to the first "=", and the
 * default behind it or NULL. */
size_t
split_default (const char *key, const char **ret_default)
{
  const char *eq = strchr (key, '=');
  if (!eq)
    {
      *ret_default = nullptr;
      return strlen (key);
    }
  *ret_default = eq + 1;
  return static_cast<size_t> (eq - key);
}

int
parse_int (const char *string)
{
  long value = strtol (string, nullptr, 10);
  if (value > INT_MAX)
    return INT_MAX;
  if (value < INT_MIN)
    return INT_MIN;
  return static_cast<int> (value);
}

} // namespace

namespace yx {

time_t
file_mtime (const char *path)
{
  struct stat st;
  if (stat (path, &st) != 0)
    return 0;
  return st.st_mtime;
}

YxSection *
find_section (YxConfig *config, const char *name)
{
  if (!name)
    return config->root;
  for (YxSection *section : config->sections)
    if (strcmp (section->name, name) == 0)
      return section;
  return nullptr;
}

void
append_text_line (YxSection *section, const char *text)
{
  append_text (section, text, strlen (text));
}

YxLine *
add_key_line (YxConfig *config, YxSection *section, const char *key, const char *value,
              bool careful)
{
  return add_key (config, section, key, strlen (key), value, strlen (value), careful, false);
}

void
free_line (YxLine *line)
{
  if (!line)
    return;
  LineTable *table = line->section->config->line_table;
  if (line->type == YX_LINE_KEY && table)
    table->remove (line);
  if (line->string_owned)
    g_free (line->string);
  g_free (line);
}

void
clear_config (YxConfig *config)
{
  /* The table goes first: every line goes with it, so nothing needs to
   * leave it one by one. */
  delete config->line_table;
  config->line_table = nullptr;
  g_free (config->file);
  config->file = nullptr;
  free_section (config->root);
  config->root = nullptr;
  for (YxSection *section : config->sections)
    free_section (section);
  config->sections.clear ();
  config->sections.shrink_to_fit ();
  config->mtime = 0;
  config->last_recheck = 0;
  config->dirty = false;
  config->read_partly = false;
  config->read_gap = ReadGap::NONE;
  config->read_gap_detail = 0;
}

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
  char buf[READ_PIECE_MAX + 1];
  size_t len;
  int count = 0;

  while (reader.next (buf, &len))
    {
      if (buf[len - 1] == '\n')
        buf[len - 1] = '\0';
      /* A piece that filled the buffer without its newline is part of a
       * longer line (unless the file ends right there). */
      else if (len == READ_PIECE_MAX && reader.more_left () && !reader.failed ())
        note_read_gap (config, ReadGap::LONG_LINE, count + 1);
      current = read_line (config, current, buf, strlen (buf));
      if (++count >= READ_LINES_MAX)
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

YxLine *
find_line (YxConfig *config, const char *key)
{
  const char *default_value;
  size_t len = split_default (key, &default_value);
  return config->line_table->lookup (key, len);
}

size_t
LineTable::hash (const char *key, size_t len)
{
  /* Word at a time; configuration keys are short and trusted. */
  uint64_t h = 0x9e3779b97f4a7c15ull ^ len;
  while (len >= 8)
    {
      uint64_t word;
      memcpy (&word, key, 8);
      h = (h ^ word) * 0xff51afd7ed558ccdull;
      h ^= h >> 32;
      key += 8;
      len -= 8;
    }
  uint64_t word = 0;
  memcpy (&word, key, len);
  h = (h ^ word) * 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 29;
  return static_cast<size_t> (h);
}

YxLine *
LineTable::lookup (const char *key, size_t len) const
{
  if (count_ == 0)
    return nullptr;
  size_t h = hash (key, len);
  size_t mask = slots_.size () - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask)
    {
      YxLine *line = slots_[i];
      if (!line)
        return nullptr;
      if (line->hash == h && line->fullkey_len == len && memcmp (line->fullkey, key, len) == 0)
        return line;
    }
}

bool
LineTable::insert_new (YxLine *line)
{
  if ((count_ + 1) * 4 > slots_.size () * 3)
    grow ();
  line->hash = hash (line->fullkey, line->fullkey_len);
  size_t mask = slots_.size () - 1;
  size_t i = line->hash & mask;
  for (; slots_[i]; i = (i + 1) & mask)
    {
      const YxLine *other = slots_[i];
      if (other->hash == line->hash && other->fullkey_len == line->fullkey_len
          && memcmp (other->fullkey, line->fullkey, line->fullkey_len) == 0)
        return false;
    }
  slots_[i] = line;
  count_++;
  return true;
}

void
LineTable::remove (const YxLine *line)
{
  if (count_ == 0)
    return;
  size_t mask = slots_.size () - 1;
  size_t i = line->hash & mask;
  while (slots_[i] != line)
    {
      if (!slots_[i])
        return;
      i = (i + 1) & mask;
    }
  /* Backward shift: move later entries of the probe run into the hole,
   * so lookups never need markers for removed entries. */
  size_t hole = i;
  for (size_t j = (i + 1) & mask; slots_[j]; j = (j + 1) & mask)
    {
      size_t home = slots_[j]->hash & mask;
      /* Move j into the hole unless its home lies cyclically in (hole, j]. */
      bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!stays)
        {
          slots_[hole] = slots_[j];
          hole = j;
        }
    }
  slots_[hole] = nullptr;
  count_--;
}

void
LineTable::grow ()
{
  std::vector<YxLine *> old;
  old.swap (slots_);
  slots_.assign (old.empty () ? 16 : old.size () * 2, nullptr);
  size_t mask = slots_.size () - 1;
  for (YxLine *line : old)
    if (line)
      {
        size_t i = line->hash & mask;
        while (slots_[i])
          i = (i + 1) & mask;
        slots_[i] = line;
      }
}

} // namespace yx

YxConfig *
yx_config_new (const char *file)
{
  STW_RETURN_VAL_IF_FAIL (file != NULL, nullptr);

  auto *config = new YxConfig;
  config->file = g_strdup (file);
  init_config (config);
  read_config (config);
  return config;
}

void
yx_config_destroy (YxConfig *config)
{
  STW_RETURN_IF_FAIL (config != NULL);
  STW_RETURN_IF_FAIL (! config->hashed);

  clear_config (config);
  delete config;
}

void
yx_config_recheck (YxConfig *config)
{
  time_t now = time (nullptr);

  STW_RETURN_IF_FAIL (config != NULL);

  if (now == config->last_recheck)
    return;

  if (file_mtime (config->file) != config->mtime)
    {
      char *file = config->file;
      config->file = nullptr;
      clear_config (config);
      config->file = file;
      init_config (config);
      read_config (config);
    }
  config->last_recheck = now;
}

YxConfig *
yx_config_get (const char *file)
{
  /* No check of its own: yx_config_new gives the warning for a NULL file,
   * which must not reach the cache's string hash. */
  if (!file)
    return yx_config_new (file);
  if (!config_cache)
    config_cache = g_hash_table_new (g_str_hash, g_str_equal);

  auto *config = static_cast<YxConfig *> (g_hash_table_lookup (config_cache, file));
  if (config)
    {
      yx_config_recheck (config);
      return config;
    }

  config = yx_config_new (file);
  config->hashed = true;
  g_hash_table_insert (config_cache, g_strdup (file), config);
  return config;
}

const char *
_yx_config_lookup_full_key (YxConfig *config, const char *full_key)
{
  STW_RETURN_VAL_IF_FAIL (config != NULL, nullptr);
  STW_RETURN_VAL_IF_FAIL (full_key != NULL, nullptr);

  YxLine *line = config->line_table->lookup (full_key, strlen (full_key));
  return line ? line->string : nullptr;
}

char *
yx_config_get_string (YxConfig *config, const char *key)
{
  STW_RETURN_VAL_IF_FAIL (config != NULL, nullptr);
  STW_RETURN_VAL_IF_FAIL (key != NULL, nullptr);

  const char *default_value;
  size_t len = split_default (key, &default_value);
  YxLine *line = config->line_table->lookup (key, len);
  if (line)
    return g_strdup (line->string);
  return g_strdup (default_value);
}

int
yx_config_get_int (YxConfig *config, const char *key)
{
  STW_RETURN_VAL_IF_FAIL (config != NULL, 0);
  STW_RETURN_VAL_IF_FAIL (key != NULL, 0);

  stw::GUniquePtr<char> string (yx_config_get_string (config, key));
  if (!string)
    return 0;
  return parse_int (string.get ());
}

gboolean
yx_config_get_bool (YxConfig *config, const char *key)
{
  STW_RETURN_VAL_IF_FAIL (config != NULL, FALSE);
  STW_RETURN_VAL_IF_FAIL (key != NULL, FALSE);

  stw::GUniquePtr<char> string (yx_config_get_string (config, key));
  if (!string)
    return FALSE;
  switch (string.get ()[0])
    {
    case 'T': case 't': case 'Y': case 'y':
      return TRUE;
    default:
      return parse_int (string.get ()) != 0;
    }
}

GList *
yx_config_get_sections (YxConfig *config)
{
  STW_RETURN_VAL_IF_FAIL (config != NULL, nullptr);

  GList *list = nullptr;
  for (YxSection *section : config->sections)
    list = g_list_prepend (list, g_strdup (section->name));
  return g_list_reverse (list);
}

GList *
yx_config_get_keys (YxConfig *config, const char *section)
{
  STW_RETURN_VAL_IF_FAIL (config != NULL, nullptr);
  STW_RETURN_VAL_IF_FAIL (section != NULL, nullptr);

  YxSection *found = find_section (config, section);
  if (!found)
    return nullptr;
  GList *list = nullptr;
  for (YxLine *line : found->lines)
    if (line->type == YX_LINE_KEY && line->key[0] != '\0')
      list = g_list_prepend (list, g_strdup (line->key));
  return g_list_reverse (list);
}

void
yx_config_free_string_list (GList *list)
{
  g_list_free_full (list, g_free);
}
