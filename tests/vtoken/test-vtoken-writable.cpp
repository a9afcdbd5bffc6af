/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A writable token through the driver's function list: key pairs it makes,
 * objects it is given, changed and destroyed, kept in the token's state for
 * every process until the token is removed; and what it refuses. */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <type_traits>
#include <string>
#include <vector>

#include "common/openssl-ptr.h"
#include "driver-client.h"
#include "support/virtual-tokens.h"

using namespace stw::test::driver;
using stw::test::read_file;
using stw::test::TestKeys;
using stw::test::VirtualTokens;

namespace {

// Calls the PKCS #11 function list on a virtual token in slot 0 that can be written to. The
// fixture sets the slot's modes, inserts the token, initializes the driver and leaves a logged-in
// read-write session in h_, which the helpers and tests share. Two tests follow keys and other
// objects from creation to removal; a table of refusals then runs as one parameterized test, a
// fresh fixture for each row, comparing return codes. Attribute templates only point at the
// caller's variables, so these have to live until the call returns.
const char kPin[] = "1234";
// Variables and not constants, because attr () takes their address and pValue is a pointer to
// non-const.
CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
CK_OBJECT_CLASS certificate_class = CKO_CERTIFICATE, data_class = CKO_DATA, public_class = CKO_PUBLIC_KEY,
                private_class = CKO_PRIVATE_KEY;
CK_KEY_TYPE ec_type = CKK_EC;

// Points into the string without copying it, so the string must outlive the attribute and stay
// unchanged. The length counts bytes, and zero bytes inside the value are kept.
CK_ATTRIBUTE
attr (CK_ATTRIBUTE_TYPE type, const std::string &value)
{
  return {type, const_cast<char *> (value.data ()), value.size ()};
}

/* A CK_BBOOL, CK_ULONG or other plain value. */
template <typename T>
requires std::is_arithmetic_v<T> CK_ATTRIBUTE
attr (CK_ATTRIBUTE_TYPE type, T &value)
{
  // The length comes from the variable's type: one byte for a CK_BBOOL, sizeof (CK_ULONG) for a
  // class or a key size. A variable of the wrong type therefore gives a wrong length.
  return {type, &value, sizeof value};
}

// Reads the test certificate's PEM file and encodes it again as DER, the form CKA_VALUE takes. The
// memory BIO reads from pem in place, so pem is declared first and is destroyed last.
std::string
der_of_test_cert (const std::string &kind)
{
  std::string pem = read_file (TestKeys::cert (kind));
  stw::ScopedBIO bio (BIO_new_mem_buf (pem.data (), static_cast<int> (pem.size ())));
  stw::ScopedX509 cert (PEM_read_bio_X509 (bio.get (), nullptr, nullptr, nullptr));
  return stw::to_der (cert.get (), i2d_X509);
}

/* The DER OID of P-256 and of P-521. */
const std::string kP256 ("\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07", 10);
// The explicit length keeps the zero byte inside, where a plain C string would end.
const std::string kP521 ("\x06\x05\x2b\x81\x04\x00\x23", 7);

/* An empty writable token in slot 0 that needs the login, with a logged-in
 * read-write session. */
class VtokenWritable : public VtokenDriver {
protected:
  // The modes and the token are in place before initialize (), so that open () finds a token in
  // slot 0 and a PIN to log in with.
  void SetUp () override
  {
    VtokenDriver::SetUp ();
    tokens_.mode ({"login", "0", "required"});
    tokens_.mode ({"writable", "0", "yes"});
    tokens_.insert (0, "Blank card", kPin);
    initialize ();
    open ();
  }

  // Also used after a new C_Initialize, since finalizing ends the sessions and the login with
  // them. A failed assertion returns from here only; coming from SetUp (), it also keeps the test
  // body from running.
  void open ()
  {
    ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h_), CKR_OK);
    ASSERT_EQ (login (f_, h_, kPin), CKR_OK);
  }

  // Handles of the objects that match the template and that h_ may see; an empty template matches
  // them all. One call fetches up to 100, more than the 64 objects the refusal table fills a token
  // with. If the search fails, n stays 0 and the result is empty.
  std::vector<CK_OBJECT_HANDLE> find_all (std::vector<CK_ATTRIBUTE> templ = {})
  {
    std::vector<CK_OBJECT_HANDLE> found (100);
    CK_ULONG n = 0;
    EXPECT_EQ (f_->C_FindObjectsInit (h_, templ.data (), templ.size ()), CKR_OK);
    EXPECT_EQ (f_->C_FindObjects (h_, found.data (), found.size (), &n), CKR_OK);
    EXPECT_EQ (f_->C_FindObjectsFinal (h_), CKR_OK);
    found.resize (n);
    return found;
  }

  std::string value (CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type)
  {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (f_->C_GetAttributeValue (h_, o, &a, 1) != CKR_OK)
      return "<none>";
    std::string out (a.ulValueLen, '\0');
    a.pValue = out.data ();
    EXPECT_EQ (f_->C_GetAttributeValue (h_, o, &a, 1), CKR_OK);
    return out;
  }

  // Label and ID go into the private key's template only, so that a test can see the public key
  // take them over. The counts 3 and 5 in the call have to follow the arrays.
  CK_RV make_ec_pair (const std::string &curve, CK_OBJECT_HANDLE &pub, CK_OBJECT_HANDLE &priv, const std::string &id)
  {
    CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    std::string label = "made here";
    CK_ATTRIBUTE pub_templ[] = {attr (CKA_EC_PARAMS, curve), attr (CKA_TOKEN, yes), attr (CKA_VERIFY, yes)};
    CK_ATTRIBUTE priv_templ[] = {attr (CKA_LABEL, label), attr (CKA_ID, id), attr (CKA_SIGN, yes),
                                 attr (CKA_SENSITIVE, yes), attr (CKA_TOKEN, yes)};
    return f_->C_GenerateKeyPair (h_, &m, pub_templ, 3, priv_templ, 5, &pub, &priv);
  }

  VirtualTokens tokens_{1};
  // The session that open (), find_all () and value () work on; a test that opens another one has
  // to store it here.
  CK_SESSION_HANDLE h_ = 0;
};

/* Sign a message with priv, verify with pub, both on the token. */
void
sign_and_verify (CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE priv,
                 CK_OBJECT_HANDLE pub)
{
  // No parameter, as none of the mechanisms used here is given one.
  CK_MECHANISM m{type, nullptr, 0};
  CK_BYTE message[] = "enrolment challenge";
  // Room for the largest signature made here, 256 bytes with a 2048-bit RSA key. len goes in as
  // this capacity and comes back as the real length, which C_Verify needs.
  CK_BYTE signature[512];
  CK_ULONG len = sizeof signature;
  ASSERT_EQ (f->C_SignInit (h, &m, priv), CKR_OK);
  // sizeof counts the closing zero, so 20 bytes are signed. Plain CKM_ECDSA does no hashing and
  // takes them as the digest itself.
  ASSERT_EQ (f->C_Sign (h, message, sizeof message, signature, &len), CKR_OK);
  ASSERT_EQ (f->C_VerifyInit (h, &m, pub), CKR_OK);
  EXPECT_EQ (f->C_Verify (h, message, sizeof message, signature, len), CKR_OK);
}

TEST_F (VtokenWritable, MadeKeysSignAndStayUntilTheTokenIsRemoved)
{
  CK_OBJECT_HANDLE ec_pub = 0, ec_priv = 0;
  ASSERT_EQ (make_ec_pair (kP256, ec_pub, ec_priv, "\x01"), CKR_OK);
  CK_MECHANISM rsa_gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 2048;
  CK_OBJECT_HANDLE rsa_pub = 0, rsa_priv = 0;
  // Neither RSA template has CKA_TOKEN, a label or an ID: the keys still have to be kept by the
  // token, and the ID has to be derived.
  CK_ATTRIBUTE rsa_pub_templ[] = {attr (CKA_MODULUS_BITS, bits), attr (CKA_ENCRYPT, yes)};
  CK_ATTRIBUTE rsa_priv_templ[] = {attr (CKA_DECRYPT, yes)};
  ASSERT_EQ (f_->C_GenerateKeyPair (h_, &rsa_gen, rsa_pub_templ, 2, rsa_priv_templ, 1, &rsa_pub, &rsa_priv), CKR_OK);

  EXPECT_EQ (value (ec_priv, CKA_LABEL), "made here");
  EXPECT_EQ (value (ec_pub, CKA_LABEL), "made here") << "the other side's label stands for both";
  EXPECT_EQ (value (ec_pub, CKA_ID), "\x01");
  EXPECT_EQ (value (rsa_priv, CKA_ID).size (), 20u) << "without one, the SHA-1 of the public key";
  EXPECT_EQ (value (rsa_priv, CKA_ID), value (rsa_pub, CKA_ID));
  EXPECT_EQ (value (ec_priv, CKA_LOCAL), std::string (1, CK_TRUE));
  // Not asked for in the template: a private key is private by default.
  EXPECT_EQ (value (ec_priv, CKA_PRIVATE), std::string (1, CK_TRUE));
  EXPECT_EQ (value (ec_priv, CKA_MODIFIABLE), std::string (1, CK_TRUE));
  EXPECT_EQ (value (rsa_priv, CKA_DECRYPT), std::string (1, CK_TRUE));
  CK_ULONG made_with = 0;
  CK_ATTRIBUTE gen{CKA_KEY_GEN_MECHANISM, &made_with, sizeof made_with};
  ASSERT_EQ (f_->C_GetAttributeValue (h_, rsa_priv, &gen, 1), CKR_OK);
  EXPECT_EQ (made_with, CKM_RSA_PKCS_KEY_PAIR_GEN);
  sign_and_verify (f_, h_, CKM_ECDSA_SHA256, ec_priv, ec_pub);
  sign_and_verify (f_, h_, CKM_SHA256_RSA_PKCS, rsa_priv, rsa_pub);

  /* The keys are the token's: another initialization (as in another
   * process) finds them under the same handles and signs with them. */
  ASSERT_EQ (f_->C_Finalize (nullptr), CKR_OK);
  ASSERT_EQ (f_->C_Initialize (nullptr), CKR_OK);
  open ();
  EXPECT_EQ (find_all ().size (), 5u) << "four keys and the profile";
  sign_and_verify (f_, h_, CKM_ECDSA, ec_priv, ec_pub);

  /* A new token starts empty, like a new card. */
  tokens_.swap (0, "Blank card");
  // The swap ended the session, so the answer is about the session handle and not about the key's.
  EXPECT_EQ (f_->C_GetAttributeValue (h_, ec_priv, &gen, 1), CKR_SESSION_HANDLE_INVALID);
  // Opened without the login, unlike open (). The search then finds nothing at all, not even the
  // profile counted above.
  ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h_), CKR_OK);
  EXPECT_TRUE (find_all ().empty ());
}

TEST_F (VtokenWritable, ObjectsAreCreatedChangedAndDestroyed)
{
  std::string cert = der_of_test_cert ("ec"), label = "written", id = "\x42", application = "enrolment",
              data = "some bytes";
  CK_ATTRIBUTE cert_templ[] = {attr (CKA_CLASS, certificate_class), attr (CKA_TOKEN, yes), attr (CKA_VALUE, cert),
                               attr (CKA_LABEL, label), attr (CKA_ID, id)};
  // Without CKA_TOKEN, like the RSA templates above. The template and its strings are used again
  // further down to create another object.
  CK_ATTRIBUTE data_templ[] = {attr (CKA_CLASS, data_class), attr (CKA_APPLICATION, application),
                               attr (CKA_VALUE, data), attr (CKA_PRIVATE, yes)};
  /* An EC public key from its parts, as clients that write keys give them. */
  CK_OBJECT_HANDLE c = 0, d = 0, made_pub = 0, made_priv = 0;
  ASSERT_EQ (f_->C_CreateObject (h_, cert_templ, 5, &c), CKR_OK);
  ASSERT_EQ (f_->C_CreateObject (h_, data_templ, 4, &d), CKR_OK);
  ASSERT_EQ (make_ec_pair (kP256, made_pub, made_priv, id), CKR_OK);
  // The point of the pair just made is written back as a separate public key object, so its
  // encoding is what the driver itself gives out.
  std::string ec_point = value (made_pub, CKA_EC_POINT);
  CK_ATTRIBUTE pub_templ[] = {attr (CKA_CLASS, public_class), attr (CKA_KEY_TYPE, ec_type), attr (CKA_EC_PARAMS, kP256),
                              attr (CKA_EC_POINT, ec_point), attr (CKA_LABEL, label)};
  CK_OBJECT_HANDLE p = 0;
  ASSERT_EQ (f_->C_CreateObject (h_, pub_templ, 5, &p), CKR_OK);

  EXPECT_EQ (value (c, CKA_VALUE), cert);
  EXPECT_EQ (value (c, CKA_SUBJECT).empty (), false) << "taken from the certificate";
  EXPECT_EQ (value (d, CKA_APPLICATION), application);
  EXPECT_EQ (value (d, CKA_VALUE), data);
  EXPECT_EQ (value (p, CKA_EC_POINT), ec_point);
  // The public key written from its parts was given no ID and must not turn up here; with the
  // pair's ID it would make four.
  EXPECT_EQ (find_all ({attr (CKA_ID, id)}).size (), 3u) << "the certificate and the pair";

  /* A private data object is hidden without the login. */
  ASSERT_EQ (f_->C_Logout (h_), CKR_OK);
  EXPECT_EQ (value (d, CKA_VALUE), "<none>");
  // Needed again: the private data object is destroyed below, and another is created.
  ASSERT_EQ (login (f_, h_, kPin), CKR_OK);

  std::string relabel = "renamed", new_id = "\x43\x44";
  CK_ATTRIBUTE change[] = {attr (CKA_LABEL, relabel), attr (CKA_ID, new_id)};
  EXPECT_EQ (f_->C_SetAttributeValue (h_, c, change, 2), CKR_OK);
  EXPECT_EQ (value (c, CKA_LABEL), relabel);
  EXPECT_EQ (value (c, CKA_ID), new_id);
  EXPECT_EQ (f_->C_DestroyObject (h_, d), CKR_OK);
  EXPECT_EQ (value (d, CKA_VALUE), "<none>");
  EXPECT_EQ (f_->C_DestroyObject (h_, d), CKR_OBJECT_HANDLE_INVALID);
  /* Handles are not used again. */
  CK_OBJECT_HANDLE again = 0;
  ASSERT_EQ (f_->C_CreateObject (h_, data_templ, 4, &again), CKR_OK);
  // p has the highest handle so far. A token that filled the gap left by the destroyed object
  // would give a lower one.
  EXPECT_GT (again, p);
  // The certificate, the made pair, the written public key, the new data object and the profile.
  EXPECT_EQ (find_all ().size (), 6u);
}

/* What a writable token refuses, and with which answer. */
struct Refusal {
  const char *name;
  // Gets the fixture's logged-in read-write session and returns the code of the call under test.
  // Steps that prepare it are checked inside with EXPECT_EQ.
  std::function<CK_RV (CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h)> call;
  CK_RV expected;
};

// Found by googletest through the argument's type; without it a failing case would be printed as
// raw bytes.
void
PrintTo (const Refusal &r, std::ostream *os)
{
  *os << r.name;
}

// Takes the template by value because C_CreateObject wants a non-const pointer. The new handle is
// dropped: cases that need it call the function list themselves.
CK_RV
create (CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> templ)
{
  CK_OBJECT_HANDLE o;
  return f->C_CreateObject (h, templ.data (), templ.size (), &o);
}

// Gives no private template, so a refusal can only come from the public one, the mechanism or the
// session.
CK_RV
make_rsa (CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> pub)
{
  CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE a, b;
  return f->C_GenerateKeyPair (h, &m, pub.data (), pub.size (), nullptr, 0, &a, &b);
}

// One size below and one above what the token makes; 2048 is accepted in the test of made keys.
CK_ULONG bits_1024 = 1024, bits_4097 = 4097;
// One byte over the limit of 128 for a label. Other cases use it simply as bytes that are no
// certificate, or as a value that must not be set.
const std::string kLongLabel (129, 'l');

const Refusal refusals[] = {
    {"SessionObjects",
     [] (auto f, auto h) {
       return create (f, h, {attr (CKA_CLASS, data_class), attr (CKA_TOKEN, no)});
     },
     CKR_TEMPLATE_INCONSISTENT},
    {"NoClass", [] (auto f, auto h) { return create (f, h, {attr (CKA_TOKEN, yes)}); }, CKR_TEMPLATE_INCOMPLETE},
    {"AttributeOfAnotherClass",
     [] (auto f, auto h) {
       return create (f, h, {attr (CKA_CLASS, data_class), attr (CKA_MODULUS, kLongLabel)});
     },
     CKR_ATTRIBUTE_TYPE_INVALID},
    {"RepeatedAttribute",
     [] (auto f, auto h) {
       // Refused even though both entries say the same.
       return create (f, h, {attr (CKA_CLASS, data_class), attr (CKA_CLASS, data_class)});
     },
     CKR_TEMPLATE_INCONSISTENT},
    {"CertificateNotDer",
     [] (auto f, auto h) {
       return create (f, h, {attr (CKA_CLASS, certificate_class), attr (CKA_VALUE, kLongLabel)});
     },
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"CertificateWithoutValue", [] (auto f, auto h) { return create (f, h, {attr (CKA_CLASS, certificate_class)}); },
     CKR_TEMPLATE_INCOMPLETE},
    {"LabelOver128Bytes",
     [] (auto f, auto h) {
       return create (f, h, {attr (CKA_CLASS, data_class), attr (CKA_LABEL, kLongLabel)});
     },
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"BooleanOfTwoBytes",
     [] (auto f, auto h) {
       // bits_1024 is a CK_ULONG, so its length is not the single byte of a CK_BBOOL.
       return create (f, h, {attr (CKA_CLASS, data_class), attr (CKA_PRIVATE, bits_1024)});
     },
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"PrivateKeyWithoutItsValue",
     [] (auto f, auto h) {
       // Key type and curve are given, so that only the private value is lacking.
       return create (f, h,
                      {attr (CKA_CLASS, private_class), attr (CKA_KEY_TYPE, ec_type), attr (CKA_EC_PARAMS, kP256)});
     },
     CKR_TEMPLATE_INCOMPLETE},
    {"RsaKeyTooSmall", [] (auto f, auto h) { return make_rsa (f, h, {attr (CKA_MODULUS_BITS, bits_1024)}); },
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"RsaKeyTooLarge", [] (auto f, auto h) { return make_rsa (f, h, {attr (CKA_MODULUS_BITS, bits_4097)}); },
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"RsaKeyWithoutSize", [] (auto f, auto h) { return make_rsa (f, h, {}); }, CKR_TEMPLATE_INCOMPLETE},
    {"RsaKeyOfAnotherType",
     [] (auto f, auto h) {
       // The size alone would answer CKR_ATTRIBUTE_VALUE_INVALID, as in RsaKeyTooLarge; the key
       // type has to be judged first.
       return make_rsa (f, h, {attr (CKA_MODULUS_BITS, bits_4097), attr (CKA_KEY_TYPE, ec_type)});
     },
     CKR_TEMPLATE_INCONSISTENT},
    {"EcKeyOnP521",
     [] (auto f, auto h) {
       CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
       CK_ATTRIBUTE pub[] = {attr (CKA_EC_PARAMS, kP521)};
       CK_OBJECT_HANDLE a, b;
       return f->C_GenerateKeyPair (h, &m, pub, 1, nullptr, 0, &a, &b);
     },
     CKR_ATTRIBUTE_VALUE_INVALID},
    {"KeyPairOfAnotherMechanism",
     [] (auto f, auto h) {
       CK_MECHANISM m{CKM_DSA_KEY_PAIR_GEN, nullptr, 0};
       CK_OBJECT_HANDLE a, b;
       // With no templates at all, the answer shows that the mechanism is judged before anything
       // is missed in them.
       return f->C_GenerateKeyPair (h, &m, nullptr, 0, nullptr, 0, &a, &b);
     },
     CKR_MECHANISM_INVALID},
    {"ReadOnlySession",
     [] (auto f, auto) {
       CK_SESSION_HANDLE ro;
       // The login holds for all sessions of the application, so this one is logged in too and
       // only its being read-only is left to refuse.
       EXPECT_EQ (f->C_OpenSession (0, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
       return create (f, ro, {attr (CKA_CLASS, data_class)});
     },
     CKR_SESSION_READ_ONLY},
    {"PrivateObjectWithoutTheLogin",
     [] (auto f, auto h) {
       EXPECT_EQ (f->C_Logout (h), CKR_OK);
       return create (f, h, {attr (CKA_CLASS, data_class), attr (CKA_PRIVATE, yes)});
     },
     CKR_USER_NOT_LOGGED_IN},
    {"KeyPairWithoutTheLogin",
     [] (auto f, auto h) {
       EXPECT_EQ (f->C_Logout (h), CKR_OK);
       // The size is one that RsaKeyTooSmall sees refused, so the login has to be checked before
       // the template.
       return make_rsa (f, h, {attr (CKA_MODULUS_BITS, bits_1024)});
     },
     CKR_USER_NOT_LOGGED_IN},
    {"ValueIsReadOnly",
     [] (auto f, auto h) {
       CK_OBJECT_HANDLE o;
       // The temporary vector lives until the call returns, which is as long as its data is
       // needed.
       EXPECT_EQ (f->C_CreateObject (h, std::vector<CK_ATTRIBUTE>{attr (CKA_CLASS, data_class)}.data (), 1, &o),
                  CKR_OK);
       CK_ATTRIBUTE v = attr (CKA_VALUE, kLongLabel);
       return f->C_SetAttributeValue (h, o, &v, 1);
     },
     CKR_ATTRIBUTE_READ_ONLY},
    {"DataObjectsHaveNoId",
     [] (auto f, auto h) {
       CK_OBJECT_HANDLE o;
       EXPECT_EQ (f->C_CreateObject (h, std::vector<CK_ATTRIBUTE>{attr (CKA_CLASS, data_class)}.data (), 1, &o),
                  CKR_OK);
       // An attribute the class lacks gets another answer than CKA_VALUE above, which the class
       // has but does not let change.
       CK_ATTRIBUTE v = attr (CKA_ID, kLongLabel);
       return f->C_SetAttributeValue (h, o, &v, 1);
     },
     CKR_ATTRIBUTE_TYPE_INVALID},
    {"TheProfileStays",
     [] (auto f, auto h) {
       CK_OBJECT_HANDLE o;
       EXPECT_EQ (f->C_CreateObject (h, std::vector<CK_ATTRIBUTE>{attr (CKA_CLASS, data_class)}.data (), 1, &o),
                  CKR_OK);
       CK_OBJECT_CLASS profile = CKO_PROFILE;
       CK_ATTRIBUTE templ = attr (CKA_CLASS, profile);
       CK_ULONG n = 0;
       EXPECT_EQ (f->C_FindObjectsInit (h, &templ, 1), CKR_OK);
       // Writes the profile's handle over the data object's, so that the destroy call below aims
       // at the profile.
       EXPECT_EQ (f->C_FindObjects (h, &o, 1, &n), CKR_OK);
       EXPECT_EQ (f->C_FindObjectsFinal (h), CKR_OK);
       return f->C_DestroyObject (h, o);
     },
     CKR_ACTION_PROHIBITED},
    {"MoreObjectsThanATokenHolds",
     [] (auto f, auto h) {
       std::vector<CK_ATTRIBUTE> templ{attr (CKA_CLASS, data_class)};
       // 64 objects fill the token and the 65th is refused; the profile does not use up one of the
       // 64.
       for (int i = 0; i < 64; i++)
         EXPECT_EQ (create (f, h, templ), CKR_OK) << i;
       return create (f, h, templ);
     },
     CKR_DEVICE_MEMORY},
};

// Each case has its own token and session, so a logout or a full token in one does not reach the
// next.
class VtokenWritableRefuses : public VtokenWritable, public ::testing::WithParamInterface<Refusal> {};

TEST_P (VtokenWritableRefuses, WithTheStandardsAnswer)
{
  EXPECT_EQ (GetParam ().call (f_, h_), GetParam ().expected);
}

// The case's name ends the test's name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P (Cases, VtokenWritableRefuses, ::testing::ValuesIn (refusals),
                          [] (const auto &info) { return std::string (info.param.name); });

} // namespace
