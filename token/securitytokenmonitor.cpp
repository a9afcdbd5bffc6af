/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The token monitor object: property, signals, states and stop. The watch
 * that turns event records into its signals is in
 * securitytokenmonitor-watch.cpp. */
#include "securitytokenmonitor-private.h"

#include <new>

#include <glib/gi18n.h>
#include <nss.h>

#include "common/check.h"
#include "common/exit-at-once.h"
#include "common/glib-ptr.h"

enum
{
  PROP_0,
  PROP_MODULE_PATH,
};

static guint sc_security_token_monitor_signals[SC_MONITOR_NUMBER_OF_SIGNALS];

G_DEFINE_TYPE_WITH_PRIVATE (ScSecurityTokenMonitor, sc_security_token_monitor, G_TYPE_OBJECT)

static void
sc_security_token_monitor_security_token_inserted_handler (ScSecurityTokenMonitor *, ScSecurityToken *token)
{
  SC_LOG ("[%u] informing security token of its insertion \n");
  _sc_security_token_set_state (token, SC_SECURITY_TOKEN_STATE_INSERTED);
  SC_LOG ("[%u] done \n");
}

static void
sc_security_token_monitor_security_token_removed_handler (ScSecurityTokenMonitor *, ScSecurityToken *token)
{
  SC_LOG ("[%u] informing security token of its removal \n");
  _sc_security_token_set_state (token, SC_SECURITY_TOKEN_STATE_REMOVED);
  SC_LOG ("[%u] done \n");
}

static void
sc_security_token_monitor_init (ScSecurityTokenMonitor *monitor)
{
  SC_LOG ("[%u] initializing security token monitor \n");

  /* Every field zero: stopped, no module, not emitting. */
  monitor->priv = new (sc_security_token_monitor_get_instance_private (monitor)) ScSecurityTokenMonitorPrivate ();
  monitor->priv->tokens_by_name = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, g_object_unref);
  /* GLib's threads are always ready (since 2.32); nothing to initialise. */
}

static void
sc_security_token_monitor_finalize (GObject *object)
{
  ScSecurityTokenMonitor *monitor = SC_SECURITY_TOKEN_MONITOR (object);

  sc_security_token_monitor_stop_now (monitor);
  g_clear_pointer (&monitor->priv->tokens_by_name, g_hash_table_destroy);
  g_clear_pointer (&monitor->priv->module_path, g_free);
  monitor->priv->~ScSecurityTokenMonitorPrivate ();

  G_OBJECT_CLASS (sc_security_token_monitor_parent_class)->finalize (object);
}

static void
sc_security_token_monitor_set_property (GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)
{
  ScSecurityTokenMonitorPrivate *priv = SC_SECURITY_TOKEN_MONITOR (object)->priv;

  switch (prop_id)
    {
    case PROP_MODULE_PATH:
      {
        const char *path = g_value_get_string (value);
        if (g_strcmp0 (path, priv->module_path) == 0)
          break;
        g_free (priv->module_path);
        priv->module_path = g_strdup (path);
        g_object_notify (object, "module-path");
        break;
      }
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
    }
}

static void
sc_security_token_monitor_get_property (GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)
{
  ScSecurityTokenMonitor *monitor = SC_SECURITY_TOKEN_MONITOR (object);

  switch (prop_id)
    {
    case PROP_MODULE_PATH:
      g_value_take_string (value, sc_security_token_monitor_get_module_path (monitor));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
    }
}

static void
sc_security_token_monitor_class_init (ScSecurityTokenMonitorClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);

  gobject_class->finalize = sc_security_token_monitor_finalize;

  klass->security_token_inserted = sc_security_token_monitor_security_token_inserted_handler;
  sc_security_token_monitor_signals[SC_MONITOR_SIGNAL_TOKEN_INSERTED] =
    g_signal_new ("security-token-inserted", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                  G_STRUCT_OFFSET (ScSecurityTokenMonitorClass, security_token_inserted), nullptr, nullptr,
                  g_cclosure_marshal_VOID__POINTER, G_TYPE_NONE, 1, G_TYPE_POINTER);
  klass->security_token_removed = sc_security_token_monitor_security_token_removed_handler;
  sc_security_token_monitor_signals[SC_MONITOR_SIGNAL_TOKEN_REMOVED] =
    g_signal_new ("security-token-removed", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                  G_STRUCT_OFFSET (ScSecurityTokenMonitorClass, security_token_removed), nullptr, nullptr,
                  g_cclosure_marshal_VOID__POINTER, G_TYPE_NONE, 1, G_TYPE_POINTER);
  sc_security_token_monitor_signals[SC_MONITOR_SIGNAL_ERROR] =
    g_signal_new ("error", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_LAST,
                  G_STRUCT_OFFSET (ScSecurityTokenMonitorClass, error), nullptr, nullptr,
                  g_cclosure_marshal_VOID__POINTER, G_TYPE_NONE, 1, G_TYPE_POINTER);

  gobject_class->set_property = sc_security_token_monitor_set_property;
  gobject_class->get_property = sc_security_token_monitor_get_property;

  g_object_class_install_property (
    gobject_class, PROP_MODULE_PATH,
    g_param_spec_string ("module-path", _ ("Module Path"), _ ("path to security token PKCS #11 driver"), nullptr,
                         static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY)));
}

/* The quark's name is a text, not an expression, for the formatter too. */
/* clang-format off */
G_DEFINE_QUARK (sc-security-token-monitor-error-quark, sc_security_token_monitor_error)
/* clang-format on */

ScSecurityTokenMonitor *
sc_security_token_monitor_new (const char *module_path)
{
  return SC_SECURITY_TOKEN_MONITOR (g_object_new (SC_TYPE_SECURITY_TOKEN_MONITOR, "module-path", module_path, nullptr));
}

char *
sc_security_token_monitor_get_module_path (ScSecurityTokenMonitor *monitor)
{
  STW_RETURN_VAL_IF_FAIL (SC_IS_SECURITY_TOKEN_MONITOR (monitor), nullptr);
  return g_strdup (monitor->priv->module_path);
}

static gboolean
sc_security_token_monitor_stop_now_idle (gpointer monitor)
{
  return sc_security_token_monitor_stop_now (SC_SECURITY_TOKEN_MONITOR (monitor));
}

void
sc_security_token_monitor_stop (ScSecurityTokenMonitor *monitor)
{
  STW_RETURN_IF_FAIL (SC_IS_SECURITY_TOKEN_MONITOR (monitor));

  ScSecurityTokenMonitorPrivate *priv = monitor->priv;
  if (priv->state == SC_SECURITY_TOKEN_MONITOR_STATE_STOPPED)
    return;

  if (!priv->emitting_signal)
    {
      sc_security_token_monitor_stop_now (monitor);
      return;
    }

  /* A handler of our own signal asked: stop once the watch callback has
   * returned. The idle source keeps the monitor alive until then. */
  priv->state = SC_SECURITY_TOKEN_MONITOR_STATE_STOPPING;
  g_idle_add_full (G_PRIORITY_DEFAULT_IDLE, sc_security_token_monitor_stop_now_idle, g_object_ref (monitor),
                   g_object_unref);
}

gboolean
sc_security_token_monitor_stop_now (ScSecurityTokenMonitor *monitor)
{
  STW_RETURN_VAL_IF_FAIL (SC_IS_SECURITY_TOKEN_MONITOR (monitor), FALSE);

  ScSecurityTokenMonitorPrivate *priv = monitor->priv;
  if (priv->state == SC_SECURITY_TOKEN_MONITOR_STATE_STOPPED)
    return FALSE;

  /* Before the watch goes: its destroy notification comes back here. */
  priv->state = SC_SECURITY_TOKEN_MONITOR_STATE_STOPPED;

  if (priv->event_watch)
    {
      GSource *watch = priv->event_watch;
      priv->event_watch = nullptr;
      g_source_destroy (watch);
    }

  if (priv->event_thread)
    {
      /* The thread cannot be stopped from outside, so the process ends
       * here. It may still be inside NSS or the driver: cancelling its wait
       * would finalize the driver under it (drivers that talk to a reader
       * daemon crash or hang on that), and atexit handlers or static
       * destructors would tear the libraries down under it too. The kernel
       * ends the wait with the process. */
      stw::exit_at_once (0);
    }

  priv->module.reset ();
  priv->driver_spec.clear ();
  priv->driver_file.reset ();

  if (priv->nss_initialized)
    {
      NSS_Shutdown ();
      priv->nss_initialized = FALSE;
    }

  SC_LOG ("[%u] security token monitor stopped \n");
  return FALSE;
}

void
sc_security_token_monitor_check_for_login_token (const char *, ScSecurityToken *token, gboolean *is_inserted)
{
  g_assert (is_inserted != NULL);

  if (sc_security_token_is_login_token (token))
    *is_inserted = TRUE;
}

gboolean
sc_security_token_monitor_has_login_token (ScSecurityTokenMonitor *monitor)
{
  STW_RETURN_VAL_IF_FAIL (SC_IS_SECURITY_TOKEN_MONITOR (monitor), FALSE);

  gboolean is_inserted = FALSE;
  g_hash_table_foreach (
    monitor->priv->tokens_by_name,
    [] (gpointer name, gpointer token, gpointer data) {
      sc_security_token_monitor_check_for_login_token (static_cast<const char *> (name), SC_SECURITY_TOKEN (token),
                                                       static_cast<gboolean *> (data));
    },
    &is_inserted);
  return is_inserted;
}

void
_sc_security_token_monitor_emit (ScSecurityTokenMonitor *monitor, ScMonitorSignal signal, gpointer argument)
{
  /* A stop asked for by a handler waits until the emission is over. */
  monitor->priv->emitting_signal = TRUE;
  g_signal_emit (monitor, sc_security_token_monitor_signals[signal], 0, argument);
  monitor->priv->emitting_signal = FALSE;
}
