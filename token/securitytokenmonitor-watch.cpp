/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The monitor's watch on the event pipe in the main thread: it reads one
 * event record per call, keeps the table of tokens by name and emits the
 * monitor's signals; a pipe that fails or hangs up is reported as the
 * "error" signal and stops the monitor. */
#include "event-record.h"
#include "securitytokenmonitor-private.h"

#include <cerrno>

#include <glib/gi18n.h>

namespace {

/* Reads one record and emits its signal; FALSE with errno set when the
 * record cannot be read or makes no sense (EBADMSG for a malformed one). */
bool
dispatch_one_record (ScSecurityTokenMonitor *monitor, int fd)
{
  ScSecurityTokenMonitorPrivate *priv = monitor->priv;
  ScEventRecord record;

  if (!sc_read_event_record (fd, &record))
    return false;
  ScSecurityToken *token = _sc_security_token_new_from_name (priv->module.get (), record.name);
  if (!token)
    return false;
  char *name = sc_security_token_get_name (token);

  switch (record.kind)
    {
    case 'I':
      /* The table knows the token before anybody hears of it. */
      g_hash_table_replace (priv->tokens_by_name, name, token);
      _sc_security_token_monitor_emit (monitor, SC_MONITOR_SIGNAL_TOKEN_INSERTED, token);
      return true;
    case 'R':
      _sc_security_token_monitor_emit (monitor, SC_MONITOR_SIGNAL_TOKEN_REMOVED, token);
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
  GError *error =
    g_error_new (SC_SECURITY_TOKEN_MONITOR_ERROR, SC_SECURITY_TOKEN_MONITOR_ERROR_EVENT_SOURCE, "%s", message);
  _sc_security_token_monitor_emit (monitor, SC_MONITOR_SIGNAL_ERROR, error);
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
    SC_LOG ("[%u] received %s on event socket, stopping monitor... \n", has_error && has_hangup ? "error and hangup"
                                                                        : has_hangup            ? "hangup"
                                                                                                : "error");

  if (has_input && !dispatch_one_record (monitor, g_io_channel_unix_get_fd (channel)))
    {
      const char *text = g_strerror (errno);
      SC_LOG ("[%u] could not read token event - %s \n", text);
      return report_event_source_failure (monitor, text);
    }

  if (!failed)
    return TRUE;

  return report_event_source_failure (monitor, has_input ? g_strerror (errno)
                                                         : _ ("received error or hang up from event source"));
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
  g_source_set_callback (watch, G_SOURCE_FUNC (sc_dispatch_event_record), monitor, sc_on_event_source_destroyed);
  g_source_attach (watch, nullptr);
  g_source_unref (watch);
}
