/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* General utilities of libyx.
 *
 * Small, stateless services: string vectors and lists, encoding conversion
 * with an unconverted fallback, time formatting, shell quoting, file searches
 * and command-line splitting. Lists are only walked forwards and never
 * changed; elements without a string are skipped.
 */
#include "yx/yx-misc.h"

#include "common/check.h"
#include "common/glib-ptr.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

using stw::GUniquePtr;

namespace {

// True for anything the path leads to, directories included. Symbolic links are followed, so a
// dangling one does not count.
bool
exists (const char *path)
{
  return g_access (path, F_OK) == 0;
}

/* A directory passes X_OK but cannot be run as a command. */
bool
is_executable (const char *path)
{
  return g_access (path, X_OK) == 0 && !g_file_test (path, G_FILE_TEST_IS_DIR);
}

/* dir/name when it exists, else null. */
char *
existing_path (const char *dir, const char *name)
{
  // The candidate passes to the caller when it exists and is freed here otherwise.
  char *candidate = g_build_filename (dir, name, nullptr);
  if (exists (candidate))
    return candidate;
  g_free (candidate);
  return nullptr;
}

// Newlines do not count, so yx_command_arguments does not end the program word at one.
bool
is_blank (char c)
{
  return c == ' ' || c == '\t';
}

using Converter = char *(*) (const char *, gssize, gsize *, gsize *, GError **);

// Selects only the warning text in convert_or_copy; the conversion itself is set by the function
// passed along with it.
enum class Direction { FromUtf8, ToUtf8 };

/* Callers always get a string: the converted one, or a copy of the input. */
char *
convert_or_copy (Converter convert, Direction direction, const char *str)
{
  char *converted = convert (str, -1, nullptr, nullptr, nullptr);
  if (converted)
    return converted;
  if (direction == Direction::FromUtf8)
    g_warning ("string not in proper utf8 encoding: \"%s\"", str);
  else
    g_warning ("string not in proper locale encoding: \"%s\"", str);
  return g_strdup (str);
}

} // namespace

// A null vector counts as empty, which lets yx_strv_join_copies take null on either side.
int
yx_strv_count (char **vector)
{
  if (!vector)
    return 0;
  int count = 0;
  while (vector[count])
    count++;
  return count;
}

// Null comes back only when both inputs are null; two empty vectors give a vector holding just the
// terminator. The strings are copied, so the inputs stay with their owners.
char **
yx_strv_join_copies (char **first, char **second)
{
  if (!first && !second)
    return nullptr;

  int first_count = yx_strv_count (first);
  int second_count = yx_strv_count (second);
  // One slot is added for the terminator: one string joined with two needs four slots.
  char **joined = g_new (char *, first_count + second_count + 1);
  int n = 0;
  for (int i = 0; i < first_count; i++)
    joined[n++] = g_strdup (first[i]);
  for (int i = 0; i < second_count; i++)
    joined[n++] = g_strdup (second[i]);
  joined[n] = nullptr;
  return joined;
}

// A gboolean is an int and may hold any nonzero value for true, so 2 and 1 agree although they are
// not equal.
gboolean
yx_booleans_agree (gboolean a, gboolean b)
{
  return (a != 0) == (b != 0);
}

int
yx_clear_environment (void)
{
  return clearenv ();
}

gboolean
yx_locale_is_available (const char *locale)
{
  // A later setlocale call may overwrite the string returned here, so the name is copied before
  // the trial. The trial changes the locale of the whole process until it is restored below, which
  // other threads can notice.
  GUniquePtr<char> saved (g_strdup (setlocale (LC_MESSAGES, nullptr)));
  gboolean available = setlocale (LC_MESSAGES, locale) != nullptr;
  if (saved)
    setlocale (LC_MESSAGES, saved.get ());
  return available;
}

// Only an interrupted wait is repeated. Other failures return -1 with errno set, and a 0 from
// WNOHANG goes straight to the caller.
pid_t
yx_waitpid_retrying (pid_t pid, int *status, int options)
{
  pid_t result;
  do
    {
      errno = 0;
      result = waitpid (pid, status, options);
    }
  while (result == -1 && errno == EINTR);
  return result;
}

gboolean
yx_is_string_in_list (const GList *list, const char *string)
{
  STW_RETURN_VAL_IF_FAIL (string != NULL, FALSE);

  for (const GList *l = list; l; l = l->next)
    if (l->data && strcmp (static_cast<const char *> (l->data), string) == 0)
      return TRUE;
  return FALSE;
}

// Folds only the ASCII letters, so the result does not depend on the current locale; accented
// letters must match byte for byte.
gboolean
yx_is_string_in_list_case_no_locale (const GList *list, const char *string)
{
  STW_RETURN_VAL_IF_FAIL (string != NULL, FALSE);

  for (const GList *l = list; l; l = l->next)
    if (l->data && g_ascii_strcasecmp (static_cast<const char *> (l->data), string) == 0)
      return TRUE;
  return FALSE;
}

char *
yx_convert_utf8_to_filename (const char *str)
{
  STW_RETURN_VAL_IF_FAIL (str != NULL, nullptr);
  return convert_or_copy (g_filename_from_utf8, Direction::FromUtf8, str);
}

char *
yx_convert_filename_to_utf8 (const char *str)
{
  STW_RETURN_VAL_IF_FAIL (str != NULL, nullptr);
  return convert_or_copy (g_filename_to_utf8, Direction::ToUtf8, str);
}

char *
yx_convert_utf8_to_locale (const char *str)
{
  STW_RETURN_VAL_IF_FAIL (str != NULL, nullptr);
  return convert_or_copy (g_locale_from_utf8, Direction::FromUtf8, str);
}

char *
yx_convert_locale_to_utf8 (const char *str)
{
  STW_RETURN_VAL_IF_FAIL (str != NULL, nullptr);
  return convert_or_copy (g_locale_to_utf8, Direction::ToUtf8, str);
}

// strftime works in the locale's encoding, so the UTF-8 format is converted on the way in and the
// text on the way out. The result is a new string for the caller to free.
char *
yx_format_time (const struct tm *time, const char *format)
{
  STW_RETURN_VAL_IF_FAIL (time != NULL, nullptr);
  STW_RETURN_VAL_IF_FAIL (format != NULL, nullptr);

  GUniquePtr<char> locale_format (yx_convert_utf8_to_locale (format));
  char text[1024];
  /* 0 means the text did not fit or is empty; either way there is nothing
   * useful in the buffer. */
  if (strftime (text, sizeof text - 1, locale_format.get (), time) == 0)
    strcpy (text, "???");
  text[sizeof text - 1] = '\0';
  return yx_convert_locale_to_utf8 (text);
}

// Quoting alone would not protect a leading dash, because the shell removes the quotes before the
// command sees the word. "-x y" therefore becomes './-x y'.
char *
yx_quote_path_for_shell (const char *path)
{
  STW_RETURN_VAL_IF_FAIL (path != NULL, nullptr);

  /* "./" keeps a leading '-' from being read as an option. */
  if (path[0] == '-')
    {
      GUniquePtr<char> prefixed (g_strconcat ("./", path, nullptr));
      return g_shell_quote (prefixed.get ());
    }
  return g_shell_quote (path);
}

char *
yx_locate_file_in_dirs (const char *name, const GList *dirs)
{
  /* An empty name would find the first directory itself. */
  if (!name || !*name)
    return nullptr;
  // The name as given comes first, so a relative name found from the current directory wins over
  // every entry of dirs.
  if (exists (name))
    return g_strdup (name);
  // g_build_filename would join an absolute name below each directory and look for a different
  // file.
  if (g_path_is_absolute (name))
    return nullptr;

  for (const GList *l = dirs; l; l = l->next)
    {
      if (!l->data)
        continue;
      if (char *found = existing_path (static_cast<const char *> (l->data), name))
        return found;
    }
  return nullptr;
}

// The plain search goes first, then each ORLAN_PATH entry in turn. With "/a:/b", program p and
// name f the order is /a/share/f, /a/share/p/f, /b/share/f, /b/share/p/f.
char *
yx_locate_data_file (const char *name, const GList *dirs)
{
  if (char *found = yx_locate_file_in_dirs (name, dirs))
    return found;
  // A null from the search above does not say why it failed, so names that must not be joined to a
  // directory are sorted out again.
  if (!name || !*name || g_path_is_absolute (name))
    return nullptr;
  const char *orlan_path = g_getenv ("ORLAN_PATH");
  if (!orlan_path)
    return nullptr;

  /* Without a program name there is no per-program directory to try. */
  const char *prgname = g_get_prgname ();
  GUniquePtr<char *> parts (g_strsplit (orlan_path, ":", 0));
  for (char **part = parts.get (); *part; part++)
    {
      GUniquePtr<char> share (g_build_filename (*part, "share", nullptr));
      if (char *found = existing_path (share.get (), name))
        return found;
      if (!prgname)
        continue;
      GUniquePtr<char> program_share (g_build_filename (share.get (), prgname, nullptr));
      if (char *found = existing_path (program_share.get (), name))
        return found;
    }
  return nullptr;
}

char *
yx_search_colon_path (const char *name, const char *path)
{
  if (!name || !*name || !path || !*path)
    return nullptr;

  // An empty component, as in ":/usr/bin", adds nothing to the built path, so the name is then
  // looked up from the current directory.
  GUniquePtr<char *> components (g_strsplit (path, ":", 0));
  for (char **component = components.get (); *component; component++)
    if (char *found = existing_path (*component, name))
      return found;
  return nullptr;
}

gboolean
yx_colon_path_contains (const char *name, const char *path)
{
  GUniquePtr<char> found (yx_search_colon_path (name, path));
  return found != nullptr;
}

// Quotes and backslashes are handled as a shell would, but nothing is run or expanded. Text that
// does not parse, such as an unclosed quote, is split at every space with its quotes kept, and
// double spaces then yield empty strings.
char **
yx_command_to_argv (const char *command)
{
  if (!command)
    return nullptr;

  char **argv = nullptr;
  if (g_shell_parse_argv (command, nullptr, &argv, nullptr))
    return argv;
  return g_strsplit (command, " ", 0);
}

char *
yx_command_program (const char *command)
{
  if (!command)
    return nullptr;

  char **argv = nullptr;
  if (g_shell_parse_argv (command, nullptr, &argv, nullptr))
    {
      GUniquePtr<char *> owned (argv);
      // A successful parse has at least one word, so argv[0] is set. It is copied because the
      // vector is released on return.
      return g_strdup (argv[0]);
    }
  // Unparsable text is cut at its first space; an empty command gives an empty string, not null.
  const char *space = strchr (command, ' ');
  return space ? g_strndup (command, space - command) : g_strdup (command);
}

// Scans for the first blank outside quotes and returns the rest as written, quotes included: 'my
// app' -x "a b" gives -x "a b". A command without such a blank gives null, while a trailing blank
// gives an empty string.
char *
yx_command_arguments (const char *command)
{
  if (!command || !*command)
    return nullptr;

  bool in_single = false;
  bool in_double = false;
  bool escaped = false;
  for (const char *p = command; *p; p++)
    {
      // Single quotes are tested before the escape because a backslash is literal inside them. The
      // escape comes before double quotes so that \" does not close the string.
      if (in_single)
        {
          if (*p == '\'')
            in_single = false;
        }
      else if (escaped)
        escaped = false;
      else if (in_double)
        {
          if (*p == '"')
            in_double = false;
          else if (*p == '\\')
            escaped = true;
        }
      else if (*p == '\'')
        in_single = true;
      else if (*p == '"')
        in_double = true;
      else if (*p == '\\')
        escaped = true;
      else if (is_blank (*p))
        {
          while (is_blank (*p))
            p++;
          return g_strdup (p);
        }
    }
  return nullptr;
}

// The program word is tested as a path; PATH is not searched here.
gboolean
yx_command_is_usable (const char *command, gboolean exists_only)
{
  GUniquePtr<char> program (yx_command_program (command));
  if (!program)
    return FALSE;
  return exists_only ? exists (program.get ()) : is_executable (program.get ());
}

char *
yx_pick_usable_command (const char *commands, gboolean exists_only)
{
  if (!commands)
    return nullptr;

  // The split ignores quoting, so a semicolon inside quotes also separates. The first usable piece
  // is returned whole, arguments included: if only b exists, "a -x;b -y" gives "b -y".
  GUniquePtr<char *> pieces (g_strsplit (commands, ";", 0));
  for (char **piece = pieces.get (); *piece; piece++)
    if (yx_command_is_usable (*piece, exists_only))
      return g_strdup (*piece);
  return nullptr;
}
