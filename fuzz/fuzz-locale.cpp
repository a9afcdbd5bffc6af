/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The locale variant list: the setting's elements, the alias files and the
 * expansion into variants, against a model of their rules. The input is the
 * setting (the value of LANGUAGE), then NUL-separated contents of the four
 * alias files (an empty part: no such file).
 *
 * The unit keeps its alias table and lists for the life of the process, so
 * it is compiled into this target, reading its alias files below the working
 * directory, and its process-wide state is reset before every input. */
#define YX_LOCALE_ALIAS_ROOT "."
#include "yx/yx-locale.cpp"

#include "fuzz-support.h"
#include "yx/yx-locale-private.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace stw::fuzz;

namespace {

const char *const kAliasPaths[] = {
  "usr/share/locale/locale.alias",
  "usr/local/share/locale/locale.alias",
  "usr/lib/X11/locale/locale.alias",
  "usr/openwin/lib/locale/locale.alias",
};
const char kLoopWarning[] = "Too many alias levels for a locale; may indicate a loop";

int loop_warnings;

void
count_loop_warnings (const char *domain, GLogLevelFlags level, const char *message, gpointer data)
{
  if ((level & G_LOG_LEVEL_WARNING) && strcmp (message, kLoopWarning) == 0)
    loop_warnings++;
  quiet_log (domain, level, message, data);
}

/* What the rules say, written from them rather than from the unit. */
struct Model {
  std::map<std::string, std::string> aliases;
  bool needs_warning = false;
  bool appended_c = false;

  void read_alias_file (const std::string &contents)
  {
    size_t pos = 0;
    while (pos < contents.size ())
      {
        /* Pieces of at most 255 bytes through a newline, taken up to a NUL. */
        size_t end = pos;
        while (end < contents.size () && end - pos < 255)
          if (contents[end++] == '\n')
            break;
        std::string line = contents.substr (pos, end - pos).c_str ();
        pos = end;

        /* ASCII white space as GLib counts it (no vertical tab). */
        auto space = [] (char c) { return g_ascii_isspace (c) != 0; };
        while (!line.empty () && space (line.back ()))
          line.pop_back ();
        size_t first = 0;
        while (first < line.size () && space (line[first]))
          first++;
        line = line.substr (first);
        if (line.empty () || line[0] == '#')
          continue;
        size_t alias_end = line.find_first_of (" \t");
        if (alias_end == std::string::npos)
          continue;
        size_t locale_start = line.find_first_not_of (" \t", alias_end);
        if (locale_start == std::string::npos)
          continue;
        size_t locale_end = line.find_first_of (" \t", locale_start);
        aliases.emplace (line.substr (0, alias_end), line.substr (locale_start, locale_end - locale_start));
      }
  }

  std::string resolve (const std::string &name)
  {
    std::string current = name;
    for (int replaced = 0;;)
      {
        auto entry = aliases.find (current);
        if (entry == aliases.end () || entry->second == current)
          return current;
        current = entry->second;
        if (++replaced == 31)
          {
            needs_warning = true;
            return current;
          }
      }
  }

  static std::vector<std::string> variants (const std::string &locale)
  {
    const size_t npos = std::string::npos;
    size_t t = locale.find ('_');
    size_t c = locale.find ('.', t == npos ? 0 : t);
    size_t m = locale.find ('@', c != npos ? c : t != npos ? t : 0);
    size_t end = locale.size ();
    std::string language = locale.substr (0, std::min<size_t> ({t, c, m, end}));
    std::string territory = t == npos ? "" : locale.substr (t, std::min<size_t> ({c, m, end}) - t);
    std::string codeset = c == npos ? "" : locale.substr (c, std::min<size_t> (m, end) - c);
    std::string modifier = m == npos ? "" : locale.substr (m);
    std::vector<std::string> out;
    /* Most specific first: every component the locale has, then fewer. */
    for (int i = 7; i >= 0; i--)
      {
        bool want_m = i & 4, want_t = i & 2, want_c = i & 1;
        if ((want_m && m == npos) || (want_t && t == npos) || (want_c && c == npos))
          continue;
        out.push_back (language + (want_t ? territory : "") + (want_c ? codeset : "") + (want_m ? modifier : ""));
      }
    return out;
  }

  /* An empty setting: none of the variables is set, which reads as "C". */
  std::vector<std::string> list (std::string setting)
  {
    if (setting.empty ())
      setting = "C";
    std::vector<std::string> out;
    bool named_c = false;
    size_t pos = 0;
    while (pos < setting.size ())
      {
        size_t end = setting.find (':', pos);
        if (end == std::string::npos)
          end = setting.size ();
        if (end > pos)
          {
            std::string resolved = resolve (setting.substr (pos, end - pos));
            named_c = named_c || resolved == "C";
            for (auto &v : variants (resolved))
              out.push_back (v);
          }
        pos = end + 1;
      }
    appended_c = !named_c;
    if (appended_c)
      out.push_back ("C");
    return out;
  }
};

/* Whether the last list ends in the static "C" that the unit appends when no
 * element named "C". */
bool static_c_appended;

void
reset_unit ()
{
  delete alias_table;
  alias_table = nullptr;
  alias_loop_warned = false;
  if (category_cache)
    for (auto &[name, list] : *category_cache)
      {
        for (GList *l = list; l; l = l->next)
          if (l->next || !static_c_appended)
            g_free (l->data);
        g_list_free (list);
      }
  delete category_cache;
  category_cache = nullptr;
}

} // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  g_log_set_default_handler (count_loop_warnings, nullptr);
  atexit (remove_scratch_dir);
  for (const char *v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
    g_unsetenv (v);
  if (chdir (scratch_dir ().c_str ()) != 0)
    abort ();
  for (const char *d :
       {"usr", "usr/share", "usr/share/locale", "usr/local", "usr/local/share", "usr/local/share/locale", "usr/lib",
        "usr/lib/X11", "usr/lib/X11/locale", "usr/openwin", "usr/openwin/lib", "usr/openwin/lib/locale"})
    mkdir (d, 0755);
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  const char *bytes = reinterpret_cast<const char *> (data);
  std::string setting (bytes, strnlen (bytes, size));
  Model model;
  size_t at = setting.size () + 1;
  for (int i = 0; i < 4; i++)
    {
      std::string contents;
      if (at < size)
        {
          size_t len = i == 3 ? size - at : strnlen (bytes + at, size - at);
          contents.assign (bytes + at, len);
          at += len + 1;
        }
      if (contents.empty ())
        g_remove (kAliasPaths[i]);
      else
        {
          write_bytes (kAliasPaths[i], contents);
          model.read_alias_file (contents);
        }
    }

  reset_unit ();
  if (setting.empty ())
    g_unsetenv ("LANGUAGE");
  else
    g_setenv ("LANGUAGE", setting.c_str (), TRUE);
  loop_warnings = 0;

  const GList *list = yx_get_locale_variant_list ("LC_MESSAGES");
  std::vector<std::string> got;
  for (const GList *l = list; l; l = l->next)
    got.emplace_back (static_cast<const char *> (l->data));
  const std::vector<std::string> expected = model.list (setting);
  check (got == expected, "the variant list follows the setting, the aliases and the expansion");
  static_c_appended = model.appended_c;
  check (yx_get_locale_variant_list ("LC_MESSAGES") == list, "a category's list is kept");
  check (loop_warnings == (model.needs_warning ? 1 : 0), "an alias loop warns once");

  /* The expansion of the setting itself, whatever it holds. */
  GList *variants = yx::compute_locale_variants (setting.c_str ());
  std::vector<std::string> expanded;
  for (GList *l = variants; l; l = l->next)
    expanded.emplace_back (static_cast<char *> (l->data));
  g_list_free_full (variants, g_free);
  check (expanded == Model::variants (setting), "a locale expands into its variants, most specific first");
  return 0;
}
