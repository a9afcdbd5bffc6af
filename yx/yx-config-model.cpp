/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Configuration store: the model.
 *
 * The file is a sequence of lines. Lines before the first "[name]" header
 * belong to the unnamed root section; each header opens a named section
 * holding the lines up to the next header. A line is text (a comment or a
 * blank line, kept verbatim), opaque (none of the other kinds, kept as read
 * and seen by nothing) or a key line "key=value", whose value is stored
 * unescaped. Every key line has a full key, "section/key" or the bare key in
 * the root section; the first line with a given full key wins (a later one
 * is kept as an opaque line), and the key table finds every key line by it.
 *
 * A value read from a file stays in the file's escaped form until it is
 * first asked for: a load then costs no unescaping, and a value that is
 * never read costs none at all.
 */
#include "yx/yx-config-private.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

using namespace yx;

namespace {

void
init_line (YxLine *line, YxLineType type, YxSection *section)
{
  line->type = type;
  line->section = section;
  line->fullkey = nullptr;
  line->key = nullptr;
  line->string = nullptr;
  line->string_owned = false;
  line->in_read_memory = false;
  line->escaped = false;
  line->fullkey_len = 0;
  line->hash = 0;
}

/* Writes the full key of key (key_len bytes) in section to fullkey, which
 * has room for it and a NUL, and points the line at it. */
void
set_full_key (YxLine *line, char *fullkey, size_t fullkey_len, const char *key, size_t key_len)
{
  const YxSection *section = line->section;
  line->fullkey = fullkey;
  line->fullkey_len = fullkey_len;
  if (section->name)
    {
      memcpy (fullkey, section->name, section->name_len);
      fullkey[section->name_len] = '/';
      line->key = fullkey + section->name_len + 1;
    }
  else
    line->key = fullkey;
  memcpy (line->key, key, key_len);
  fullkey[fullkey_len] = '\0';
}

size_t
full_key_length (const YxSection *section, size_t key_len)
{
  return section->name ? section->name_len + 1 + key_len : key_len;
}

ReadMemory &
read_memory_of (YxConfig *config)
{
  if (!config->read_memory)
    config->read_memory = new ReadMemory;
  return *config->read_memory;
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
  const char *eq = strchrnul (key, '=');
  *ret_default = *eq ? eq + 1 : nullptr;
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
  if (section->config->open_end_header == section)
    section->config->open_end_header = nullptr;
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
  auto *line = static_cast<YxLine *> (g_malloc (sizeof (YxLine) + len + 1));
  init_line (line, type, section);
  line->string = reinterpret_cast<char *> (line + 1);
  memcpy (line->string, text, len);
  line->string[len] = '\0';
  section->lines.push_back (line);
}

YxLine *
add_key_line (YxConfig *config, YxSection *section, const char *key, const char *value)
{
  size_t key_len = strlen (key), value_len = strlen (value);
  size_t fullkey_len = full_key_length (section, key_len);
  auto *line = static_cast<YxLine *> (g_malloc (sizeof (YxLine) + fullkey_len + 1 + value_len + 1));
  init_line (line, YX_LINE_KEY, section);
  set_full_key (line, reinterpret_cast<char *> (line + 1), fullkey_len, key, key_len);

  /* The first line with a full key wins. */
  if (!config->line_table->insert_new (line))
    {
      g_free (line);
      return nullptr;
    }
  line->string = line->fullkey + fullkey_len + 1;
  memcpy (line->string, value, value_len + 1);
  section->lines.push_back (line);
  return line;
}

void
append_read_text_line (YxConfig *config, YxSection *section, char *text, YxLineType type)
{
  auto *line = static_cast<YxLine *> (read_memory_of (config).allocate (sizeof (YxLine)));
  init_line (line, type, section);
  line->in_read_memory = true;
  line->string = text;
  section->lines.push_back (line);
}

YxLine *
add_read_key_line (YxConfig *config, YxSection *section, const char *key, size_t key_len, char *escaped_value,
                   char *line_text)
{
  size_t fullkey_len = full_key_length (section, key_len);
  auto *line = static_cast<YxLine *> (read_memory_of (config).allocate (sizeof (YxLine) + fullkey_len + 1));
  init_line (line, YX_LINE_KEY, section);
  line->in_read_memory = true;
  set_full_key (line, reinterpret_cast<char *> (line + 1), fullkey_len, key, key_len);
  if (!config->line_table->insert_new (line))
    {
      /* A later line of a full key that is present: seen by no query, but
       * written back as it was, so that a save loses nothing. */
      init_line (line, YX_LINE_OPAQUE, section);
      line->in_read_memory = true;
      line->string = line_text;
      section->lines.push_back (line);
      return nullptr;
    }
  line->string = escaped_value;
  line->escaped = true;
  section->lines.push_back (line);
  return line;
}

void
free_line (YxLine *line)
{
  if (!line)
    return;
  YxConfig *config = line->section->config;
  LineTable *table = config->line_table;
  if (line->type == YX_LINE_KEY && table)
    table->remove (line);
  if (config->open_end_line == line)
    config->open_end_line = nullptr;
  if (line->string_owned)
    g_free (line->string);
  if (!line->in_read_memory)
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
  delete config->read_memory;
  config->read_memory = nullptr;
  config->mtime = 0;
  config->last_recheck = 0;
  config->dirty = false;
  config->read_partly = false;
  config->read_gap = ReadGap::NONE;
  config->read_gap_detail = 0;
  config->open_end_line = nullptr;
  config->open_end_header = nullptr;
}

YxLine *
find_line (YxConfig *config, const char *key)
{
  const char *default_value;
  size_t len = split_default (key, &default_value);
  return config->line_table->lookup (key, len);
}

ReadMemory::ReadMemory (size_t first_block) : block_size_ (std::clamp<size_t> (first_block, 4096, kLargestBlock))
{
}

ReadMemory::~ReadMemory ()
{
  for (char *block : blocks_)
    g_free (block);
}

void *
ReadMemory::allocate (size_t size)
{
  constexpr size_t align = alignof (YxLine);
  size = (size + align - 1) & ~(align - 1);
  if (size > left_)
    {
      /* Each block twice the last, so that a file takes few of them. */
      if (next_)
        block_size_ = std::min (block_size_ * 2, kLargestBlock);
      size_t block = std::max (block_size_, size);
      next_ = static_cast<char *> (g_malloc (block));
      left_ = block;
      blocks_.push_back (next_);
    }
  void *p = next_;
  next_ += size;
  left_ -= size;
  return p;
}

} // namespace yx
