/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The driver's process-wide state: slots, token instances, sessions, logins
 * and slot-event waits. Every public member is one PKCS #11 operation with
 * its standard return codes; module.cpp binds them to the function list.
 * One native mutex guards everything; it is never held while blocked. */
#pragma once

#include <pkcs11.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "decrypt.h"
#include "digest.h"
#include "objects.h"
#include "sign.h"
#include "state-watch.h"
#include "state.h"

namespace vtoken {

class Driver {
public:
  CK_RV initialize (CK_VOID_PTR args);
  CK_RV finalize (CK_VOID_PTR reserved);
  CK_RV get_info (CK_INFO_PTR info);
  CK_RV get_slot_list (CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
  CK_RV get_slot_info (CK_SLOT_ID id, CK_SLOT_INFO_PTR info);
  CK_RV get_token_info (CK_SLOT_ID id, CK_TOKEN_INFO_PTR info);
  CK_RV get_mechanism_list (CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
  CK_RV get_mechanism_info (CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
  CK_RV open_session (CK_SLOT_ID id, CK_FLAGS flags, CK_SESSION_HANDLE_PTR ret_session);
  CK_RV close_session (CK_SESSION_HANDLE handle);
  CK_RV close_all_sessions (CK_SLOT_ID id);
  CK_RV get_session_info (CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info);
  CK_RV login (CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len);
  CK_RV logout (CK_SESSION_HANDLE handle);
  CK_RV find_objects_init (CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count);
  CK_RV find_objects (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR ret_count);
  CK_RV find_objects_final (CK_SESSION_HANDLE handle);
  CK_RV get_attribute_value (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count);
  CK_RV sign_init (CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
  CK_RV sign (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR signature, CK_ULONG_PTR ret_len);
  CK_RV sign_update (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len);
  CK_RV sign_final (CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG_PTR ret_len);
  CK_RV verify_init (CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
  CK_RV verify (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR signature, CK_ULONG sig_len);
  CK_RV verify_update (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len);
  CK_RV verify_final (CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG sig_len);
  CK_RV decrypt_init (CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
  CK_RV decrypt (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR plain, CK_ULONG_PTR ret_len);
  CK_RV digest_init (CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism);
  CK_RV digest (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR ret_len);
  CK_RV digest_update (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len);
  CK_RV digest_final (CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG_PTR ret_len);
  CK_RV generate_random (CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG len);
  CK_RV seed_random (CK_SESSION_HANDLE handle, CK_BYTE_PTR seed, CK_ULONG len);
  CK_RV function_status (CK_SESSION_HANDLE handle);
  CK_RV set_pin (CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_len, CK_UTF8CHAR_PTR new_pin,
                 CK_ULONG new_len);
  CK_RV get_object_size (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ULONG_PTR ret_size);
  CK_RV create_object (CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                       CK_OBJECT_HANDLE_PTR ret_object);
  CK_RV destroy_object (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object);
  CK_RV set_attribute_value (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count);
  CK_RV generate_key_pair (CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR public_templ,
                           CK_ULONG public_count, CK_ATTRIBUTE_PTR private_templ, CK_ULONG private_count,
                           CK_OBJECT_HANDLE_PTR ret_public, CK_OBJECT_HANDLE_PTR ret_private);
  CK_RV wait_for_slot_event (CK_FLAGS flags, CK_SLOT_ID_PTR ret_slot, CK_VOID_PTR reserved);

private:
  struct Session {
    Session (CK_SLOT_ID slot_id, uint64_t insertion, bool read_write)
      : slot (slot_id), instance (insertion), rw (read_write)
    {
    }
    CK_SLOT_ID slot;
    uint64_t instance; /* the insertion it belongs to */
    bool rw;
    bool finding = false;
    std::vector<CK_OBJECT_HANDLE> found; /* what C_FindObjects has still to give */
    std::unique_ptr<SignOperation> signing, verifying;
    std::unique_ptr<DecryptOperation> decrypting;
    std::unique_ptr<DigestOperation> digesting;
  };
  struct Slot {
    uint64_t seen_instance = 0;      /* last insertion seen, 0 for none */
    uint64_t logged_in_instance = 0; /* insertion the user is logged in to */
    bool reported_present = false;   /* last state C_WaitForSlotEvent gave out */
    uint64_t reported_instance = 0;
    uint64_t objects_instance = 0;               /* insertion whose objects were read */
    uint64_t objects_version = 0;                /* and their version */
    std::shared_ptr<const TokenObjects> objects; /* null: none, or unusable */
  };
  /* A change of the token in a slot, made under the state's lock on what
   * the state holds then: the slot file and, when objects is asked for,
   * the token's objects. */
  struct TokenChange {
    SlotState slot;
    StoredObjects objects;
    bool write = false;           /* the slot file */
    bool objects_changed = false; /* and the objects file */
  };

  std::optional<Layout> read_layout () const;
  void refresh_slots ();
  /* The token of a slot; stale_now when the caller has read the wait
   * state for a run of slots. */
  SlotState token_state (CK_SLOT_ID id);
  SlotState token_state (CK_SLOT_ID id, bool stale_now);
  CK_RV find_session (CK_SESSION_HANDLE handle, Session *&ret_session, SlotState &ret_state);
  void drop_sessions (CK_SLOT_ID id);
  bool load_objects (Slot &slot, const SlotState &state);
  /* The prologue of every operation but C_Initialize: body runs under the
   * lock of an initialized driver (in_driver), and also for a known slot
   * (in_slot, body ()) or for a session of the token that is in its slot
   * now (in_session, body (Session &, const SlotState &)). */
  template <typename F> CK_RV in_driver (F &&body);
  template <typename F> CK_RV in_slot (CK_SLOT_ID id, F &&body);
  template <typename F> CK_RV in_session (CK_SESSION_HANDLE handle, F &&body);
  bool logged_in (const Session &session);
  ObjectView view (const SlotState &state) const;
  /* A visible object of the session's token, or null. */
  const Object *visible_object (Session &session, const SlotState &state, CK_OBJECT_HANDLE handle);
  /* The key object of an operation's init, or the standard's error. */
  CK_RV operation_key (Session &session, const SlotState &state, CK_OBJECT_HANDLE key, CK_OBJECT_CLASS key_class,
                       bool (Object::*usage), const Object *&ret_key);
  CK_RV check_signing (Session &session, const SlotState &state, CK_ULONG_PTR ret_len);
  CK_RV finish_signing (Session &session, CK_BYTE_PTR signature, CK_ULONG_PTR ret_len);
  CK_RV check_verifying (Session &session, const SlotState &state);
  std::vector<CK_MECHANISM_TYPE> token_mechanisms (CK_SLOT_ID id, const SlotState &state);
  /* Runs change on the token of session under the state's lock and
   * writes what it changed; CKR_DEVICE_ERROR when the state cannot be
   * locked or written. */
  template <typename F> CK_RV change_token (const Session &session, bool with_objects, F &&change);
  CK_RV lock_state (int &ret_fd);
  CK_RV read_change (const Session &session, bool with_objects, TokenChange &ret_change);
  CK_RV write_change (CK_SLOT_ID id, TokenChange &change);
  /* C_Login's and C_SetPIN's check of the user PIN, counting a wrong one. */
  CK_RV check_user_pin (const Session &session, const SlotState &state, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len,
                        const std::string *new_pin);
  /* A new object of the session's token, stored under the next handle. */
  CK_RV add_objects (Session &session, std::vector<StoredObject> &objects, std::vector<CK_OBJECT_HANDLE> &ret_handles);
  CK_RV check_writing (const Session &session, const SlotState &state, bool private_object);
  template <typename F> CK_RV change_object (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, F &&change);
  void note_state_dir ();
  bool next_event (CK_SLOT_ID &ret_slot);
  WaitState read_wait () const;
  /* Whether a stale wait mode set after this process's C_Initialize holds. */
  bool stale (const WaitState &wait) const;
  CK_RV wait_mode_result ();
  CK_RV block_for_event (CK_FLAGS flags, CK_SLOT_ID_PTR ret_slot, std::unique_lock<std::mutex> &lock);
  void prepare_waits ();
  void wake_waiters ();

  std::mutex mutex_;
  std::condition_variable waiters_gone_;
  bool initialized_ = false;
  uint64_t generation_ = 0; /* bumped by every C_Finalize */
  std::string dir_;
  bool dir_ok_ = false;
  std::vector<CK_SLOT_ID> ids_; /* only grows while dir_ stays the same */
  std::map<CK_SLOT_ID, Slot> slots_;
  std::map<CK_SESSION_HANDLE, Session> sessions_;
  CK_SESSION_HANDLE next_handle_ = 1; /* never reused, not even across C_Finalize */
  /* What blocked waits sleep on, made at C_Initialize (wait.cpp). */
  int wake_fd_ = -1; /* eventfd that C_Finalize signals */
  pid_t wake_fd_owner_ = 0;
  StateWatch watch_;
  bool polling_ = false;            /* one waiter polls for all */
  uint64_t changes_ = 0;            /* state changes the poller has seen */
  std::condition_variable changed_; /* the other waiters sleep on it */
  int waiters_ = 0;
  uint64_t failed_nonce_ = 0;      /* the error-once request this process has served */
  uint64_t initialized_nonce_ = 0; /* the wait setting at the last C_Initialize */
  std::string noted_dir_;          /* the refused state directory told on stderr */
};

Driver &driver ();

template <typename F>
CK_RV
Driver::change_token (const Session &session, bool with_objects, F &&change)
{
  int lock_fd = -1;
  CK_RV rv = lock_state (lock_fd);
  if (rv != CKR_OK)
    return rv;
  TokenChange c;
  rv = read_change (session, with_objects, c);
  if (rv == CKR_OK)
    {
      rv = change (c);
      if (c.write || c.objects_changed)
        {
          CK_RV written = write_change (session.slot, c);
          if (written != CKR_OK)
            rv = written;
        }
    }
  cleanse_objects (c.objects);
  close (lock_fd);
  return rv;
}

template <typename F>
CK_RV
Driver::in_driver (F &&body)
{
  std::lock_guard lock (mutex_);
  if (!initialized_)
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  return body ();
}

template <typename F>
CK_RV
Driver::in_slot (CK_SLOT_ID id, F &&body)
{
  return in_driver ([&] { return slots_.count (id) ? body () : CKR_SLOT_ID_INVALID; });
}

template <typename F>
CK_RV
Driver::in_session (CK_SESSION_HANDLE handle, F &&body)
{
  return in_driver ([&] {
    Session *session = nullptr;
    SlotState state;
    CK_RV rv = find_session (handle, session, state);
    return rv != CKR_OK ? rv : body (*session, state);
  });
}

} // namespace vtoken
