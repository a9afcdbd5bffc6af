/* A PKCS #11 module for tests whose one token bears whatever label the
 * test chooses, bytes that the virtual driver refuses included: the label
 * is $STW_CHOSEN_LABEL, up to 32 bytes. Its slot (id 1) starts empty; the
 * first slot-event wait inserts the token, the second removes it, and every
 * later wait blocks until C_Finalize. */
#include <pkcs11.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr CK_SLOT_ID kSlot = 1;

std::mutex mutex;
std::condition_variable finalized;
bool initialized;
unsigned long generation;
int waits_served;
bool present;
unsigned long insertion;     /* the current token; sessions belong to one */
CK_SESSION_HANDLE next_handle = 1;
CK_SESSION_HANDLE first_handle_of_insertion = 1;

template <std::size_t N>
void
pad (CK_UTF8CHAR (&field)[N], const std::string &text)
{
  std::memset (field, ' ', N);
  std::memcpy (field, text.data (), std::min (N, text.size ()));
}

template <typename... Args>
CK_RV
unsupported (Args...)
{
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV
initialize (CK_VOID_PTR)
{
  std::lock_guard lock (mutex);
  if (initialized)
    return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  initialized = true;
  return CKR_OK;
}

CK_RV
finalize (CK_VOID_PTR)
{
  std::lock_guard lock (mutex);
  if (!initialized)
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  initialized = false;
  generation++;
  finalized.notify_all ();
  return CKR_OK;
}

CK_RV
get_info (CK_INFO_PTR info)
{
  std::memset (info, 0, sizeof *info);
  info->cryptokiVersion = {2, 40};
  pad (info->manufacturerID, "tests");
  pad (info->libraryDescription, "Chosen label module");
  return CKR_OK;
}

CK_RV
get_slot_list (CK_BBOOL token_present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
{
  std::lock_guard lock (mutex);
  CK_ULONG n = !token_present || present ? 1 : 0;
  if (list && *count < n)
    {
      *count = n;
      return CKR_BUFFER_TOO_SMALL;
    }
  if (list && n)
    list[0] = kSlot;
  *count = n;
  return CKR_OK;
}

CK_RV
get_slot_info (CK_SLOT_ID id, CK_SLOT_INFO_PTR info)
{
  std::lock_guard lock (mutex);
  if (id != kSlot)
    return CKR_SLOT_ID_INVALID;
  std::memset (info, 0, sizeof *info);
  pad (info->slotDescription, "Chosen label slot");
  pad (info->manufacturerID, "tests");
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (present ? CKF_TOKEN_PRESENT : 0);
  return CKR_OK;
}

CK_RV
get_token_info (CK_SLOT_ID id, CK_TOKEN_INFO_PTR info)
{
  std::lock_guard lock (mutex);
  if (id != kSlot)
    return CKR_SLOT_ID_INVALID;
  if (!present)
    return CKR_TOKEN_NOT_PRESENT;
  const char *label = getenv ("STW_CHOSEN_LABEL");
  std::memset (info, 0, sizeof *info);
  pad (info->label, label ? label : "chosen");
  pad (info->manufacturerID, "tests");
  pad (info->model, "chosen label");
  pad (info->serialNumber, std::to_string (insertion));
  pad (info->utcTime, "");
  info->flags = CKF_TOKEN_INITIALIZED | CKF_WRITE_PROTECTED;
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulMaxPinLen = 64;
  info->ulMinPinLen = 1;
  info->ulTotalPublicMemory = info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  return CKR_OK;
}

CK_RV
get_mechanism_list (CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR count)
{
  if (id != kSlot)
    return CKR_SLOT_ID_INVALID;
  *count = 0;
  return CKR_OK;
}

CK_RV
open_session (CK_SLOT_ID id, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session)
{
  std::lock_guard lock (mutex);
  if (id != kSlot)
    return CKR_SLOT_ID_INVALID;
  if (!present)
    return CKR_TOKEN_NOT_PRESENT;
  *session = next_handle++;
  return CKR_OK;
}

CK_RV
close_session (CK_SESSION_HANDLE)
{
  return CKR_OK;
}

CK_RV
close_all_sessions (CK_SLOT_ID)
{
  return CKR_OK;
}

/* Sessions of an earlier insertion are gone. */
CK_RV
get_session_info (CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info)
{
  std::lock_guard lock (mutex);
  if (!present || session < first_handle_of_insertion || session >= next_handle)
    return CKR_SESSION_HANDLE_INVALID;
  info->slotID = kSlot;
  info->state = CKS_RO_PUBLIC_SESSION;
  info->flags = CKF_SERIAL_SESSION;
  info->ulDeviceError = 0;
  return CKR_OK;
}

CK_RV
find_objects_init (CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG)
{
  return CKR_OK;
}

CK_RV
find_objects (CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR count)
{
  *count = 0;
  return CKR_OK;
}

CK_RV
find_objects_final (CK_SESSION_HANDLE)
{
  return CKR_OK;
}

CK_RV
wait_for_slot_event (CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR)
{
  std::unique_lock lock (mutex);
  if (!initialized)
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (waits_served < 2)
    {
      present = waits_served++ == 0;
      if (present)
        {
          insertion++;
          first_handle_of_insertion = next_handle;
        }
      *slot = kSlot;
      return CKR_OK;
    }
  if (flags & CKF_DONT_BLOCK)
    return CKR_NO_EVENT;
  const unsigned long started = generation;
  finalized.wait (lock, [&] { return generation != started; });
  return CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV get_function_list (CK_FUNCTION_LIST_PTR_PTR list);

CK_FUNCTION_LIST
make_function_list ()
{
  CK_FUNCTION_LIST l{};
  l.version = {2, 40};
  l.C_Initialize = initialize;
  l.C_Finalize = finalize;
  l.C_GetInfo = get_info;
  l.C_GetFunctionList = get_function_list;
  l.C_GetSlotList = get_slot_list;
  l.C_GetSlotInfo = get_slot_info;
  l.C_GetTokenInfo = get_token_info;
  l.C_GetMechanismList = get_mechanism_list;
  l.C_GetMechanismInfo = unsupported;
  l.C_InitToken = unsupported;
  l.C_InitPIN = unsupported;
  l.C_SetPIN = unsupported;
  l.C_OpenSession = open_session;
  l.C_CloseSession = close_session;
  l.C_CloseAllSessions = close_all_sessions;
  l.C_GetSessionInfo = get_session_info;
  l.C_GetOperationState = unsupported;
  l.C_SetOperationState = unsupported;
  l.C_Login = unsupported;
  l.C_Logout = unsupported;
  l.C_CreateObject = unsupported;
  l.C_CopyObject = unsupported;
  l.C_DestroyObject = unsupported;
  l.C_GetObjectSize = unsupported;
  l.C_GetAttributeValue = unsupported;
  l.C_SetAttributeValue = unsupported;
  l.C_FindObjectsInit = find_objects_init;
  l.C_FindObjects = find_objects;
  l.C_FindObjectsFinal = find_objects_final;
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
  l.C_SignInit = unsupported;
  l.C_Sign = unsupported;
  l.C_SignUpdate = unsupported;
  l.C_SignFinal = unsupported;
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
  l.C_WaitForSlotEvent = wait_for_slot_event;
  return l;
}

CK_FUNCTION_LIST function_list = make_function_list ();

CK_RV
get_function_list (CK_FUNCTION_LIST_PTR_PTR list)
{
  if (!list)
    return CKR_ARGUMENTS_BAD;
  *list = &function_list;
  return CKR_OK;
}

} // namespace

extern "C" __attribute__ ((visibility ("default"))) CK_RV
C_GetFunctionList (CK_FUNCTION_LIST_PTR_PTR list)
{
  return get_function_list (list);
}
