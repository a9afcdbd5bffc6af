/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Ordered list of locale variants for a locale category.
 *
 * The user's setting for a category is the first of LANGUAGE, LC_ALL, the
 * category's own variable and LANG that is set and not empty. It names one
 * or more locales separated by colons. Each is resolved through the system
 * locale alias files and expanded into all its less specific variants, and
 * the list ends with "C". A category's list is computed on its first use and
 * kept for the life of the process.
 *
 * An alias file holds one entry per line: the alias and the locale it stands
 * for, separated by blanks; further words are ignored. Empty lines and lines
 * whose first non-blank character is '#' are skipped. The first entry for an
 * alias, over all files, wins.
 */
#include "yx/yx-locale.h"
#include "yx/yx-locale-private.h"

#include "common/check.h"

#include <glib/gi18n.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

/* Test builds read the alias files below a directory of their own. */
#ifndef YX_LOCALE_ALIAS_ROOT
#define YX_LOCALE_ALIAS_ROOT ""
#endif

namespace {

const char *const alias_files[] = {
  YX_LOCALE_ALIAS_ROOT "/usr/share/locale/locale.alias",
  YX_LOCALE_ALIAS_ROOT "/usr/local/share/locale/locale.alias",
  YX_LOCALE_ALIAS_ROOT "/usr/lib/X11/locale/locale.alias",
  YX_LOCALE_ALIAS_ROOT "/usr/openwin/lib/locale/locale.alias",
};

/* Replacements followed before a chain counts as a loop. */
constexpr int max_alias_levels = 30;

enum : unsigned {
  COMPONENT_CODESET = 1 << 0,
  COMPONENT_TERRITORY = 1 << 1,
  COMPONENT_MODIFIER = 1 << 2,
};

/* Process-wide and never freed. The alias table exists once the alias files
 * have been read, so they are read at most once. */
std::unordered_map<std::string, std::string> *alias_table;
std::unordered_map<std::string, GList *> *category_cache;
bool alias_loop_warned;

FILE *
open_retrying (const char *path)
{
  FILE *file;
  do
    {
      errno = 0;
      file = fopen (path, "r");
    }
  while (!file && errno == EINTR);
  return file;
}

char *
read_line_retrying (char *buf, int size, FILE *file)
{
  for (;;)
    {
      errno = 0;
      char *line = fgets (buf, size, file);
      if (line || errno != EINTR)
        return line;
      clearerr (file);
    }
}

void
read_alias_file (const char *path)
{
  if (!alias_table)
    alias_table = new std::unordered_map<std::string, std::string> ();

  FILE *file = open_retrying (path);
  if (!file)
    return;

  char buf[256];
  while (read_line_retrying (buf, sizeof buf, file))
    {
      char *text = g_strstrip (buf);
      if (*text == '\0' || *text == '#')
        continue;

      char *alias = text;
      size_t alias_len = strcspn (alias, " \t");
      if (alias[alias_len] == '\0')
        continue;
      alias[alias_len] = '\0';

      char *locale = alias + alias_len + 1;
      locale += strspn (locale, " \t");
      locale[strcspn (locale, " \t")] = '\0';
      if (*locale == '\0')
        continue;

      /* emplace keeps an existing entry: the first one wins. */
      alias_table->emplace (alias, locale);
    }

  fclose (file);
}

const char *
resolve_locale_alias (const char *name)
{
  const char *current = name;
  int replacements = 0;

  for (;;)
    {
      auto entry = alias_table->find (current);
      if (entry == alias_table->end () || entry->second == current)
        return current;

      current = entry->second.c_str ();
      if (++replacements > max_alias_levels)
        {
          if (!alias_loop_warned)
            {
              alias_loop_warned = true;
              g_warning ("%s", _ ("Too many alias levels for a locale; may indicate a loop"));
            }
          return current;
        }
    }
}

const char *
choose_setting (const char *category)
{
  for (const char *variable : {"LANGUAGE", "LC_ALL", category, "LANG"})
    {
      const char *value = g_getenv (variable);
      if (value && *value)
        return value;
    }
  return "C";
}

} // namespace

namespace yx {

GList *
compute_locale_variants (const char *locale)
{
  STW_RETURN_VAL_IF_FAIL (locale != NULL, NULL);

  const char *end = locale + strlen (locale);
  const char *territory = strchr (locale, '_');
  const char *codeset = strchr (territory ? territory : locale, '.');
  const char *modifier = strchr (codeset ? codeset : territory ? territory : locale, '@');

  /* The searches above keep territory <= codeset <= modifier, so each
   * component ends where the next one found begins. */
  unsigned mask = 0;
  const char *language_end = end;
  std::string_view territory_part, codeset_part, modifier_part;
  if (modifier)
    {
      mask |= COMPONENT_MODIFIER;
      modifier_part = std::string_view (modifier, end - modifier);
      language_end = modifier;
    }
  if (codeset)
    {
      mask |= COMPONENT_CODESET;
      const char *codeset_end = modifier ? modifier : end;
      codeset_part = std::string_view (codeset, codeset_end - codeset);
      language_end = codeset;
    }
  if (territory)
    {
      mask |= COMPONENT_TERRITORY;
      const char *territory_end = codeset ? codeset : modifier ? modifier : end;
      territory_part = std::string_view (territory, territory_end - territory);
      language_end = territory;
    }
  std::string_view language (locale, language_end - locale);

  /* Prepending in increasing order of i leaves the full locale first and the
   * bare language last. */
  GList *variants = NULL;
  for (unsigned i = 0; i <= mask; i++)
    {
      if (i & ~mask)
        continue;
      std::string variant (language);
      if (i & COMPONENT_TERRITORY)
        variant += territory_part;
      if (i & COMPONENT_CODESET)
        variant += codeset_part;
      if (i & COMPONENT_MODIFIER)
        variant += modifier_part;
      variants = g_list_prepend (variants, g_strndup (variant.data (), variant.size ()));
    }
  return variants;
}

} // namespace yx

const GList *
yx_get_locale_variant_list (const char *category)
{
  if (!category)
    category = "LC_ALL";

  if (!category_cache)
    category_cache = new std::unordered_map<std::string, GList *> ();
  auto cached = category_cache->find (category);
  if (cached != category_cache->end ())
    return cached->second;

  /* A copy: the environment may change under a pointer into it. */
  const std::string setting = choose_setting (category);

  GList *list = NULL;
  bool named_c = false;
  size_t pos = 0;
  while (pos < setting.size ())
    {
      if (setting[pos] == ':')
        {
          pos++;
          continue;
        }
      size_t element_end = setting.find (':', pos);
      if (element_end == std::string::npos)
        element_end = setting.size ();
      const std::string element = setting.substr (pos, element_end - pos);
      pos = element_end;

      if (!alias_table)
        for (const char *path : alias_files)
          read_alias_file (path);

      const char *resolved = resolve_locale_alias (element.c_str ());
      if (strcmp (resolved, "C") == 0)
        named_c = true;
      list = g_list_concat (list, yx::compute_locale_variants (resolved));
    }

  if (!named_c)
    list = g_list_append (list, const_cast<char *> ("C"));

  /* The cache keeps its own copy of the name, so callers may pass any
   * string, not only ones that outlive the process. */
  category_cache->emplace (category, list);
  return list;
}
