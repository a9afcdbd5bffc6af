/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The module's only exported symbol, C_GetFunctionList, and the 2.x function
 * list it hands out. Entry points have internal names so that they never
 * interpose on another module's C_ functions in the same process. */
#include "driver.h"

#include <new>

namespace vtoken {

namespace {

/* No exception may cross into the C caller. */
template <typename F>
CK_RV
guarded (F &&f) noexcept
{
  // The entry points call driver () inside the callable, so an exception from reaching the driver
  // is turned into a return code just like one from the method itself. No lock is taken here, so a
  // call that blocks does not hold up the other entry points by itself.
  try
    {
      return f ();
    }
  catch (const std::bad_alloc &)
    {
      // Handlers are tried in order, so this one must stay ahead of the catch-all or running out
      // of memory would read as a general error.
      return CKR_HOST_MEMORY;
    }
  catch (...)
    {
      return CKR_GENERAL_ERROR;
    }
}

/* Deduces its parameters from the function pointer it is assigned to. */
template <typename... Args>
CK_RV
unsupported (Args...)
{
  // The arguments are unnamed and untouched, so the caller's output buffers and counts keep their
  // values.
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// Declared ahead because the list holds a pointer to this function, while its body needs the
// finished list.
CK_RV vt_get_function_list (CK_FUNCTION_LIST_PTR_PTR ret_list);

// This wrapper and the ones below add no checks of their own: arguments go to the driver
// unchanged, null pointers included, and its return code goes back as it is.
CK_RV
vt_initialize (CK_VOID_PTR args)
{
  return guarded ([&] { return driver ().initialize (args); });
}

CK_RV
vt_finalize (CK_VOID_PTR reserved)
{
  return guarded ([&] { return driver ().finalize (reserved); });
}

CK_RV
vt_get_info (CK_INFO_PTR info)
{
  return guarded ([&] { return driver ().get_info (info); });
}

CK_RV
vt_get_slot_list (CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
  return guarded ([&] { return driver ().get_slot_list (present, list, count); });
}

CK_RV
vt_get_slot_info (CK_SLOT_ID id, CK_SLOT_INFO_PTR info)
{
  return guarded ([&] { return driver ().get_slot_info (id, info); });
}

CK_RV
vt_get_token_info (CK_SLOT_ID id, CK_TOKEN_INFO_PTR info)
{
  return guarded ([&] { return driver ().get_token_info (id, info); });
}

CK_RV
vt_get_mechanism_list (CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
  return guarded ([&] { return driver ().get_mechanism_list (id, list, count); });
}

CK_RV
vt_get_mechanism_info (CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
  return guarded ([&] { return driver ().get_mechanism_info (id, type, info); });
}

// The application pointer and the notify callback are left unnamed and dropped here, so the driver
// gets no callback it could call for this session.
CK_RV
vt_open_session (CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR ret_session)
{
  return guarded ([&] { return driver ().open_session (id, flags, ret_session); });
}

CK_RV
vt_close_session (CK_SESSION_HANDLE handle)
{
  return guarded ([&] { return driver ().close_session (handle); });
}

CK_RV
vt_close_all_sessions (CK_SLOT_ID id)
{
  return guarded ([&] { return driver ().close_all_sessions (id); });
}

CK_RV
vt_get_session_info (CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info)
{
  return guarded ([&] { return driver ().get_session_info (handle, info); });
}

// The PIN is a pointer with a length and need not end in a NUL, so the two must travel together.
CK_RV
vt_login (CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len)
{
  return guarded ([&] { return driver ().login (handle, user, pin, pin_len); });
}

CK_RV
vt_logout (CK_SESSION_HANDLE handle)
{
  return guarded ([&] { return driver ().logout (handle); });
}

// A search spans three entry points that share nothing but the session handle. The wrappers keep
// no state, so whatever has to last from one call to the next is the driver's to keep.
CK_RV
vt_find_objects_init (CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
  return guarded ([&] { return driver ().find_objects_init (handle, templ, count); });
}

CK_RV
vt_find_objects (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR ret_count)
{
  return guarded ([&] { return driver ().find_objects (handle, objects, max, ret_count); });
}

CK_RV
vt_find_objects_final (CK_SESSION_HANDLE handle)
{
  return guarded ([&] { return driver ().find_objects_final (handle); });
}

CK_RV
vt_get_attribute_value (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
  return guarded ([&] { return driver ().get_attribute_value (handle, object, templ, count); });
}

// The mechanism and the key are named only here. vt_sign, vt_sign_update and vt_sign_final pass
// just the session handle, so the driver has to remember the choice between calls.
CK_RV
vt_sign_init (CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
  return guarded ([&] { return driver ().sign_init (handle, mechanism, key); });
}

// ret_len goes on as a pointer because in Cryptoki it carries the buffer size in and the signature
// length out.
CK_RV
vt_sign (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR signature, CK_ULONG_PTR ret_len)
{
  return guarded ([&] { return driver ().sign (handle, data, len, signature, ret_len); });
}

CK_RV
vt_sign_update (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len)
{
  return guarded ([&] { return driver ().sign_update (handle, data, len); });
}

CK_RV
vt_sign_final (CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG_PTR ret_len)
{
  return guarded ([&] { return driver ().sign_final (handle, signature, ret_len); });
}

CK_RV
vt_verify_init (CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
  return guarded ([&] { return driver ().verify_init (handle, mechanism, key); });
}

// The signature is input here, so its length comes by value, unlike in vt_sign.
CK_RV
vt_verify (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR signature, CK_ULONG sig_len)
{
  return guarded ([&] { return driver ().verify (handle, data, len, signature, sig_len); });
}

CK_RV
vt_verify_update (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len)
{
  return guarded ([&] { return driver ().verify_update (handle, data, len); });
}

CK_RV
vt_verify_final (CK_SESSION_HANDLE handle, CK_BYTE_PTR signature, CK_ULONG sig_len)
{
  return guarded ([&] { return driver ().verify_final (handle, signature, sig_len); });
}

// Decryption has only this call and vt_decrypt; the update and final slots of the function list
// answer unsupported, so a ciphertext has to come in one piece.
CK_RV
vt_decrypt_init (CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
  return guarded ([&] { return driver ().decrypt_init (handle, mechanism, key); });
}

CK_RV
vt_decrypt (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR plain, CK_ULONG_PTR ret_len)
{
  return guarded ([&] { return driver ().decrypt (handle, data, len, plain, ret_len); });
}

// No key is involved, so this takes a mechanism alone; the list leaves C_DigestKey unsupported.
CK_RV
vt_digest_init (CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism)
{
  return guarded ([&] { return driver ().digest_init (handle, mechanism); });
}

CK_RV
vt_digest (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR ret_len)
{
  return guarded ([&] { return driver ().digest (handle, data, len, out, ret_len); });
}

CK_RV
vt_digest_update (CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG len)
{
  return guarded ([&] { return driver ().digest_update (handle, data, len); });
}

CK_RV
vt_digest_final (CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG_PTR ret_len)
{
  return guarded ([&] { return driver ().digest_final (handle, out, ret_len); });
}

CK_RV
vt_generate_random (CK_SESSION_HANDLE handle, CK_BYTE_PTR out, CK_ULONG len)
{
  return guarded ([&] { return driver ().generate_random (handle, out, len); });
}

CK_RV
vt_seed_random (CK_SESSION_HANDLE handle, CK_BYTE_PTR seed, CK_ULONG len)
{
  return guarded ([&] { return driver ().seed_random (handle, seed, len); });
}

// Fills two slots of the function list, C_GetFunctionStatus and C_CancelFunction, which have the
// same signature.
CK_RV
vt_function_status (CK_SESSION_HANDLE handle)
{
  return guarded ([&] { return driver ().function_status (handle); });
}

// Both PINs have the same types, so a swapped pair would still compile; the old one with its
// length comes first.
CK_RV
vt_set_pin (CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR old_pin, CK_ULONG old_len, CK_UTF8CHAR_PTR new_pin,
            CK_ULONG new_len)
{
  return guarded ([&] { return driver ().set_pin (handle, old_pin, old_len, new_pin, new_len); });
}

CK_RV
vt_get_object_size (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ULONG_PTR ret_size)
{
  return guarded ([&] { return driver ().get_object_size (handle, object, ret_size); });
}

CK_RV
vt_create_object (CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR ret_object)
{
  return guarded ([&] { return driver ().create_object (handle, templ, count, ret_object); });
}

CK_RV
vt_destroy_object (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object)
{
  return guarded ([&] { return driver ().destroy_object (handle, object); });
}

CK_RV
vt_set_attribute_value (CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
  return guarded ([&] { return driver ().set_attribute_value (handle, object, templ, count); });
}

// The public template and handle come before the private ones. Their types are the same, so the
// compiler would not notice a swap.
CK_RV
vt_generate_key_pair (CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR public_templ,
                      CK_ULONG public_count, CK_ATTRIBUTE_PTR private_templ, CK_ULONG private_count,
                      CK_OBJECT_HANDLE_PTR ret_public, CK_OBJECT_HANDLE_PTR ret_private)
{
  return guarded ([&] {
    return driver ().generate_key_pair (handle, mechanism, public_templ, public_count, private_templ, private_count,
                                        ret_public, ret_private);
  });
}

CK_RV
vt_wait_for_slot_event (CK_FLAGS flags, CK_SLOT_ID_PTR ret_slot, CK_VOID_PTR reserved)
{
  return guarded ([&] { return driver ().wait_for_slot_event (flags, ret_slot, reserved); });
}

// Fills the list by member name, so the result does not depend on the order of the lines, and each
// assignment makes the compiler check the entry point's signature against the slot.
CK_FUNCTION_LIST
make_function_list ()
{
  // Starts with every pointer null. Callers usually jump through a slot without testing it, so a
  // slot that has no entry point gets unsupported instead of staying null.
  CK_FUNCTION_LIST l{};
  // Major and minor number, read as 2.40. Callers go by it to know which members the structure
  // has.
  l.version = {2, 40};
  l.C_Initialize = vt_initialize;
  l.C_Finalize = vt_finalize;
  l.C_GetInfo = vt_get_info;
  // The list holds its own getter, the same function that the exported symbol calls.
  l.C_GetFunctionList = vt_get_function_list;
  l.C_GetSlotList = vt_get_slot_list;
  l.C_GetSlotInfo = vt_get_slot_info;
  l.C_GetTokenInfo = vt_get_token_info;
  l.C_GetMechanismList = vt_get_mechanism_list;
  l.C_GetMechanismInfo = vt_get_mechanism_info;
  // The slot's type picks the template arguments: C_InitToken takes a slot, a PIN, its length and
  // a label, so this becomes an unsupported with those four parameters.
  l.C_InitToken = unsupported;
  l.C_InitPIN = unsupported;
  l.C_SetPIN = vt_set_pin;
  l.C_OpenSession = vt_open_session;
  l.C_CloseSession = vt_close_session;
  l.C_CloseAllSessions = vt_close_all_sessions;
  l.C_GetSessionInfo = vt_get_session_info;
  l.C_GetOperationState = unsupported;
  l.C_SetOperationState = unsupported;
  l.C_Login = vt_login;
  l.C_Logout = vt_logout;
  l.C_CreateObject = vt_create_object;
  l.C_CopyObject = unsupported;
  l.C_DestroyObject = vt_destroy_object;
  l.C_GetObjectSize = vt_get_object_size;
  l.C_GetAttributeValue = vt_get_attribute_value;
  l.C_SetAttributeValue = vt_set_attribute_value;
  l.C_FindObjectsInit = vt_find_objects_init;
  l.C_FindObjects = vt_find_objects;
  l.C_FindObjectsFinal = vt_find_objects_final;
  l.C_EncryptInit = unsupported;
  l.C_Encrypt = unsupported;
  l.C_EncryptUpdate = unsupported;
  l.C_EncryptFinal = unsupported;
  l.C_DecryptInit = vt_decrypt_init;
  l.C_Decrypt = vt_decrypt;
  l.C_DecryptUpdate = unsupported;
  l.C_DecryptFinal = unsupported;
  l.C_DigestInit = vt_digest_init;
  l.C_Digest = vt_digest;
  l.C_DigestUpdate = vt_digest_update;
  l.C_DigestKey = unsupported;
  l.C_DigestFinal = vt_digest_final;
  l.C_SignInit = vt_sign_init;
  l.C_Sign = vt_sign;
  l.C_SignUpdate = vt_sign_update;
  l.C_SignFinal = vt_sign_final;
  l.C_SignRecoverInit = unsupported;
  l.C_SignRecover = unsupported;
  l.C_VerifyInit = vt_verify_init;
  l.C_Verify = vt_verify;
  l.C_VerifyUpdate = vt_verify_update;
  l.C_VerifyFinal = vt_verify_final;
  l.C_VerifyRecoverInit = unsupported;
  l.C_VerifyRecover = unsupported;
  l.C_DigestEncryptUpdate = unsupported;
  l.C_DecryptDigestUpdate = unsupported;
  l.C_SignEncryptUpdate = unsupported;
  l.C_DecryptVerifyUpdate = unsupported;
  l.C_GenerateKey = unsupported;
  l.C_GenerateKeyPair = vt_generate_key_pair;
  l.C_WrapKey = unsupported;
  l.C_UnwrapKey = unsupported;
  l.C_DeriveKey = unsupported;
  l.C_SeedRandom = vt_seed_random;
  l.C_GenerateRandom = vt_generate_random;
  l.C_GetFunctionStatus = vt_function_status;
  // Shares one function with the slot above, so both calls get whatever the driver's
  // function_status answers.
  l.C_CancelFunction = vt_function_status;
  l.C_WaitForSlotEvent = vt_wait_for_slot_event;
  return l;
}

// One list for the whole process, filled while the module is loaded and so ready before a caller
// can look up C_GetFunctionList. It is not const because the Cryptoki pointer type handed out
// points to a non-const list.
CK_FUNCTION_LIST function_list = make_function_list ();

// Needs no guarded: a null test and a store cannot throw. The driver is not touched either, so
// this works before C_Initialize, which callers reach through this very list.
CK_RV
vt_get_function_list (CK_FUNCTION_LIST_PTR_PTR ret_list)
{
  if (!ret_list)
    return CKR_ARGUMENTS_BAD;
  *ret_list = &function_list;
  return CKR_OK;
}

} // namespace

} // namespace vtoken

// C linkage keeps the name unmangled, as loaders look it up by that string, and the attribute
// keeps it exported even in a build that hides symbols by default.
extern "C" __attribute__ ((visibility ("default"))) CK_RV
C_GetFunctionList (CK_FUNCTION_LIST_PTR_PTR ret_list)
{
  return vtoken::vt_get_function_list (ret_list);
}
