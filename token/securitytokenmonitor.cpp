/* The token monitor object: property, signals, states, stop, and the
 * main-thread watch that turns event records into signals. */
#include "securitytokenmonitor-private.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <glib/gi18n.h>
#include <nss.h>

#include "common/check.h"
#include "common/glib-ptr.h"

enum
{
  PROP_0,
  PROP_MODULE_PATH,
};

enum
{
  SECURITY_TOKEN_INSERTED,
  SECURITY_TOKEN_REMOVED,
  ERROR,
  NUMBER_OF_SIGNALS
};

static guint sc_security_token_monitor_signals[NUMBER_OF_SIGNALS];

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

  monitor->priv = static_cast<ScSecurityTokenMonitorPrivate *> (
    sc_security_token_monitor_get_instance_private (monitor));
  monitor->priv->emitting_signal = FALSE;
  monitor->priv->module = nullptr;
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
  sc_security_token_monitor_signals[SECURITY_TOKEN_INSERTED] =
    g_signal_new ("security-token-inserted", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                  G_STRUCT_OFFSET (ScSecurityTokenMonitorClass, security_token_inserted), nullptr, nullptr,
                  g_cclosure_marshal_VOID__POINTER, G_TYPE_NONE, 1, G_TYPE_POINTER);
  klass->security_token_removed = sc_security_token_monitor_security_token_removed_handler;
  sc_security_token_monitor_signals[SECURITY_TOKEN_REMOVED] =
    g_signal_new ("security-token-removed", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_FIRST,
                  G_STRUCT_OFFSET (ScSecurityTokenMonitorClass, security_token_removed), nullptr, nullptr,
                  g_cclosure_marshal_VOID__POINTER, G_TYPE_NONE, 1, G_TYPE_POINTER);
  sc_security_token_monitor_signals[ERROR] =
    g_signal_new ("error", G_OBJECT_CLASS_TYPE (gobject_class), G_SIGNAL_RUN_LAST,
                  G_STRUCT_OFFSET (ScSecurityTokenMonitorClass, error), nullptr, nullptr,
                  g_cclosure_marshal_VOID__POINTER, G_TYPE_NONE, 1, G_TYPE_POINTER);

  gobject_class->set_property = sc_security_token_monitor_set_property;
  gobject_class->get_property = sc_security_token_monitor_get_property;

  g_object_class_install_property (
    gobject_class, PROP_MODULE_PATH,
    g_param_spec_string ("module-path", _("Module Path"), _("path to security token PKCS #11 driver"), nullptr,
                         static_cast<GParamFlags> (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY)));
}

GQuark
sc_security_token_monitor_error_quark (void)
{
  static GQuark error_quark = 0;
  if (error_quark == 0)
    error_quark = g_quark_from_static_string ("sc-security-token-monitor-error-quark");
  return error_quark;
}

ScSecurityTokenMonitor *
sc_security_token_monitor_new (const char *module_path)
{
  return SC_SECURITY_TOKEN_MONITOR (
    g_object_new (SC_TYPE_SECURITY_TOKEN_MONITOR, "module-path", module_path, nullptr));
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
       * ends the wait with the process; flush what was written and leave. */
      stw::drain_log ();
      fflush (nullptr);
      _exit (0);
    }

  if (priv->module)
    {
      SECMOD_DestroyModule (priv->module);
      priv->module = nullptr;
    }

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
      sc_security_token_monitor_check_for_login_token (static_cast<const char *> (name),
                                                       SC_SECURITY_TOKEN (token), static_cast<gboolean *> (data));
    },
    &is_inserted);
  return is_inserted;
}

/* Event-pipe watch. */

namespace {

void
emit (ScSecurityTokenMonitor *monitor, guint signal, gpointer argument)
{
  /* A stop asked for by a handler waits until the emission is over. */
  monitor->priv->emitting_signal = TRUE;
  g_signal_emit (monitor, sc_security_token_monitor_signals[signal], 0, argument);
  monitor->priv->emitting_signal = FALSE;
}

/* Reads exactly num_bytes of a record. A record that ends before its last
 * byte is malformed; a failed read keeps its own errno. */
bool
read_record_part (int fd, void *bytes, gsize num_bytes)
{
  if (sc_read_bytes (fd, bytes, num_bytes))
    return true;
  if (errno == 0)
    errno = EBADMSG;
  return false;
}

/* Reads one record and emits its signal; FALSE with errno set when the
 * record cannot be read or makes no sense (EBADMSG for a malformed one). */
bool
dispatch_one_record (ScSecurityTokenMonitor *monitor, int fd)
{
  ScSecurityTokenMonitorPrivate *priv = monitor->priv;
  char kind = 0;
  gint32 length = 0;

  if (!read_record_part (fd, &kind, sizeof kind))
    return false;
  if (kind != 'I' && kind != 'R')
    {
      errno = EBADMSG;
      return false;
    }
  if (!read_record_part (fd, &length, sizeof length))
    return false;
  /* The length counts the name's NUL, so it is never below 1. */
  if (length < 1 || length > SC_TOKEN_NAME_MAX + 1)
    {
      errno = EBADMSG;
      return false;
    }

  char *buffer = static_cast<char *> (g_slice_alloc0 (length));
  bool whole = read_record_part (fd, buffer, length);
  /* One NUL, at the end: a name as the event thread writes it. */
  if (whole && strnlen (buffer, length) != static_cast<gsize> (length) - 1)
    {
      errno = EBADMSG;
      whole = false;
    }
  if (!whole)
    {
      g_slice_free1 (length, buffer);
      return false;
    }
  ScSecurityToken *token = _sc_security_token_new_from_name (priv->module, buffer);
  g_slice_free1 (length, buffer);
  if (!token)
    return false;
  char *name = sc_security_token_get_name (token);

  switch (kind)
    {
    case 'I':
      /* The table knows the token before anybody hears of it. */
      g_hash_table_replace (priv->tokens_by_name, name, token);
      emit (monitor, SECURITY_TOKEN_INSERTED, token);
      return true;
    case 'R':
      emit (monitor, SECURITY_TOKEN_REMOVED, token);
      if (!g_hash_table_remove (priv->tokens_by_name, name))
        SC_LOG ("[%u] got removal event of unknown token! \n");
      g_free (name);
      g_object_unref (token);
      return true;
    default:
      g_assert_not_reached ();
    }
}

gboolean
report_event_source_failure (ScSecurityTokenMonitor *monitor, const char *message)
{
  GError *error = g_error_new (SC_SECURITY_TOKEN_MONITOR_ERROR, SC_SECURITY_TOKEN_MONITOR_ERROR_EVENT_SOURCE, "%s",
                               message);
  emit (monitor, ERROR, error);
  g_error_free (error);
  sc_security_token_monitor_stop_now (monitor);
  return FALSE;
}

} // namespace

gboolean
sc_dispatch_event_record (GIOChannel *channel, GIOCondition condition, gpointer data)
{
  ScSecurityTokenMonitor *monitor = SC_SECURITY_TOKEN_MONITOR (data);
  const bool has_input = condition & G_IO_IN;
  const bool has_error = condition & G_IO_ERR;
  const bool has_hangup = condition & G_IO_HUP;

  /* The event thread closes its end when it stops. Records it wrote
   * before that still count: the hang-up is reported once they are read. */
  const bool failed = has_error || (has_hangup && !has_input);

  if (failed)
    SC_LOG ("[%u] received %s on event socket, stopping monitor... \n",
            has_error && has_hangup ? "error and hangup" : has_hangup ? "hangup" : "error");

  if (has_input && !dispatch_one_record (monitor, g_io_channel_unix_get_fd (channel)))
    {
      const char *text = g_strerror (errno);
      SC_LOG ("[%u] could not read token event - %s \n", text);
      return report_event_source_failure (monitor, text);
    }

  if (!failed)
    return TRUE;

  return report_event_source_failure (monitor, has_input ? g_strerror (errno)
                                                         : _("received error or hang up from event source"));
}

void
sc_on_event_source_destroyed (gpointer data)
{
  ScSecurityTokenMonitor *monitor = SC_SECURITY_TOKEN_MONITOR (data);
  monitor->priv->event_watch = nullptr;
  sc_security_token_monitor_stop_now (monitor);
}

void
_sc_security_token_monitor_watch_event_pipe (ScSecurityTokenMonitor *monitor, int read_fd)
{
  GIOChannel *channel = g_io_channel_unix_new (read_fd);
  GSource *watch = g_io_create_watch (channel, static_cast<GIOCondition> (G_IO_IN | G_IO_HUP));
  g_io_channel_unref (channel);

  monitor->priv->event_watch = watch;
  g_source_set_callback (watch, G_SOURCE_FUNC (sc_dispatch_event_record), monitor,
                         sc_on_event_source_destroyed);
  g_source_attach (watch, nullptr);
  g_source_unref (watch);
}
