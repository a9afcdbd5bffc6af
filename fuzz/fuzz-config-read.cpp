/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The configuration reader on arbitrary file contents, with every query on
 * every key it found. */
#include "fuzz-support.h"
#include "yx/yx-config.h"

#include <cstdint>
#include <cstring>
#include <string>

using namespace stw::fuzz;

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  install_quiet_log ();
  /* Translated reads walk these variants; the list is fixed at first use. */
  g_setenv ("LANGUAGE", "de_DE.UTF-8@euro:fr", TRUE);
  atexit (remove_scratch_dir);
  return 0;
}

static void
query_key (YxConfig *config, const std::string &full_key)
{
  char *value = yx_config_get_string (config, full_key.c_str ());
  check (value != nullptr, "a listed key has a value");
  (void) yx_config_get_int (config, full_key.c_str ());
  (void) yx_config_get_bool (config, full_key.c_str ());
  char *translated = yx_config_get_translated_string (config, full_key.c_str ());
  check (translated != nullptr, "a listed key has a translated value");
  g_free (translated);

  std::string with_default = full_key + "=fallback";
  char *again = yx_config_get_string (config, with_default.c_str ());
  check (again && strcmp (again, value) == 0, "a default does not hide a present value");
  g_free (again);
  g_free (value);
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  const std::string path = scratch_file ("read.conf");
  write_bytes (path, std::string_view (reinterpret_cast<const char *> (data), size));

  YxConfig *config = yx_config_new (path.c_str ());
  check (config != nullptr, "a configuration is made for any file");

  GList *sections = yx_config_get_sections (config);
  for (GList *s = sections; s; s = s->next)
    {
      const char *name = static_cast<const char *> (s->data);
      check (strchr (name, ']') == nullptr && strchr (name, '\n') == nullptr,
             "a section name read from a file holds no ']' and no newline");
      GList *keys = yx_config_get_keys (config, name);
      for (GList *k = keys; k; k = k->next)
        {
          const char *key = static_cast<const char *> (k->data);
          check (*key != '\0', "listed keys are not empty");
          check (strchr (key, '=') == nullptr && strchr (key, '\n') == nullptr,
                 "a key read from a file holds no '=' and no newline");
          /* The key syntax cuts at the first "=", so such a section's keys
           * cannot be named in a query. */
          if (!strchr (name, '='))
            query_key (config, std::string (name) + "/" + key);
        }
      yx_config_free_string_list (keys);
    }
  yx_config_free_string_list (sections);

  /* The input's first line, taken as a key text, whatever it holds. */
  std::string first (reinterpret_cast<const char *> (data), strnlen (reinterpret_cast<const char *> (data), size));
  first = first.substr (0, first.find ('\n'));
  g_free (yx_config_get_string (config, first.c_str ()));

  /* When that line is a key line, its key is the first of the root section,
   * and the value reads back as g_strcompress makes it of the text. */
  size_t start = first.find_first_not_of (" \t"), eq = first.find ('=');
  if (start != std::string::npos && eq != std::string::npos && start <= eq && first[start] != '#' && first[start] != '['
      && first.size () <= 2047)
    {
      char *value = yx_config_get_string (config, first.substr (start, eq - start).c_str ());
      char *expected = g_strcompress (first.c_str () + eq + 1);
      check (value && strcmp (value, expected) == 0, "a value reads back as g_strcompress makes it");
      g_free (expected);
      g_free (value);
    }
  (void) yx_config_get_int (config, first.c_str ());
  (void) yx_config_get_bool (config, first.c_str ());
  g_free (yx_config_get_translated_string (config, first.c_str ()));
  yx_config_free_string_list (yx_config_get_keys (config, first.c_str ()));

  yx_config_recheck (config);
  yx_config_destroy (config);
  return 0;
}
