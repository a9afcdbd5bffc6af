/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The driver's objects and their operations: object searches and
 * attributes; the sign, verify, decrypt and digest operations of a
 * session; random numbers; and the objects a writable token makes, takes,
 * changes and destroys. */
#include "driver.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "templates.h"

namespace vtoken {

namespace {

// Carries the calls on a session to the object set cached for its slot and to the operations the
// session owns. in_session gives each call its session and the slot's state. An init call puts an
// operation into the session, later calls feed it, and the final result or a failure on the way
// drops it, while a length query or a short buffer keeps it. Lookups use the set that load_objects
// builds; writes go through change_token, on the stored form of the objects. Temporary copies of
// secrets are wiped after use.
void
cleanse (std::string &secret)
{
  OPENSSL_cleanse (secret.data (), secret.size ());
}

} // namespace

/* Reads the objects of the insertion in state once per version: every
 * later call finds them (or their failure) here. False when the objects
 * file is missing or unusable. */
bool
Driver::load_objects (Slot &slot, const SlotState &state)
{
  // Instance and version together are the key of the cache: another insertion or a new version
  // misses, anything else keeps what is here.
  if (slot.objects_instance != state.instance || slot.objects_version != state.objects)
    {
      // Noted before the file is read, so that a failure is remembered too: the set stays null,
      // and calls with the same version return false without reading again.
      slot.objects_instance = state.instance;
      slot.objects_version = state.objects;
      // Drops the slot's share only. An operation with a share of its own, such as a
      // DecryptOperation, keeps its key.
      slot.objects.reset ();
      if (state.objects)
        {
          auto text = read_state_file (dir_ + "/" + objects_file_name (state.instance), kObjectsFileMax);
          auto stored = text ? parse_objects (*text) : std::nullopt;
          std::string error;
          if (stored)
            slot.objects = TokenObjects::create (*stored, error);
          // The text and its parsed form can both hold private keys, so they are wiped whether or
          // not the set could be built.
          if (text)
            cleanse (*text);
          if (stored)
            cleanse_objects (*stored);
        }
    }
  // Version 0 stands for a token without stored objects: that is a success with a null set, which
  // is why lookups test the set before they use it.
  return !state.objects || slot.objects;
}

// The login is kept per slot as the instance it was made in. Sessions of that insertion share it,
// and it does not carry over to a session of another one.
bool
Driver::logged_in (const Session &session)
{
  return slots_[session.slot].logged_in_instance == session.instance;
}

ObjectView
Driver::view (const SlotState &state) const
{
  return {state.login != Login::none, state.writable};
}

// Null covers an unknown handle, a slot without objects and an object that the login hides.
// Callers answer CKR_OBJECT_HANDLE_INVALID to all three, so a hidden object looks like a missing
// one.
const Object *
Driver::visible_object (Session &session, const SlotState &state, CK_OBJECT_HANDLE handle)
{
  const auto &objects = slots_[session.slot].objects;
  const Object *o = objects ? objects->object (handle) : nullptr;
  return o && TokenObjects::visible (*o, view (state).login_needed, logged_in (session)) ? o : nullptr;
}

// The whole search runs here, with the login as it is now. find_objects only hands out the handles
// kept in the session and does not look at the objects again.
CK_RV
Driver::find_objects_init (CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    if (count && !templ)
      return CKR_ARGUMENTS_BAD;
    // An attribute that claims a length without a value is refused before the search can read it.
    for (CK_ULONG i = 0; i < count; i++)
      if (templ[i].ulValueLen && !templ[i].pValue)
        return CKR_ARGUMENTS_BAD;
    if (session.finding)
      return CKR_OPERATION_ACTIVE;
    session.finding = true;
    // Without a set the search still starts, and finds nothing.
    const auto &objects = slots_[session.slot].objects;
    if (objects)
      session.found = objects->find (templ, count, view (state).login_needed, logged_in (session), state.writable);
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
    // Handles leave the front of the list as they are handed out. With 5 found and a max of 2, the
    // calls give 2, 2, 1 and then 0, which tells the caller that the search is exhausted.
    const auto n = std::min<std::size_t> (max, found.size ());
    std::copy_n (found.begin (), n, objects);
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
    // Needed for the next search: over a slot without a set find_objects_init leaves this list as
    // it is, and old handles would turn up again.
    session.found.clear ();
    return CKR_OK;
  });
}

CK_RV
Driver::get_attribute_value (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    if (count && !templ)
      return CKR_ARGUMENTS_BAD;
    const Object *o = visible_object (session, state, object);
    if (!o)
      return CKR_OBJECT_HANDLE_INVALID;
    return TokenObjects::get_attribute_value (*o, templ, count, view (state).login_needed, state.writable);
  });
}

CK_RV
Driver::get_object_size (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ULONG_PTR ret_size)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    const Object *o = visible_object (session, state, object);
    if (!o)
      return CKR_OBJECT_HANDLE_INVALID;
    if (!ret_size)
      return CKR_ARGUMENTS_BAD;
    *ret_size = TokenObjects::size (*o);
    return CKR_OK;
  });
}

/* The key of an operation: a key object of key_class that may do what
 * usage says, seen by the session. */
CK_RV
Driver::operation_key (Session &session, const SlotState &state, CK_OBJECT_HANDLE key, CK_OBJECT_CLASS key_class,
                       bool (Object::*usage), const Object *&ret_key)
{
  const auto &objects = slots_[session.slot].objects;
  const Object *o = objects ? objects->object (key) : nullptr;
  // An object that is no key at all counts as a bad key handle; a key of the other class, tested
  // next, is a good handle put to the wrong use.
  if (!o || (o->object_class != CKO_PRIVATE_KEY && o->object_class != CKO_PUBLIC_KEY))
    return CKR_KEY_HANDLE_INVALID;
  if (o->object_class != key_class)
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  // Asks for visibility here and not through visible_object, so that a key behind the login gives
  // CKR_USER_NOT_LOGGED_IN and not the error of an unknown handle.
  if (!TokenObjects::visible (*o, view (state).login_needed, logged_in (session)))
    return CKR_USER_NOT_LOGGED_IN;
  // usage points to a bool member of Object, so each init call names the permission it needs, as
  // decrypt_init does with &Object::decrypt.
  if (!(o->*usage))
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  ret_key = o;
  return CKR_OK;
}

namespace {

/* Whether the token's mechanisms hold type with one of flags. */
bool
offers (const std::vector<CK_MECHANISM_TYPE> &types, CK_MECHANISM_TYPE type, CK_FLAGS flags)
{
  const MechanismSpec *m = find_mechanism (type);
  // Both must agree: the table of mechanisms says what a type can do, the token's list whether
  // this token has it.
  return m && (m->flags & flags) && std::find (types.begin (), types.end (), type) != types.end ();
}

} // namespace

CK_RV
Driver::sign_init (CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    if (!mechanism)
      return CKR_ARGUMENTS_BAD;
    // A non-null pointer is what marks an operation as active. A second init is refused and leaves
    // the first one running.
    if (session.signing)
      return CKR_OPERATION_ACTIVE;
    if (!offers (token_mechanisms (session.slot, state), mechanism->mechanism, CKF_SIGN))
      return CKR_MECHANISM_INVALID;
    const Object *o = nullptr;
    CK_RV rv = operation_key (session, state, key, CKO_PRIVATE_KEY, &Object::sign, o);
    if (rv != CKR_OK)
      return rv;
    // o->key is an index into this very set, so the two have to be passed on together.
    return SignOperation::start (*mechanism, slots_[session.slot].objects, o->key, session.signing);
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
  // Tested at each step, not just in sign_init, so a login that ends between two parts ends the
  // signature as well. A token without a login skips this.
  if (state.login != Login::none && !logged_in (session))
    rv = CKR_USER_NOT_LOGGED_IN;
  else if (!ret_len)
    rv = CKR_ARGUMENTS_BAD;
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
  // ret_len is not null here, check_signing has seen to that. For a signature of 256 bytes a null
  // buffer yields 256 and CKR_OK, a buffer of 100 yields 256 and CKR_BUFFER_TOO_SMALL.
  if (!signature || *ret_len < length)
    {
      *ret_len = length;
      return signature ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
  std::size_t made = 0;
  CK_RV rv = session.signing->finish (signature, made);
  // finish is called once: the operation is over even if it failed, and then the caller's length
  // stays as it was.
  session.signing.reset ();
  if (rv == CKR_OK)
    *ret_len = made;
  return rv;
}

// The caller usually passes the same data twice, first to ask for the length, then to sign. The
// size test before update mirrors the one in finish_signing, so the data is fed exactly when that
// call goes on to finish; feeding it in both calls would sign it doubled.
CK_RV
Driver::sign (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR signature, CK_ULONG_PTR ret_len)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    CK_RV rv = check_signing (session, state, ret_len);
    if (rv == CKR_OK && !data && len)
      rv = CKR_ARGUMENTS_BAD;
    /* The data counts only in the call that makes the signature. */
    if (rv == CKR_OK && signature && *ret_len >= session.signing->signature_length ())
      rv = session.signing->update (data, len);
    if (rv != CKR_OK)
      {
        // Does nothing where check_signing has already dropped the operation.
        session.signing.reset ();
        return rv;
      }
    return finish_signing (session, signature, ret_len);
  });
}

CK_RV
Driver::sign_update (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    // check_signing takes a null length pointer for an error, and an update has no length to
    // return, so it gets this one.
    CK_ULONG unused = 0;
    CK_RV rv = check_signing (session, state, &unused);
    if (rv == CKR_OK)
      rv = !data && len ? CKR_ARGUMENTS_BAD : session.signing->update (data, len);
    if (rv != CKR_OK)
      session.signing.reset ();
    return rv;
  });
}

CK_RV
Driver::sign_final (CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG_PTR ret_len)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    // A failed check has ended the operation already, so nothing is left to reset.
    CK_RV rv = check_signing (session, state, ret_len);
    return rv != CKR_OK ? rv : finish_signing (session, signature, ret_len);
  });
}

CK_RV
Driver::verify_init (CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    if (!mechanism)
      return CKR_ARGUMENTS_BAD;
    if (session.verifying)
      return CKR_OPERATION_ACTIVE;
    if (!offers (token_mechanisms (session.slot, state), mechanism->mechanism, CKF_VERIFY))
      return CKR_MECHANISM_INVALID;
    const Object *o = nullptr;
    CK_RV rv = operation_key (session, state, key, CKO_PUBLIC_KEY, &Object::sign, o);
    if (rv != CKR_OK)
      return rv;
    // Kept in a pointer of its own, so a session can have a signature and a verification under way
    // at once.
    return SignOperation::start (*mechanism, slots_[session.slot].objects, o->key, session.verifying);
  });
}

CK_RV
Driver::verify (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR signature, CK_ULONG sig_len)
{
  return in_session (handle, [&] (Session &session, const SlotState &) {
    if (!session.verifying)
      return CKR_OPERATION_NOT_INITIALIZED;
    // A bad argument skips update and verify but still reaches the reset below. There is no length
    // to ask for, so one call settles the operation, whatever the result.
    CK_RV rv = (!data && len) || (!signature && sig_len) ? CKR_ARGUMENTS_BAD : session.verifying->update (data, len);
    if (rv == CKR_OK)
      rv = session.verifying->verify (signature, sig_len);
    session.verifying.reset ();
    return rv;
  });
}

CK_RV
Driver::verify_update (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len)
{
  return in_session (handle, [&] (Session &session, const SlotState &) {
    if (!session.verifying)
      return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = !data && len ? CKR_ARGUMENTS_BAD : session.verifying->update (data, len);
    // Ended because a part is missing from the data now, and no later verify_final could give a
    // meaningful answer.
    if (rv != CKR_OK)
      session.verifying.reset ();
    return rv;
  });
}

CK_RV
Driver::verify_final (CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG sig_len)
{
  return in_session (handle, [&] (Session &session, const SlotState &) {
    if (!session.verifying)
      return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = !signature && sig_len ? CKR_ARGUMENTS_BAD : session.verifying->verify (signature, sig_len);
    // A mismatch ends it too: another try needs verify_init and all the data again.
    session.verifying.reset ();
    return rv;
  });
}

CK_RV
Driver::decrypt_init (CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    if (!mechanism)
      return CKR_ARGUMENTS_BAD;
    if (session.decrypting)
      return CKR_OPERATION_ACTIVE;
    if (!offers (token_mechanisms (session.slot, state), mechanism->mechanism, CKF_DECRYPT))
      return CKR_MECHANISM_INVALID;
    const Object *o = nullptr;
    CK_RV rv = operation_key (session, state, key, CKO_PRIVATE_KEY, &Object::decrypt, o);
    if (rv != CKR_OK)
      return rv;
    // Fills session.decrypting only on success, so after a failed init the session is free for
    // another.
    return DecryptOperation::start (*mechanism, slots_[session.slot].objects, o->key, session.decrypting);
  });
}

CK_RV
Driver::decrypt (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR plain, CK_ULONG_PTR ret_len)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    if (!session.decrypting)
      return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = CKR_OK;
    // Tested again after decrypt_init, as the login may have ended since; the operation ends with
    // it.
    if (state.login != Login::none && !logged_in (session))
      rv = CKR_USER_NOT_LOGGED_IN;
    else if (!ret_len || (!data && len))
      rv = CKR_ARGUMENTS_BAD;
    if (rv != CKR_OK)
      {
        session.decrypting.reset ();
        return rv;
      }
    /* A call without a buffer asks for a length that is enough. */
    if (!plain)
      {
        *ret_len = session.decrypting->length_bound ();
        // The bound is the size of the key, 256 for 2048 bits, and mostly more than the plaintext
        // takes. The data is not looked at, and the operation stays.
        return CKR_OK;
      }
    std::string out;
    // The true length is known only after decrypting, so this comes before the test of the buffer.
    // If 20 bytes come out and the buffer holds 16, *ret_len becomes 20 and the caller can repeat
    // the call with the same data.
    rv = session.decrypting->decrypt (data, len, out);
    if (rv == CKR_OK && *ret_len < out.size ())
      rv = CKR_BUFFER_TOO_SMALL; /* keeps the operation */
    else if (rv == CKR_OK)
      std::memcpy (plain, out.data (), out.size ());
    // Other failures leave the caller's length untouched.
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL)
      *ret_len = out.size ();
    if (rv != CKR_BUFFER_TOO_SMALL)
      session.decrypting.reset ();
    // Reached on success, on failure and with a short buffer alike, so the plaintext does not stay
    // behind in this string.
    cleanse (out);
    return rv;
  });
}

CK_RV
Driver::digest_init (CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    if (!mechanism)
      return CKR_ARGUMENTS_BAD;
    if (session.digesting)
      return CKR_OPERATION_ACTIVE;
    if (!offers (token_mechanisms (session.slot, state), mechanism->mechanism, CKF_DIGEST))
      return CKR_MECHANISM_INVALID;
    // A digest has no key, so there is neither a key lookup nor a login test here or in the later
    // steps.
    return DigestOperation::start (*mechanism, session.digesting);
  });
}

namespace {

/* The end of C_Digest and C_DigestFinal, in the two-call form. */
CK_RV
finish_digest (std::unique_ptr<DigestOperation> &op, CK_BYTE_PTR out, CK_ULONG_PTR ret_len)
{
  // The length is fixed by the algorithm: for SHA-256 a buffer of 20 bytes is told 32 and the
  // operation stays.
  const std::size_t length = op->length ();
  if (!out || *ret_len < length)
    {
      *ret_len = length;
      return out ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
  CK_RV rv = op->finish (out);
  // op refers to the session's own pointer, so this frees the session for the next digest, also
  // after a failure.
  op.reset ();
  if (rv == CKR_OK)
    *ret_len = length;
  return rv;
}

} // namespace

CK_RV
Driver::digest (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR ret_len)
{
  return in_session (handle, [&] (Session &session, const SlotState &) {
    if (!session.digesting)
      return CKR_OPERATION_NOT_INITIALIZED;
    // A null ret_len has to be caught here, since both the size test below and finish_digest read
    // through it.
    CK_RV rv = !ret_len || (!data && len) ? CKR_ARGUMENTS_BAD : CKR_OK;
    /* The data counts only in the call that makes the digest. */
    if (rv == CKR_OK && out && *ret_len >= session.digesting->length ())
      rv = session.digesting->update (data, len);
    if (rv != CKR_OK)
      {
        session.digesting.reset ();
        return rv;
      }
    return finish_digest (session.digesting, out, ret_len);
  });
}

CK_RV
Driver::digest_update (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len)
{
  return in_session (handle, [&] (Session &session, const SlotState &) {
    if (!session.digesting)
      return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = !data && len ? CKR_ARGUMENTS_BAD : session.digesting->update (data, len);
    // A part that failed leaves the hash incomplete, so the digest has to start anew.
    if (rv != CKR_OK)
      session.digesting.reset ();
    return rv;
  });
}

CK_RV
Driver::digest_final (CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG_PTR ret_len)
{
  return in_session (handle, [&] (Session &session, const SlotState &) {
    if (!session.digesting)
      return CKR_OPERATION_NOT_INITIALIZED;
    // finish_digest reads *ret_len without a test of its own.
    if (!ret_len)
      {
        session.digesting.reset ();
        return CKR_ARGUMENTS_BAD;
      }
    return finish_digest (session.digesting, out, ret_len);
  });
}

CK_RV
Driver::generate_random (CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG len)
{
  return in_session (handle, [&] (Session &, const SlotState &) {
    if (!out && len)
      return CKR_ARGUMENTS_BAD;
    for (CK_ULONG done = 0; done < len;)
      {
        // RAND_bytes counts in int, so a longer request is served in pieces of at most INT_MAX
        // bytes. A len of 0 never enters the loop and succeeds, even with a null buffer.
        const int n = static_cast<int> (std::min<CK_ULONG> (len - done, INT_MAX));
        if (RAND_bytes (out + done, n) != 1)
          return CKR_FUNCTION_FAILED;
        done += static_cast<CK_ULONG> (n);
      }
    return CKR_OK;
  });
}

CK_RV
Driver::seed_random (CK_SESSION_HANDLE handle, CK_BYTE_PTR seed, CK_ULONG len)
{
  return in_session (handle, [&] (Session &, const SlotState &) {
    if (!seed && len)
      return CKR_ARGUMENTS_BAD;
    /* Mixed into OpenSSL's generator, which never relies on it alone. */
    for (CK_ULONG done = 0; done < len;)
      {
        // Cut to the range of int as in generate_random; RAND_seed returns nothing, so there is no
        // failure to pass on.
        const int n = static_cast<int> (std::min<CK_ULONG> (len - done, INT_MAX));
        RAND_seed (seed + done, n);
        done += static_cast<CK_ULONG> (n);
      }
    return CKR_OK;
  });
}

CK_RV
Driver::function_status (CK_SESSION_HANDLE handle)
{
  return in_session (handle, [&] (Session &, const SlotState &) { return CKR_FUNCTION_NOT_PARALLEL; });
}

// The order decides which error the caller sees: a protected token comes before a read-only
// session, and that before a missing login. Public objects need no login to be written.
CK_RV
Driver::check_writing (const Session &session, const SlotState &state, bool private_object)
{
  if (!state.writable)
    return CKR_TOKEN_WRITE_PROTECTED;
  if (!session.rw)
    return CKR_SESSION_READ_ONLY;
  if (private_object && state.login != Login::none && !logged_in (session))
    return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

// Adds all of the objects or none, in one change of the token. The handles come back in the order
// of objects, which callers rely on, and only after the change has succeeded.
CK_RV
Driver::add_objects (Session &session, std::vector<StoredObject> &objects, std::vector<CK_OBJECT_HANDLE> &ret_handles)
{
  std::vector<CK_OBJECT_HANDLE> handles;
  CK_RV rv = change_token (session, true, [&] (TokenChange &c) {
    // Both limits are tested for the whole batch before a handle is given out: with room for one
    // more object, a key pair is refused and not stored by half.
    if (c.objects.objects.size () + objects.size () > kObjectsMax ||
        c.objects.next_handle + objects.size () >= kHandleMax)
      return CKR_DEVICE_MEMORY;
    for (StoredObject &o : objects)
      {
        o.handle = c.objects.next_handle++;
        handles.push_back (o.handle);
        // A copy, so the caller's objects still hold their secrets and the caller has to wipe
        // them.
        c.objects.objects.push_back (o);
      }
    /* What cannot be served is not stored. */
    std::string error;
    // Builds the set from old and new objects together just to see that it can be done; the result
    // is dropped.
    if (!TokenObjects::create (c.objects, error))
      return CKR_ATTRIBUTE_VALUE_INVALID;
    c.objects_changed = true;
    return CKR_OK;
  });
  if (rv == CKR_OK)
    ret_handles = std::move (handles);
  return rv;
}

CK_RV
Driver::create_object (CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                       CK_OBJECT_HANDLE_PTR ret_object)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    if ((count && !templ) || !ret_object)
      return CKR_ARGUMENTS_BAD;
    // Whether a login is needed depends on the template, so this is read from it before the object
    // is made.
    CK_RV rv = check_writing (session, state, template_is_private (templ, count));
    if (rv != CKR_OK)
      return rv;
    std::vector<StoredObject> objects (1);
    rv = object_from_template (templ, count, objects[0]);
    std::vector<CK_OBJECT_HANDLE> handles;
    if (rv == CKR_OK)
      rv = add_objects (session, objects, handles);
    // Moved, not copied, into the form that cleanse_objects takes, so no second copy of the
    // secrets arises. This runs after a failure too.
    StoredObjects spent{1, std::move (objects)};
    cleanse_objects (spent);
    if (rv == CKR_OK)
      *ret_object = handles[0];
    return rv;
  });
}

CK_RV
Driver::generate_key_pair (CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR public_templ,
                           CK_ULONG public_count, CK_ATTRIBUTE_PTR private_templ, CK_ULONG private_count,
                           CK_OBJECT_HANDLE_PTR ret_public, CK_OBJECT_HANDLE_PTR ret_private)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    if (!mechanism || !ret_public || !ret_private || (public_count && !public_templ) ||
        (private_count && !private_templ))
      return CKR_ARGUMENTS_BAD;
    // Where the token is not writable, a missing mechanism is put down to the write protection,
    // the more telling error.
    if (!offers (token_mechanisms (session.slot, state), mechanism->mechanism, CKF_GENERATE_KEY_PAIR))
      return state.writable ? CKR_MECHANISM_INVALID : CKR_TOKEN_WRITE_PROTECTED;
    // One half of the pair is a private key, so the login is required whatever the templates say.
    CK_RV rv = check_writing (session, state, true);
    if (rv != CKR_OK)
      return rv;
    // The public key is at 0 and the private key at 1; add_objects keeps that order for the
    // handles.
    std::vector<StoredObject> objects (2);
    rv = key_pair_from_templates (*mechanism, public_templ, public_count, private_templ, private_count, objects[0],
                                  objects[1]);
    std::vector<CK_OBJECT_HANDLE> handles;
    if (rv == CKR_OK)
      rv = add_objects (session, objects, handles);
    StoredObjects spent{1, std::move (objects)};
    cleanse_objects (spent);
    if (rv == CKR_OK)
      {
        *ret_public = handles[0];
        *ret_private = handles[1];
      }
    return rv;
  });
}

/* A change of one object of a writable token, in a read-write session:
 * change (the object as served, as stored) under the state's lock. */
template <typename F>
CK_RV
Driver::change_object (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, F &&change)
{
  return in_session (handle, [&] (Session &session, const SlotState &state) {
    const Object *o = visible_object (session, state, object);
    if (!o)
      return CKR_OBJECT_HANDLE_INVALID;
    if (!state.writable || o->object_class == CKO_PROFILE)
      return CKR_ACTION_PROHIBITED; /* CKA_MODIFIABLE and CKA_DESTROYABLE are false */
    if (!session.rw)
      return CKR_SESSION_READ_ONLY;
    return change_token (session, true, [&] (TokenChange &c) {
      auto &stored = c.objects.objects;
      // The object was found in the served set; what gets changed is its stored form, looked up by
      // the same handle in the list that change_token provides.
      auto it = std::find_if (stored.begin (), stored.end (),
                              [object] (const StoredObject &s) { return s.handle == object; });
      if (it == stored.end ())
        return CKR_OBJECT_HANDLE_INVALID;
      // change may erase the element, so the iterator must not be used after this.
      CK_RV rv = change (*o, stored, it);
      // A refused change leaves the flag false.
      c.objects_changed = rv == CKR_OK;
      return rv;
    });
  });
}

CK_RV
Driver::destroy_object (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object)
{
  return change_object (handle, object, [] (const Object &, std::vector<StoredObject> &stored, auto it) {
    // Has to come before the erase, which gives memory back without clearing it.
    cleanse (it->value);
    stored.erase (it);
    return CKR_OK;
  });
}

CK_RV
Driver::set_attribute_value (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
  // Tested before the session handle is looked at, so a missing template is reported first.
  if (count && !templ)
    return in_driver ([] { return CKR_ARGUMENTS_BAD; });
  return change_object (handle, object, [&] (const Object &o, std::vector<StoredObject> &, auto it) {
    // Gets both forms: the served object to judge by and the stored one to edit.
    return set_attributes (o, *it, templ, count);
  });
}

} // namespace vtoken
