/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Recovery of a broken event source in the event thread: the driver is
 * finalized and initialized again in place, and the thread's tokens are
 * set right against what the driver shows afterwards. A driver that talks
 * to a reader daemon keeps a context that dies with the daemon; only a new
 * initialization reaches the next one.
 *
 * In place, so that the module and its slot objects stay the ones that the
 * monitor, its tokens and this thread hold: no new lookup of the driver's
 * file, no new module to hand to the main thread. NSS's series start again
 * for the tokens it finds, so the same token is told by its slot, name and
 * serial number instead. Only this thread waits in the module, and it does
 * not while it re-initializes. */
#include "module-list-lock.h"
#include "securitytokenmonitor-private.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include <pk11pub.h>
#include <prerror.h>
#include <secerr.h>

#include "common/glib-ptr.h"

namespace {

/* NSS disables the slots of a module whose initialization failed, and a
 * slot whose present token it could not set up, for good: they must take
 * part again. */
void
enable_slots_disabled_by_a_failed_init (const std::vector<stw::ScopedPK11Slot> &slots)
{
  for (const auto &slot : slots)
    if (PK11_IsDisabled (slot.get ()) && PK11_GetDisabledReason (slot.get ()) == PK11_DIS_COULD_NOT_INIT_TOKEN)
      PK11_UserEnableSlot (slot.get ());
}

char *
nss_reason (int code)
{
  const char *text = PORT_ErrorToString (code);
  return g_strdup_printf ("%s (%d)", text ? text : "unknown error", code);
}

/* The finalization and initialization; TRUE when the driver shows its slots
 * again, else FALSE with the reason in *why. */
bool
reinitialize (SECMODModule *module, const std::vector<stw::ScopedPK11Slot> &slots, char **why)
{
  enable_slots_disabled_by_a_failed_init (slots);
  /* Its result speaks for every module of NSS's list; the slots tell
   * whether this one's initialization failed. */
  PORT_SetError (0);
  (void) SECMOD_RestartModules (PR_TRUE);
  const int restart_error = PORT_GetError ();
  bool all_disabled = !slots.empty ();
  for (const auto &slot : slots)
    all_disabled = all_disabled && PK11_IsDisabled (slot.get ())
                   && PK11_GetDisabledReason (slot.get ()) == PK11_DIS_COULD_NOT_INIT_TOKEN;
  if (all_disabled)
    {
      *why = nss_reason (restart_error);
      return false;
    }

  /* A driver initialized while its reader daemon is away may show no
   * slots, and the daemon's readers only once it is asked for them. */
  PORT_SetError (0);
  if (SECMOD_UpdateSlotList (module) != SECSuccess)
    {
      const int code = PORT_GetError ();
      *why = code == SEC_ERROR_INCOMPATIBLE_PKCS11 ? g_strdup ("the driver shows fewer slots than before")
                                                   : nss_reason (code);
      return false;
    }
  return true;
}

/* Whether the slot holds a token now. The initialization in place set up
 * every token it found and raised its series; NSS's own answer for such a
 * slot may be one it kept from before (it keeps one for a second), so the
 * driver is asked. Any other slot NSS asks itself. */
bool
token_present (PK11SlotInfo *slot, std::optional<int> series_before)
{
  if (PK11_IsDisabled (slot))
    return false;
  if (series_before && PK11_GetSlotSeries (slot) != *series_before)
    {
      CK_SLOT_INFO info;
      return PK11_GetSlotInfo (slot, &info) == SECSuccess && (info.flags & CKF_TOKEN_PRESENT);
    }
  return PK11_IsPresent (slot);
}

bool
same_token (ScSecurityToken *known, ScSecurityToken *current)
{
  stw::GUniquePtr<char> known_name (sc_security_token_get_name (known));
  stw::GUniquePtr<char> name (sc_security_token_get_name (current));
  const char *known_serial = sc_event_thread_token_get_serial (known);
  return g_strcmp0 (known_name.get (), name.get ()) == 0 && *known_serial
         && strcmp (known_serial, sc_event_thread_token_get_serial (current)) == 0;
}

} // namespace

gboolean
sc_recover_event_source (ScEventThreadContext *context, ScRecovery *ret_recovery, GError **error)
{
  GHashTable *tokens = context->tokens_by_slot_id;
  *ret_recovery = ScRecovery{};

  std::map<gulong, int> series_before;
  std::vector<stw::ScopedPK11Slot> slots = sc::module_slots (context->module);
  for (const auto &slot : slots)
    series_before[PK11_GetSlotID (slot.get ())] = PK11_GetSlotSeries (slot.get ());
  ret_recovery->works = reinitialize (context->module, slots, &ret_recovery->why);

  /* Every slot the driver shows now, a slot it added included; none when it
   * does not work. */
  std::set<gulong> shown;
  if (ret_recovery->works)
    for (const auto &slot : sc::module_slots (context->module))
      {
        gulong slot_id = PK11_GetSlotID (slot.get ());
        shown.insert (slot_id);
        auto before = series_before.find (slot_id);
        const bool present = token_present (
          slot.get (), before == series_before.end () ? std::nullopt : std::optional<int> (before->second));
        auto *known = static_cast<ScSecurityToken *> (g_hash_table_lookup (tokens, &slot_id));
        if (!present && !known)
          continue;

        const int series = PK11_GetSlotSeries (slot.get ());
        stw::GObjectPtr<ScSecurityToken> current (
          present ? sc_event_thread_token_new (context->module, slot.get (), series) : nullptr);
        if (known && current && same_token (known, current.get ()))
          {
            SC_LOG ("[%u] same token still in slot %lu after re-initialization (series %d), nothing sent \n", slot_id,
                    series);
            g_hash_table_replace (tokens, g_memdup2 (&slot_id, sizeof slot_id), current.release ());
            continue;
          }
        if (known)
          {
            if (!sc_send_removal_event (context, known, error))
              return FALSE;
            g_hash_table_remove (tokens, &slot_id);
            ret_recovery->changes++;
          }
        if (current)
          {
            ScSecurityToken *token = current.release ();
            g_hash_table_replace (tokens, g_memdup2 (&slot_id, sizeof slot_id), token);
            if (!sc_send_insertion_event (context, token, error))
              return FALSE;
            ret_recovery->changes++;
          }
      }

  /* Known tokens in slots that the driver does not show. */
  std::vector<gulong> gone;
  GHashTableIter iter;
  gpointer key;
  g_hash_table_iter_init (&iter, tokens);
  while (g_hash_table_iter_next (&iter, &key, nullptr))
    if (!shown.count (*static_cast<gulong *> (key)))
      gone.push_back (*static_cast<gulong *> (key));
  std::sort (gone.begin (), gone.end ());
  for (gulong slot_id : gone)
    {
      auto *known = static_cast<ScSecurityToken *> (g_hash_table_lookup (tokens, &slot_id));
      if (!sc_send_removal_event (context, known, error))
        return FALSE;
      g_hash_table_remove (tokens, &slot_id);
      ret_recovery->changes++;
    }

  /* A slot whose token NSS could not set up takes part in the next event. */
  enable_slots_disabled_by_a_failed_init (slots);
  return TRUE;
}
