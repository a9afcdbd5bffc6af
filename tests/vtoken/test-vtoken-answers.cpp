/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The driver's answers as the standard gives them, call by call: before
 * C_Initialize, and on a token that carries keys with a read-only and a
 * read-write session open. */
#include <gtest/gtest.h>

#include <pkcs11.h>

#include <functional>
#include <string>
#include <vector>

#include "driver-client.h"
#include "support/virtual-tokens.h"

using namespace stw::test::driver;
using stw::test::TestKeys;
using stw::test::VirtualTokens;

namespace {

using Call = std::function<CK_RV (CK_FUNCTION_LIST_PTR f)>;

// One row: a call on the function list and the return value it must give. The name becomes part of
// the test's name, so it must be unique in its table and hold only letters, digits and
// underscores.
struct Answer {
  const char *name;
  Call call;
  CK_RV expected;
};

// googletest finds this by the argument's type and uses it in failure messages; without it the
// struct would be printed as raw bytes.
void
PrintTo (const Answer &a, std::ostream *os)
{
  *os << a.name;
}

// Scratch memory for the rows of both tables, as input and as output. Its contents carry over from
// one row to the next in a process, so no expected answer may depend on them.
CK_BYTE buffer[512];
// Passed as the in-out size and also as a plain output, as for an object's size. Nothing sets it
// back to 512, so a row that needs the full size must not count on finding it here.
CK_ULONG length = sizeof buffer;
// Passed in many rows that need some mechanism, even for signing, decrypting and key generation,
// where a digest mechanism would not fit. Those rows still expect the not-initialized or
// not-supported answer, so the driver must give it before it looks at the mechanism.
CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
// Passed with a count of 0 in each use: a valid pointer to an empty template, so that a null
// pointer cannot be what a call objects to.
CK_ATTRIBUTE no_template[1];
CK_OBJECT_HANDLE object_out;
// No session is open when the first table runs, so this handle means nothing there. Where the
// driver has the function, the answer must still be CKR_CRYPTOKI_NOT_INITIALIZED and not
// CKR_SESSION_HANDLE_INVALID: the check for initialization goes before the check of the handle.
constexpr CK_SESSION_HANDLE kSession = 1;

/* Every function of the list before C_Initialize: those the driver has
 * say so, the others that they are not there. */
const Answer before_initialize[] = {
    {"C_Finalize", [] (auto f) { return f->C_Finalize (nullptr); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_GetInfo",
     [] (auto f) {
       CK_INFO i;
       return f->C_GetInfo (&i);
     },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_GetSlotList", [] (auto f) { return f->C_GetSlotList (CK_FALSE, nullptr, &length); },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_GetSlotInfo",
     [] (auto f) {
       CK_SLOT_INFO i;
       return f->C_GetSlotInfo (0, &i);
     },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_GetTokenInfo",
     [] (auto f) {
       CK_TOKEN_INFO i;
       return f->C_GetTokenInfo (0, &i);
     },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_GetMechanismList", [] (auto f) { return f->C_GetMechanismList (0, nullptr, &length); },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_GetMechanismInfo",
     [] (auto f) {
       CK_MECHANISM_INFO i;
       return f->C_GetMechanismInfo (0, CKM_SHA256, &i);
     },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_InitToken", [] (auto f) { return f->C_InitToken (0, nullptr, 0, buffer); }, CKR_FUNCTION_NOT_SUPPORTED},
    {"C_InitPIN", [] (auto f) { return f->C_InitPIN (kSession, nullptr, 0); }, CKR_FUNCTION_NOT_SUPPORTED},
    {"C_SetPIN", [] (auto f) { return f->C_SetPIN (kSession, buffer, 4, buffer, 4); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_OpenSession",
     [] (auto f) {
       CK_SESSION_HANDLE h;
       return f->C_OpenSession (0, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
     },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_CloseSession", [] (auto f) { return f->C_CloseSession (kSession); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_CloseAllSessions", [] (auto f) { return f->C_CloseAllSessions (0); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_GetSessionInfo",
     [] (auto f) {
       CK_SESSION_INFO i;
       return f->C_GetSessionInfo (kSession, &i);
     },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_GetOperationState", [] (auto f) { return f->C_GetOperationState (kSession, nullptr, &length); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_SetOperationState", [] (auto f) { return f->C_SetOperationState (kSession, buffer, 1, 0, 0); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_Login", [] (auto f) { return f->C_Login (kSession, CKU_USER, buffer, 4); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_Logout", [] (auto f) { return f->C_Logout (kSession); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_CreateObject", [] (auto f) { return f->C_CreateObject (kSession, no_template, 0, &object_out); },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_CopyObject", [] (auto f) { return f->C_CopyObject (kSession, 1, no_template, 0, &object_out); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_DestroyObject", [] (auto f) { return f->C_DestroyObject (kSession, 1); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_GetObjectSize", [] (auto f) { return f->C_GetObjectSize (kSession, 1, &length); },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_GetAttributeValue", [] (auto f) { return f->C_GetAttributeValue (kSession, 1, no_template, 0); },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_SetAttributeValue", [] (auto f) { return f->C_SetAttributeValue (kSession, 1, no_template, 0); },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_FindObjectsInit", [] (auto f) { return f->C_FindObjectsInit (kSession, no_template, 0); },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_FindObjects", [] (auto f) { return f->C_FindObjects (kSession, &object_out, 1, &length); },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_FindObjectsFinal", [] (auto f) { return f->C_FindObjectsFinal (kSession); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_EncryptInit", [] (auto f) { return f->C_EncryptInit (kSession, &sha256, 1); }, CKR_FUNCTION_NOT_SUPPORTED},
    {"C_Encrypt", [] (auto f) { return f->C_Encrypt (kSession, buffer, 1, buffer, &length); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_EncryptUpdate", [] (auto f) { return f->C_EncryptUpdate (kSession, buffer, 1, buffer, &length); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_EncryptFinal", [] (auto f) { return f->C_EncryptFinal (kSession, buffer, &length); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_DecryptInit", [] (auto f) { return f->C_DecryptInit (kSession, &sha256, 1); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_Decrypt", [] (auto f) { return f->C_Decrypt (kSession, buffer, 1, buffer, &length); },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_DecryptUpdate", [] (auto f) { return f->C_DecryptUpdate (kSession, buffer, 1, buffer, &length); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_DecryptFinal", [] (auto f) { return f->C_DecryptFinal (kSession, buffer, &length); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_DigestInit", [] (auto f) { return f->C_DigestInit (kSession, &sha256); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_Digest", [] (auto f) { return f->C_Digest (kSession, buffer, 1, buffer, &length); },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_DigestUpdate", [] (auto f) { return f->C_DigestUpdate (kSession, buffer, 1); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_DigestKey", [] (auto f) { return f->C_DigestKey (kSession, 1); }, CKR_FUNCTION_NOT_SUPPORTED},
    {"C_DigestFinal", [] (auto f) { return f->C_DigestFinal (kSession, buffer, &length); },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_SignInit", [] (auto f) { return f->C_SignInit (kSession, &sha256, 1); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_Sign", [] (auto f) { return f->C_Sign (kSession, buffer, 1, buffer, &length); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_SignUpdate", [] (auto f) { return f->C_SignUpdate (kSession, buffer, 1); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_SignFinal", [] (auto f) { return f->C_SignFinal (kSession, buffer, &length); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_SignRecoverInit", [] (auto f) { return f->C_SignRecoverInit (kSession, &sha256, 1); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_SignRecover", [] (auto f) { return f->C_SignRecover (kSession, buffer, 1, buffer, &length); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_VerifyInit", [] (auto f) { return f->C_VerifyInit (kSession, &sha256, 1); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_Verify", [] (auto f) { return f->C_Verify (kSession, buffer, 1, buffer, 1); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_VerifyUpdate", [] (auto f) { return f->C_VerifyUpdate (kSession, buffer, 1); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_VerifyFinal", [] (auto f) { return f->C_VerifyFinal (kSession, buffer, 1); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_VerifyRecoverInit", [] (auto f) { return f->C_VerifyRecoverInit (kSession, &sha256, 1); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_VerifyRecover", [] (auto f) { return f->C_VerifyRecover (kSession, buffer, 1, buffer, &length); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_DigestEncryptUpdate", [] (auto f) { return f->C_DigestEncryptUpdate (kSession, buffer, 1, buffer, &length); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_DecryptDigestUpdate", [] (auto f) { return f->C_DecryptDigestUpdate (kSession, buffer, 1, buffer, &length); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_SignEncryptUpdate", [] (auto f) { return f->C_SignEncryptUpdate (kSession, buffer, 1, buffer, &length); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_DecryptVerifyUpdate", [] (auto f) { return f->C_DecryptVerifyUpdate (kSession, buffer, 1, buffer, &length); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_GenerateKey", [] (auto f) { return f->C_GenerateKey (kSession, &sha256, no_template, 0, &object_out); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_GenerateKeyPair",
     [] (auto f) {
       CK_OBJECT_HANDLE other;
       return f->C_GenerateKeyPair (kSession, &sha256, no_template, 0, no_template, 0, &object_out, &other);
     },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_WrapKey", [] (auto f) { return f->C_WrapKey (kSession, &sha256, 1, 2, buffer, &length); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_UnwrapKey",
     [] (auto f) { return f->C_UnwrapKey (kSession, &sha256, 1, buffer, 1, no_template, 0, &object_out); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_DeriveKey", [] (auto f) { return f->C_DeriveKey (kSession, &sha256, 1, no_template, 0, &object_out); },
     CKR_FUNCTION_NOT_SUPPORTED},
    {"C_SeedRandom", [] (auto f) { return f->C_SeedRandom (kSession, buffer, 1); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_GenerateRandom", [] (auto f) { return f->C_GenerateRandom (kSession, buffer, 1); },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_GetFunctionStatus", [] (auto f) { return f->C_GetFunctionStatus (kSession); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_CancelFunction", [] (auto f) { return f->C_CancelFunction (kSession); }, CKR_CRYPTOKI_NOT_INITIALIZED},
    {"C_WaitForSlotEvent",
     [] (auto f) {
       CK_SLOT_ID id;
       return f->C_WaitForSlotEvent (CKF_DONT_BLOCK, &id, nullptr);
     },
     CKR_CRYPTOKI_NOT_INITIALIZED},
    /* The standard's sixth field is reserved. */
    {"C_InitializeWithReserved",
     [] (auto f) {
       // The braces zero the mutex callbacks and the flags, which leaves the non-null reserved
       // field as the one thing to object to. The row calls C_Initialize directly, so initialized_
       // stays false and TearDown does not finalize, in line with a refused initialization.
       CK_C_INITIALIZE_ARGS args{};
       args.LibraryParameters = reinterpret_cast<CK_CHAR_PTR *> (buffer);
       return f->C_Initialize (&args);
     },
     CKR_ARGUMENTS_BAD},
};

// VtokenDriver is already a ::testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class VtokenBeforeInitialize : public VtokenDriver, public ::testing::WithParamInterface<Answer> {};

// Must not call initialize (). The card is in slot 0 so that an empty slot cannot be the reason
// for a refusal in the rows that name it. The order of the rows does not matter, since none is
// expected to leave the driver initialized.
TEST_P (VtokenBeforeInitialize, Answers)
{
  VirtualTokens tokens (1);
  tokens.insert (0, "card", "1234");
  EXPECT_EQ (GetParam ().call (f_), GetParam ().expected);
}

INSTANTIATE_TEST_SUITE_P (Calls, VtokenBeforeInitialize, ::testing::ValuesIn (before_initialize),
                          [] (const auto &info) { return std::string (info.param.name); });

// The table has 67 rows. Take off C_InitializeWithReserved, which is an extra case and not a
// function of the list, and 66 remain; C_Initialize, C_GetFunctionList and the version, which have
// no row, make 69. That equals the size of the structure in pointers, as the small version field
// is padded to the size of one. A function added to the structure without a row breaks the
// equation.
TEST (VtokenFunctionList, HoldsEveryFunctionOfTheList)
{
  /* The table above has a row for each, so that a new one is not forgotten. */
  EXPECT_EQ (std::size (before_initialize) - 1 + 3 /* C_Initialize, C_GetFunctionList and the version */,
             sizeof (CK_FUNCTION_LIST) / sizeof (void *));
  CK_FUNCTION_LIST_PTR f = functions ();
  ASSERT_TRUE (f);
  // Starts at 1 because entry 0 holds the version, not a pointer. The functions the driver does
  // not offer need an entry as well: a null one would crash the rows that expect
  // CKR_FUNCTION_NOT_SUPPORTED from it.
  for (std::size_t i = 1; i < sizeof (CK_FUNCTION_LIST) / sizeof (void *); i++)
    EXPECT_NE (reinterpret_cast<void *const *> (f)[i], nullptr) << "entry " << i;
}

/* After C_Initialize: a token that carries keys and needs the login, with
 * a read-only session (ro) and a read-write one (rw), not logged in. */
struct Open {
  CK_FUNCTION_LIST_PTR f;
  CK_SESSION_HANDLE ro, rw;
  CK_OBJECT_HANDLE cert, rsa_private, ec_private, ec_public;
};

struct SessionAnswer {
  const char *name;
  std::function<CK_RV (const Open &)> call;
  CK_RV expected;
};

void
PrintTo (const SessionAnswer &a, std::ostream *os)
{
  *os << a.name;
}

// The user PIN of the card that the Answers test inserts; the two must match. Calls pass length 4,
// which leaves out the NUL that the array holds as its fifth byte. PKCS #11 takes a non-const
// pointer, hence the array of CK_BYTE.
CK_BYTE pin[] = "1234";
// Holds a label and no object class, borrowing the PIN's bytes as the value. The rows that pass it
// expect a refusal because of the token, so the template must not be judged first.
CK_ATTRIBUTE data_object[] = {{CKA_LABEL, pin, 4}};

// Each row gets a token, sessions and handles of its own from the Answers test, so it may log in,
// close a session or start an operation with no effect on the next one.
const SessionAnswer with_sessions[] = {
    {"GetFunctionStatusIsNotParallel", [] (const Open &o) { return o.f->C_GetFunctionStatus (o.ro); },
     CKR_FUNCTION_NOT_PARALLEL},
    {"CancelFunctionIsNotParallel", [] (const Open &o) { return o.f->C_CancelFunction (o.rw); },
     CKR_FUNCTION_NOT_PARALLEL},
    {"GetFunctionStatusOfNoSession", [] (const Open &o) { return o.f->C_GetFunctionStatus (o.rw + 100); },
     CKR_SESSION_HANDLE_INVALID},
    {"MechanismInfoWithoutBuffer", [] (const Open &o) { return o.f->C_GetMechanismInfo (0, CKM_ECDSA, nullptr); },
     CKR_ARGUMENTS_BAD},
    {"MechanismInfoOfNoneWithoutBuffer",
     [] (const Open &o) { return o.f->C_GetMechanismInfo (0, CKM_SHA1_RSA_PKCS, nullptr); }, CKR_ARGUMENTS_BAD},
    {"SecurityOfficerWhileReadOnlySessionsExist", [] (const Open &o) { return o.f->C_Login (o.rw, CKU_SO, pin, 4); },
     CKR_SESSION_READ_ONLY_EXISTS},
    {"SecurityOfficerWithoutReadOnlySessions",
     [] (const Open &o) {
       // The security officer cannot log in while a read-only session exists, as the row above
       // shows. With ro closed the call gets as far as the PIN, and there the user's PIN is not
       // the officer's.
       EXPECT_EQ (o.f->C_CloseSession (o.ro), CKR_OK);
       return o.f->C_Login (o.rw, CKU_SO, pin, 4);
     },
     CKR_PIN_INCORRECT},
    {"ContextSpecificLoginWithoutAnOperation",
     [] (const Open &o) { return o.f->C_Login (o.ro, CKU_CONTEXT_SPECIFIC, pin, 4); }, CKR_OPERATION_NOT_INITIALIZED},
    {"UnknownUserType", [] (const Open &o) { return o.f->C_Login (o.ro, 7, pin, 4); }, CKR_USER_TYPE_INVALID},
    {"ObjectSize", [] (const Open &o) { return o.f->C_GetObjectSize (o.ro, o.cert, &length); }, CKR_OK},
    {"ObjectSizeWithoutBuffer", [] (const Open &o) { return o.f->C_GetObjectSize (o.ro, o.cert, nullptr); },
     CKR_ARGUMENTS_BAD},
    {"ObjectSizeOfAHiddenKey", [] (const Open &o) { return o.f->C_GetObjectSize (o.ro, o.rsa_private, &length); },
     CKR_OBJECT_HANDLE_INVALID},
    {"GenerateRandom", [] (const Open &o) { return o.f->C_GenerateRandom (o.ro, buffer, sizeof buffer); }, CKR_OK},
    {"GenerateRandomWithoutBuffer", [] (const Open &o) { return o.f->C_GenerateRandom (o.ro, nullptr, 1); },
     CKR_ARGUMENTS_BAD},
    {"SeedRandom", [] (const Open &o) { return o.f->C_SeedRandom (o.ro, buffer, 16); }, CKR_OK},
    {"SetPinInAReadOnlySession", [] (const Open &o) { return o.f->C_SetPIN (o.ro, pin, 4, pin, 4); },
     CKR_SESSION_READ_ONLY},
    {"CreateObjectOnATokenThatIsNotWritable",
     [] (const Open &o) { return o.f->C_CreateObject (o.rw, data_object, 1, &object_out); }, CKR_TOKEN_WRITE_PROTECTED},
    {"DestroyObjectOnATokenThatIsNotWritable", [] (const Open &o) { return o.f->C_DestroyObject (o.rw, o.cert); },
     CKR_ACTION_PROHIBITED},
    {"SetAttributeOnATokenThatIsNotWritable",
     [] (const Open &o) { return o.f->C_SetAttributeValue (o.rw, o.cert, data_object, 1); }, CKR_ACTION_PROHIBITED},
    {"GenerateKeyPairOnATokenThatIsNotWritable",
     [] (const Open &o) {
       // The mechanism fits, but no curve is given in a template. The expected answer is about
       // write protection, so that check must come before the one for missing attributes.
       CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
       CK_OBJECT_HANDLE a, b;
       return o.f->C_GenerateKeyPair (o.rw, &m, nullptr, 0, nullptr, 0, &a, &b);
     },
     CKR_TOKEN_WRITE_PROTECTED},
    {"VerifyWithoutInit", [] (const Open &o) { return o.f->C_Verify (o.ro, buffer, 1, buffer, 64); },
     CKR_OPERATION_NOT_INITIALIZED},
    {"DecryptWithoutInit", [] (const Open &o) { return o.f->C_Decrypt (o.ro, buffer, 1, buffer, &length); },
     CKR_OPERATION_NOT_INITIALIZED},
    {"DigestWithoutInit", [] (const Open &o) { return o.f->C_Digest (o.ro, buffer, 1, buffer, &length); },
     CKR_OPERATION_NOT_INITIALIZED},
    {"DigestOfAnUnknownHash",
     [] (const Open &o) {
       CK_MECHANISM m{CKM_MD5, nullptr, 0};
       return o.f->C_DigestInit (o.ro, &m);
     },
     CKR_MECHANISM_INVALID},
    {"DigestInitTwice",
     [] (const Open &o) {
       // The first call has to succeed, or the answer of the second would prove nothing: a session
       // holds one digest operation, and starting another does not replace it.
       EXPECT_EQ (o.f->C_DigestInit (o.ro, &sha256), CKR_OK);
       return o.f->C_DigestInit (o.ro, &sha256);
     },
     CKR_OPERATION_ACTIVE},
    {"VerifyWithAPrivateKey",
     [] (const Open &o) {
       CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
       // Without the login the private key is hidden, as ObjectSizeOfAHiddenKey shows, and the
       // call would fail for that reason instead of for the key's missing right to verify.
       EXPECT_EQ (login (o.f, o.ro, "1234"), CKR_OK);
       return o.f->C_VerifyInit (o.ro, &m, o.ec_private);
     },
     CKR_KEY_FUNCTION_NOT_PERMITTED},
    {"SignWithAPublicKey",
     [] (const Open &o) {
       CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
       return o.f->C_SignInit (o.ro, &m, o.ec_public);
     },
     CKR_KEY_FUNCTION_NOT_PERMITTED},
    {"DecryptWithASignatureKey",
     [] (const Open &o) {
       CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
       // After the login the RSA key is visible and the mechanism suits its type; what remains to
       // refuse is that this key may sign but not decrypt.
       EXPECT_EQ (login (o.f, o.ro, "1234"), CKR_OK);
       return o.f->C_DecryptInit (o.ro, &m, o.rsa_private);
     },
     CKR_KEY_FUNCTION_NOT_PERMITTED},
    {"DecryptWithAnEcKey",
     [] (const Open &o) {
       // An EC key with an RSA mechanism is wrong in two ways, type and permitted use. The row
       // fixes that the answer is the one about use.
       CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
       EXPECT_EQ (login (o.f, o.ro, "1234"), CKR_OK);
       return o.f->C_DecryptInit (o.ro, &m, o.ec_private);
     },
     CKR_KEY_FUNCTION_NOT_PERMITTED},
    {"EncryptIsNotOffered", [] (const Open &o) { return o.f->C_EncryptInit (o.ro, &sha256, o.ec_public); },
     CKR_FUNCTION_NOT_SUPPORTED},
};

class VtokenWithSessions : public VtokenDriver, public ::testing::WithParamInterface<SessionAnswer> {
protected:
  // Returns the first object of that class and label which the session can see, or
  // CK_INVALID_HANDLE if there is none. The template points at the parameters, which outlive the
  // three calls, and the label's length leaves out the terminating NUL.
  CK_OBJECT_HANDLE find (CK_OBJECT_CLASS object_class, const std::string &label, CK_SESSION_HANDLE h)
  {
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &object_class, sizeof object_class},
                            {CKA_LABEL, const_cast<char *> (label.data ()), label.size ()}};
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    CK_ULONG n = 0;
    EXPECT_EQ (f_->C_FindObjectsInit (h, templ, 2), CKR_OK);
    EXPECT_EQ (f_->C_FindObjects (h, &found, 1, &n), CKR_OK);
    // Ends the search; while it is open, the next C_FindObjectsInit in the same session, which the
    // test below makes, would be refused with CKR_OPERATION_ACTIVE.
    EXPECT_EQ (f_->C_FindObjectsFinal (h), CKR_OK);
    return found;
  }
};

TEST_P (VtokenWithSessions, Answers)
{
  VirtualTokens tokens (1);
  tokens.mode ({"login", "0", "required"});
  tokens.insert (0, "Key card", "1234", TestKeys::options ({"rsa", "ec"}));
  initialize ();
  Open o{f_, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION, nullptr, nullptr, &o.ro), CKR_OK);
  ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &o.rw), CKR_OK);
  o.cert = find (CKO_CERTIFICATE, "RSA test", o.ro);
  o.ec_public = find (CKO_PUBLIC_KEY, "EC test", o.ro);
  /* The private keys' handles follow their public keys'. */
  o.rsa_private = find (CKO_PUBLIC_KEY, "RSA test", o.ro) + 1;
  // The private keys cannot be searched for here: that needs a login, and the rows count on
  // sessions that are not logged in. So their handles are derived, for example 5 for the private
  // key if the public one is 4. A change in the order in which the driver numbers objects breaks
  // this.
  o.ec_private = o.ec_public + 1;
  EXPECT_EQ (GetParam ().call (o), GetParam ().expected);
}

INSTANTIATE_TEST_SUITE_P (Calls, VtokenWithSessions, ::testing::ValuesIn (with_sessions),
                          [] (const auto &info) { return std::string (info.param.name); });

// Three sessions are opened, one read-only and two read-write, which gives the counts 3 and 2
// below. No login takes place, so rw2 is in the public state.
TEST_F (VtokenDriver, TokenInfoCountsReadWriteSessionsAndRandomBytesDiffer)
{
  VirtualTokens tokens (1);
  tokens.insert (0, "card");
  initialize ();
  CK_SESSION_HANDLE ro, rw1, rw2;
  ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
  ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw1), CKR_OK);
  ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw2), CKR_OK);
  CK_TOKEN_INFO info;
  ASSERT_EQ (f_->C_GetTokenInfo (0, &info), CKR_OK);
  EXPECT_EQ (info.ulSessionCount, 3u);
  EXPECT_EQ (info.ulRwSessionCount, 2u);
  EXPECT_EQ (info.ulMaxRwSessionCount, CK_EFFECTIVELY_INFINITE);
  EXPECT_EQ (session_state (f_, rw2), CKS_RW_PUBLIC_SESSION);
  CK_SESSION_INFO session;
  ASSERT_EQ (f_->C_GetSessionInfo (rw1, &session), CKR_OK);
  EXPECT_EQ (session.flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);

  // Zeroed first, so that the last check catches a call that returns CKR_OK and writes nothing.
  // Two random draws of 32 bytes are equal with a chance of 1 in 2^256, so the comparison does not
  // fail by accident.
  CK_BYTE a[32] = {}, b[32] = {};
  ASSERT_EQ (f_->C_GenerateRandom (ro, a, sizeof a), CKR_OK);
  ASSERT_EQ (f_->C_GenerateRandom (rw1, b, sizeof b), CKR_OK);
  EXPECT_NE (std::string (reinterpret_cast<char *> (a), sizeof a),
             std::string (reinterpret_cast<char *> (b), sizeof b));
  EXPECT_NE (std::string (reinterpret_cast<char *> (a), sizeof a), std::string (sizeof a, '\0'));
}

} // namespace
