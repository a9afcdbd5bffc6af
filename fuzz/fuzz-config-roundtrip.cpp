/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Read, edit, save and read again. The input is a file's contents, then a
 * NUL byte, then the edit script.
 *
 * A save either fails and leaves the file byte for byte as it was (it
 * refuses a file it could not read in full and a line the reader could not
 * read back), or writes a text within the reader's limits. A file of short
 * lines, edited with short values, always saves. Whenever no edit used a key
 * or section name that the reader takes differently, the second reading
 * equals the edited model: every value byte for byte, the same sections and
 * keys, and the first save's lines (comments, stray lines and the later
 * lines of a repeated key verbatim) in their order; a further save writes
 * the same text. */
#include "fuzz-support.h"
#include "tests/support/glib-strings.h"
#include "yx/yx-config.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace stw::fuzz;

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  install_quiet_log ();
  atexit (remove_scratch_dir);
  return 0;
}

static std::vector<std::string>
split_lines (const std::string &text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size ())
    {
      size_t nl = text.find ('\n', start);
      if (nl == std::string::npos)
        nl = text.size ();
      lines.push_back (text.substr (start, nl - start));
      start = nl + 1;
    }
  return lines;
}

static bool
within_reader_limits (const std::vector<std::string> &lines)
{
  if (lines.size () > 5001)
    return false;
  for (const auto &l : lines)
    if (l.size () > 2046)
      return false;
  return true;
}

/* What of a written line must survive an edit: a key line up to its "=" (its
 * value may be set), every other line whole. */
static std::string
shape (const std::string &line)
{
  size_t i = line.find_first_not_of (" \t");
  if (i == std::string::npos || line[i] == '#' || line[i] == '[')
    return line;
  size_t eq = line.find ('=');
  return eq == std::string::npos ? line : line.substr (0, eq + 1);
}

/* The lines the writer gives back as they were read, in their order:
 * comments, stray lines (no header, no "="), and every key line whose full
 * key an earlier line has. */
static std::vector<std::string>
verbatim_lines (const std::vector<std::string> &lines)
{
  std::vector<std::string> out;
  std::set<std::string> full_keys;
  std::optional<std::string> section;
  for (const auto &line : lines)
    {
      size_t i = line.find_first_not_of (" \t");
      if (i == std::string::npos)
        continue;
      if (line[i] == '[')
        {
          size_t close = line.find (']', i + 1);
          section = line.substr (i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
          continue;
        }
      size_t eq = line.find ('=', i);
      if (line[i] == '#' || eq == std::string::npos)
        {
          out.push_back (line);
          continue;
        }
      std::string key = line.substr (i, eq - i);
      if (!full_keys.insert (section ? *section + "/" + key : key).second)
        out.push_back (line);
    }
  return out;
}

/* The strings of a list the store returned, which is freed. */
static std::vector<std::string>
string_list (GList *list)
{
  std::vector<std::string> out = stw::test::list_strings (list);
  yx_config_free_string_list (list);
  return out;
}

/* Full keys of every key listed under a section name a query can reach. */
static std::vector<std::string>
listed_keys (YxConfig *config)
{
  std::vector<std::string> out;
  for (const auto &section : string_list (yx_config_get_sections (config)))
    {
      if (section.find ('=') != std::string::npos)
        continue;
      for (const auto &key : string_list (yx_config_get_keys (config, section.c_str ())))
        out.push_back (section + "/" + key);
    }
  return out;
}

static std::string
value_of (YxConfig *config, const std::string &key)
{
  char *v = yx_config_get_string (config, key.c_str ());
  check (v != nullptr, "a key that was read or set has a value");
  std::string out = v;
  g_free (v);
  return out;
}

/* Whether the reader takes a key set under this key text back as it was set. */
static bool
reads_back_faithfully (const std::string &full_key)
{
  size_t slash = full_key.find ('/');
  std::string section = slash == std::string::npos ? "" : full_key.substr (0, slash);
  std::string key = slash == std::string::npos ? full_key : full_key.substr (slash + 1);
  if (!key.empty () && (key[0] == ' ' || key[0] == '\t' || key[0] == '#' || key[0] == '['))
    return false;
  if (key.find ('\n') != std::string::npos || section.find ('\n') != std::string::npos
      || section.find (']') != std::string::npos)
    return false;
  return true;
}

static std::string
c_string (const std::string &s)
{
  return std::string (s.c_str ());
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  const char *bytes = reinterpret_cast<const char *> (data);
  size_t file_size = strnlen (bytes, size);
  const std::string path = scratch_file ("roundtrip.conf");
  write_bytes (path, std::string_view (bytes, file_size));

  const std::string original (bytes, file_size);
  const std::vector<std::string> original_lines = split_lines (original);
  bool plain = original_lines.size () <= 5001;
  for (const auto &l : original_lines)
    plain = plain && l.size () <= 256;

  YxConfig *config = yx_config_new (path.c_str ());
  bool first_saved = yx_config_save (config, TRUE);
  const std::string first_text = read_bytes (path);
  const std::vector<std::string> first_save = split_lines (first_text);
  check (first_saved || first_text == original, "a refused save leaves the file as it was");
  check (first_saved || !plain, "a file of short lines saves");
  check (!first_saved || within_reader_limits (first_save), "a save writes only what the reader can read");

  /* A value asked for before a save is written as one that was not: the
   * same file read again, as many of its values asked for as queries can
   * name, saves the same text. */
  if (first_saved)
    {
      const std::string looked_path = scratch_file ("roundtrip-looked.conf");
      write_bytes (looked_path, std::string_view (bytes, file_size));
      YxConfig *looked = yx_config_new (looked_path.c_str ());
      for (const auto &key : listed_keys (looked))
        (void) value_of (looked, key);
      /* Root keys, which no list names: every line's text up to its "=". */
      for (const auto &line : original_lines)
        {
          std::string text = c_string (line);
          size_t start = text.find_first_not_of (" \t");
          if (start != std::string::npos)
            g_free (yx_config_get_string (looked, text.substr (start, text.find ('=') - start).c_str ()));
        }
      check (yx_config_save (looked, TRUE), "a file that saved once saves again");
      check (read_bytes (looked_path) == first_text, "values asked for or not are written alike");
      yx_config_destroy (looked);
    }

  /* The edit script. */
  std::vector<std::string> existing = listed_keys (config);
  std::map<std::string, std::string> expected;
  bool faithful = true;
  size_t script = file_size < size ? file_size + 1 : size;
  FuzzedDataProvider fdp (data + script, size - script);
  for (int edits = 0; fdp.remaining_bytes () > 0 && edits < 64; edits++)
    {
      int op = fdp.ConsumeIntegralInRange (0, 3);
      std::string key;
      if (!existing.empty () && fdp.ConsumeBool ())
        key = existing[fdp.ConsumeIntegralInRange<size_t> (0, existing.size () - 1)];
      else
        {
          std::string section = c_string (fdp.ConsumeRandomLengthString (24));
          std::string name = c_string (fdp.ConsumeRandomLengthString (24));
          key = fdp.ConsumeBool () ? name : section + "/" + name;
        }
      std::string full_key = key.substr (0, key.find ('='));
      faithful = faithful && reads_back_faithfully (full_key);
      switch (op)
        {
        case 0:
        case 1:
          {
            std::string value = c_string (fdp.ConsumeRandomLengthString (300));
            plain = plain && value.size () <= 256;
            yx_config_set_string (config, key.c_str (), value.c_str ());
            expected[full_key] = value;
            break;
          }
        case 2:
          {
            int value = fdp.ConsumeIntegral<int> ();
            yx_config_set_int (config, key.c_str (), value);
            expected[full_key] = std::to_string (value);
            break;
          }
        case 3:
          {
            bool value = fdp.ConsumeBool ();
            yx_config_set_bool (config, key.c_str (), value);
            expected[full_key] = value ? "true" : "false";
            break;
          }
        }
    }
  for (const auto &[key, value] : expected)
    check (value_of (config, key) == value, "a value set reads back from the model");

  bool second_saved = yx_config_save (config, FALSE);
  const std::string saved = read_bytes (path);
  const std::vector<std::string> second_save = split_lines (saved);
  check (second_saved || saved == first_text, "a refused save leaves the file as it was");
  check (second_saved || !plain, "short edits of a file of short lines save");
  /* Without edits the save has nothing to write and leaves the file alone. */
  check (!second_saved || expected.empty () || within_reader_limits (second_save),
         "a save writes only what the reader can read");

  if (first_saved && second_saved && faithful)
    {
      YxConfig *again = yx_config_new (path.c_str ());

      for (const auto &[key, value] : expected)
        check (value_of (again, key) == value, "a value set reads back byte for byte after a save");
      check (string_list (yx_config_get_sections (again)) == string_list (yx_config_get_sections (config)),
             "the sections read back in their order");
      for (const auto &section : string_list (yx_config_get_sections (config)))
        check (string_list (yx_config_get_keys (again, section.c_str ()))
                 == string_list (yx_config_get_keys (config, section.c_str ())),
               "every section's keys read back in their order");
      for (const auto &key : listed_keys (config))
        check (value_of (again, key) == value_of (config, key), "every value reads back byte for byte");

      check (verbatim_lines (first_save) == verbatim_lines (second_save),
             "comments, stray lines and repeated keys survive an edit and a save verbatim");

      size_t matched = 0;
      for (const auto &l : second_save)
        if (matched < first_save.size () && shape (l) == shape (first_save[matched]))
          matched++;
      check (matched == first_save.size (), "every line of the file keeps its place among the others");

      check (yx_config_save (again, TRUE), "a forced save of a read file succeeds");
      check (read_bytes (path) == saved, "saving what was read writes the same text");
      yx_config_destroy (again);
    }

  yx_config_destroy (config);
  return 0;
}
