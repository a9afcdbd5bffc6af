/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The driver loaded with dlopen, as any PKCS #11 client loads it, and the
 * small calls the driver tests share. */
#pragma once

#include <gtest/gtest.h>

#include <pkcs11.h>

#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

#include "support/virtual-tokens.h"

namespace stw::test::driver {

/* The function list, loaded once per process. */
inline CK_FUNCTION_LIST_PTR
functions ()
{
  // The lambda runs on the first call only, so a failed load is remembered too and later calls
  // return the same null. The library is never closed, which keeps the pointers in the list valid
  // until the process ends.
  static CK_FUNCTION_LIST_PTR list = [] {
    void *lib = dlopen (stw::test::VirtualTokens::module_path (), RTLD_NOW | RTLD_LOCAL);
    EXPECT_TRUE (lib) << dlerror ();
    if (!lib)
      return static_cast<CK_FUNCTION_LIST_PTR> (nullptr);
    auto get = reinterpret_cast<CK_C_GetFunctionList> (dlsym (lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR l = nullptr;
    EXPECT_EQ (get (&l), CKR_OK);
    return l;
  }();
  return list;
}

inline std::vector<CK_SLOT_ID>
slot_list (CK_FUNCTION_LIST_PTR f, bool present)
{
  // The first call, with no buffer, asks for the count; the second fills the buffer and writes
  // back how many ids it gave, to which the vector is cut.
  CK_ULONG n = 0;
  EXPECT_EQ (f->C_GetSlotList (present, nullptr, &n), CKR_OK);
  std::vector<CK_SLOT_ID> ids (n);
  EXPECT_EQ (f->C_GetSlotList (present, ids.data (), &n), CKR_OK);
  ids.resize (n);
  return ids;
}

inline std::string
label (CK_FUNCTION_LIST_PTR f, CK_SLOT_ID id)
{
  CK_TOKEN_INFO info;
  if (f->C_GetTokenInfo (id, &info) != CKR_OK)
    return "<none>";
  // The label field is blank-padded and has no terminating NUL, hence the explicit length. With
  // blanks alone, npos + 1 wraps to 0 and the result is empty.
  std::string l (reinterpret_cast<char *> (info.label), sizeof info.label);
  return l.substr (0, l.find_last_not_of (' ') + 1);
}

inline CK_RV
login (CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, const char *pin)
{
  // A null pin is sent with length 0, as strlen would not take it.
  return f->C_Login (h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR> (const_cast<char *> (pin)), pin ? strlen (pin) : 0);
}

inline CK_STATE
session_state (CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h)
{
  CK_SESSION_INFO info;
  EXPECT_EQ (f->C_GetSessionInfo (h, &info), CKR_OK);
  return info.state;
}

inline CK_RV
poll_event (CK_FUNCTION_LIST_PTR f, CK_SLOT_ID &id)
{
  return f->C_WaitForSlotEvent (CKF_DONT_BLOCK, &id, nullptr);
}

/* Loads the driver; a test calls initialize () once its slots are set up. */
class VtokenDriver : public ::testing::Test {
protected:
  void SetUp () override
  {
    f_ = functions ();
    ASSERT_TRUE (f_);
  }
  void TearDown () override
  {
    // A test that never got through initialize () has nothing to finalize.
    if (initialized_)
      {
        EXPECT_EQ (f_->C_Finalize (nullptr), CKR_OK);
      }
  }
  void initialize ()
  {
    ASSERT_EQ (f_->C_Initialize (nullptr), CKR_OK);
    initialized_ = true;
  }

  CK_FUNCTION_LIST_PTR f_ = nullptr;
  bool initialized_ = false;
};

} // namespace stw::test::driver
