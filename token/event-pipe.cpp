/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The event pipe: the record's encoding and decoding (see event-pipe.h), the
 * event thread's writes and the main thread's watch that reads the records
 * and emits the monitor's signals. */
#include "event-pipe.h"

#include "securitytokenmonitor-private.h"

#include <cerrno>
#include <cstring>

#include <glib/gi18n.h>

/* Not common/fd-write.h's write_all, on purpose: these retry rules are the
 * event pipe's own and fixed: EAGAIN is retried as well as EINTR, a result
 * of 0 ends the loop, a count of 0 still makes one write call, and
 * sc_read_bytes below mirrors it exactly. The file writers fail at once on
 * EAGAIN and have no reader to mirror. */
gboolean
sc_write_bytes (int fd, const void *bytes, gsize num_bytes)
{
  gsize bytes_left = num_bytes;
  gsize total_bytes_written = 0;

  do
    {
      errno = 0;
      ssize_t bytes_written = write (fd, static_cast<const char *> (bytes) + total_bytes_written, bytes_left);
      g_assert (bytes_written <= (ssize_t) bytes_left);

      if (bytes_written > 0)
        {
          bytes_left -= bytes_written;
          total_bytes_written += bytes_written;
        }
      else if (bytes_written == 0 || (errno != EINTR && errno != EAGAIN))
        break;
    }
  while (bytes_left > 0);

  return total_bytes_written >= num_bytes;
}

gboolean
sc_read_bytes (int fd, void *bytes, gsize num_bytes)
{
  gsize bytes_left = num_bytes;
  gsize total_bytes_read = 0;

  do
    {
      errno = 0;
      ssize_t bytes_read = read (fd, static_cast<char *> (bytes) + total_bytes_read, bytes_left);
      g_assert (bytes_read <= (ssize_t) bytes_left);

      if (bytes_read > 0)
        {
          bytes_left -= bytes_read;
          total_bytes_read += bytes_read;
        }
      else if (bytes_read == 0 || (errno != EINTR && errno != EAGAIN))
        break;
    }
  while (bytes_left > 0);

  return total_bytes_read >= num_bytes;
}

std::string
sc_encode_event_record_header (char kind, gint32 length)
{
  std::string header (SC_EVENT_RECORD_HEADER_SIZE, '\0');
  header[0] = kind;
  memcpy (header.data () + 1, &length, sizeof length);
  return header;
}

std::string
sc_encode_event_record (char kind, std::string_view name)
{
  std::string record = sc_encode_event_record_header (kind, static_cast<gint32> (name.size () + 1));
  record.append (name);
  record.push_back ('\0');
  return record;
}

gboolean
sc_event_record_kind_is_valid (char kind)
{
  return kind == 'I' || kind == 'R';
}

gint32
sc_event_record_length (const char *header)
{
  gint32 length;
  memcpy (&length, header + 1, sizeof length);
  return length;
}

gboolean
sc_event_record_length_is_valid (gint32 length)
{
  /* The length counts the name's NUL, so it is never below 1. */
  return length >= 1 && length <= SC_TOKEN_NAME_MAX + 1;
}

gboolean
sc_event_record_name_is_valid (const char *name, gint32 length)
{
  return strnlen (name, length) == static_cast<gsize> (length) - 1;
}

gboolean
sc_write_event_record (int fd, char kind, const char *name)
{
  const std::string record = sc_encode_event_record (kind, name ? name : "");
  const char *bytes = record.data ();
  return sc_write_bytes (fd, bytes, 1) && sc_write_bytes (fd, bytes + 1, sizeof (gint32))
         && sc_write_bytes (fd, bytes + SC_EVENT_RECORD_HEADER_SIZE, record.size () - SC_EVENT_RECORD_HEADER_SIZE);
}

namespace {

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

bool
malformed ()
{
  errno = EBADMSG;
  return false;
}

} // namespace

gboolean
sc_read_event_record (int fd, ScEventRecord *record)
{
  char header[SC_EVENT_RECORD_HEADER_SIZE];

  if (!read_record_part (fd, header, 1))
    return false;
  if (!sc_event_record_kind_is_valid (header[0]))
    return malformed ();
  if (!read_record_part (fd, header + 1, sizeof (gint32)))
    return false;
  const gint32 length = sc_event_record_length (header);
  if (!sc_event_record_length_is_valid (length))
    return malformed ();
  if (!read_record_part (fd, record->name, length))
    return false;
  if (!sc_event_record_name_is_valid (record->name, length))
    return malformed ();
  record->kind = header[0];
  return true;
}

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
  GError *error = g_error_new (SC_SECURITY_TOKEN_MONITOR_ERROR, SC_SECURITY_TOKEN_MONITOR_ERROR_EVENT_SOURCE, "%s",
                               message);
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
