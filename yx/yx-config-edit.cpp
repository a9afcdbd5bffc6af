/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Configuration store: edits.
 *
 * A new key goes next to its commented-out template ("# key=...") when the
 * section has one, else after the last key or paragraph of the section, so
 * that a saved file still reads like the hand-written one. A new section is
 * kept apart from earlier content by an empty line.
 */
#include "yx/yx-config-private.h"

#include "common/check.h"

#include <cstring>
#include <string>

using namespace yx;

namespace {

// Changes a loaded configuration in memory and marks it dirty. The typed setters turn their value
// into text and share one path: an existing line gets a new string in place, while a new key goes
// through the key table, is appended to its section and is then moved to its place. A line thus
// lives both in its section's list and, if it is a key, in the table, and deletions must take it
// out of both before its memory goes.
void
insert_line (YxSection *section, size_t index, YxLine *line)
{
  section->lines.insert (section->lines.begin () + static_cast<std::ptrdiff_t> (index), line);
}

// Blanks around the "#" are skipped, and the byte behind the key must end it: for "size", "# size
// = 3" matches but "# sizes=3" does not. Reading p[len] stays in bounds because len equal bytes
// hold no NUL.
bool
is_template_of (const char *text, const char *key, size_t len)
{
  const char *p = text;
  while (*p == ' ' || *p == '\t')
    p++;
  if (*p != '#')
    return false;
  p++;
  while (*p == ' ' || *p == '\t')
    p++;
  if (strncmp (p, key, len) != 0)
    return false;
  char next = p[len];
  return next == '[' || next == '=' || next == ' ' || next == '\t';
}

/* Moves a new key line from the end of its section to its place there. */
void
careful_append (YxSection *section, YxLine *line)
{
  g_assert (line->type == YX_LINE_KEY);

  auto &lines = section->lines;
  g_assert (!lines.empty () && lines.back () == line);
  // Taken out first, or the backward scan below would meet the new line itself as the section's
  // last key.
  lines.pop_back ();
  size_t key_len = strlen (line->key);
  for (size_t i = 0; i < lines.size (); i++)
    if (lines[i]->type == YX_LINE_TEXT && is_template_of (lines[i]->string, line->key, key_len))
      {
        insert_line (section, i + 1, line);
        return;
      }

  // Without any key, the line goes behind the last paragraph that has an empty line after it. With
  // "# intro", "", "# tail" the scan passes "# tail", notes the empty line and inserts at index 1,
  // right below "# intro".
  bool passed_empty = false;
  for (size_t i = lines.size (); i-- > 0;)
    {
      const YxLine *other = lines[i];
      if (other->type == YX_LINE_KEY)
        {
          insert_line (section, i + 1, line);
          return;
        }
      if (other->type == YX_LINE_OPAQUE)
        continue;
      if (other->string[0] == '\0')
        passed_empty = true;
      else if (passed_empty)
        {
          insert_line (section, i + 1, line);
          return;
        }
    }
  // Reached when the section holds nothing but empty lines, opaque lines or a comment with no
  // empty line behind it.
  insert_line (section, 0, line);
}

/* The section a key belongs to, and its key name in ret_key. With create,
 * a missing section is made (after a blank separator line). */
YxSection *
section_for_key (YxConfig *config, const char *key, bool create, std::string &ret_key)
{
  // Cut at "=" before the slash is sought, so a slash in a default does not count: "ui/size=10"
  // gives section "ui" and key "size", "path=/usr" the root key "path".
  std::string text (key, strcspn (key, "="));
  size_t slash = text.find ('/');

  if (slash == std::string::npos)
    {
      ret_key = std::move (text);
      // The new key is later placed above this empty line, which then parts it from the first
      // section header.
      if (create && config->root->lines.empty ())
        append_text_line (config->root, "", 0);
      return config->root;
    }

  ret_key = text.substr (slash + 1);
  text.resize (slash);
  YxSection *section = find_section (config, text.c_str ());
  if (section || !create)
    return section;

  if (!config->sections.empty ())
    append_text_line (config->sections.back (), "", 0);
  else if (!config->root->lines.empty ())
    append_text_line (config->root, "", 0);

  section = new_section (config, text.data (), text.size ());
  config->sections.push_back (section);
  return section;
}

void
set_value (YxConfig *config, const char *key, const char *value)
{
  config->dirty = true;

  YxLine *line = find_line (config, key);
  if (line)
    {
      // Copied before the old string is freed, since value may point into it.
      char *copy = g_strdup (value);
      if (line->string_owned)
        g_free (line->string);
      line->string = copy;
      line->string_owned = true;
      // The new value is plain text; left marked as escaped, a backslash and "t" in it would turn
      // into a tab.
      line->escaped = false;
      return;
    }

  std::string name;
  YxSection *section = section_for_key (config, key, true, name);
  if (YxLine *added = add_key_line (config, section, name.c_str (), value))
    careful_append (section, added);
}

void
remove_line (YxSection *section, YxLine *line)
{
  auto &lines = section->lines;
  for (auto it = lines.begin (); it != lines.end (); ++it)
    if (*it == line)
      {
        lines.erase (it);
        break;
      }
  // Last, as it also takes a key line out of the table by its hash and full key.
  free_line (line);
}

} // namespace

void
yx_config_set_string (YxConfig *config, const char *key, const char *string)
{
  STW_RETURN_IF_FAIL (config != NULL);
  STW_RETURN_IF_FAIL (key != NULL);
  STW_RETURN_IF_FAIL (string != NULL);

  set_value (config, key, string);
}

void
yx_config_set_int (YxConfig *config, const char *key, int integer)
{
  STW_RETURN_IF_FAIL (config != NULL);
  STW_RETURN_IF_FAIL (key != NULL);

  char buf[16];
  g_snprintf (buf, sizeof buf, "%d", integer);
  set_value (config, key, buf);
}

void
yx_config_set_bool (YxConfig *config, const char *key, gboolean boolean)
{
  STW_RETURN_IF_FAIL (config != NULL);
  STW_RETURN_IF_FAIL (key != NULL);

  set_value (config, key, boolean ? "true" : "false");
}

void
yx_config_delete_key (YxConfig *config, const char *key)
{
  STW_RETURN_IF_FAIL (config != NULL);
  STW_RETURN_IF_FAIL (key != NULL);

  YxLine *line = find_line (config, key);
  if (!line)
    return;
  config->dirty = true;
  remove_line (line->section, line);
}

void
yx_config_delete_section (YxConfig *config, const char *section)
{
  STW_RETURN_IF_FAIL (config != NULL);
  STW_RETURN_IF_FAIL (section != NULL);

  YxSection *found = find_section (config, section);
  if (!found)
    return;
  config->dirty = true;
  auto &sections = config->sections;
  for (auto it = sections.begin (); it != sections.end (); ++it)
    if (*it == found)
      {
        sections.erase (it);
        break;
      }
  free_section (found);
}

void
yx_config_delete_translations (YxConfig *config, const char *key)
{
  STW_RETURN_IF_FAIL (config != NULL);
  STW_RETURN_IF_FAIL (key != NULL);

  std::string name;
  YxSection *section = section_for_key (config, key, false, name);
  if (!section)
    return;

  auto &lines = section->lines;
  // Compacts the list in place: kept never passes the line being read, and the resize cuts off the
  // stale pointers at the end. For "name", the line "name[de]" goes while "name" and "names[de]"
  // stay.
  size_t kept = 0;
  for (YxLine *line : lines)
    {
      if (line->type == YX_LINE_KEY && strncmp (line->key, name.c_str (), name.size ()) == 0
          && line->key[name.size ()] == '[')
        {
          config->dirty = true;
          free_line (line);
        }
      else
        lines[kept++] = line;
    }
  lines.resize (kept);
}
