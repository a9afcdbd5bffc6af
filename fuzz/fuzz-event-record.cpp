/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The main thread's reading of event records from the event pipe, through
 * the monitor's real watch callback. The input is the bytes in the pipe; the
 * write end is closed behind them, as when the event thread has ended, and
 * the callback is called with the condition that poll gives until it
 * removes itself. The record's own checks, applied to the input in memory,
 * say which signals must come and where the error must; every record taken
 * must encode back to exactly its bytes. Tokens are made on NSS's internal
 * module. */
#include "event-record.h"
#include "fuzz-support.h"
#include "securitytokenmonitor-private.h"

#include <nss.h>
#include <pk11pub.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

using namespace stw::fuzz;

namespace {

struct Event {
  char kind;
  std::string name;
  bool operator== (const Event &) const = default;
};

struct Seen {
  std::vector<Event> events;
  int errors = 0;
  std::string message;
};

void
on_inserted (ScSecurityTokenMonitor *, ScSecurityToken *token, gpointer data)
{
  char *name = sc_security_token_get_name (token);
  static_cast<Seen *> (data)->events.push_back ({'I', name});
  g_free (name);
}

void
on_removed (ScSecurityTokenMonitor *, ScSecurityToken *token, gpointer data)
{
  char *name = sc_security_token_get_name (token);
  static_cast<Seen *> (data)->events.push_back ({'R', name});
  g_free (name);
}

void
on_error (ScSecurityTokenMonitor *, GError *error, gpointer data)
{
  check (error->domain == SC_SECURITY_TOKEN_MONITOR_ERROR
           && error->code == SC_SECURITY_TOKEN_MONITOR_ERROR_EVENT_SOURCE,
         "an event source failure is reported with code 3");
  static_cast<Seen *> (data)->errors++;
  static_cast<Seen *> (data)->message = error->message;
}

/* The records the bytes hold, up to the first one that the reader's checks
 * refuse or that the bytes cut short; used is the count of bytes they take. */
std::vector<Event>
model_records (const uint8_t *data, size_t size, size_t *used)
{
  const char *bytes = reinterpret_cast<const char *> (data);
  std::vector<Event> out;
  size_t at = 0;
  while (size - at >= SC_EVENT_RECORD_HEADER_SIZE)
    {
      const char *header = bytes + at;
      const gint32 length = sc_event_record_length (header);
      if (!sc_event_record_kind_is_valid (header[0]) || !sc_event_record_length_is_valid (length)
          || static_cast<size_t> (length) > size - at - SC_EVENT_RECORD_HEADER_SIZE)
        break;
      const char *name = header + SC_EVENT_RECORD_HEADER_SIZE;
      if (!sc_event_record_name_is_valid (name, length))
        break;
      check (sc_encode_event_record (header[0], name)
               == std::string (header, SC_EVENT_RECORD_HEADER_SIZE + static_cast<size_t> (length)),
             "a record the reader takes encodes back to exactly its bytes");
      out.push_back ({header[0], name});
      at += SC_EVENT_RECORD_HEADER_SIZE + static_cast<size_t> (length);
    }
  *used = at;
  return out;
}

} // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  install_quiet_log ();
  if (NSS_NoDB_Init (nullptr) != SECSuccess)
    abort ();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  size_t used = 0;
  const std::vector<Event> expected = model_records (data, size, &used);
  if (size > 60000) /* 60000: what one pipe holds without a reader */
    return -1;

  ScSecurityTokenMonitor *monitor = sc_security_token_monitor_new (nullptr);
  ScSecurityTokenMonitorPrivate *priv = monitor->priv;
  /* Started as far as the watch is concerned: a module, no event thread
   * (whose stop would end the process) and no NSS of its own to shut down. */
  priv->module.reset (SECMOD_ReferenceModule (SECMOD_GetInternalModule ()));
  priv->state = SC_SECURITY_TOKEN_MONITOR_STATE_STARTED;

  Seen seen;
  g_signal_connect (monitor, "security-token-inserted", G_CALLBACK (on_inserted), &seen);
  g_signal_connect (monitor, "security-token-removed", G_CALLBACK (on_removed), &seen);
  g_signal_connect (monitor, "error", G_CALLBACK (on_error), &seen);

  int fds[2];
  if (pipe (fds) != 0)
    abort ();
  check (size == 0 || write (fds[1], data, size) == static_cast<ssize_t> (size), "the pipe takes the input");
  close (fds[1]);
  GIOChannel *channel = g_io_channel_unix_new (fds[0]);

  /* Expected names in the table, kept as the records say. */
  std::set<std::string> table;
  for (const auto &e : expected)
    if (e.kind == 'I')
      table.insert (e.name);
    else
      table.erase (e.name);

  bool removed = false;
  for (size_t calls = 0; calls <= expected.size () + 1; calls++)
    {
      struct pollfd p = {fds[0], POLLIN, 0};
      check (poll (&p, 1, 0) == 1, "the pipe is ready: bytes or the hang-up");
      int condition = (p.revents & POLLIN ? G_IO_IN : 0) | (p.revents & POLLHUP ? G_IO_HUP : 0)
                      | (p.revents & POLLERR ? G_IO_ERR : 0);
      if (!sc_dispatch_event_record (channel, static_cast<GIOCondition> (condition), monitor))
        {
          removed = true;
          break;
        }
    }
  check (removed, "the watch removes itself once the records are over");
  check (seen.events == expected, "every record read gives its signal, in order");
  check (seen.errors == 1, "the end of the event source is reported once");
  /* Bytes after the last whole record are a malformed one; without them the
   * end is the hang-up. */
  check (seen.message == (used < size ? g_strerror (EBADMSG) : "received error or hang up from event source"),
         "the error says why the event source ended");
  check (priv->state == SC_SECURITY_TOKEN_MONITOR_STATE_STOPPED && priv->module == nullptr, "the monitor has stopped");

  std::set<std::string> names;
  GHashTableIter iter;
  gpointer key;
  g_hash_table_iter_init (&iter, priv->tokens_by_name);
  while (g_hash_table_iter_next (&iter, &key, nullptr))
    names.insert (static_cast<const char *> (key));
  check (names == table, "the token table holds the names inserted and not removed");

  g_io_channel_unref (channel);
  close (fds[0]);
  g_object_unref (monitor);
  return 0;
}
