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

int       yx_strv_count (char **vector);
char    **yx_strv_join_copies (char **first, char **second);
gboolean  yx_booleans_agree (gboolean a, gboolean b);
int       yx_clear_environment (void);
gboolean  yx_locale_is_available (const char *locale);
pid_t     yx_waitpid_retrying (pid_t pid, int *status, int options);
gboolean  yx_is_string_in_list (const GList *list, const char *string);
gboolean  yx_is_string_in_list_case_no_locale (const GList *list, const char *string);
char     *yx_convert_utf8_to_filename (const char *str);
char     *yx_convert_filename_to_utf8 (const char *str);
char     *yx_convert_utf8_to_locale (const char *str);
char     *yx_convert_locale_to_utf8 (const char *str);
char     *yx_format_time (const struct tm *time, const char *format);
char     *yx_quote_path_for_shell (const char *path);
char     *yx_locate_file_in_dirs (const char *name, const GList *dirs);
char     *yx_locate_data_file (const char *name, const GList *dirs);
char     *yx_search_colon_path (const char *name, const char *path);
gboolean  yx_colon_path_contains (const char *name, const char *path);
char    **yx_command_to_argv (const char *command);
char     *yx_command_program (const char *command);
char     *yx_command_arguments (const char *command);
gboolean  yx_command_is_usable (const char *command, gboolean exists_only);
char     *yx_pick_usable_command (const char *commands, gboolean exists_only);

G_END_DECLS

#endif /* YX_MISC_H */
