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

#define SC_TYPE_SECURITY_TOKEN            (sc_security_token_get_type ())
#define SC_SECURITY_TOKEN(obj)            (G_TYPE_CHECK_INSTANCE_CAST ((obj), SC_TYPE_SECURITY_TOKEN, ScSecurityToken))
#define SC_SECURITY_TOKEN_CLASS(klass)    (G_TYPE_CHECK_CLASS_CAST ((klass), SC_TYPE_SECURITY_TOKEN, ScSecurityTokenClass))
#define SC_IS_SECURITY_TOKEN(obj)         (G_TYPE_CHECK_INSTANCE_TYPE ((obj), SC_TYPE_SECURITY_TOKEN))
#define SC_IS_SECURITY_TOKEN_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE ((klass), SC_TYPE_SECURITY_TOKEN))
#define SC_SECURITY_TOKEN_GET_CLASS(obj)  (G_TYPE_INSTANCE_GET_CLASS ((obj), SC_TYPE_SECURITY_TOKEN, ScSecurityTokenClass))

#define SC_SECURITY_TOKEN_ERROR           (sc_security_token_error_quark ())

typedef struct _ScSecurityToken        ScSecurityToken;
typedef struct _ScSecurityTokenClass   ScSecurityTokenClass;
typedef struct _ScSecurityTokenPrivate ScSecurityTokenPrivate;

typedef enum
{
  SC_SECURITY_TOKEN_STATE_INSERTED = 0,
  SC_SECURITY_TOKEN_STATE_REMOVED = 1
} ScSecurityTokenState;

struct _ScSecurityToken
{
  GObject parent;

  /*< private >*/
  ScSecurityTokenPrivate *priv;
};

struct _ScSecurityTokenClass
{
  GObjectClass parent_class;

  /* signals */
  void (*inserted) (ScSecurityToken *token);
  void (*removed) (ScSecurityToken *token);
};

GType                sc_security_token_get_type (void);
GQuark               sc_security_token_error_quark (void);

char                *sc_security_token_get_name (ScSecurityToken *token);
gulong               sc_security_token_get_slot_id (ScSecurityToken *token);
int                  sc_security_token_get_slot_series (ScSecurityToken *token);
ScSecurityTokenState sc_security_token_get_state (ScSecurityToken *token);

gboolean             sc_security_token_unlock (ScSecurityToken *token, const char *password);
gboolean             sc_security_token_is_login_token (ScSecurityToken *token);

G_END_DECLS

#endif /* SC_SECURITY_TOKEN_H */
