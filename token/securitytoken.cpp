/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* One token in one slot of a driver module.
 *
 * The identity properties are construct-only. GObject applies construct
 * properties in its own order and fills in defaults for those not given, so
 * the setters only store values and the slot search runs once construction
 * has them all: by name when a name was given, by slot id otherwise. What
 * the search fills in needs no notification of its own: GObject has queued
 * one for every readable construct property, given or not, and sends them
 * once construction is over.
 */
#include "securitytoken-private.h"

#include <cstring>
#include <new>

#include <glib/gi18n.h>
#include <pk11pub.h>
#include <plstr.h>

#include "common/check.h"
#include "common/nss-ptr.h"
#include "module-list-lock.h"

// GObject reserves property id 0, so PROP_0 only holds that place and the real ids start at 1.
enum
{
  PROP_0,
  PROP_NAME,
  PROP_SLOT_ID,
  PROP_SLOT_SERIES,
  PROP_MODULE,
};

// Indexes into sc_security_token_signals; NUMBER_OF_SIGNALS must stay last because it sizes that
// array.
enum
{
  INSERTED,
  REMOVED,
  NUMBER_OF_SIGNALS
};

/* Constructed in the instance's private data at its initialisation and
 * destroyed at its finalisation. */
struct _ScSecurityTokenPrivate
{
  stw::ScopedSECMODModule module;
  // Starts as 0, which is INSERTED. A search that finds the slot therefore changes nothing and
  // emits no signal, while a failed one moves the state to REMOVED.
  ScSecurityTokenState state;
  gulong slot_id;
  int slot_series;
  PK11SlotInfo *slot; /* borrowed from the module */
  // Owned copy, null until a name is given or read from the slot.
  char *name;
};

static guint sc_security_token_signals[NUMBER_OF_SIGNALS];

G_DEFINE_TYPE_WITH_PRIVATE (ScSecurityToken, sc_security_token, G_TYPE_OBJECT)

namespace {

// Returns the first slot that match accepts, so of two slots with equal token names the earlier in
// the module's list wins. Null entries are skipped before match sees them. match runs with the
// read lock held; a null module gives null without taking the lock.
template <typename Match>
PK11SlotInfo *
find_slot (SECMODModule *module, Match match)
{
  if (!module)
    return nullptr;
  sc::ModuleListReadLock lock;
  for (int i = 0; i < module->slotCount; i++)
    if (module->slots[i] && match (module->slots[i]))
      return module->slots[i];
  return nullptr;
}

void
store_name (ScSecurityToken *token, const char *name)
{
  g_free (token->priv->name);
  token->priv->name = g_strdup (name);
}

// Takes a reference of its own, so the caller keeps the one it has. Setting the module already
// held changes nothing; null leaves the token without a module, and then no slot search runs.
void
set_module (ScSecurityToken *token, SECMODModule *module)
{
  ScSecurityTokenPrivate *priv = token->priv;
  if (priv->module.get () == module)
    return;
  priv->module.reset ();
  if (module)
    priv->module.reset (SECMOD_ReferenceModule (module));
}

void
find_slot_by_id (ScSecurityToken *token)
{
  ScSecurityTokenPrivate *priv = token->priv;
  gulong slot_id = priv->slot_id;
  PK11SlotInfo *slot =
    find_slot (priv->module.get (), [slot_id] (PK11SlotInfo *s) { return PK11_GetSlotID (s) == slot_id; });
  if (slot)
    {
      priv->slot = slot;
      const char *slot_name = PK11_GetTokenName (slot);
      if (slot_name && (!priv->name || strcmp (slot_name, priv->name) != 0))
        store_name (token, slot_name);
      _sc_security_token_set_state (token, SC_SECURITY_TOKEN_STATE_INSERTED);
    }
  else
    _sc_security_token_set_state (token, SC_SECURITY_TOKEN_STATE_REMOVED);
}

void
find_slot_by_name (ScSecurityToken *token)
{
  ScSecurityTokenPrivate *priv = token->priv;
  const char *name = priv->name;
  PK11SlotInfo *slot = find_slot (priv->module.get (), [name] (PK11SlotInfo *s) {
    const char *slot_name = PK11_GetTokenName (s);
    return slot_name && strcmp (slot_name, name) == 0;
  });
  if (slot)
    {
      priv->slot = slot;
      priv->slot_id = PK11_GetSlotID (slot);
      priv->slot_series = PK11_GetSlotSeries (slot);
      _sc_security_token_set_state (token, SC_SECURITY_TOKEN_STATE_INSERTED);
    }
  else
    _sc_security_token_set_state (token, SC_SECURITY_TOKEN_STATE_REMOVED);
}

/* One wrong password ends the attempt: offering it again would only use up
 * the token's retry counter. */
char *
sc_security_token_password_cb (PK11SlotInfo *, PRBool retry, void *arg)
{
  // NSS sets retry when the password it got before was refused. Returning null then, or when there
  // is no password, makes the login fail instead of asking again.
  if (retry || !arg)
    return nullptr;
  // NSS frees the string it is given, so it gets a copy and the caller's password stays untouched.
  return PL_strdup (static_cast<const char *> (arg));
}

} // namespace

static void
sc_security_token_init (ScSecurityToken *token)
{
  // GObject hands out raw private memory and runs no C++ constructor, so the struct is built in
  // place. The empty parentheses also zero the plain fields: state, slot and name start as 0 or
  // null.
  token->priv = new (sc_security_token_get_instance_private (token)) ScSecurityTokenPrivate ();
}

static void
sc_security_token_constructed (GObject *object)
{
  ScSecurityToken *token = SC_SECURITY_TOKEN (object);

  G_OBJECT_CLASS (sc_security_token_parent_class)->constructed (object);

  // Without a module there are no slots to search, so the values given at construction stay as
  // they are.
  if (!token->priv->module)
    return;
  if (token->priv->name)
    find_slot_by_name (token);
  else
    find_slot_by_id (token);
}

static void
sc_security_token_finalize (GObject *object)
{
  ScSecurityTokenPrivate *priv = SC_SECURITY_TOKEN (object)->priv;

  // The slot pointer is borrowed and so is not released here.
  g_clear_pointer (&priv->name, g_free);
  priv->module.reset ();
  // GObject frees the private memory without running C++ destructors, so this call pairs with the
  // placement new in init. It has to come before the parent's finalize, and priv must not be used
  // after it.
  priv->~ScSecurityTokenPrivate ();

  G_OBJECT_CLASS (sc_security_token_parent_class)->finalize (object);
}

static void
sc_security_token_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  ScSecurityToken *token = SC_SECURITY_TOKEN (object);
  ScSecurityTokenPrivate *priv = token->priv;

  switch (prop_id)
    {
    case PROP_NAME:
      {
        const char *name = g_value_get_string (value);
        // A name that was not given arrives as the default null and is ignored. priv->name then
        // stays null, which is what makes the constructed step search by slot id.
        if (name && g_strcmp0 (name, priv->name) != 0)
          {
            g_free (priv->name);
            priv->name = g_strdup (name);
          }
        break;
      }
    case PROP_SLOT_ID:
      priv->slot_id = g_value_get_ulong (value);
      break;
    case PROP_SLOT_SERIES:
      priv->slot_series = g_value_get_int (value);
      break;
    case PROP_MODULE:
      // A pointer property carries no reference, so set_module takes one.
      set_module (token, static_cast<SECMODModule *> (g_value_get_pointer (value)));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
    }
}

static void
sc_security_token_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  ScSecurityToken *token = SC_SECURITY_TOKEN (object);

  switch (prop_id)
    {
    case PROP_NAME:
      // The getter returns a fresh copy; take_string hands it to the value, where set_string would
      // copy again and leak the first.
      g_value_take_string (value, sc_security_token_get_name (token));
      break;
    case PROP_SLOT_ID:
      g_value_set_ulong (value, sc_security_token_get_slot_id (token));
      break;
    case PROP_SLOT_SERIES:
      g_value_set_int (value, sc_security_token_get_slot_series (token));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
    }
}

static void
sc_security_token_class_init (ScSecurityTokenClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);

  gobject_class->set_property = sc_security_token_set_property;
  gobject_class->get_property = sc_security_token_get_property;
  gobject_class->constructed = sc_security_token_constructed;
  gobject_class->finalize = sc_security_token_finalize;

  const auto rw_construct = static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY);
  const auto w_construct = static_cast<GParamFlags> (G_PARAM_WRITABLE | G_PARAM_CONSTRUCT_ONLY);

  /* Slot id 0 is a real slot: PKCS #11 allows it and common drivers give it
   * to their first reader. */
  g_object_class_install_property (gobject_class, PROP_SLOT_ID,
                                   g_param_spec_ulong ("slot-id", _ ("Slot ID"), _ ("The slot the token is in"), 0,
                                                       G_MAXULONG, G_MAXULONG, rw_construct));
  g_object_class_install_property (gobject_class, PROP_SLOT_SERIES,
                                   g_param_spec_int ("slot-series", _ ("Slot Series"), _ ("per-slot token identifier"),
                                                     -1, G_MAXINT, -1, rw_construct));
  g_object_class_install_property (gobject_class, PROP_NAME,
                                   g_param_spec_string ("name", _ ("name"), _ ("name"), nullptr, rw_construct));
  g_object_class_install_property (
    gobject_class, PROP_MODULE,
    g_param_spec_pointer ("module", _ ("Module"), _ ("security token driver"), w_construct));

  sc_security_token_signals[INSERTED] = g_signal_new (
    "inserted", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_LAST,
    G_STRUCT_OFFSET (ScSecurityTokenClass, inserted), nullptr, nullptr, g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
  sc_security_token_signals[REMOVED] = g_signal_new ("removed", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_LAST,
                                                     G_STRUCT_OFFSET (ScSecurityTokenClass, removed), nullptr, nullptr,
                                                     g_cclosure_marshal_VOID__VOID, G_TYPE_NONE, 0);
}

/* The quark's name is a text, not an expression, for the formatter too. */
/* clang-format off */
G_DEFINE_QUARK (sc-security-token-error-quark, sc_security_token_error)
/* clang-format on */

ScSecurityToken *
_sc_security_token_new (SECMODModule *module, gulong slot_id, int slot_series)
{
  STW_RETURN_VAL_IF_FAIL (module != NULL, nullptr);
  /* NSS's series is a 16-bit counter that wraps to 0: 0 is a token's
   * series like any other; only the property's "unknown" -1 is refused. */
  STW_RETURN_VAL_IF_FAIL (slot_series >= 0, nullptr);

  return SC_SECURITY_TOKEN (
    g_object_new (SC_TYPE_SECURITY_TOKEN, "module", module, "slot-id", slot_id, "slot-series", slot_series, nullptr));
}

ScSecurityToken *
_sc_security_token_new_from_name (SECMODModule *module, const char *name)
{
  STW_RETURN_VAL_IF_FAIL (module != NULL, nullptr);
  STW_RETURN_VAL_IF_FAIL (name != NULL, nullptr);

  return SC_SECURITY_TOKEN (g_object_new (SC_TYPE_SECURITY_TOKEN, "module", module, "name", name, nullptr));
}

char *
sc_security_token_get_name (ScSecurityToken *token)
{
  // The copy stays valid after the token is gone; the monitor's token table uses such a copy as
  // its key.
  return g_strdup (token->priv->name);
}

gulong
sc_security_token_get_slot_id (ScSecurityToken *token)
{
  return token->priv->slot_id;
}

int
sc_security_token_get_slot_series (ScSecurityToken *token)
{
  return token->priv->slot_series;
}

ScSecurityTokenState
sc_security_token_get_state (ScSecurityToken *token)
{
  return token->priv->state;
}

// Only a change emits: INSERTED, REMOVED, REMOVED gives one "removed". The state is stored before
// the signal, so a handler that sets the same state again returns at the check above instead of
// recursing. During construction the signal fires before g_object_new returns, too early for the
// creator to have connected a handler.
void
_sc_security_token_set_state (ScSecurityToken *token, ScSecurityTokenState state)
{
  if (token->priv->state == state)
    return;

  token->priv->state = state;
  switch (state)
    {
    case SC_SECURITY_TOKEN_STATE_INSERTED:
      g_signal_emit (token, sc_security_token_signals[INSERTED], 0);
      break;
    case SC_SECURITY_TOKEN_STATE_REMOVED:
      g_signal_emit (token, sc_security_token_signals[REMOVED], 0);
      break;
    default:
      g_assert_not_reached ();
    }
}

gboolean
sc_security_token_unlock (ScSecurityToken *token, const char *password)
{
  /* Without a slot there is nothing to log in to. */
  if (!token->priv->slot)
    return FALSE;

  // Must come before the login, which gets the password by calling this function.
  PK11_SetPasswordFunc (sc_security_token_password_cb);
  /* The password travels only as NSS's window argument to the callback. */
  return PK11_Authenticate (token->priv->slot, PR_TRUE, const_cast<char *> (password)) == SECSuccess;
}

gboolean
sc_security_token_is_login_token (ScSecurityToken *token)
{
  // The string belongs to the environment and must not be freed. Both names are checked for null
  // because strcmp accepts none.
  const char *login_token_name = g_getenv ("PKCS11_LOGIN_TOKEN_NAME");
  if (!login_token_name || !token->priv->name)
    return FALSE;
  return strcmp (token->priv->name, login_token_name) == 0;
}
