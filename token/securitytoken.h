/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A PKCS #11 security token in one slot of a loaded driver module.
 *
 * A token knows its name, its slot's id and series (the slot's insertion
 * counter) and whether it is inserted or removed; a change of that state
 * emits "inserted" or "removed". Tokens are made by the token monitor.
 */
#ifndef SC_SECURITY_TOKEN_H
#define SC_SECURITY_TOKEN_H

#include <glib-object.h>

G_BEGIN_DECLS

/* Laid out by hand as GLib's headers are, the declared names in one
 * column, which clang-format cannot keep. */
/* clang-format off */

#define SC_TYPE_SECURITY_TOKEN            (sc_security_token_get_type ())
#define SC_SECURITY_TOKEN(obj)            (G_TYPE_CHECK_INSTANCE_CAST ((obj), SC_TYPE_SECURITY_TOKEN, ScSecurityToken))
#define SC_SECURITY_TOKEN_CLASS(klass)    (G_TYPE_CHECK_CLASS_CAST ((klass), SC_TYPE_SECURITY_TOKEN, ScSecurityTokenClass))
#define SC_IS_SECURITY_TOKEN(obj)         (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SC_TYPE_SECURITY_TOKEN))
#define SC_IS_SECURITY_TOKEN_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), SC_TYPE_SECURITY_TOKEN))
#define SC_SECURITY_TOKEN_GET_CLASS(obj)  (G_TYPE_INSTANCE_GET_CLASS ((obj), SC_TYPE_SECURITY_TOKEN, ScSecurityTokenClass))

/**
 * SC_SECURITY_TOKEN_ERROR:
 *
 * The error domain of tokens. No operation raises an error in it yet.
 */
#define SC_SECURITY_TOKEN_ERROR           (sc_security_token_error_quark ())

typedef struct _ScSecurityToken        ScSecurityToken;
typedef struct _ScSecurityTokenClass   ScSecurityTokenClass;
typedef struct _ScSecurityTokenPrivate ScSecurityTokenPrivate;

/**
 * ScSecurityTokenState:
 * @SC_SECURITY_TOKEN_STATE_INSERTED: the token is in its slot; also the state
 *   of a token whose slot was found when it was made
 * @SC_SECURITY_TOKEN_STATE_REMOVED: the token has left its slot, or no slot
 *   of the driver holds it
 *
 * Whether a token is in its slot.
 */
typedef enum
{
  SC_SECURITY_TOKEN_STATE_INSERTED = 0,
  SC_SECURITY_TOKEN_STATE_REMOVED = 1
} ScSecurityTokenState;

/**
 * ScSecurityToken:
 *
 * One PKCS #11 token (a smart card) in one slot of one driver module.
 *
 * A token carries its name, the id and series of its slot and whether it is
 * inserted or removed. Tokens are made by [class@Sctoken.SecurityTokenMonitor]
 * and handed to the handlers of its signals; there is no public constructor. A
 * token is used by one thread only: those a monitor hands out live in the main
 * thread.
 *
 * Its properties are construct-only: "name", "slot-id" and "slot-series"
 * can be read, "module" can only be set.
 */
struct _ScSecurityToken
{
  GObject parent;

  /*< private >*/
  ScSecurityTokenPrivate *priv;
};

/**
 * ScSecurityTokenClass:
 * @parent_class: the parent class
 * @inserted: class handler of [signal@Sctoken.SecurityToken::inserted]; none by
 *   default
 * @removed: class handler of [signal@Sctoken.SecurityToken::removed]; none by
 *   default
 *
 * The class of [class@Sctoken.SecurityToken].
 */
struct _ScSecurityTokenClass
{
  GObjectClass parent_class;

  /* signals */
  void (*inserted) (ScSecurityToken *token);
  void (*removed) (ScSecurityToken *token);
};

/**
 * ScSecurityToken::inserted:
 * @token: the token
 *
 * Emitted in the main thread when the token's state becomes
 * %SC_SECURITY_TOKEN_STATE_INSERTED; handlers see the new state. A token
 * whose slot is found when it is made starts inserted without this signal.
 */

/**
 * ScSecurityToken::removed:
 * @token: the token
 *
 * Emitted in the main thread when the token's state becomes
 * %SC_SECURITY_TOKEN_STATE_REMOVED; handlers see the new state.
 */

/**
 * ScSecurityToken:name:
 *
 * The token's name (its PKCS #11 label), or %NULL until it is known.
 * Construct-only.
 */

/**
 * ScSecurityToken:slot-id:
 *
 * The id of the token's slot, as the driver numbers its slots: 0 is a slot
 * like any other (PKCS #11 allows it, and many drivers give it to their
 * first reader); %G_MAXULONG (the default) for a token made from a name that
 * no slot of the driver holds, which is the case for a removed token.
 * Construct-only.
 */

/**
 * ScSecurityToken:slot-series:
 *
 * The slot's series, the driver's count of insertions into the slot; -1
 * (the default) when unknown. Construct-only.
 */

/**
 * ScSecurityToken:module: (skip)
 *
 * The NSS driver module (a `SECMODModule` pointer) that holds the slot; the
 * token keeps a reference on it. Write-only and construct-only: set by the
 * monitor that makes the token.
 */

/**
 * sc_security_token_get_type:
 *
 * Registers the type on first use, from any thread.
 *
 * Returns: the #GType of [class@Sctoken.SecurityToken]
 */
GType                sc_security_token_get_type (void);

/**
 * sc_security_token_error_quark:
 *
 * The quark of %SC_SECURITY_TOKEN_ERROR, made on the first call and kept
 * for the life of the process.
 *
 * Returns: the error domain of tokens
 */
GQuark               sc_security_token_error_quark (void);

/**
 * sc_security_token_get_name:
 * @token: a token
 *
 * The token's name.
 *
 * Returns: (transfer full) (nullable): a newly allocated copy of the name,
 *   a new one on every call, or %NULL when the token has no name; free it
 *   with g_free()
 */
char                *sc_security_token_get_name (ScSecurityToken *token);

/**
 * sc_security_token_get_slot_id:
 * @token: a token
 *
 * The id of the token's slot, as [property@Sctoken.SecurityToken:slot-id].
 *
 * Returns: the slot id; %G_MAXULONG for a token that no slot of the driver
 *   holds (a removed token made from its name)
 */
gulong               sc_security_token_get_slot_id (ScSecurityToken *token);

/**
 * sc_security_token_get_slot_series:
 * @token: a token
 *
 * The series of the token's slot, as
 * [property@Sctoken.SecurityToken:slot-series].
 *
 * Returns: the slot series, or -1 when unknown
 */
int                  sc_security_token_get_slot_series (ScSecurityToken *token);

/**
 * sc_security_token_get_state:
 * @token: a token
 *
 * Whether the token is in its slot.
 *
 * Returns: the token's state
 */
ScSecurityTokenState sc_security_token_get_state (ScSecurityToken *token);

/**
 * sc_security_token_unlock:
 * @token: a token
 * @password: (nullable): the token's password (PIN); only read, never kept
 *
 * Logs in to the token with @password. Every call installs the token code's
 * password function as NSS's process-wide one (PK11_SetPasswordFunc()); the
 * password is offered once, so a wrong one ends the attempt. A token that
 * needs no login succeeds whatever the password. Blocks while the driver
 * works; call it in the thread that uses the token.
 *
 * Returns: %TRUE when the login succeeded; %FALSE when it failed, when
 *   @password is %NULL and a login is needed, and for a token without a slot
 */
gboolean             sc_security_token_unlock (ScSecurityToken *token, const char *password);

/**
 * sc_security_token_is_login_token:
 * @token: a token
 *
 * Whether @token is the token the login service asked for: its name equals
 * the environment variable `PKCS11_LOGIN_TOKEN_NAME`, read on every call
 * (byte for byte, case-sensitive).
 *
 * Returns: %TRUE when it is; %FALSE when it is not, when the variable is
 *   unset, or when the token has no name
 */
gboolean             sc_security_token_is_login_token (ScSecurityToken *token);

/* clang-format on */

G_END_DECLS

#endif /* SC_SECURITY_TOKEN_H */
