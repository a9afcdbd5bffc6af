/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The ordered list of locale variants for a locale category. */
#ifndef YX_LOCALE_H
#define YX_LOCALE_H

#include <glib.h>

G_BEGIN_DECLS

/* Laid out by hand as GLib's headers are, the declared names in one
 * column, which clang-format cannot keep. */
/* clang-format off */

/**
 * yx_get_locale_variant_list:
 * @category: (nullable): a locale category name such as "LC_MESSAGES";
 *   %NULL stands for "LC_ALL"
 *
 * The locales in which text for @category is to be looked up, most
 * preferred first: the first of the environment variables LANGUAGE, LC_ALL,
 * the category's own and LANG that is set, split at its colons, with the
 * system's locale aliases resolved and each locale followed by its less
 * specific variants (de_DE.UTF-8 gives de_DE.UTF-8, de_DE, de.UTF-8, de);
 * "C" ends the list. Computed once per category and kept for the life of
 * the process, so later changes of the environment are not seen for it.
 *
 * Not thread-safe: the cache and the alias table are process-wide and
 * unlocked. Call it from one thread only.
 *
 * Returns: (transfer none) (element-type utf8): the cached list; do not
 *   change or free it
 */
const GList *yx_get_locale_variant_list (const char *category);

/* clang-format on */

G_END_DECLS

#endif /* YX_LOCALE_H */
