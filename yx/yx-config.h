/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Configuration store for INI-like files.
 *
 * A file is read into memory with its comments, blank lines and order, can
 * be queried, edited and saved back. Keys are written "Section/key", with an
 * optional "=default" behind them for the queries. Values may carry
 * per-locale translations as "key[locale]".
 */
#ifndef YX_CONFIG_H
#define YX_CONFIG_H

#include <glib.h>

G_BEGIN_DECLS

/* Laid out by hand as GLib's headers are, the declared names in one
 * column, which clang-format cannot keep. */
/* clang-format off */

/**
 * YxConfig:
 *
 * One INI-like configuration file held in memory, with its comments, blank
 * lines and order, so that it can be queried, edited and saved back.
 *
 * Keys are given as "Section/key", a key of the unnamed root section (the
 * lines before the first header) as the bare key; queries take an optional
 * default behind an "=", as in "SecurityTokens/Enabled=true". A translated
 * value is stored under "key[locale]".
 *
 * A configuration takes no locks: use it, and the cache of
 * [func@Yx.Config.get], from one thread at a time.
 */
typedef struct _YxConfig YxConfig;

/**
 * yx_config_new: (skip)
 * @file: (type filename): the file to read
 *
 * Reads @file into a new configuration. A file that is missing or cannot be
 * read gives an empty configuration; nothing is reported.
 *
 * Not for bindings (the configuration is no boxed type): use
 * [func@Yx.Config.get] there.
 *
 * Returns: (transfer full) (nullable): a new configuration, which the
 *   caller ends with [method@Yx.Config.destroy]; %NULL only when @file is %NULL
 */
YxConfig *yx_config_new (const char *file);

/**
 * yx_config_destroy: (skip)
 * @config: a configuration from [func@Yx.Config.new]
 *
 * Frees @config and everything in it; unsaved edits are lost. A
 * configuration from the cache of [func@Yx.Config.get] is refused with a
 * critical warning and stays usable.
 */
void      yx_config_destroy (YxConfig *config);

/**
 * yx_config_get:
 * @file: (type filename): the file to read; must not be %NULL
 *
 * The process-wide cached configuration for @file: read on the first call,
 * examined again with [method@Yx.Config.recheck] on every later one. Paths are
 * compared as strings. The cache is not thread-safe.
 *
 * Returns: (transfer none): the cached configuration; it belongs to the
 *   cache for the rest of the process and is never freed
 */
YxConfig *yx_config_get (const char *file);

/**
 * yx_config_recheck:
 * @config: a configuration
 *
 * Reads the file again when its modification time differs from the one
 * last seen, at most once per second of the clock. A reload discards
 * unsaved edits.
 */
void      yx_config_recheck (YxConfig *config);

/**
 * yx_config_get_string:
 * @config: a configuration
 * @key: "Section/key", optionally with "=default"
 *
 * The value of a key.
 *
 * Returns: (transfer full) (nullable): a newly allocated copy of the value,
 *   else of the default, else %NULL; free it with g_free()
 */
char     *yx_config_get_string (YxConfig *config, const char *key);

/**
 * yx_config_get_int:
 * @config: a configuration
 * @key: "Section/key", optionally with "=default"
 *
 * The value of a key as a decimal integer, read as strtol() does: leading
 * blanks and a sign are accepted and reading stops at the first byte that
 * is no digit.
 *
 * Returns: the number, clamped to the int range; 0 when neither the key
 *   nor a default exists, or the value holds no number
 */
int       yx_config_get_int (YxConfig *config, const char *key);

/**
 * yx_config_get_bool:
 * @config: a configuration
 * @key: "Section/key", optionally with "=default"
 *
 * The value of a key as a truth value.
 *
 * Returns: %TRUE for a value that begins with "T", "t", "Y" or "y" or is a
 *   nonzero number; %FALSE otherwise, also when neither the key nor a
 *   default exists
 */
gboolean  yx_config_get_bool (YxConfig *config, const char *key);

/**
 * yx_config_get_translated_string:
 * @config: a configuration
 * @key: "Section/key", optionally with "=default"
 *
 * The value of a key for the user's message locale: the first of
 * "key[locale]" for the locales of [func@Yx.get_locale_variant_list] for
 * "LC_MESSAGES", then the plain key, then the default. Uses the locale
 * list's cache, so it is not thread-safe either.
 *
 * Returns: (transfer full) (nullable): a newly allocated copy of the value,
 *   or %NULL; free it with g_free()
 */
char     *yx_config_get_translated_string (YxConfig *config, const char *key);

/**
 * yx_config_get_sections:
 * @config: a configuration
 *
 * The names of the named sections in file order; a repeated header appears
 * twice, the root section not at all.
 *
 * Returns: (transfer full) (element-type utf8) (nullable): a new list of
 *   new strings, %NULL when there are no sections; free it with
 *   [func@Yx.Config.free_string_list]
 */
GList    *yx_config_get_sections (YxConfig *config);

/**
 * yx_config_get_keys:
 * @config: a configuration
 * @section: a section name
 *
 * The keys of the first section named @section, in file order, translated
 * keys with their brackets; keys that are empty are left out.
 *
 * Returns: (transfer full) (element-type utf8) (nullable): a new list of
 *   new strings, %NULL for a missing section or one without keys; free it
 *   with [func@Yx.Config.free_string_list]
 */
GList    *yx_config_get_keys (YxConfig *config, const char *section);

/**
 * yx_config_free_string_list: (skip)
 * @list: (nullable): a list of [method@Yx.Config.get_sections] or
 *   [method@Yx.Config.get_keys]
 *
 * Frees every string of @list and the list itself.
 */
void      yx_config_free_string_list (GList *list);

/**
 * yx_config_set_string:
 * @config: a configuration
 * @key: "Section/key"; a default is ignored
 * @string: the new value; copied
 *
 * Sets a key, in place when it exists. A new key goes right after a
 * commented-out template of it ("#key=..."), else after the section's last
 * key; a missing section is added at the end. Marks @config dirty.
 */
void      yx_config_set_string (YxConfig *config, const char *key, const char *string);

/**
 * yx_config_set_int:
 * @config: a configuration
 * @key: "Section/key"; a default is ignored
 * @integer: the new value
 *
 * Sets a key to the decimal form of @integer, as [method@Yx.Config.set_string].
 */
void      yx_config_set_int (YxConfig *config, const char *key, int integer);

/**
 * yx_config_set_bool:
 * @config: a configuration
 * @key: "Section/key"; a default is ignored
 * @boolean: the new value
 *
 * Sets a key to "true" or "false", as [method@Yx.Config.set_string].
 */
void      yx_config_set_bool (YxConfig *config, const char *key, gboolean boolean);

/**
 * yx_config_delete_key:
 * @config: a configuration
 * @key: "Section/key"; a default is ignored
 *
 * Removes a key's line; marks @config dirty when there was one.
 */
void      yx_config_delete_key (YxConfig *config, const char *key);

/**
 * yx_config_delete_section:
 * @config: a configuration
 * @section: a section name
 *
 * Removes the first section named @section with all its lines; marks
 * @config dirty when there was one.
 */
void      yx_config_delete_section (YxConfig *config, const char *section);

/**
 * yx_config_delete_translations:
 * @config: a configuration
 * @key: "Section/key"; a default is ignored
 *
 * Removes every "key[locale]" line of the key; the plain key stays. Marks
 * @config dirty when something was removed.
 */
void      yx_config_delete_translations (YxConfig *config, const char *key);

/**
 * yx_config_save:
 * @config: a configuration
 * @force: write even when nothing was edited
 *
 * Writes @config back to its file with its comments, blank lines, the lines
 * the reader ignores (repeated keys among them) and order, values escaped so
 * that they read back unchanged, and marks it clean. Without @force a clean
 * configuration is not written.
 *
 * The file keeps its owner, group, mode, ACL, extended attributes and hard
 * links. It is replaced by a temporary file, readable by its owner alone
 * until it has all of these, renamed over it once written and flushed; where
 * a new file could not have all of these (the caller is not the owner or may
 * not set an attribute, the file has other names) or cannot be made (the
 * directory is not writable), the file is written in place after the room
 * for the new text is reserved, so that a full disk leaves it unchanged.
 *
 * Returns: %TRUE when the file was written or nothing needed writing;
 *   %FALSE with errno set when it could not be written (nothing is logged),
 *   or when writing would lose part of the file or follow a symbolic link
 *   that the kernel's rule for shared directories would not (a warning says
 *   why); @config then stays dirty
 */
gboolean  yx_config_save (YxConfig *config, gboolean force);

/* clang-format on */

G_END_DECLS

#endif /* YX_CONFIG_H */
