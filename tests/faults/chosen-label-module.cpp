/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A PKCS #11 module for tests: the virtual driver, whose tokens bear
 * whatever label the test chooses, bytes that the driver itself refuses
 * included. Every call goes to the virtual driver; C_GetTokenInfo then puts
 * $STW_CHOSEN_LABEL (up to 32 bytes) in place of the token's label. */
#include <pkcs11.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace {

CK_C_GetTokenInfo virtual_get_token_info;

CK_RV
get_token_info (CK_SLOT_ID id, CK_TOKEN_INFO_PTR info)
{
  CK_RV rv = virtual_get_token_info (id, info);
  const char *label = getenv ("STW_CHOSEN_LABEL");
  if (rv == CKR_OK && label)
    {
      std::memset (info->label, ' ', sizeof info->label);
      std::memcpy (info->label, label, std::min (sizeof info->label, std::strlen (label)));
    }
  return rv;
}

} // namespace

extern "C" __attribute__ ((visibility ("default"))) CK_RV
C_GetFunctionList (CK_FUNCTION_LIST_PTR_PTR ret_list)
{
  static CK_FUNCTION_LIST *list = [] () -> CK_FUNCTION_LIST * {
    void *library = dlopen (STW_VTOKEN_MODULE, RTLD_NOW | RTLD_LOCAL);
    auto get = library ? reinterpret_cast<CK_C_GetFunctionList> (dlsym (library, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST_PTR virtual_list = nullptr;
    if (!get || get (&virtual_list) != CKR_OK)
      return nullptr;
    static CK_FUNCTION_LIST chosen = *virtual_list;
    virtual_get_token_info = virtual_list->C_GetTokenInfo;
    chosen.C_GetTokenInfo = get_token_info;
    chosen.C_GetFunctionList = C_GetFunctionList;
    return &chosen;
  }();
  if (!ret_list)
    return CKR_ARGUMENTS_BAD;
  if (!list)
    return CKR_GENERAL_ERROR;
  *ret_list = list;
  return CKR_OK;
}
