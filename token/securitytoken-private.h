/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Operations on tokens for the token code and its tests. Not installed. */
#ifndef SC_SECURITY_TOKEN_PRIVATE_H
#define SC_SECURITY_TOKEN_PRIVATE_H

#include <secmod.h>

#include "securitytoken.h"

G_BEGIN_DECLS

/* Laid out by hand as GLib's headers are, the declared names in one
 * column, which clang-format cannot keep. */
/* clang-format off */

ScSecurityToken *_sc_security_token_new (SECMODModule *module, gulong slot_id, int slot_series);
ScSecurityToken *_sc_security_token_new_from_name (SECMODModule *module, const char *name);
void             _sc_security_token_set_state (ScSecurityToken *token, ScSecurityTokenState state);

/* clang-format on */

G_END_DECLS

#endif /* SC_SECURITY_TOKEN_PRIVATE_H */
