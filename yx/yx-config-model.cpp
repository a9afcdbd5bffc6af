/* Configuration store: the model.
 *
 * The file is a sequence of lines. Lines before the first "[name]" header
 * belong to the unnamed root section; each header opens a named section
 * holding the lines up to the next header. A line is text (a comment or a
 * blank line, kept verbatim), opaque (none of the other kinds, kept as read
 * and seen by nothing) or a key line "key=value", whose value is stored
 * unescaped. Every key line has a full key, "section/key" or the bare key in
 * the root section; the first line with a given full key wins, and the key
 * table finds every key line by it.
 */
#include "yx/yx-config-private.h"

#include <cstring>
#include <sys/stat.h>

using namespace yx;

namespace {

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
copy_plain (char *dest, const char *src, size_t len)
{
  memcpy (dest, src, len);
  dest[len] = '\0';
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

void
init_config (YxConfig *config)
{
  config->root = new_section (config, nullptr, 0);
  config->line_table = new LineTable;
}

YxSection *
new_section (YxConfig *config, const char *name, size_t name_len)
{
  auto *section = new YxSection;
  section->name = name ? g_strndup (name, name_len) : nullptr;
  section->name_len = section->name ? strlen (section->name) : 0;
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
append_text_line (YxSection *section, const char *text, size_t len, YxLineType type)
{
  YxLine *line = new_line (type, section, len, 0);
  copy_plain (line->string, text, len);
  section->lines.push_back (line);
}

YxLine *
add_key_line (YxConfig *config, YxSection *section, const char *key, size_t key_len,
              const char *value, size_t value_len, ValueCopy copy)
{
  size_t name_len = section->name_len;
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

  copy (line->string, value, value_len);
  section->lines.push_back (line);
  return line;
}

YxLine *
add_key_line (YxConfig *config, YxSection *section, const char *key, const char *value)
{
  return add_key_line (config, section, key, strlen (key), value, strlen (value), copy_plain);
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

YxLine *
find_line (YxConfig *config, const char *key)
{
  const char *default_value;
  size_t len = split_default (key, &default_value);
  return config->line_table->lookup (key, len);
}

} // namespace yx
