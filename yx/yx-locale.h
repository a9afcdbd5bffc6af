#ifndef YX_LOCALE_H
#define YX_LOCALE_H

#include <glib.h>

G_BEGIN_DECLS

G_END_DECLS

#endif /* YX_LOCALE_H */
