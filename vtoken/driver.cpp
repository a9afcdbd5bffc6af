/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace vtoken {

namespace {

/* PKCS #11 text fields are blank-padded, not NUL-terminated. */
template <std::size_t N>
void
pad (CK_UTF8CHAR (&field)[N], const std::string &text)
{
  std::memset (field, ' ', N);
  std::memcpy (field, text.data (), std::min (N, text.size ()));
}

/* The PIN counter's flags: a wrong PIN since the last right one, one more
 * that locks the token, the token locked. */
CK_FLAGS
pin_flags (const SlotState &state)
{
  if (state.pin_tries && state.pin_failures >= state.pin_tries)
    return CKF_USER_PIN_LOCKED;
  if (state.pin_tries && state.pin_tries - state.pin_failures == 1)
    return CKF_USER_PIN_FINAL_TRY;
  return state.pin_failures ? CKF_USER_PIN_COUNT_LOW : 0;
}

/* Compares without stopping at the first differing byte. */
bool
same_secret (const std::string &expected, const unsigned char *given, std::size_t given_len)
{
  if (expected.size () != given_len)
    return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given_len; i++)
    diff |= static_cast<unsigned char> (static_cast<unsigned char> (expected[i]) ^ given[i]);
  return diff == 0;
}

/* The two-call form of PKCS #11 lists: a size query without a buffer. */
template <typename T>
CK_RV
copy_list (const std::vector<T> &items, T *list, CK_ULONG_PTR count)
{
  if (!list)
    {
      *count = items.size ();
      return CKR_OK;
    }
  if (*count < items.size ())
    {
      *count = items.size ();
      return CKR_BUFFER_TOO_SMALL;
    }
  std::copy (items.begin (), items.end (), list);
  *count = items.size ();
  return CKR_OK;
}

std::string
absolute (const std::string &path)
{
  if (path.empty () || path[0] == '/')
    return path;
  char cwd[4096];
  if (!getcwd (cwd, sizeof cwd))
    return path;
  return std::string (cwd) + "/" + path;
}

} // namespace

Driver &
driver ()
{
  static Driver instance;
  return instance;
}

std::optional<Layout>
Driver::read_layout () const
{
  if (!check_state_dir (dir_).empty ())
    return std::nullopt;
  auto text = read_state_file (dir_ + "/slots");
  return text ? parse_layout (*text) : std::nullopt;
}

/* Adds the slots of the current layout that are new. A new slot starts as
 * "reported empty", so a token already in it gives exactly one event. */
void
Driver::refresh_slots ()
{
  /* Without a usable state there is one empty slot. */
  Layout layout = read_layout ().value_or (Layout{});
  for (unsigned long i = 0; i < layout.count; i++)
    {
      CK_SLOT_ID id = layout.first_id + i;
      if (slots_.emplace (id, Slot{}).second)
        ids_.push_back (id);
    }
}

/* The token in a slot as the shared state has it now. Slots that left the
 * layout (a later init) stay listed but empty, because NSS cannot shrink its
 * slot list; so is a token whose objects cannot be read, and every token
 * while the driver is stale. When the insertion
 * changed, the old one's sessions and login end. */
SlotState
Driver::token_state (CK_SLOT_ID id)
{
  return token_state (id, stale (read_wait ()));
}

SlotState
Driver::token_state (CK_SLOT_ID id, bool stale_now)
{
  SlotState state;
  auto layout = read_layout ();
  /* A stale driver sees no tokens at all. */
  if (layout && id >= layout->first_id && id - layout->first_id < layout->count && !stale_now)
    {
      auto text = read_state_file (dir_ + "/" + slot_file_name (id));
      auto parsed = text ? parse_slot (*text) : std::nullopt;
      if (parsed)
        state = *parsed;
    }
  auto it = slots_.find (id);
  if (state.present && it != slots_.end () && !load_objects (it->second, state))
    state.present = false;
  if (!state.present)
    state.instance = 0;
  if (it != slots_.end () && it->second.seen_instance != state.instance)
    {
      it->second.seen_instance = state.instance;
      drop_sessions (id);
    }
  return state;
}

void
Driver::drop_sessions (CK_SLOT_ID id)
{
  std::erase_if (sessions_, [id] (const auto &entry) { return entry.second.slot == id; });
  slots_[id].logged_in_instance = 0;
}

CK_RV
Driver::find_session (CK_SESSION_HANDLE handle, Session *&ret_session, SlotState &ret_state)
{
  auto it = sessions_.find (handle);
  if (it == sessions_.end ())
    return CKR_SESSION_HANDLE_INVALID;
  SlotState state = token_state (it->second.slot);
  /* token_state drops the sessions of an earlier insertion. */
  it = sessions_.find (handle);
  if (it == sessions_.end () || !state.present || state.instance != it->second.instance)
    return CKR_SESSION_HANDLE_INVALID;
  ret_session = &it->second;
  ret_state = std::move (state);
  return CKR_OK;
}

CK_RV
Driver::initialize (CK_VOID_PTR args)
{
  if (args)
    {
      /* Only the standard's six fields: NSS's struct has a seventh that other
       * callers do not pass. The sixth is the standard's pReserved, which
       * must be NULL; NSS puts a module spec's parameters there, always
       * with mutex functions of its own, and fails to load a driver that
       * refuses them: with those functions it is NSS's, and ignored. */
      auto *a = static_cast<CK_C_INITIALIZE_ARGS_PTR> (args);
      int given = !!a->CreateMutex + !!a->DestroyMutex + !!a->LockMutex + !!a->UnlockMutex;
      if ((given != 0 && given != 4) || (a->LibraryParameters && given != 4))
        return CKR_ARGUMENTS_BAD;
      /* The caller's mutexes are not used, so its locking must be optional. */
      if (given == 4 && !(a->flags & CKF_OS_LOCKING_OK))
        return CKR_CANT_LOCK;
    }

  std::lock_guard lock (mutex_);
  if (initialized_)
    return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  std::string dir = absolute (default_state_dir ());
  if (dir != dir_)
    {
      /* Another set of virtual slots: NSS started afresh, so may the ids. */
      dir_ = dir;
      ids_.clear ();
      slots_.clear ();
    }
  note_state_dir ();
  refresh_slots ();
  /* A stale setting made before now does not hold for this initialization. */
  initialized_nonce_ = read_wait ().nonce;
  /* Tokens present now give no event; callers enumerate the slots. */
  for (CK_SLOT_ID id : ids_)
    {
      SlotState state = token_state (id, false);
      slots_[id].reported_present = state.present;
      slots_[id].reported_instance = state.instance;
    }
  prepare_waits ();
  initialized_ = true;
  return CKR_OK;
}

CK_RV
Driver::finalize (CK_VOID_PTR reserved)
{
  if (reserved)
    return CKR_ARGUMENTS_BAD;
  std::unique_lock lock (mutex_);
  if (!initialized_)
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  initialized_ = false;
  generation_++;
  sessions_.clear ();
  for (auto &[id, slot] : slots_)
    slot.logged_in_instance = 0;
  wake_waiters ();
  /* Let pending waits leave the library before the caller may unload it. */
  waiters_gone_.wait (lock, [this] { return waiters_ == 0; });
  return CKR_OK;
}

CK_RV
Driver::get_info (CK_INFO_PTR info)
{
  return in_driver ([&] {
    if (!info)
      return CKR_ARGUMENTS_BAD;
    std::memset (info, 0, sizeof *info);
    info->cryptokiVersion = {2, 40};
    pad (info->manufacturerID, "vtoken");
    pad (info->libraryDescription, "Virtual token driver");
    info->libraryVersion = {1, 0};
    return CKR_OK;
  });
}

CK_RV
Driver::get_slot_list (CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
  return in_driver ([&] {
    if (!count)
      return CKR_ARGUMENTS_BAD;
    refresh_slots ();
    const bool stale_now = stale (read_wait ());
    std::vector<CK_SLOT_ID> ids;
    for (CK_SLOT_ID id : ids_)
      if (!token_present || token_state (id, stale_now).present)
        ids.push_back (id);
    return copy_list (ids, list, count);
  });
}

CK_RV
Driver::get_slot_info (CK_SLOT_ID id, CK_SLOT_INFO_PTR info)
{
  return in_slot (id, [&] {
    if (!info)
      return CKR_ARGUMENTS_BAD;
    SlotState state = token_state (id);
    std::memset (info, 0, sizeof *info);
    pad (info->slotDescription, "Virtual token slot " + std::to_string (id));
    pad (info->manufacturerID, "vtoken");
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (state.present ? CKF_TOKEN_PRESENT : 0);
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    return CKR_OK;
  });
}

CK_RV
Driver::get_token_info (CK_SLOT_ID id, CK_TOKEN_INFO_PTR info)
{
  return in_slot (id, [&] {
    if (!info)
      return CKR_ARGUMENTS_BAD;
    SlotState state = token_state (id);
    if (!state.present)
      return CKR_TOKEN_NOT_PRESENT;
    std::memset (info, 0, sizeof *info);
    pad (info->label, state.label);
    pad (info->manufacturerID, "vtoken");
    pad (info->model, "virtual token");
    pad (info->serialNumber, state.serial);
    /* Never write-protected, so that clients may open read-write sessions;
     * objects can be changed only on a writable slot (CKA_MODIFIABLE). */
    info->flags = CKF_TOKEN_INITIALIZED | CKF_RNG;
    if (!state.pin.empty () || state.login == Login::protected_path)
      info->flags |= CKF_USER_PIN_INITIALIZED;
    if (state.login != Login::none)
      info->flags |= CKF_LOGIN_REQUIRED;
    if (state.login == Login::protected_path)
      info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    info->flags |= pin_flags (state);
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    for (const auto &[handle, session] : sessions_)
      if (session.slot == id)
        {
          info->ulSessionCount++;
          info->ulRwSessionCount += session.rw;
        }
    info->ulMaxPinLen = kPinMax;
    info->ulMinPinLen = 1;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    pad (info->utcTime, "");
    return CKR_OK;
  });
}

/* The mechanisms of the key types the token holds, the digests when it
 * holds objects or can, and the key pair generators when it can. A token
 * without objects on a slot that is not writable only identifies itself. */
std::vector<CK_MECHANISM_TYPE>
Driver::token_mechanisms (CK_SLOT_ID id, const SlotState &state)
{
  const auto &objects = slots_[id].objects;
  std::vector<CK_MECHANISM_TYPE> out;
  for (const MechanismSpec &m : mechanism_specs ())
    {
      bool offered = (m.flags & CKF_GENERATE_KEY_PAIR) ? state.writable
                     : m.key_type == kNoKeyType        ? objects || state.writable
                                                       : objects && objects->holds_key_type (m.key_type);
      if (offered)
        out.push_back (m.type);
    }
  return out;
}

CK_RV
Driver::get_mechanism_list (CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
  return in_slot (id, [&] {
    if (!count)
      return CKR_ARGUMENTS_BAD;
    SlotState state = token_state (id);
    if (!state.present)
      return CKR_TOKEN_NOT_PRESENT;
    return copy_list (token_mechanisms (id, state), list, count);
  });
}

CK_RV
Driver::get_mechanism_info (CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
  return in_slot (id, [&] {
    if (!info)
      return CKR_ARGUMENTS_BAD;
    SlotState state = token_state (id);
    if (!state.present)
      return CKR_TOKEN_NOT_PRESENT;
    auto types = token_mechanisms (id, state);
    if (std::find (types.begin (), types.end (), type) == types.end ())
      return CKR_MECHANISM_INVALID;
    *info = mechanism_info (*find_mechanism (type));
    return CKR_OK;
  });
}

CK_RV
Driver::open_session (CK_SLOT_ID id, CK_FLAGS flags, CK_SESSION_HANDLE_PTR ret_session)
{
  return in_slot (id, [&] {
    if (!(flags & CKF_SERIAL_SESSION))
      return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (!ret_session)
      return CKR_ARGUMENTS_BAD;
    SlotState state = token_state (id);
    if (!state.present)
      return CKR_TOKEN_NOT_PRESENT;
    CK_SESSION_HANDLE handle = next_handle_++;
    sessions_.emplace (handle, Session{id, state.instance, (flags & CKF_RW_SESSION) != 0});
    *ret_session = handle;
    return CKR_OK;
  });
}

CK_RV
Driver::close_session (CK_SESSION_HANDLE handle)
{
  return in_driver ([&] {
    Session *session = nullptr;
    SlotState state;
    CK_RV rv = find_session (handle, session, state);
    if (rv != CKR_OK)
      {
        sessions_.erase (handle);
        return rv;
      }
    CK_SLOT_ID id = session->slot;
    sessions_.erase (handle);
    /* Closing a token's last session logs the user out. */
    if (std::none_of (sessions_.begin (), sessions_.end (), [id] (const auto &e) { return e.second.slot == id; }))
      slots_[id].logged_in_instance = 0;
    return CKR_OK;
  });
}

CK_RV
Driver::close_all_sessions (CK_SLOT_ID id)
{
  return in_slot (id, [&] {
    drop_sessions (id);
    return CKR_OK;
  });
}

CK_RV
Driver::get_session_info (CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info)
{
  return in_session (handle, [&] (Session &session, const SlotState &) {
    if (!info)
      return CKR_ARGUMENTS_BAD;
    std::memset (info, 0, sizeof *info);
    info->slotID = session.slot;
    const bool user = slots_[session.slot].logged_in_instance == session.instance;
    info->state = session.rw ? (user ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION)
                             : (user ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION);
    info->flags = CKF_SERIAL_SESSION | (session.rw ? CKF_RW_SESSION : 0);
    return CKR_OK;
  });
}

CK_RV
Driver::login (CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    if (user == CKU_SO)
      {
        /* There is no security officer, so no PIN of one is right. */
        const CK_SLOT_ID id = session.slot;
        bool read_only = std::any_of (sessions_.begin (), sessions_.end (),
                                      [id] (const auto &e) { return e.second.slot == id && !e.second.rw; });
        return read_only ? CKR_SESSION_READ_ONLY_EXISTS : CKR_PIN_INCORRECT;
      }
    if (user == CKU_CONTEXT_SPECIFIC)
      return CKR_OPERATION_NOT_INITIALIZED; /* no key asks for it */
    if (user != CKU_USER)
      return CKR_USER_TYPE_INVALID;
    Slot &slot = slots_[session.slot];
    if (slot.logged_in_instance == session.instance)
      return CKR_USER_ALREADY_LOGGED_IN;
    CK_RV rv = check_user_pin (session, state, pin, pin_len, nullptr);
    if (rv == CKR_OK)
      slot.logged_in_instance = session.instance;
    return rv;
  });
}

CK_RV
Driver::check_user_pin (const Session &session, const SlotState &state, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len,
                        const std::string *new_pin)
{
  const bool locked = state.pin_tries && state.pin_failures >= state.pin_tries;
  if (!pin)
    {
      /* The protected path stands for a PIN typed on the reader. */
      if (state.login != Login::protected_path || new_pin)
        return CKR_ARGUMENTS_BAD;
      return locked ? CKR_PIN_LOCKED : CKR_OK;
    }
  if (state.pin.empty ())
    return CKR_USER_PIN_NOT_INITIALIZED;
  auto right = [&] (const SlotState &s) { return same_secret (s.pin, pin, pin_len); };
  /* With unlimited tries and nothing to count or change, nothing is written. */
  if (!state.pin_tries && !state.pin_failures && !new_pin && right (state))
    return CKR_OK;
  CK_RV result = CKR_OK;
  CK_RV rv = change_token (session, false, [&] (TokenChange &c) {
    SlotState &s = c.slot;
    if (s.pin_tries && s.pin_failures >= s.pin_tries)
      result = CKR_PIN_LOCKED;
    else if (s.pin.empty ())
      result = CKR_USER_PIN_NOT_INITIALIZED;
    else if (!right (s))
      {
        s.pin_failures = std::min (s.pin_failures + 1, kPinTriesMax);
        c.write = true;
        result = CKR_PIN_INCORRECT;
      }
    else
      {
        c.write = s.pin_failures || new_pin;
        s.pin_failures = 0;
        if (new_pin)
          s.pin = *new_pin;
      }
    return CKR_OK;
  });
  if (rv == CKR_OK)
    return result;
  /* A state this process cannot change (another user's) still lets it log
   * in where tries are unlimited, uncounted as before; a limit is kept. */
  if (!state.pin_tries && !new_pin && rv == CKR_DEVICE_ERROR)
    return right (state) ? CKR_OK : CKR_PIN_INCORRECT;
  return rv;
}

CK_RV
Driver::set_pin (CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_len, CK_UTF8CHAR_PTR new_pin,
                 CK_ULONG new_len)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    if (!session.rw)
      return CKR_SESSION_READ_ONLY;
    if (!old_pin || !new_pin)
      return CKR_ARGUMENTS_BAD;
    std::string pin (reinterpret_cast<const char *> (new_pin), new_len);
    if (new_len < 1 || new_len > kPinMax)
      return CKR_PIN_LEN_RANGE;
    if (!check_pin (pin).empty ())
      return CKR_PIN_INVALID;
    return check_user_pin (session, state, old_pin, old_len, &pin);
  });
}

CK_RV
Driver::logout (CK_SESSION_HANDLE handle)
{
  return in_session (handle, [&] (Session &session, const SlotState &) {
    Slot &slot = slots_[session.slot];
    if (slot.logged_in_instance != session.instance)
      return CKR_USER_NOT_LOGGED_IN;
    slot.logged_in_instance = 0;
    return CKR_OK;
  });
}

} // namespace vtoken
