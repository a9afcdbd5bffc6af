/* Configuration store: model, reader and queries.
 *
 * The file is a sequence of lines. Lines before the first "[name]" header
 * belong to the unnamed root section; each header opens a named section
 * holding the lines up to the next header. A line is either text (a comment
 * or a blank line, kept verbatim) or a key line "key=value", whose value is
 * stored unescaped. Every key line has a full key, "section/key" or the bare
 * key in the root section; the first line with a given full key wins.
 *
 * The reader takes at most 5001 lines of at most 2047 bytes each (a longer
 * line arrives in pieces that are taken as lines of their own). It remembers
 * when it had to cut the file short or split a line, so that the writer can
 * refuse to save a configuration that would lose the rest.
 */
#include "yx/yx-config-internal.h"

#include "common/check.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <time.h>

using namespace yx;

namespace {

constexpr int kMaxLines = 5001;

/* Reads a file in pieces with the semantics of fgets on a buffer of
 * READ_PIECE_MAX + 1 bytes: up to and including a newline, at most
 * READ_PIECE_MAX bytes. Knows the exact length of a piece, NUL bytes
 * included, and whether anything is left. */
class PieceReader {
public:
  explicit PieceReader (FILE *fp) : fp_ (fp) {}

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
        const char *start = chunk_ + pos_;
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

private:
  bool fill ()
  {
    if (at_end_)
      return false;
    pos_ = len_ = 0;
    for (;;)
      {
        errno = 0;
        size_t got = fread (chunk_, 1, sizeof chunk_, fp_);
        if (got > 0)
          {
            len_ = got;
            return true;
          }
        if (ferror (fp_) && errno == EINTR)
          {
            clearerr (fp_);
            continue;
          }
        failed_ = ferror (fp_) != 0;
        at_end_ = true;
        return false;
      }
  }

  FILE *fp_;
  char chunk_[64 * 1024];
  size_t pos_ = 0, len_ = 0;
  bool at_end_ = false, failed_ = false;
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

/* A new line whose fullkey (fullkey_len bytes, or none) and string are
 * stored in the same block as the record. */
YxLine *
new_line (YxLineType type, YxSection *section, const char *fullkey, size_t fullkey_len,
          const char *string, size_t string_len)
{
  size_t size = sizeof (YxLine) + string_len + 1 + (fullkey ? fullkey_len + 1 : 0);
  auto *line = static_cast<YxLine *> (g_malloc (size));
  char *p = reinterpret_cast<char *> (line + 1);
  line->type = type;
  line->section = section;
  line->string_owned = false;
  line->string = p;
  memcpy (p, string, string_len);
  p[string_len] = '\0';
  p += string_len + 1;
  if (fullkey)
    {
      memcpy (p, fullkey, fullkey_len);
      p[fullkey_len] = '\0';
      line->fullkey = p;
    }
  else
    line->fullkey = nullptr;
  line->key = nullptr;
  return line;
}

void
init_config (YxConfig *config)
{
  config->root = new_section (config, nullptr, 0);
  config->line_table = g_hash_table_new (g_str_hash, g_str_equal);
}

FILE *
open_retrying (const char *path, const char *mode)
{
  FILE *fp;
  do
    {
      errno = 0;
      fp = fopen (path, mode);
    }
  while (!fp && errno == EINTR);
  return fp;
}

/* Handles one piece as the reader's steps describe; returns the section
 * that is current afterwards. */
YxSection *
read_line (YxConfig *config, YxSection *current, char *line)
{
  char *nl = strchr (line, '\n');
  if (nl)
    *nl = '\0';

  const char *p = line;
  while (*p == ' ' || *p == '\t')
    p++;

  if (*p == '[')
    {
      const char *name = p + 1;
      const char *end = strchr (name, ']');
      size_t len = end ? static_cast<size_t> (end - name) : strlen (name);
      YxSection *section = new_section (config, name, len);
      config->sections.push_back (section);
      return section;
    }
  if (*p == '\0')
    {
      append_text_line (current, "");
      return current;
    }
  if (*p == '#')
    {
      append_text_line (current, line);
      return current;
    }

  char *eq = strchr (const_cast<char *> (p), '=');
  if (!eq)
    return current; /* not stored: no "=" */
  *eq = '\0';
  const char *value = eq + 1;
  if (strchr (value, '\\'))
    {
      stw::GUniquePtr<char> plain (g_strcompress (value));
      add_key_line (config, current, p, plain.get (), false);
    }
  else
    add_key_line (config, current, p, value, false);
  return current;
}

GHashTable *config_cache;

bool
split_default (const char *key, std::string &storage, const char **ret_full_key,
               const char **ret_default)
{
  const char *eq = strchr (key, '=');
  if (!eq)
    {
      *ret_full_key = key;
      *ret_default = nullptr;
      return false;
    }
  storage.assign (key, eq - key);
  *ret_full_key = storage.c_str ();
  *ret_default = eq + 1;
  return true;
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
  section->lines.push_back (new_line (YX_LINE_TEXT, section, nullptr, 0, text, strlen (text)));
}

YxLine *
add_key_line (YxConfig *config, YxSection *section, const char *key, const char *value,
              bool careful)
{
  size_t key_len = strlen (key);
  size_t value_len = strlen (value);
  YxLine *line;

  if (section->name)
    {
      /* Build "section/key" on the stack when it fits, to spare an
       * allocation per key line while reading. */
      size_t name_len = strlen (section->name);
      size_t fullkey_len = name_len + 1 + key_len;
      char small[READ_PIECE_MAX + 2];
      std::string large;
      char *fullkey = small;
      if (fullkey_len >= sizeof small)
        {
          large.resize (fullkey_len);
          fullkey = large.data ();
        }
      memcpy (fullkey, section->name, name_len);
      fullkey[name_len] = '/';
      memcpy (fullkey + name_len + 1, key, key_len);
      fullkey[fullkey_len] = '\0';
      if (g_hash_table_contains (config->line_table, fullkey))
        return nullptr;
      line = new_line (YX_LINE_KEY, section, fullkey, fullkey_len, value, value_len);
      line->key = line->fullkey + name_len + 1;
    }
  else
    {
      if (g_hash_table_contains (config->line_table, key))
        return nullptr;
      line = new_line (YX_LINE_KEY, section, key, key_len, value, value_len);
      line->key = line->fullkey;
    }

  if (!careful || section->lines.empty ())
    section->lines.push_back (line);
  else
    careful_append (section, line);
  g_hash_table_insert (config->line_table, line->fullkey, line);
  return line;
}

void
free_line (YxLine *line)
{
  if (!line)
    return;
  if (line->type == YX_LINE_KEY)
    g_hash_table_remove (line->section->config->line_table, line->fullkey);
  if (line->string_owned)
    g_free (line->string);
  g_free (line);
}

void
clear_config (YxConfig *config)
{
  g_free (config->file);
  config->file = nullptr;
  free_section (config->root);
  config->root = nullptr;
  for (YxSection *section : config->sections)
    free_section (section);
  config->sections.clear ();
  config->sections.shrink_to_fit ();
  if (config->line_table)
    g_hash_table_destroy (config->line_table);
  config->line_table = nullptr;
  config->mtime = 0;
  config->last_recheck = 0;
  config->dirty = false;
  config->read_partly = false;
}

void
read_config (YxConfig *config)
{
  config->mtime = file_mtime (config->file);

  FILE *fp = open_retrying (config->file, "r");
  if (!fp)
    return;
  struct stat st;
  if (fstat (fileno (fp), &st) == 0 && S_ISDIR (st.st_mode))
    {
      /* Opens, but has no lines: as a file that cannot be opened. */
      fclose (fp);
      return;
    }

  PieceReader reader (fp);
  YxSection *current = config->root;
  char buf[READ_PIECE_MAX + 1];
  size_t len;
  int count = 0;

  while (reader.next (buf, &len))
    {
      /* A piece that filled the buffer without its newline is part of a
       * longer line (unless the file ends right there). */
      if (len == READ_PIECE_MAX && buf[len - 1] != '\n' && reader.more_left ())
        config->read_partly = true;
      current = read_line (config, current, buf);
      if (++count >= kMaxLines)
        {
          if (reader.more_left ())
            config->read_partly = true;
          break;
        }
    }
  if (reader.failed ())
    config->read_partly = true;

  fclose (fp);
}

YxLine *
find_line (YxConfig *config, const char *key)
{
  std::string storage;
  const char *full_key, *default_value;
  split_default (key, storage, &full_key, &default_value);
  return static_cast<YxLine *> (g_hash_table_lookup (config->line_table, full_key));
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

  auto *line = static_cast<YxLine *> (g_hash_table_lookup (config->line_table, full_key));
  return line ? line->string : nullptr;
}

char *
yx_config_get_string (YxConfig *config, const char *key)
{
  STW_RETURN_VAL_IF_FAIL (config != NULL, nullptr);
  STW_RETURN_VAL_IF_FAIL (key != NULL, nullptr);

  std::string storage;
  const char *full_key, *default_value;
  split_default (key, storage, &full_key, &default_value);
  auto *line = static_cast<YxLine *> (g_hash_table_lookup (config->line_table, full_key));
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
