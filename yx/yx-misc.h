#ifndef YX_MISC_H
#define YX_MISC_H

#include <glib.h>

G_BEGIN_DECLS

G_END_DECLS

#endif /* YX_MISC_H */
