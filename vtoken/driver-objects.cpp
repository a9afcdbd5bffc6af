/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The driver's objects and signatures: object searches, attributes and the
 * sign operations of a session, over the objects of the token's insertion. */
#include "driver.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace vtoken {

namespace {

// Overwrites the bytes of a string in place and leaves its length as it was. OPENSSL_cleanse is
// used because a compiler may drop a plain memset on memory that is not read again.
void
cleanse (std::string &secret)
{
  OPENSSL_cleanse (secret.data (), secret.size ());
}

} // namespace

/* Reads the objects of the insertion in state once: every later call of
 * the same insertion finds them (or their failure) here. False when the
 * objects file is missing or unusable. */
bool
Driver::load_objects (Slot &slot, const SlotState &state)
{
  if (slot.objects_instance != state.instance)
    {
      // Recorded before the read, so a failed read counts as done too. Until the instance changes,
      // each call then returns false without touching the file, and token_state shows the slot as
      // empty.
      slot.objects_instance = state.instance;
      slot.objects.reset ();
      if (state.objects)
        {
          auto text = read_state_file (dir_ + "/" + objects_file_name (state.instance), kObjectsFileMax);
          auto pairs = text ? parse_objects (*text) : std::nullopt;
          std::string error;
          // The slot's state and the objects file must agree on the number of pairs: with 3
          // announced and 2 parsed, the objects stay null and the load fails.
          if (pairs && pairs->size () == state.objects)
            slot.objects = TokenObjects::create (*pairs, error);
          if (text)
            cleanse (*text);
          if (pairs)
            for (ObjectPair &pair : *pairs)
              cleanse (pair.key);
        }
    }
  // A token that announces no objects loads successfully with null objects, which is why the
  // methods below test the pointer before using it.
  return !state.objects || slot.objects;
}

// The login belongs to the slot, so one login counts for all sessions of the same insertion.
// Logging out or dropping the sessions sets the slot's value to 0.
bool
Driver::logged_in (const Session &session)
{
  return slots_[session.slot].logged_in_instance == session.instance;
}

CK_RV
Driver::find_objects_init (CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    if (count && !templ)
      return CKR_ARGUMENTS_BAD;
    // A null value pointer is accepted only with length 0.
    for (CK_ULONG i = 0; i < count; i++)
      if (templ[i].ulValueLen && !templ[i].pValue)
        return CKR_ARGUMENTS_BAD;
    if (session.finding)
      return CKR_OPERATION_ACTIVE;
    // Set even when the token has no objects, so that find_objects then reports 0 handles instead
    // of a missing search. The matches are collected here once; a login during the search does not
    // add to them.
    session.finding = true;
    const auto &objects = slots_[session.slot].objects;
    if (objects)
      session.found = objects->find (templ, count, state.login != Login::none, logged_in (session));
    return CKR_OK;
  });
}

CK_RV
Driver::find_objects (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR ret_count)
{
  return in_session (handle, [&] (Session &session, const SlotState &) {
    if (!objects || !ret_count)
      return CKR_ARGUMENTS_BAD;
    if (!session.finding)
      return CKR_OPERATION_NOT_INITIALIZED;
    auto &found = session.found;
    const auto n = std::min<std::size_t> (max, found.size ());
    std::copy_n (found.begin (), n, objects);
    // Handles given out leave the front of the list, so the next call continues after them. With 5
    // matches and a max of 2, the calls return 2, 2, 1 and then 0 handles, and the search stays
    // active until find_objects_final.
    found.erase (found.begin (), found.begin () + static_cast<std::ptrdiff_t> (n));
    *ret_count = n;
    return CKR_OK;
  });
}

CK_RV
Driver::find_objects_final (CK_SESSION_HANDLE handle)
{
  return in_session (handle, [&] (Session &session, const SlotState &) {
    if (!session.finding)
      return CKR_OPERATION_NOT_INITIALIZED;
    session.finding = false;
    // Drops handles that were not fetched; a later search on a token without objects relies on the
    // list being empty.
    session.found.clear ();
    return CKR_OK;
  });
}

CK_RV
Driver::get_attribute_value (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                             CK_ULONG count)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    if (count && !templ)
      return CKR_ARGUMENTS_BAD;
    const bool login_needed = state.login != Login::none;
    const auto &objects = slots_[session.slot].objects;
    const Object *o = objects ? objects->object (object) : nullptr;
    // An object hidden for lack of a login gets the same answer as an unknown handle, so the
    // caller cannot tell that it exists.
    if (!o || !TokenObjects::visible (*o, login_needed, logged_in (session)))
      return CKR_OBJECT_HANDLE_INVALID;
    return TokenObjects::get_attribute_value (*o, templ, count, login_needed);
  });
}

CK_RV
Driver::sign_init (CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    if (!mechanism)
      return CKR_ARGUMENTS_BAD;
    if (session.signing)
      return CKR_OPERATION_ACTIVE;
    const auto &objects = slots_[session.slot].objects;
    auto types = objects ? objects->mechanisms () : std::vector<CK_MECHANISM_TYPE>{};
    // Without objects the list is empty and every mechanism is refused here, so objects is not
    // null below this check.
    if (std::find (types.begin (), types.end (), mechanism->mechanism) == types.end ())
      return CKR_MECHANISM_INVALID;
    const Object *o = objects->object (key);
    // Certificates and profiles are no keys, so their handles are invalid here; other objects that
    // are not private keys get a different error below.
    if (!o || o->object_class == CKO_CERTIFICATE || o->object_class == CKO_PROFILE)
      return CKR_KEY_HANDLE_INVALID;
    if (o->object_class != CKO_PRIVATE_KEY)
      return CKR_KEY_FUNCTION_NOT_PERMITTED;
    // Unlike get_attribute_value, this tells the caller that a login is missing.
    if (!TokenObjects::visible (*o, state.login != Login::none, logged_in (session)))
      return CKR_USER_NOT_LOGGED_IN;
    return SignOperation::start (*mechanism, objects, o->pair, session.signing);
  });
}

/* Whether the session's sign operation may go on; it ends when it may not:
 * a private key needs the login to last to the end. */
CK_RV
Driver::check_signing (Session &session, const SlotState &state, CK_ULONG_PTR ret_len)
{
  if (!session.signing)
    return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv = CKR_OK;
  if (state.login != Login::none && !logged_in (session))
    rv = CKR_USER_NOT_LOGGED_IN;
  else if (!ret_len)
    rv = CKR_ARGUMENTS_BAD;
  // A logout between sign_update and sign_final therefore ends the operation, and the caller must
  // start again with sign_init.
  if (rv != CKR_OK)
    session.signing.reset ();
  return rv;
}

/* The end of C_Sign and C_SignFinal: a call without a buffer asks for the
 * length, a short buffer is told the length; both keep the operation. */
CK_RV
Driver::finish_signing (Session &session, CK_BYTE_PTR signature, CK_ULONG_PTR ret_len)
{
  const std::size_t length = session.signing->signature_length ();
  // If the signature needs 256 bytes and the caller offers 100, the length becomes 256, the result
  // is CKR_BUFFER_TOO_SMALL, and the call can be repeated with a larger buffer.
  if (!signature || *ret_len < length)
    {
      *ret_len = length;
      return signature ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
  std::size_t made = 0;
  CK_RV rv = session.signing->finish (signature, made);
  // From here the operation is over even if finish failed; the caller's length is changed only on
  // success.
  session.signing.reset ();
  if (rv == CKR_OK)
    *ret_len = made;
  return rv;
}

CK_RV
Driver::sign (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR signature, CK_ULONG_PTR ret_len)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    // Must come first, since the code below dereferences both the operation and ret_len.
    CK_RV rv = check_signing (session, state, ret_len);
    if (rv == CKR_OK && !data && len)
      rv = CKR_ARGUMENTS_BAD;
    /* The data counts only in the call that makes the signature. */
    if (rv == CKR_OK && signature && *ret_len >= session.signing->signature_length ())
      rv = session.signing->update (data, len);
    if (rv != CKR_OK)
      {
        session.signing.reset ();
        return rv;
      }
    // Reached with the data added only when the buffer is large enough, the same test
    // finish_signing makes. A length query followed by the real call thus feeds the data once.
    return finish_signing (session, signature, ret_len);
  });
}

CK_RV
Driver::sign_update (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    // There is no output length in this call; a dummy keeps check_signing from rejecting a null
    // pointer.
    CK_ULONG unused = 0;
    CK_RV rv = check_signing (session, state, &unused);
    if (rv == CKR_OK)
      rv = !data && len ? CKR_ARGUMENTS_BAD : session.signing->update (data, len);
    // After a failed update the operation is gone, so a following sign_final returns
    // CKR_OPERATION_NOT_INITIALIZED.
    if (rv != CKR_OK)
      session.signing.reset ();
    return rv;
  });
}

CK_RV
Driver::sign_final (CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG_PTR ret_len)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    CK_RV rv = check_signing (session, state, ret_len);
    // No reset is needed on failure, because check_signing has already ended the operation.
    return rv != CKR_OK ? rv : finish_signing (session, signature, ret_len);
  });
}

} // namespace vtoken
