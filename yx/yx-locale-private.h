/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Internal interface of the locale variant list, for the tests. Not
 * installed. */
#pragma once

#include <glib.h>

namespace yx {

/* Every variant of one X/Open locale name language[_territory][.codeset]
 * [@modifier], most specific first. The list and its strings belong to the
 * caller. */
GList *compute_locale_variants (const char *locale);

} // namespace yx
