/* The driver's process-wide state: slots, token instances, sessions, logins
 * and slot-event waits. Every public member is one PKCS #11 operation with
 * its standard return codes; module.cpp binds them to the function list.
 * One native mutex guards everything; it is never held while blocked. */
#pragma once

#include <pkcs11.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  CK_RV wait_for_slot_event (CK_FLAGS flags, CK_SLOT_ID_PTR ret_slot, CK_VOID_PTR reserved);

private:
  struct Session {
    CK_SLOT_ID slot;
    uint64_t instance; /* the insertion it belongs to */
    bool finding = false;
  };
  struct Slot {
    uint64_t seen_instance = 0;      /* last insertion seen, 0 for none */
    uint64_t logged_in_instance = 0; /* insertion the user is logged in to */
    bool reported_present = false;   /* last state C_WaitForSlotEvent gave out */
    uint64_t reported_instance = 0;
  };

  std::optional<Layout> read_layout () const;
  void refresh_slots ();
  SlotState token_state (CK_SLOT_ID id);
  CK_RV find_session (CK_SESSION_HANDLE handle, Session *&ret_session, SlotState &ret_state);
  void drop_sessions (CK_SLOT_ID id);
  bool next_event (CK_SLOT_ID &ret_slot);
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
  bool polling_ = false;             /* one waiter polls for all */
  uint64_t changes_ = 0;             /* state changes the poller has seen */
  std::condition_variable changed_;  /* the other waiters sleep on it */
  int waiters_ = 0;
  uint64_t failed_nonce_ = 0; /* the error-once request this process has served */
};

Driver &driver ();

} // namespace vtoken
