/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* General utilities: string vectors and lists, encodings, time formatting,
 * shell quoting, file searches (directory lists, colon paths, the data
 * directories of ORLAN_PATH), command lines and process helpers.
 *
 * Every returned string or vector is newly allocated and belongs to the
 * caller: g_free for strings, g_strfreev for vectors.
 */
#ifndef YX_MISC_H
#define YX_MISC_H

#include <glib.h>
#include <sys/types.h>
#include <time.h>

G_BEGIN_DECLS

/* Laid out by hand as GLib's headers are, the declared names in one
 * column, which clang-format cannot keep. */
/* clang-format off */

/**
 * yx_strv_count:
 * @vector: (array zero-terminated=1) (nullable): a string vector
 *
 * Counts the strings of a vector.
 *
 * Returns: the number of strings; 0 for %NULL
 */
int       yx_strv_count (char **vector);

/**
 * yx_strv_join_copies:
 * @first: (array zero-terminated=1) (nullable): a string vector
 * @second: (array zero-terminated=1) (nullable): a string vector
 *
 * Copies of the strings of @first, then of @second, in a new vector.
 *
 * Returns: (transfer full) (array zero-terminated=1) (nullable): a new
 *   vector (empty when both are empty), %NULL when both are %NULL; free it
 *   with g_strfreev()
 */
char    **yx_strv_join_copies (char **first, char **second);

/**
 * yx_booleans_agree:
 * @a: a truth value
 * @b: a truth value
 *
 * Compares two truth values by truth, not by value (2 and 5 agree).
 *
 * Returns: %TRUE when both are nonzero or both are zero
 */
gboolean  yx_booleans_agree (gboolean a, gboolean b);

/**
 * yx_clear_environment:
 *
 * Empties the whole process environment (clearenv()). Not while another
 * thread reads the environment.
 *
 * Returns: clearenv()'s result: 0 on success
 */
int       yx_clear_environment (void);

/**
 * yx_locale_is_available:
 * @locale: (nullable): a locale name
 *
 * Whether setlocale() accepts @locale for LC_MESSAGES. The setting is
 * restored afterwards, but changes for a moment: not while another thread
 * uses the locale.
 *
 * Returns: %TRUE when the locale can be set; %TRUE for %NULL (a query)
 */
gboolean  yx_locale_is_available (const char *locale);

/**
 * yx_waitpid_retrying:
 * @pid: as for waitpid()
 * @status: (out) (optional): the child's status, as for waitpid()
 * @options: as for waitpid()
 *
 * waitpid(), repeated while a signal interrupts it.
 *
 * Returns: the child's process id, 0 with WNOHANG when no child changed
 *   state, or -1 with errno set
 */
pid_t     yx_waitpid_retrying (pid_t pid, int *status, int options);

/**
 * yx_is_string_in_list:
 * @list: (element-type utf8) (nullable): a list of strings; elements
 *   without a string are skipped
 * @string: the string to find
 *
 * Whether an element equals @string byte for byte.
 *
 * Returns: %TRUE when one does; %FALSE otherwise, and for a %NULL @string
 *   (with a critical warning)
 */
gboolean  yx_is_string_in_list (const GList *list, const char *string);

/**
 * yx_is_string_in_list_case_no_locale:
 * @list: (element-type utf8) (nullable): a list of strings; elements
 *   without a string are skipped
 * @string: the string to find
 *
 * Whether an element equals @string when ASCII letters are compared
 * without case (g_ascii_strcasecmp(); no locale rules).
 *
 * Returns: %TRUE when one does; %FALSE otherwise, and for a %NULL @string
 *   (with a critical warning)
 */
gboolean  yx_is_string_in_list_case_no_locale (const GList *list, const char *string);

/**
 * yx_convert_utf8_to_filename:
 * @str: a UTF-8 string
 *
 * Converts @str to the file-name encoding (g_filename_from_utf8()).
 *
 * Returns: (transfer full) (type filename): the converted string; on
 *   failure a warning and an unconverted copy. Free it with g_free()
 */
char     *yx_convert_utf8_to_filename (const char *str);

/**
 * yx_convert_filename_to_utf8:
 * @str: (type filename): a string in the file-name encoding
 *
 * Converts @str to UTF-8 (g_filename_to_utf8()).
 *
 * Returns: (transfer full): the converted string; on failure a warning and
 *   an unconverted copy. Free it with g_free()
 */
char     *yx_convert_filename_to_utf8 (const char *str);

/**
 * yx_convert_utf8_to_locale: (skip)
 * @str: a UTF-8 string
 *
 * Converts @str to the locale's encoding (g_locale_from_utf8()).
 *
 * Returns: (transfer full): the converted string; on failure a warning and
 *   an unconverted copy. Free it with g_free()
 */
char     *yx_convert_utf8_to_locale (const char *str);

/**
 * yx_convert_locale_to_utf8: (skip)
 * @str: a string in the locale's encoding
 *
 * Converts @str to UTF-8 (g_locale_to_utf8()).
 *
 * Returns: (transfer full): the converted string; on failure a warning and
 *   an unconverted copy. Free it with g_free()
 */
char     *yx_convert_locale_to_utf8 (const char *str);

/**
 * yx_format_time: (skip)
 * @time: a broken-down time
 * @format: a strftime() format in UTF-8
 *
 * Formats @time with strftime() in the locale's encoding and converts the
 * result to UTF-8.
 *
 * Returns: (transfer full): the formatted time; "???" when the result is
 *   empty or longer than 1023 bytes. Free it with g_free()
 */
char     *yx_format_time (const struct tm *time, const char *format);

/**
 * yx_quote_path_for_shell:
 * @path: (type filename): a file name
 *
 * Quotes @path as one word for a POSIX shell (g_shell_quote()); a name that
 * begins with "-" gets "./" in front first, so that it cannot be taken for
 * an option.
 *
 * Returns: (transfer full) (type filename): the quoted name; free it with
 *   g_free()
 */
char     *yx_quote_path_for_shell (const char *path);

/**
 * yx_locate_file_in_dirs:
 * @name: (type filename) (nullable): a file name
 * @dirs: (element-type filename) (nullable): directories to try in order
 *
 * Finds a file: @name itself when it exists, else the first existing
 * "dir/name" for a relative @name.
 *
 * Returns: (transfer full) (type filename) (nullable): the path found, or
 *   %NULL; free it with g_free()
 */
char     *yx_locate_file_in_dirs (const char *name, const GList *dirs);

/**
 * yx_locate_data_file:
 * @name: (type filename) (nullable): a file name
 * @dirs: (element-type filename) (nullable): directories to try in order
 *
 * As [func@Yx.locate_file_in_dirs], then, for a relative @name, in the data
 * directories of the colon-separated environment variable `ORLAN_PATH`:
 * "part/share/name", then "part/share/PROGRAM/name" with GLib's program
 * name.
 *
 * Returns: (transfer full) (type filename) (nullable): the path found, or
 *   %NULL; free it with g_free()
 */
char     *yx_locate_data_file (const char *name, const GList *dirs);

/**
 * yx_search_colon_path:
 * @name: (type filename) (nullable): a file name
 * @path: (type filename) (nullable): directories separated by ":"; an
 *   empty part is the current directory
 *
 * Finds the first existing "dir/name" along @path.
 *
 * Returns: (transfer full) (type filename) (nullable): the path found, or
 *   %NULL (also for an empty @name or @path); free it with g_free()
 */
char     *yx_search_colon_path (const char *name, const char *path);

/**
 * yx_colon_path_contains:
 * @name: (type filename) (nullable): a file name
 * @path: (type filename) (nullable): directories separated by ":"
 *
 * Whether [func@Yx.search_colon_path] finds @name along @path.
 *
 * Returns: %TRUE when it does
 */
gboolean  yx_colon_path_contains (const char *name, const char *path);

/**
 * yx_command_to_argv:
 * @command: (nullable): a command line
 *
 * Splits a command line with the shell's quoting rules
 * (g_shell_parse_argv()); a line that does not parse (unbalanced quotes, an
 * empty line) is split at single spaces instead.
 *
 * Returns: (transfer full) (array zero-terminated=1) (nullable): a new
 *   argument vector, %NULL for %NULL; free it with g_strfreev()
 */
char    **yx_command_to_argv (const char *command);

/**
 * yx_command_program:
 * @command: (nullable): a command line
 *
 * The program of a command line: its first word without quotes, or, when
 * the line does not parse, the text up to the first space.
 *
 * Returns: (transfer full) (nullable): a new string, %NULL for %NULL; free
 *   it with g_free()
 */
char     *yx_command_program (const char *command);

/**
 * yx_command_arguments:
 * @command: (nullable): a command line
 *
 * The text after a command line's first word (which may be quoted or hold
 * escaped blanks) and the blanks behind it.
 *
 * Returns: (transfer full) (nullable): a new string (empty when only
 *   blanks follow), %NULL for a single word, an empty line or %NULL; free
 *   it with g_free()
 */
char     *yx_command_arguments (const char *command);

/**
 * yx_command_is_usable:
 * @command: (nullable): a command line
 * @exists_only: only require the program to exist
 *
 * Whether the program of a command line (see [func@Yx.command_program]) names
 * an executable file, or, with @exists_only, an existing one. The program
 * is taken as a path; no search path is consulted.
 *
 * Returns: %TRUE when it does
 */
gboolean  yx_command_is_usable (const char *command, gboolean exists_only);

/**
 * yx_pick_usable_command:
 * @commands: (nullable): command lines separated by ";"
 * @exists_only: as for [func@Yx.command_is_usable]
 *
 * The first command line of @commands that [func@Yx.command_is_usable] accepts.
 *
 * Returns: (transfer full) (nullable): a copy of that command line as
 *   written, blanks included, or %NULL; free it with g_free()
 */
char     *yx_pick_usable_command (const char *commands, gboolean exists_only);

/* clang-format on */

G_END_DECLS

#endif /* YX_MISC_H */
