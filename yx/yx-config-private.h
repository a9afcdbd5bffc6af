/* Internal interface of the configuration store, for the other units of
 * libyx (translated reads). Not installed. */
#ifndef YX_CONFIG_PRIVATE_H
#define YX_CONFIG_PRIVATE_H

#include "yx/yx-config.h"

G_BEGIN_DECLS

/* The value of the key line whose full key is exactly full_key (no "=default"
 * part is cut), or NULL. The string belongs to the configuration. */
const char *_yx_config_lookup_full_key (YxConfig *config, const char *full_key);

G_END_DECLS

#endif /* YX_CONFIG_PRIVATE_H */
