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
  // An exception unwinds through in_driver on its way here, which releases the driver's mutex, so
  // later calls are not locked out. The function is noexcept: anything that got past these
  // handlers would end the process.
  try
    {
      return f ();
    }
  catch (const std::bad_alloc &)
    {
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
  // Answers without looking at its arguments or the driver, so the result is the same before and
  // after C_Initialize.
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// Declared early because make_function_list stores its address, while its body needs
// function_list, which make_function_list fills.
CK_RV vt_get_function_list (CK_FUNCTION_LIST_PTR_PTR ret_list);

// This and the wrappers below only forward to the one Driver. driver () is called inside the
// lambda, so that an exception from it is turned into a return code too. Argument checks and
// locking are left to the driver.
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

// The application pointer and the notify callback are dropped here, so the driver has nothing to
// call back and sessions give no notifications.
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

// PKCS #11 PINs are not NUL-terminated, so the length must travel with the pointer.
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

CK_RV
vt_sign_init (CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
  return guarded ([&] { return driver ().sign_init (handle, mechanism, key); });
}

// ret_len is both input and output under PKCS #11: the size of the signature buffer going in, the
// signature's length coming out. It is passed on as it came, as in vt_sign_final.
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

// May block for a long time. The wrapper holds no lock of its own, and the driver gives up its
// mutex while it sleeps, so other entry points, C_Finalize among them, can still run.
CK_RV
vt_wait_for_slot_event (CK_FLAGS flags, CK_SLOT_ID_PTR ret_slot, CK_VOID_PTR reserved)
{
  return guarded ([&] { return driver ().wait_for_slot_event (flags, ret_slot, reserved); });
}

CK_FUNCTION_LIST
make_function_list ()
{
  CK_FUNCTION_LIST l{};
  // Major and minor number. Callers read it to learn which members the structure has, so it must
  // match the header's layout.
  l.version = {2, 40};
  l.C_Initialize = vt_initialize;
  l.C_Finalize = vt_finalize;
  l.C_GetInfo = vt_get_info;
  l.C_GetFunctionList = vt_get_function_list;
  l.C_GetSlotList = vt_get_slot_list;
  l.C_GetSlotInfo = vt_get_slot_info;
  l.C_GetTokenInfo = vt_get_token_info;
  l.C_GetMechanismList = vt_get_mechanism_list;
  l.C_GetMechanismInfo = vt_get_mechanism_info;
  l.C_InitToken = unsupported;
  l.C_InitPIN = unsupported;
  l.C_SetPIN = unsupported;
  l.C_OpenSession = vt_open_session;
  l.C_CloseSession = vt_close_session;
  l.C_CloseAllSessions = vt_close_all_sessions;
  l.C_GetSessionInfo = vt_get_session_info;
  l.C_GetOperationState = unsupported;
  l.C_SetOperationState = unsupported;
  l.C_Login = vt_login;
  l.C_Logout = vt_logout;
  l.C_CreateObject = unsupported;
  l.C_CopyObject = unsupported;
  l.C_DestroyObject = unsupported;
  l.C_GetObjectSize = unsupported;
  l.C_GetAttributeValue = vt_get_attribute_value;
  l.C_SetAttributeValue = unsupported;
  l.C_FindObjectsInit = vt_find_objects_init;
  l.C_FindObjects = vt_find_objects;
  l.C_FindObjectsFinal = vt_find_objects_final;
  // Signing is the only cryptographic operation offered. The key objects say the same:
  // CKA_DECRYPT, CKA_ENCRYPT and CKA_VERIFY are false in objects.cpp, and a change here has to go
  // along with one there.
  l.C_EncryptInit = unsupported;
  l.C_Encrypt = unsupported;
  l.C_EncryptUpdate = unsupported;
  l.C_EncryptFinal = unsupported;
  l.C_DecryptInit = unsupported;
  l.C_Decrypt = unsupported;
  l.C_DecryptUpdate = unsupported;
  l.C_DecryptFinal = unsupported;
  l.C_DigestInit = unsupported;
  l.C_Digest = unsupported;
  l.C_DigestUpdate = unsupported;
  l.C_DigestKey = unsupported;
  l.C_DigestFinal = unsupported;
  l.C_SignInit = vt_sign_init;
  l.C_Sign = vt_sign;
  l.C_SignUpdate = vt_sign_update;
  l.C_SignFinal = vt_sign_final;
  l.C_SignRecoverInit = unsupported;
  l.C_SignRecover = unsupported;
  l.C_VerifyInit = unsupported;
  l.C_Verify = unsupported;
  l.C_VerifyUpdate = unsupported;
  l.C_VerifyFinal = unsupported;
  l.C_VerifyRecoverInit = unsupported;
  l.C_VerifyRecover = unsupported;
  l.C_DigestEncryptUpdate = unsupported;
  l.C_DecryptDigestUpdate = unsupported;
  l.C_SignEncryptUpdate = unsupported;
  l.C_DecryptVerifyUpdate = unsupported;
  l.C_GenerateKey = unsupported;
  l.C_GenerateKeyPair = unsupported;
  l.C_WrapKey = unsupported;
  l.C_UnwrapKey = unsupported;
  l.C_DeriveKey = unsupported;
  l.C_SeedRandom = unsupported;
  l.C_GenerateRandom = unsupported;
  l.C_GetFunctionStatus = unsupported;
  l.C_CancelFunction = unsupported;
  l.C_WaitForSlotEvent = vt_wait_for_slot_event;
  return l;
}

// Built once when the module is loaded. It has static storage because callers keep the pointer for
// as long as they use the module.
CK_FUNCTION_LIST function_list = make_function_list ();

// Needs no guarded, as nothing here can throw. It takes no lock and does not ask whether the
// driver is initialized: callers need the list to find C_Initialize in the first place.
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

// C linkage keeps the plain name that applications look up with dlsym, and the attribute exports
// it even where the build hides symbols by default.
extern "C" __attribute__ ((visibility ("default"))) CK_RV
C_GetFunctionList (CK_FUNCTION_LIST_PTR_PTR ret_list)
{
  return vtoken::vt_get_function_list (ret_list);
}
