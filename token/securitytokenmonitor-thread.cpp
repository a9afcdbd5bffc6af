/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The event thread: waits in NSS for slot events and writes one event
 * record per inserted or removed token into the event pipe. It keeps its own
 * tokens by slot id and decides by the slot's series (NSS's count of token
 * sightings in the slot) whether the token it knew is still the one there. */
#include "event-record.h"
#include "log-text.h"
#include "securitytokenmonitor-pacing.h"
#include "securitytokenmonitor-private.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <glib/gi18n.h>
#include <pk11pub.h>

#include "common/glib-ptr.h"
#include "common/nss-ptr.h"

namespace {

gboolean
send_event (ScEventThreadContext *context, ScSecurityToken *token, char kind, GError **error)
{
  {
    /* The card's owner chooses the name: as it stands it could forge or
     * garble log lines. The record below carries it unchanged. */
    stw::GUniquePtr<char> raw_name (sc_security_token_get_name (token));
    stw::GUniquePtr<char> name (sc_escape_log_text (raw_name.get ()));
    if (kind == 'I')
      SC_LOG ("[%u] token '%s' inserted! \n", name.get ());
    else
      SC_LOG ("[%u] token '%s' removed! \n", name.get ());
  }

  stw::GUniquePtr<char> name (sc_security_token_get_name (token));
  if (sc_write_event_record (context->write_fd, kind, name.get ()))
    return TRUE;

  g_set_error (error, SC_SECURITY_TOKEN_MONITOR_ERROR, SC_SECURITY_TOKEN_MONITOR_ERROR_EVENT_REPORT, "%s",
               g_strerror (errno));
  return FALSE;
}

} // namespace

gboolean
sc_send_insertion_event (ScEventThreadContext *context, ScSecurityToken *token, GError **error)
{
  return send_event (context, token, 'I', error);
}

gboolean
sc_send_removal_event (ScEventThreadContext *context, ScSecurityToken *token, GError **error)
{
  return send_event (context, token, 'R', error);
}

guint
sc_slot_id_hash (gconstpointer key)
{
  gint value = static_cast<gint> (*static_cast<const gulong *> (key));
  return g_int_hash (&value);
}

gboolean
sc_slot_id_equal (gconstpointer slot_id_1, gconstpointer slot_id_2)
{
  g_assert (slot_id_1 != NULL);
  g_assert (slot_id_2 != NULL);

  return *static_cast<const gulong *> (slot_id_1) == *static_cast<const gulong *> (slot_id_2);
}

ScEventThreadContext *
sc_event_thread_context_new (SECMODModule *module, int write_fd)
{
  ScEventThreadContext *context = g_slice_new0 (ScEventThreadContext);
  context->write_fd = write_fd;
  context->tokens_by_slot_id = g_hash_table_new_full (sc_slot_id_hash, sc_slot_id_equal, g_free, g_object_unref);
  context->module = module;
  return context;
}

void
sc_event_thread_context_free (ScEventThreadContext *context)
{
  if (context->tokens_by_slot_id)
    g_hash_table_destroy (context->tokens_by_slot_id);
  g_slice_free (ScEventThreadContext, context);
}

namespace {

GQuark
serial_quark ()
{
  static GQuark quark = g_quark_from_static_string ("sc-event-thread-token-serial");
  return quark;
}

} // namespace

void
sc_event_thread_token_read_serial (ScSecurityToken *token, PK11SlotInfo *slot)
{
  CK_TOKEN_INFO info;
  if (token && PK11_GetTokenInfo (slot, &info) == SECSuccess)
    g_object_set_qdata_full (G_OBJECT (token), serial_quark (),
                             g_strndup (reinterpret_cast<const char *> (info.serialNumber), sizeof info.serialNumber),
                             g_free);
}

ScSecurityToken *
sc_event_thread_token_new (SECMODModule *module, PK11SlotInfo *slot, int slot_series)
{
  ScSecurityToken *token = _sc_security_token_new (module, PK11_GetSlotID (slot), slot_series);
  sc_event_thread_token_read_serial (token, slot);
  return token;
}

const char *
sc_event_thread_token_get_serial (ScSecurityToken *token)
{
  auto *serial = static_cast<const char *> (g_object_get_qdata (G_OBJECT (token), serial_quark ()));
  return serial ? serial : "";
}

gboolean
sc_handle_slot_event (ScEventThreadContext *context, gulong slot_id, int slot_series, gboolean is_present,
                      GError **error)
{
  GHashTable *tokens = context->tokens_by_slot_id;
  stw::GUniquePtr<gulong> key (g_new (gulong, 1));
  *key = slot_id;

  auto *known = static_cast<ScSecurityToken *> (g_hash_table_lookup (tokens, key.get ()));
  const int known_series = known ? sc_security_token_get_slot_series (known) : 0;

  /* Stores a token of the current series under this event's key. */
  auto store_current = [&] () -> ScSecurityToken * {
    ScSecurityToken *token = _sc_security_token_new (context->module, slot_id, slot_series);
    g_hash_table_replace (tokens, key.release (), token);
    return token;
  };

  if (is_present)
    {
      /* NSS raises the series for every new token it sees, so the same
       * series is the token already reported: drivers and NSS's polling
       * report one token more than once. */
      if (known && known_series == slot_series)
        {
          SC_LOG ("[%u] same token still in slot %lu (series %d), nothing sent \n", slot_id, slot_series);
          return TRUE;
        }
      if (known && !sc_send_removal_event (context, known, error))
        return FALSE;
      ScSecurityToken *token = store_current ();
      if (!sc_send_insertion_event (context, token, error))
        return FALSE;
      /* The serial number, which only a re-initialization of the driver
       * asks for, is read once the record has gone: a call into the driver
       * less before the letter. */
      stw::ScopedPK11Slot slot (SECMOD_LookupSlot (context->module->moduleID, slot_id));
      if (slot)
        sc_event_thread_token_read_serial (token, slot.get ());
      return TRUE;
    }

  if (!known)
    {
      SC_LOG ("[%u] got spurious remove event \n");
      return TRUE;
    }

  /* The series is NSS's 16-bit counter: from 65535 to 0 is one step. */
  const guint16 steps = static_cast<guint16> (slot_series - known_series);
  if (steps > 1)
    {
      /* A token came and went between two waits. */
      if (!sc_send_removal_event (context, known, error))
        return FALSE;
      g_hash_table_remove (tokens, key.get ());

      ScSecurityToken *token = store_current ();
      if (!sc_send_insertion_event (context, token, error) || !sc_send_removal_event (context, token, error))
        return FALSE;
      g_hash_table_remove (tokens, &slot_id);
      return TRUE;
    }

  if (!sc_send_removal_event (context, known, error))
    return FALSE;
  g_hash_table_remove (tokens, key.get ());
  return TRUE;
}

gpointer
sc_event_thread_main (gpointer data)
{
  auto *context = static_cast<ScEventThreadContext *> (data);
  GError *error = nullptr;
  ScWaitPacing pacing;

  for (;;)
    {
      SC_LOG ("[%u] waiting for token event \n");
      /* Before the thread sleeps: its record has gone, its lines can. */
      stw::send_log ();

      /* So that a stale code of an earlier call is not taken for the
       * wait's own. */
      PORT_SetError (0);
      pacing.before_wait ();
      stw::ScopedPK11Slot slot (SECMOD_WaitForAnyTokenEvent (context->module, 0, PR_SecondsToInterval (1)));
      if (!slot)
        {
          ScWaitStep step = pacing.after_empty_return (PORT_GetError ());
          /* A driver that could not be re-initialized is not waited on: a
           * reader daemon's driver initialized while the daemon was away may
           * block without ever seeing it come back. */
          while (step == ScWaitStep::reinitialize)
            {
              ScRecovery recovery;
              const bool sent = sc_recover_event_source (context, &recovery, &error);
              stw::GUniquePtr<char> why (recovery.why);
              if (!sent)
                break;
              step = pacing.after_reinitialization (recovery.works, recovery.changes > 0, why.get ());
            }
          if (error)
            break;
          if (step == ScWaitStep::wait)
            continue;
          g_set_error (&error, SC_SECURITY_TOKEN_MONITOR_ERROR, SC_SECURITY_TOKEN_MONITOR_ERROR_NSS, "%s",
                       _ ("encountered unexpected error while waiting for security token events"));
          break;
        }
      pacing.after_event ();

      /* The series after the presence: PK11_IsPresent is what raises it
       * when it first sees a new token. */
      gulong slot_id = PK11_GetSlotID (slot.get ());
      gboolean is_present = PK11_IsPresent (slot.get ());
      int slot_series = PK11_GetSlotSeries (slot.get ());
      if (!sc_handle_slot_event (context, slot_id, slot_series, is_present, &error))
        break;
    }

  if (error)
    {
      SC_LOG ("[%u] could not process token event - %s \n", error->message);
      g_error_free (error);
    }
  stw::send_log ();

  int write_fd = context->write_fd;
  sc_event_thread_context_free (context);
  /* The hang-up tells the main thread that no more events will come. */
  close (write_fd);
  return nullptr;
}
