/* The ordered list of locale variants for a locale category. */
#ifndef YX_LOCALE_H
#define YX_LOCALE_H

#include <glib.h>

G_BEGIN_DECLS

const GList *yx_get_locale_variant_list (const char *category);

G_END_DECLS

#endif /* YX_LOCALE_H */
