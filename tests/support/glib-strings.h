/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Strings that GLib-style calls return, as std::string values to compare:
 * for the tests, the fuzz targets and the benchmarks. */
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

namespace stw::test {

/* A returned string, freed; nullopt for NULL. */
inline std::optional<std::string>
take_string (char *s)
{
  std::optional<std::string> out;
  if (s)
    out = s;
  g_free (s);
  return out;
}

/* A returned string, freed; if_null for NULL. */
inline std::string
take_string_or (char *s, const char *if_null)
{
  return take_string (s).value_or (if_null);
}

/* A returned string vector, freed; nullopt for NULL. */
inline std::optional<std::vector<std::string>>
take_strv (char **v)
{
  if (!v)
    return std::nullopt;
  std::vector<std::string> out (v, v + g_strv_length (v));
  g_strfreev (v);
  return out;
}

/* The strings of a list of strings, which stays as it is. */
inline std::vector<std::string>
list_strings (const GList *list)
{
  std::vector<std::string> out;
  for (const GList *l = list; l; l = l->next)
    out.emplace_back (static_cast<const char *> (l->data));
  return out;
}

} // namespace stw::test
