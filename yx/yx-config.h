#ifndef YX_CONFIG_H
#define YX_CONFIG_H

#include <glib.h>

G_BEGIN_DECLS

G_END_DECLS

#endif /* YX_CONFIG_H */
