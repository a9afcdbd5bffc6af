/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Configuration store: creation, the cache by path, the recheck that
 * reloads a changed file, and the queries.
 *
 * Queries take a key text "section/key", optionally followed by "=" and a
 * default; they look the full key up in the key table and change nothing.
 */
#include "yx/yx-config-private.h"

#include "common/check.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <time.h>

using namespace yx;

namespace {

// Maps a path to its configuration, made on the first yx_config_get. The path is compared as text,
// so "a.conf" and "./a.conf" get separate entries.
GHashTable *config_cache;

int
parse_int (const char *string)
{
  // Parsing stops at the first character that is no digit: "12px" gives 12, and a text without a
  // leading number gives 0. The value is clamped before the cast, so "3000000000" gives INT_MAX.
  long value = strtol (string, nullptr, 10);
  if (value > INT_MAX)
    return INT_MAX;
  if (value < INT_MIN)
    return INT_MIN;
  return static_cast<int> (value);
}

} // namespace

// A file that could not be read still yields a configuration. The reason stays in read_gap, from
// which yx_config_save refuses to write.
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

// A configuration from yx_config_get is refused here, since the cache still points to it.
void
yx_config_destroy (YxConfig *config)
{
  STW_RETURN_IF_FAIL (config != NULL);
  /* The warning quotes the expression as written here. */
  // clang-format off
  STW_RETURN_IF_FAIL (! config->hashed);
  // clang-format on

  clear_config (config);
  delete config;
}

void
yx_config_recheck (YxConfig *config)
{
  time_t now = time (nullptr);

  STW_RETURN_IF_FAIL (config != NULL);

  // At most one look at the file per second, however often yx_config_get is called.
  if (now == config->last_recheck)
    return;

  // An older time counts as a change too. yx_config_save stores the new time, so that a save does
  // not cause a reload here.
  if (file_mtime (config->file) != config->mtime)
    {
      // The path is held aside while the rest is cleared, as read_config needs it again. The
      // YxConfig itself stays, so pointers to it outlive the reload.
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
  // The key is a copy, so the entry does not depend on the caller's string.
  g_hash_table_insert (config_cache, g_strdup (file), config);
  return config;
}

// The value is not copied here; copy it before a recheck, which may clear the lines.
const char *
_yx_config_lookup_full_key (YxConfig *config, const char *full_key)
{
  STW_RETURN_VAL_IF_FAIL (config != NULL, nullptr);
  STW_RETURN_VAL_IF_FAIL (full_key != NULL, nullptr);

  YxLine *line = config->line_table->lookup (full_key, strlen (full_key));
  return line ? key_value (line) : nullptr;
}

char *
yx_config_get_string (YxConfig *config, const char *key)
{
  STW_RETURN_VAL_IF_FAIL (config != NULL, nullptr);
  STW_RETURN_VAL_IF_FAIL (key != NULL, nullptr);

  const char *default_value;
  size_t len = split_default (key, &default_value);
  YxLine *line = config->line_table->lookup (key, len);
  // A stored value wins over the default even when it is empty. With neither, the result is NULL.
  if (line)
    return g_strdup (key_value (line));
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
  // Only the first character is tested for a word: "Yes" and "true" are TRUE, while "on" goes to
  // parse_int, gives 0 and is FALSE.
  switch (string.get ()[0])
    {
    case 'T':
    case 't':
    case 'Y':
    case 'y': return TRUE;
    default: return parse_int (string.get ()) != 0;
    }
}

GList *
yx_config_get_sections (YxConfig *config)
{
  STW_RETURN_VAL_IF_FAIL (config != NULL, nullptr);

  GList *list = nullptr;
  // Prepending and reversing once keeps the stored order without walking the list for each append.
  for (YxSection *section : config->sections)
    list = g_list_prepend (list, g_strdup (section->name));
  return g_list_reverse (list);
}

// An unknown section and one without named keys both give NULL, the empty list. The caller frees
// the result with yx_config_free_string_list.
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
