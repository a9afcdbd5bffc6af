/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Tokens that carry certificates and keys, through the driver's PKCS #11
 * function list: object searches, attributes, mechanisms, signatures
 * checked with OpenSSL against the certificate, logins, removals, and
 * objects files that cannot be used. */
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/openssl-ptr.h"
#include "driver-client.h"
#include "state.h"
#include "support/virtual-tokens.h"

using namespace std::string_literals;
using namespace stw::test::driver;
using stw::test::read_file;
using stw::test::TestKeys;
using stw::test::VirtualTokens;
using stw::test::write_file;

namespace {

// The fixture gives this PIN to the slot 0 token, and the removal test gives it to the replacement
// too, so every login in the tests must pass the same text.
const std::string kPin = "1234";

// Copies the value's own memory, so the result has the width and byte order of the host. A
// CK_ULONG attribute is compared byte for byte, so a search template and an expected value can
// both be built this way.
std::string
ulong_bytes (CK_ULONG value)
{
  return std::string (reinterpret_cast<const char *> (&value), sizeof value);
}

// PKCS #11 booleans are a single byte, unlike the CK_ULONG values, so the template length must be
// 1.
std::string
bool_bytes (bool value)
{
  return std::string (1, static_cast<char> (value ? CK_TRUE : CK_FALSE));
}

// The entry borrows the string's storage. The string must outlive the call that reads the
// template, which is why class bytes are mostly kept in named variables. The const_cast is there
// because CK_ATTRIBUTE has one non-const pointer for input and output; these entries are used for
// searches, which only read.
CK_ATTRIBUTE
attr (CK_ATTRIBUTE_TYPE type, const std::string &value)
{
  return {type, const_cast<char *> (value.data ()), value.size ()};
}

// Runs a whole search and returns the handles in the order the driver gives them, which some tests
// compare. An empty template matches every object the session can see. The search is closed at the
// end, because a session can have just one going at a time.
std::vector<CK_OBJECT_HANDLE>
find (CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> templ)
{
  std::vector<CK_OBJECT_HANDLE> all;
  EXPECT_EQ (f->C_FindObjectsInit (h, templ.data (), templ.size ()), CKR_OK);
  // The buffer is smaller than most results on purpose. Five objects, for example, arrive as 2, 2
  // and 1, and a fourth call with n = 0 ends the loop.
  CK_OBJECT_HANDLE batch[2];
  CK_ULONG n = 0;
  /* Two at a time: a search goes on where the last call ended. */
  while (f->C_FindObjects (h, batch, 2, &n) == CKR_OK && n > 0)
    all.insert (all.end (), batch, batch + n);
  EXPECT_EQ (f->C_FindObjectsFinal (h), CKR_OK);
  return all;
}

// Looks up the one object with this class and label. None or several is recorded as a failure, but
// the test goes on, with CK_INVALID_HANDLE if there was none, so nothing is read from an empty
// vector.
CK_OBJECT_HANDLE
find_one (CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, CK_OBJECT_CLASS object_class, const std::string &label)
{
  std::string c = ulong_bytes (object_class);
  auto found = find (f, h, {attr (CKA_CLASS, c), attr (CKA_LABEL, label)});
  EXPECT_EQ (found.size (), 1u) << label;
  return found.empty () ? CK_INVALID_HANDLE : found[0];
}

/* One attribute by the two-call form: its value, or nullopt with ret_rv. */
std::optional<std::string>
attribute (CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
           CK_RV *ret_rv = nullptr)
{
  // A null pValue asks for the length alone; the driver writes it to ulValueLen.
  CK_ATTRIBUTE a{type, nullptr, 0};
  CK_RV rv = f->C_GetAttributeValue (h, object, &a, 1);
  // The code is handed out before any check, so a caller that expects an error can compare it;
  // without ret_rv the error shows only as nullopt.
  if (ret_rv)
    *ret_rv = rv;
  if (rv != CKR_OK)
    {
      // For these two errors the standard also wants the length set to the unavailable marker, so
      // each test that meets one checks that as well.
      if (rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID)
        {
          EXPECT_EQ (a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
        }
      return std::nullopt;
    }
  // The buffer has exactly the length reported, so the second call must succeed and report the
  // same length again. Even for an empty value data () is not null, so the second call is still a
  // fetch and not another size query.
  std::string value (a.ulValueLen, '\0');
  a.pValue = value.data ();
  EXPECT_EQ (f->C_GetAttributeValue (h, object, &a, 1), CKR_OK);
  EXPECT_EQ (a.ulValueLen, value.size ());
  return value;
}

/* What OpenSSL reads in a test certificate, to hold the attributes against. */
struct Reference {
  // The name and serial are kept as DER, as PKCS #11 stores them; modulus and exponent are bare
  // big-endian numbers, and stay empty for a certificate whose key is not RSA. The point is meant
  // for comparison with the EC key alone.
  std::string der, subject, serial, modulus, exponent, ec_point;
  // Kept for the life of the Reference, because verify () borrows the public key from it.
  stw::ScopedX509 cert;

  explicit Reference (const std::string &kind)
  {
    std::string pem = read_file (TestKeys::cert (kind));
    stw::ScopedBIO bio (BIO_new_mem_buf (pem.data (), static_cast<int> (pem.size ())));
    cert.reset (PEM_read_bio_X509 (bio.get (), nullptr, nullptr, nullptr));
    EXPECT_TRUE (cert) << kind;
    der = stw::to_der (cert.get (), i2d_X509);
    subject = stw::to_der (X509_get_subject_name (cert.get ()), i2d_X509_NAME);
    serial = stw::to_der (X509_get0_serialNumber (cert.get ()), i2d_ASN1_INTEGER);
    // A get0 function lends its result: the key belongs to the certificate and must not be freed
    // here.
    EVP_PKEY *key = X509_get0_pubkey (cert.get ());
    for (auto [name, out] : {std::pair{OSSL_PKEY_PARAM_RSA_N, &modulus}, std::pair{OSSL_PKEY_PARAM_RSA_E, &exponent}})
      {
        // With a null pointer OpenSSL allocates the number itself, so it has to be freed below.
        // The lookup fails for an EC key and the strings then keep their empty value.
        BIGNUM *bn = nullptr;
        if (EVP_PKEY_get_bn_param (key, name, &bn))
          {
            // BN_num_bytes gives the shortest length without leading zeros, so a 2048-bit modulus
            // takes 256 bytes. The attribute has to be in the same minimal form to compare equal.
            out->resize (static_cast<std::size_t> (BN_num_bytes (bn)));
            BN_bn2bin (bn, reinterpret_cast<unsigned char *> (out->data ()));
            BN_free (bn);
          }
      }
    /* The certificate holds the point uncompressed; PKCS #11 wraps it in
     * an OCTET STRING. */
    const ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr (cert.get ());
    // Tag 04, one length byte, then the point. A point on a 256-bit curve has 1 + 32 + 32 = 65
    // bytes, so the value starts 04 41 04. One length byte is right in DER only up to 127, so a
    // larger curve, whose point is longer than that, would need the long form.
    ec_point = "\x04"s + static_cast<char> (bits->length) +
               std::string (reinterpret_cast<const char *> (bits->data), static_cast<std::size_t> (bits->length));
  }

  // Both references are read from disk on the first call and shared by the later ones. Any kind
  // other than "rsa" gets the EC one.
  static const Reference &of (const std::string &kind)
  {
    static const Reference rsa ("rsa"), ec ("ec");
    return kind == "rsa" ? rsa : ec;
  }
};

/* A token with an RSA and an EC pair in slot 0, which needs the login. */
class VtokenObjects : public VtokenDriver {
protected:
  // The token and its login mode are in place before initialize (), so the driver starts with them
  // there. The session is read-only, as CKF_RW_SESSION is not given. If it cannot be opened the
  // ASSERT ends the set-up and the test body does not run.
  void SetUp () override
  {
    VtokenDriver::SetUp ();
    tokens_.mode ({"login", "0", "required"});
    tokens_.insert (0, "Key card", kPin, TestKeys::options ({"rsa", "ec"}));
    initialize ();
    ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION, nullptr, nullptr, &h_), CKR_OK);
  }

  // Finds the object by the common name of the certificate, which all three objects of a pair
  // carry as label. For a private key the session has to be logged in first, or the search finds
  // nothing and records a failure.
  CK_OBJECT_HANDLE object (const std::string &kind, CK_OBJECT_CLASS object_class)
  {
    return find_one (f_, h_, object_class, TestKeys::common_name (kind));
  }

  // Slot 1 starts empty, for tests that want a second token beside the fixture's.
  VirtualTokens tokens_{2};
  CK_SESSION_HANDLE h_ = 0;
};

// Compares what a search shows before the login, during it and after the logout. Private keys must
// come and go without any change to the handles of the public objects.
TEST_F (VtokenObjects, PrivateKeysAppearOnlyAfterLogin)
{
  auto before = find (f_, h_, {});
  EXPECT_EQ (before.size (), 5u); /* two certificates, two public keys, the profile */
  std::string priv = ulong_bytes (CKO_PRIVATE_KEY);
  EXPECT_TRUE (find (f_, h_, {attr (CKA_CLASS, priv)}).empty ());

  ASSERT_EQ (login (f_, h_, kPin.c_str ()), CKR_OK);
  auto all = find (f_, h_, {});
  // The five public objects and the two private keys.
  EXPECT_EQ (all.size (), 7u);
  auto keys = find (f_, h_, {attr (CKA_CLASS, priv)});
  // An ASSERT, because keys[0] is read further down.
  ASSERT_EQ (keys.size (), 2u);
  for (CK_OBJECT_HANDLE h : before)
    EXPECT_NE (std::find (all.begin (), all.end (), h), all.end ()) << "handles stay the same";

  /* After a logout the private keys' handles are no objects at all. */
  ASSERT_EQ (f_->C_Logout (h_), CKR_OK);
  CK_RV rv = CKR_OK;
  EXPECT_FALSE (attribute (f_, h_, keys[0], CKA_LABEL, &rv));
  EXPECT_EQ (rv, CKR_OBJECT_HANDLE_INVALID);
  // Whole vectors are compared, so the order of the results has to be the same as before the login
  // too.
  EXPECT_EQ (find (f_, h_, {}), before);
}

// Every entry of a template has to match in both length and bytes. The login comes first because
// some of the searches expect private keys among their results.
TEST_F (VtokenObjects, SearchesMatchEveryAttributeOfTheTemplate)
{
  ASSERT_EQ (login (f_, h_, kPin.c_str ()), CKR_OK);
  const Reference &rsa = Reference::of ("rsa");
  std::string cert_class = ulong_bytes (CKO_CERTIFICATE), yes = bool_bytes (true);

  /* NSS finds a certificate by its class and value. */
  auto by_value = find (f_, h_, {attr (CKA_CLASS, cert_class), attr (CKA_VALUE, rsa.der)});
  ASSERT_EQ (by_value.size (), 1u);
  EXPECT_EQ (by_value[0], object ("rsa", CKO_CERTIFICATE));

  /* The three objects of a pair share one CKA_ID, and only they have it. */
  auto id = attribute (f_, h_, by_value[0], CKA_ID);
  ASSERT_TRUE (id);
  EXPECT_EQ (id->size (), 20u);
  auto pair = find (f_, h_, {attr (CKA_ID, *id)});
  // The expected list is in the order certificate, public key, private key, so this checks the
  // order of the results as well as their number.
  EXPECT_EQ (pair, (std::vector<CK_OBJECT_HANDLE>{object ("rsa", CKO_CERTIFICATE), object ("rsa", CKO_PUBLIC_KEY),
                                                  object ("rsa", CKO_PRIVATE_KEY)}));
  EXPECT_NE (attribute (f_, h_, object ("ec", CKO_CERTIFICATE), CKA_ID), id);

  // Only the two private keys match: a public key has no CKA_SIGN at all, as the attribute table
  // below checks.
  EXPECT_EQ (find (f_, h_, {attr (CKA_SIGN, yes)}).size (), 2u);
  EXPECT_EQ (find (f_, h_, {attr (CKA_TOKEN, yes), attr (CKA_CLASS, cert_class)}).size (), 2u);
  /* The search NSS makes for profiles finds that certificates are public. */
  std::string profile_class = ulong_bytes (CKO_PROFILE);
  auto profiles = find (f_, h_, {attr (CKA_TOKEN, yes), attr (CKA_CLASS, profile_class)});
  ASSERT_EQ (profiles.size (), 1u);
  EXPECT_EQ (attribute (f_, h_, profiles[0], CKA_PROFILE_ID), ulong_bytes (CKP_PUBLIC_CERTIFICATES_TOKEN));
  /* Sensitive values and attributes the objects lack match nothing. */
  EXPECT_TRUE (find (f_, h_, {attr (CKA_PRIME_1, "")}).empty ());
  EXPECT_TRUE (find (f_, h_, {attr (CKA_VALUE, "")}).empty ());
  // A label that is one character short of "RSA test" must not match: a search compares the whole
  // value, not a prefix.
  EXPECT_TRUE (find (f_, h_, {attr (CKA_LABEL, "RSA tes")}).empty ());
  EXPECT_TRUE (find (f_, h_, {attr (0x8000abcdUL, "x")}).empty ());

  // A null pointer with a length of 3 contradicts itself, so the template is refused when the
  // search starts and not when results are fetched.
  CK_ATTRIBUTE no_value{CKA_LABEL, nullptr, 3};
  EXPECT_EQ (f_->C_FindObjectsInit (h_, &no_value, 1), CKR_ARGUMENTS_BAD);
}

// One attribute of one object. A row that expects an error has a null expected function. The
// others compute their value from a Reference, and as a function and not a string, so that the
// certificates are read when the test runs and not while the table is being initialized.
struct AttributeCase {
  const char *name;
  const char *kind;
  CK_OBJECT_CLASS object_class;
  CK_ATTRIBUTE_TYPE type;
  CK_RV rv;
  std::string (*expected) (const Reference &); /* for CKR_OK */
};

// GoogleTest finds this overload through the argument's namespace and prints the case name;
// without it a failure would show the raw bytes of the struct.
void
PrintTo (const AttributeCase &c, std::ostream *os)
{
  *os << c.name;
}

// Takes the logged-out session and the tokens from VtokenObjects, and adds one table row as the
// parameter.
class VtokenObjectAttributes : public VtokenObjects, public ::testing::WithParamInterface<AttributeCase> {};

// Fetches one attribute with attribute (), which has already checked the length marker for the two
// standard errors; here the return code is compared, and the value if the row has one.
TEST_P (VtokenObjectAttributes, HaveTheirValueOrTheStandardError)
{
  const AttributeCase &c = GetParam ();
  ASSERT_EQ (login (f_, h_, kPin.c_str ()), CKR_OK);
  CK_OBJECT_HANDLE o = object (c.kind, c.object_class);
  CK_RV rv = CKR_OK;
  auto value = attribute (f_, h_, o, c.type, &rv);
  EXPECT_EQ (rv, c.rv);
  if (c.expected)
    {
      // An optional is compared with a string, so a missing value fails the check without being
      // dereferenced.
      EXPECT_EQ (value, c.expected (Reference::of (c.kind)));
    }
}

// The attribute is an array of CK_MECHANISM_TYPE without separators, so the order counts. With a
// CK_ULONG of 8 bytes the four entries make 32 bytes. CKM_RSA_PKCS_OAEP is not among them, though
// the token lists it as a mechanism.
std::string
sign_mechanisms_rsa (const Reference &)
{
  return ulong_bytes (CKM_RSA_PKCS) + ulong_bytes (CKM_SHA256_RSA_PKCS) + ulong_bytes (CKM_RSA_PKCS_PSS) +
         ulong_bytes (CKM_SHA256_RSA_PKCS_PSS);
}

// Names become test names, so they have to be unique. CKR_ATTRIBUTE_SENSITIVE stands for a value
// the object has but will not reveal, CKR_ATTRIBUTE_TYPE_INVALID for one this kind of object does
// not have: CKA_EC_POINT on an RSA key gives the second, CKA_PRIME_2 the first. String literals
// carry the s suffix because a lambda has to return exactly std::string to convert to the function
// pointer.
const AttributeCase attribute_cases[] = {
    {"CertClass", "rsa", CKO_CERTIFICATE, CKA_CLASS, CKR_OK,
     [] (const Reference &) { return ulong_bytes (CKO_CERTIFICATE); }},
    {"CertType", "rsa", CKO_CERTIFICATE, CKA_CERTIFICATE_TYPE, CKR_OK,
     [] (const Reference &) { return ulong_bytes (CKC_X_509); }},
    {"CertValue", "rsa", CKO_CERTIFICATE, CKA_VALUE, CKR_OK, [] (const Reference &r) { return r.der; }},
    {"CertSubject", "ec", CKO_CERTIFICATE, CKA_SUBJECT, CKR_OK, [] (const Reference &r) { return r.subject; }},
    {"CertIssuerOfSelfSigned", "rsa", CKO_CERTIFICATE, CKA_ISSUER, CKR_OK,
     [] (const Reference &r) { return r.subject; }},
    {"CertSerial", "ec", CKO_CERTIFICATE, CKA_SERIAL_NUMBER, CKR_OK, [] (const Reference &r) { return r.serial; }},
    {"CertLabel", "ec", CKO_CERTIFICATE, CKA_LABEL, CKR_OK, [] (const Reference &) { return "EC test"s; }},
    {"CertIsPublic", "rsa", CKO_CERTIFICATE, CKA_PRIVATE, CKR_OK,
     [] (const Reference &) { return bool_bytes (false); }},
    {"CertOnToken", "rsa", CKO_CERTIFICATE, CKA_TOKEN, CKR_OK, [] (const Reference &) { return bool_bytes (true); }},
    {"CertHasNoModulus", "rsa", CKO_CERTIFICATE, CKA_MODULUS, CKR_ATTRIBUTE_TYPE_INVALID, nullptr},
    {"PublicKeyType", "rsa", CKO_PUBLIC_KEY, CKA_KEY_TYPE, CKR_OK,
     [] (const Reference &) { return ulong_bytes (CKK_RSA); }},
    {"PublicModulus", "rsa", CKO_PUBLIC_KEY, CKA_MODULUS, CKR_OK, [] (const Reference &r) { return r.modulus; }},
    {"PublicExponent", "rsa", CKO_PUBLIC_KEY, CKA_PUBLIC_EXPONENT, CKR_OK,
     [] (const Reference &r) { return r.exponent; }},
    {"PublicModulusBits", "rsa", CKO_PUBLIC_KEY, CKA_MODULUS_BITS, CKR_OK,
     [] (const Reference &) { return ulong_bytes (2048); }},
    {"PublicKeyCannotSign", "rsa", CKO_PUBLIC_KEY, CKA_SIGN, CKR_ATTRIBUTE_TYPE_INVALID, nullptr},
    {"PublicEcParamsAreTheCurveOid", "ec", CKO_PUBLIC_KEY, CKA_EC_PARAMS, CKR_OK,
     [] (const Reference &) { return "\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"s; }},
    {"PublicEcPoint", "ec", CKO_PUBLIC_KEY, CKA_EC_POINT, CKR_OK, [] (const Reference &r) { return r.ec_point; }},
    {"PrivateKeyType", "ec", CKO_PRIVATE_KEY, CKA_KEY_TYPE, CKR_OK,
     [] (const Reference &) { return ulong_bytes (CKK_EC); }},
    {"PrivateSigns", "rsa", CKO_PRIVATE_KEY, CKA_SIGN, CKR_OK, [] (const Reference &) { return bool_bytes (true); }},
    {"PrivateIsPrivate", "rsa", CKO_PRIVATE_KEY, CKA_PRIVATE, CKR_OK,
     [] (const Reference &) { return bool_bytes (true); }},
    {"PrivateIsSensitive", "ec", CKO_PRIVATE_KEY, CKA_SENSITIVE, CKR_OK,
     [] (const Reference &) { return bool_bytes (true); }},
    {"PrivateNotExtractable", "ec", CKO_PRIVATE_KEY, CKA_EXTRACTABLE, CKR_OK,
     [] (const Reference &) { return bool_bytes (false); }},
    {"PrivateModulusIsPublic", "rsa", CKO_PRIVATE_KEY, CKA_MODULUS, CKR_OK,
     [] (const Reference &r) { return r.modulus; }},
    {"PrivateSubject", "rsa", CKO_PRIVATE_KEY, CKA_SUBJECT, CKR_OK, [] (const Reference &r) { return r.subject; }},
    {"PrivateMechanisms", "rsa", CKO_PRIVATE_KEY, CKA_ALLOWED_MECHANISMS, CKR_OK, sign_mechanisms_rsa},
    {"PrivateEcParams", "ec", CKO_PRIVATE_KEY, CKA_EC_PARAMS, CKR_OK,
     [] (const Reference &) { return "\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"s; }},
    {"PrivateExponentIsSensitive", "rsa", CKO_PRIVATE_KEY, CKA_PRIVATE_EXPONENT, CKR_ATTRIBUTE_SENSITIVE, nullptr},
    {"PrimeIsSensitive", "rsa", CKO_PRIVATE_KEY, CKA_PRIME_2, CKR_ATTRIBUTE_SENSITIVE, nullptr},
    {"CoefficientIsSensitive", "rsa", CKO_PRIVATE_KEY, CKA_COEFFICIENT, CKR_ATTRIBUTE_SENSITIVE, nullptr},
    {"EcValueIsSensitive", "ec", CKO_PRIVATE_KEY, CKA_VALUE, CKR_ATTRIBUTE_SENSITIVE, nullptr},
    {"RsaKeyHasNoEcPoint", "rsa", CKO_PRIVATE_KEY, CKA_EC_POINT, CKR_ATTRIBUTE_TYPE_INVALID, nullptr},
    {"VendorAttribute", "ec", CKO_PRIVATE_KEY, 0x8000abcdUL, CKR_ATTRIBUTE_TYPE_INVALID, nullptr},
};

// GoogleTest accepts only letters, digits and underscores in these names, so new rows need names
// of that form.
INSTANTIATE_TEST_SUITE_P (Cases, VtokenObjectAttributes, ::testing::ValuesIn (attribute_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

// An entry that fails must not keep the later ones from being filled, so the one that fits is
// placed last, after three failures.
TEST_F (VtokenObjects, OneCallFillsEveryEntryOfItsTemplate)
{
  ASSERT_EQ (login (f_, h_, kPin.c_str ()), CKR_OK);
  CK_OBJECT_HANDLE key = object ("rsa", CKO_PRIVATE_KEY);
  CK_OBJECT_CLASS object_class = 0;
  char small[4];
  CK_ATTRIBUTE templ[] = {
      {CKA_LABEL, nullptr, 0},                         /* size query */
      {CKA_SUBJECT, small, sizeof small},              /* too small */
      {CKA_PRIME_1, nullptr, 0},                       /* sensitive */
      {0x8000abcdUL, nullptr, 0},                      /* not there */
      {CKA_CLASS, &object_class, sizeof object_class}, /* fits */
  };
  CK_RV rv = f_->C_GetAttributeValue (h_, key, templ, 5);
  // When several entries fail for different reasons the standard leaves open which of the codes is
  // returned, so any of the three will do.
  EXPECT_TRUE (rv == CKR_BUFFER_TOO_SMALL || rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID) << rv;
  // The label is "RSA test", eight characters without a terminating zero.
  EXPECT_EQ (templ[0].ulValueLen, 8u);
  for (int i : {1, 2, 3})
    EXPECT_EQ (templ[i].ulValueLen, CK_UNAVAILABLE_INFORMATION) << i;
  EXPECT_EQ (templ[4].ulValueLen, sizeof object_class);
  EXPECT_EQ (object_class, CKO_PRIVATE_KEY);

  // The failed call overwrote the length with the unavailable marker. Left like that, it would
  // claim an enormous buffer where there are four bytes.
  templ[1].ulValueLen = sizeof small;
  EXPECT_EQ (f_->C_GetAttributeValue (h_, key, &templ[1], 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ (f_->C_GetAttributeValue (h_, key, nullptr, 1), CKR_ARGUMENTS_BAD);
  // 999 is above any handle the few objects here have. The null handle on the next line must be
  // refused in the same way.
  EXPECT_EQ (f_->C_GetAttributeValue (h_, 999, &templ[0], 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ (f_->C_GetAttributeValue (h_, CK_INVALID_HANDLE, &templ[0], 1), CKR_OBJECT_HANDLE_INVALID);
}

// Follows the mechanism list as tokens change: both key types, EC only, no keys, and then
// writable. The lists are compared in order.
TEST_F (VtokenObjects, MechanismsAreThoseOfTheKeysOnTheToken)
{
  CK_ULONG n = 0;
  ASSERT_EQ (f_->C_GetMechanismList (0, nullptr, &n), CKR_OK);
  // Seven mechanisms that use a key and three digests.
  ASSERT_EQ (n, 10u);
  std::vector<CK_MECHANISM_TYPE> list (n);
  CK_ULONG short_n = n - 1;
  EXPECT_EQ (f_->C_GetMechanismList (0, list.data (), &short_n), CKR_BUFFER_TOO_SMALL);
  // When the buffer is too small the call puts the needed count, 10, in place of the 9 that was
  // passed.
  EXPECT_EQ (short_n, n);
  ASSERT_EQ (f_->C_GetMechanismList (0, list.data (), &n), CKR_OK);
  const std::vector<CK_MECHANISM_TYPE> digests{CKM_SHA256, CKM_SHA384, CKM_SHA512};
  std::vector<CK_MECHANISM_TYPE> expected{
      CKM_RSA_PKCS,      CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS,
      CKM_RSA_PKCS_OAEP, CKM_ECDSA,           CKM_ECDSA_SHA256};
  expected.insert (expected.end (), digests.begin (), digests.end ());
  EXPECT_EQ (list, expected);
  for (CK_MECHANISM_TYPE m : list)
    {
      CK_MECHANISM_INFO info;
      ASSERT_EQ (f_->C_GetMechanismInfo (0, m, &info), CKR_OK) << m;
      bool ec = m == CKM_ECDSA || m == CKM_ECDSA_SHA256;
      bool digest = std::find (digests.begin (), digests.end (), m) != digests.end ();
      // CKM_RSA_PKCS both signs and decrypts, OAEP only decrypts, digests do neither, and all the
      // rest sign and verify.
      CK_FLAGS uses = digest                   ? CKF_DIGEST
                      : m == CKM_RSA_PKCS_OAEP ? CKF_DECRYPT
                      : m == CKM_RSA_PKCS      ? CKF_SIGN | CKF_VERIFY | CKF_DECRYPT
                                               : CKF_SIGN | CKF_VERIFY;
      // The mask leaves the five use flags, so other flags, such as CKF_HW, do not matter to this
      // comparison.
      EXPECT_EQ (info.flags & (CKF_SIGN | CKF_VERIFY | CKF_DECRYPT | CKF_ENCRYPT | CKF_DIGEST), uses) << m;
      // Digests use no key, so the key sizes and the curve flag below are not checked for them.
      if (digest)
        continue;
      // Sizes are in bits for both key types.
      EXPECT_EQ (info.ulMinKeySize, ec ? 256u : 1024u) << m;
      EXPECT_EQ (info.ulMaxKeySize, ec ? 521u : 16384u) << m;
      EXPECT_EQ (!!(info.flags & CKF_EC_NAMEDCURVE), ec) << m;
    }
  CK_MECHANISM_INFO info;
  EXPECT_EQ (f_->C_GetMechanismInfo (0, CKM_SHA1_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ (f_->C_GetMechanismInfo (0, CKM_ECDSA, nullptr), CKR_ARGUMENTS_BAD);
  // The mechanism is unknown and the pointer null at once; the null pointer is the error that has
  // to be reported.
  EXPECT_EQ (f_->C_GetMechanismInfo (0, CKM_SHA1_RSA_PKCS, nullptr), CKR_ARGUMENTS_BAD);
  /* Key pairs are made only on writable tokens. */
  EXPECT_EQ (f_->C_GetMechanismInfo (0, CKM_RSA_PKCS_KEY_PAIR_GEN, &info), CKR_MECHANISM_INVALID);

  /* A token with EC keys only has the EC mechanisms; one without keys none. */
  tokens_.insert (1, "EC card", "", TestKeys::options ({"ec"}));
  ASSERT_EQ (f_->C_GetMechanismList (1, nullptr, &n), CKR_OK);
  // The vector still has room for ten entries from slot 0, but n now holds the count of slot 1, so
  // the driver is told of just that many. The vector is cut to the same count afterwards.
  ASSERT_EQ (f_->C_GetMechanismList (1, list.data (), &n), CKR_OK);
  list.resize (n);
  expected = {CKM_ECDSA, CKM_ECDSA_SHA256};
  expected.insert (expected.end (), digests.begin (), digests.end ());
  EXPECT_EQ (list, expected);
  EXPECT_EQ (f_->C_GetMechanismInfo (1, CKM_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
  tokens_.swap (1, "plain card");
  ASSERT_EQ (f_->C_GetMechanismList (1, nullptr, &n), CKR_OK);
  // Without a key even the digests are gone from the list.
  EXPECT_EQ (n, 0u);
  EXPECT_EQ (f_->C_GetMechanismInfo (1, CKM_ECDSA, &info), CKR_MECHANISM_INVALID);
  /* A writable one makes keys. */
  tokens_.mode ({"writable", "1", "yes"});
  ASSERT_EQ (f_->C_GetMechanismList (1, nullptr, &n), CKR_OK);
  ASSERT_EQ (f_->C_GetMechanismList (1, list.data (), &n), CKR_OK);
  list.resize (n);
  // The token still has no keys, so the list is the three digests and the two ways to make a pair,
  // and no signing mechanism.
  expected = digests;
  expected.insert (expected.end (), {CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_EC_KEY_PAIR_GEN});
  EXPECT_EQ (list, expected);
  ASSERT_EQ (f_->C_GetMechanismInfo (1, CKM_RSA_PKCS_KEY_PAIR_GEN, &info), CKR_OK);
  EXPECT_EQ (info.ulMinKeySize, 2048u);
  EXPECT_EQ (info.ulMaxKeySize, 4096u);
  // All flags are compared here, without a mask, so an additional flag would fail the test.
  EXPECT_EQ (info.flags, CKF_GENERATE_KEY_PAIR | CKF_HW);
}

/* Signatures, single-part and in parts, verified with OpenSSL against the
 * certificate. */
struct SignCase {
  const char *name;
  // Picks both the key on the token and the Reference that verifies the signature.
  const char *kind;
  CK_MECHANISM_TYPE mechanism;
  bool hashes; /* signs the message itself, else the caller's hash */
  // Passes kPssSha256 to the driver and sets the same padding in OpenSSL.
  bool pss;
  bool digest_info; /* the input is the DER DigestInfo of the hash */
};

void
PrintTo (const SignCase &c, std::ostream *os)
{
  *os << c.name;
}

// Only CKM_RSA_PKCS needs the DigestInfo from the caller, because it pads and signs the bytes it
// is given without knowing which hash they are. The raw PSS and ECDSA rows take the bare 32-byte
// hash.
const SignCase sign_cases[] = {
    {"RsaPkcs", "rsa", CKM_RSA_PKCS, false, false, true},
    {"Sha256RsaPkcs", "rsa", CKM_SHA256_RSA_PKCS, true, false, false},
    {"RsaPkcsPss", "rsa", CKM_RSA_PKCS_PSS, false, true, false},
    {"Sha256RsaPkcsPss", "rsa", CKM_SHA256_RSA_PKCS_PSS, true, true, false},
    {"Ecdsa", "ec", CKM_ECDSA, false, false, false},
    {"EcdsaSha256", "ec", CKM_ECDSA_SHA256, true, false, false},
};

// The tests in parts cut their input after 10 bytes, so it has to be longer than that. The other
// inputs are too: 32 bytes for a hash and 51 for a DigestInfo.
const std::string kChallenge = "a challenge from the login service, long enough to be fed in two parts";

std::string
sha256 (const std::string &data)
{
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest (data.data (), data.size (), md, &n, EVP_sha256 (), nullptr);
  return std::string (reinterpret_cast<char *> (md), n);
}

/* r and s side by side, as PKCS #11 gives them, into DER for OpenSSL. */
std::string
ecdsa_der (const std::string &raw)
{
  const auto *p = reinterpret_cast<const unsigned char *> (raw.data ());
  // For a signature of 64 bytes, r is the first 32 and s the last 32, each padded with zeros to
  // the full width.
  const int half = static_cast<int> (raw.size () / 2);
  stw::ScopedECDSASig sig (ECDSA_SIG_new ());
  // set0 takes over both numbers, so they are freed with sig and not here.
  ECDSA_SIG_set0 (sig.get (), BN_bin2bn (p, half, nullptr), BN_bin2bn (p + half, half, nullptr));
  return stw::to_der (sig.get (), i2d_ECDSA_SIG);
}

// Checks the signature with OpenSSL alone, using the certificate's public key, so that an error
// the driver made in both signing and verifying would still show. Anything but a clear success,
// including OpenSSL's negative error codes, gives false.
bool
verify (const SignCase &c, const std::string &signature)
{
  EVP_PKEY *key = X509_get0_pubkey (Reference::of (c.kind).cert.get ());
  std::string sig = c.mechanism == CKM_ECDSA || c.mechanism == CKM_ECDSA_SHA256 ? ecdsa_der (signature) : signature;
  const auto *s = reinterpret_cast<const unsigned char *> (sig.data ());
  // Does nothing and succeeds for the other mechanisms. For PSS the hash, the mask function and
  // the salt of 32 bytes have to agree with kPssSha256, or good signatures would fail.
  auto pss = [&] (EVP_PKEY_CTX *ctx) {
    return !c.pss ||
           (EVP_PKEY_CTX_set_rsa_padding (ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
            EVP_PKEY_CTX_set_rsa_mgf1_md (ctx, EVP_sha256 ()) > 0 && EVP_PKEY_CTX_set_rsa_pss_saltlen (ctx, 32) > 0);
  };
  if (c.hashes)
    {
      stw::ScopedEVPMDCtx ctx (EVP_MD_CTX_new ());
      // EVP_DigestVerifyInit sets this to a context that belongs to ctx, so it is not freed
      // separately.
      EVP_PKEY_CTX *pctx = nullptr;
      return EVP_DigestVerifyInit (ctx.get (), &pctx, EVP_sha256 (), nullptr, key) > 0 && pss (pctx) &&
             EVP_DigestVerify (ctx.get (), s, sig.size (), reinterpret_cast<const unsigned char *> (kChallenge.data ()),
                               kChallenge.size ()) == 1;
    }
  stw::ScopedEVPPKeyCtx ctx (EVP_PKEY_CTX_new (key, nullptr));
  std::string hash = sha256 (kChallenge);
  bool rsa = c.mechanism != CKM_ECDSA;
  // With the hash type set, OpenSSL expects PKCS #1 v1.5 signatures to hold the DigestInfo of that
  // hash, which is what input_of () gave the driver, while the bare hash is passed here. ECDSA has
  // no such wrapping, so that step is left out.
  return EVP_PKEY_verify_init (ctx.get ()) > 0 &&
         (!rsa || EVP_PKEY_CTX_set_signature_md (ctx.get (), EVP_sha256 ()) > 0) && pss (ctx.get ()) &&
         EVP_PKEY_verify (ctx.get (), s, sig.size (), reinterpret_cast<const unsigned char *> (hash.data ()),
                          hash.size ()) == 1;
}

// At namespace scope because mechanism_of () returns a CK_MECHANISM that points to it, and not
// const because pParameter is a plain void pointer. The salt is as long as the hash, 32 bytes.
CK_RSA_PKCS_PSS_PARAMS kPssSha256{CKM_SHA256, CKG_MGF1_SHA256, 32};

CK_MECHANISM
mechanism_of (const SignCase &c)
{
  if (c.pss)
    return {c.mechanism, &kPssSha256, sizeof kPssSha256};
  return {c.mechanism, nullptr, 0};
}

// What the caller has to hand to C_Sign for this mechanism: the message if the driver hashes, else
// the hash, with the DigestInfo header in front if the row asks for it.
std::string
input_of (const SignCase &c)
{
  if (c.hashes)
    return kChallenge;
  /* DigestInfo of SHA-256: the AlgorithmIdentifier, then the hash. */
  const std::string prefix = "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20"s;
  // The header has 19 bytes, so the whole input has 19 + 32 = 51. It contains a zero byte, and the
  // s suffix above keeps the string from ending there.
  return (c.digest_info ? prefix : "") + sha256 (kChallenge);
}

/* Lengths at the exact boundary: a value one byte longer than its buffer
 * is refused and one as long as its buffer fits; a template value one byte
 * short of the object's (a prefix of it, in a buffer that holds it all) is
 * no match and the whole value is. */
TEST_F (VtokenObjects, BuffersAndTemplatesAtTheirExactLength)
{
  ASSERT_EQ (login (f_, h_, kPin.c_str ()), CKR_OK);
  CK_OBJECT_HANDLE cert = object ("rsa", CKO_CERTIFICATE);
  const Reference &rsa = Reference::of ("rsa");
  const std::string label = TestKeys::common_name ("rsa");
  for (const auto &[type, value] : {std::pair{CKA_VALUE, rsa.der}, std::pair{CKA_LABEL, label}})
    {
      SCOPED_TRACE (type);
      std::string buffer (value.size (), '\0');
      // The memory is large enough but the length given is one less: for the label of 8 bytes the
      // driver is told 7.
      CK_ATTRIBUTE a{type, buffer.data (), value.size () - 1};
      EXPECT_EQ (f_->C_GetAttributeValue (h_, cert, &a, 1), CKR_BUFFER_TOO_SMALL);
      EXPECT_EQ (a.ulValueLen, CK_UNAVAILABLE_INFORMATION);
      // The refused call left the unavailable marker in the length, so it has to be set again.
      a.ulValueLen = value.size ();
      EXPECT_EQ (f_->C_GetAttributeValue (h_, cert, &a, 1), CKR_OK);
      EXPECT_EQ (a.ulValueLen, value.size ());
      EXPECT_EQ (buffer, value);

      CK_ATTRIBUTE prefix{type, const_cast<char *> (value.data ()), value.size () - 1};
      EXPECT_TRUE (find (f_, h_, {prefix}).empty ());
      prefix.ulValueLen = value.size ();
      // The DER value belongs to the certificate alone, while the label is shared by the
      // certificate, the public key and the private key.
      EXPECT_EQ (find (f_, h_, {prefix}).size (), type == CKA_VALUE ? 1u : 3u);
    }

  /* A digest: one byte short, then its length. */
  CK_MECHANISM digest_mechanism{CKM_SHA256, nullptr, 0};
  ASSERT_EQ (f_->C_DigestInit (h_, &digest_mechanism), CKR_OK);
  std::string digest (32, '\0');
  // One less than the 32 bytes of a SHA-256 digest.
  CK_ULONG len = 31;
  auto *data = reinterpret_cast<CK_BYTE_PTR> (const_cast<char *> (kChallenge.data ()));
  auto *out = reinterpret_cast<CK_BYTE_PTR> (digest.data ());
  EXPECT_EQ (f_->C_Digest (h_, data, kChallenge.size (), out, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ (len, 32u);
  // No second C_DigestInit: the refusal left the operation active and put 32 in len, which is the
  // right buffer length for this call.
  EXPECT_EQ (f_->C_Digest (h_, data, kChallenge.size (), out, &len), CKR_OK);
  EXPECT_EQ (digest, sha256 (kChallenge));
}

// The bool tells whether the input goes in parts, so the six sign cases give twelve tests.
class VtokenSign : public VtokenObjects, public ::testing::WithParamInterface<std::tuple<SignCase, bool>> {};

// Signs on the token, has OpenSSL check the result, and then has the token verify the same
// signature, a changed one and a shortened one.
TEST_P (VtokenSign, MakesASignatureTheCertificateVerifies)
{
  const auto &[c, in_parts] = GetParam ();
  ASSERT_EQ (login (f_, h_, kPin.c_str ()), CKR_OK);
  CK_MECHANISM m = mechanism_of (c);
  ASSERT_EQ (f_->C_SignInit (h_, &m, object (c.kind, CKO_PRIVATE_KEY)), CKR_OK);
  std::string input = input_of (c);
  auto *data = reinterpret_cast<CK_BYTE_PTR> (input.data ());
  // An ECDSA signature is r and s of 32 bytes each, 64 in all; an RSA one is as long as the
  // modulus, 2048 / 8 = 256 bytes.
  const CK_ULONG expected_len = c.mechanism == CKM_ECDSA || c.mechanism == CKM_ECDSA_SHA256 ? 64 : 256;

  /* The length first, then a buffer one byte short: both leave the
   * operation going; a buffer of the exact length takes the signature. */
  CK_ULONG len = 0;
  std::string signature (expected_len, '\0');
  auto *out = reinterpret_cast<CK_BYTE_PTR> (signature.data ());
  if (in_parts)
    {
      // The mechanisms that do not hash are fed in parts too, so the driver has to put their
      // pieces together before it signs.
      ASSERT_EQ (f_->C_SignUpdate (h_, data, 10), CKR_OK);
      ASSERT_EQ (f_->C_SignUpdate (h_, data + 10, input.size () - 10), CKR_OK);
      ASSERT_EQ (f_->C_SignFinal (h_, nullptr, &len), CKR_OK);
      EXPECT_EQ (len, expected_len);
      // len was just set to the full length by the size query, so it is lowered again for the
      // refusal, and restored before the last call.
      len = expected_len - 1;
      ASSERT_EQ (f_->C_SignFinal (h_, out, &len), CKR_BUFFER_TOO_SMALL);
      EXPECT_EQ (len, expected_len);
      len = expected_len;
      ASSERT_EQ (f_->C_SignFinal (h_, out, &len), CKR_OK);
    }
  else
    {
      ASSERT_EQ (f_->C_Sign (h_, data, input.size (), nullptr, &len), CKR_OK);
      EXPECT_EQ (len, expected_len);
      len = expected_len - 1;
      ASSERT_EQ (f_->C_Sign (h_, data, input.size (), out, &len), CKR_BUFFER_TOO_SMALL);
      EXPECT_EQ (len, expected_len);
      len = expected_len;
      ASSERT_EQ (f_->C_Sign (h_, data, input.size (), out, &len), CKR_OK);
    }
  ASSERT_EQ (len, expected_len);
  EXPECT_TRUE (verify (c, signature));
  /* The operation is over. */
  EXPECT_EQ (f_->C_Sign (h_, data, input.size (), out, &len), CKR_OPERATION_NOT_INITIALIZED);

  /* The token's public key verifies it, and nothing else. */
  CK_OBJECT_HANDLE pub = object (c.kind, CKO_PUBLIC_KEY);
  // Starts a new operation each time, since a verification ends its operation whether the
  // signature is good or not. It feeds the input in the same way as the signing did, whole or cut
  // after 10 bytes.
  auto verify_on_token = [&] (const std::string &sig) {
    EXPECT_EQ (f_->C_VerifyInit (h_, &m, pub), CKR_OK);
    auto *s = reinterpret_cast<CK_BYTE_PTR> (const_cast<char *> (sig.data ()));
    if (!in_parts)
      return f_->C_Verify (h_, data, input.size (), s, sig.size ());
    EXPECT_EQ (f_->C_VerifyUpdate (h_, data, 10), CKR_OK);
    EXPECT_EQ (f_->C_VerifyUpdate (h_, data + 10, input.size () - 10), CKR_OK);
    return f_->C_VerifyFinal (h_, s, sig.size ());
  };
  EXPECT_EQ (verify_on_token (signature), CKR_OK);
  std::string changed = signature;
  // One bit is flipped in the middle, at byte 32 of 64 or byte 128 of 256. The length stays right,
  // so the error has to come from the signature check itself.
  changed[changed.size () / 2] ^= 1;
  EXPECT_EQ (verify_on_token (changed), CKR_SIGNATURE_INVALID);
  // 63 or 255 bytes: a wrong length has its own error, different from that of a wrong signature.
  EXPECT_EQ (verify_on_token (signature.substr (0, expected_len - 1)), CKR_SIGNATURE_LEN_RANGE);
  EXPECT_EQ (f_->C_VerifyFinal (h_, out, len), CKR_OPERATION_NOT_INITIALIZED) << "each verify ends the operation";
}

// Combine pairs every case with false and true, and the names follow from both, such as
// EcdsaSinglePart and EcdsaInParts.
INSTANTIATE_TEST_SUITE_P (Cases, VtokenSign, ::testing::Combine (::testing::ValuesIn (sign_cases), ::testing::Bool ()),
                          [] (const auto &info) {
                            return std::string (std::get<0> (info.param).name) +
                                   (std::get<1> (info.param) ? "InParts" : "SinglePart");
                          });

/* What C_SignInit refuses. */
struct SignInitCase {
  const char *name;
  CK_MECHANISM_TYPE mechanism;
  // The raw bytes of the mechanism parameter; an empty string is passed as a null pointer with
  // length 0.
  std::string parameter;
  const char *kind;
  CK_OBJECT_CLASS object_class;
  // If false, the test logs out after it has looked up the key, since a search without a login
  // would not find it.
  bool logged_in;
  CK_RV rv;
};

void
PrintTo (const SignInitCase &c, std::ostream *os)
{
  *os << c.name;
}

// Gives the parameter struct as the bytes it has in memory, so that a table row can hold it by
// value and without a pointer to some other object.
std::string
pss_bytes (CK_MECHANISM_TYPE hash, CK_RSA_PKCS_MGF_TYPE mgf, CK_ULONG salt)
{
  CK_RSA_PKCS_PSS_PARAMS p{hash, mgf, salt};
  return std::string (reinterpret_cast<const char *> (&p), sizeof p);
}

// For a 2048-bit key and SHA-256 the longest PSS salt is 256 - 32 - 2 = 222 bytes, so 256 - 32 - 1
// = 223 is the first that is too long. The last row's parameter is a single zero byte, which the s
// suffix keeps from reading as an empty string; ECDSA takes no parameter whatever its content.
const SignInitCase sign_init_cases[] = {
    {"WithoutLogin", CKM_SHA256_RSA_PKCS, "", "rsa", CKO_PRIVATE_KEY, false, CKR_USER_NOT_LOGGED_IN},
    {"MechanismNotOffered", CKM_SHA1_RSA_PKCS, "", "rsa", CKO_PRIVATE_KEY, true, CKR_MECHANISM_INVALID},
    {"RsaMechanismWithEcKey", CKM_RSA_PKCS, "", "ec", CKO_PRIVATE_KEY, true, CKR_KEY_TYPE_INCONSISTENT},
    {"EcdsaWithRsaKey", CKM_ECDSA, "", "rsa", CKO_PRIVATE_KEY, true, CKR_KEY_TYPE_INCONSISTENT},
    {"Certificate", CKM_ECDSA, "", "ec", CKO_CERTIFICATE, true, CKR_KEY_HANDLE_INVALID},
    {"PublicKey", CKM_ECDSA, "", "ec", CKO_PUBLIC_KEY, true, CKR_KEY_FUNCTION_NOT_PERMITTED},
    {"PssWithoutParameters", CKM_RSA_PKCS_PSS, "", "rsa", CKO_PRIVATE_KEY, true, CKR_MECHANISM_PARAM_INVALID},
    {"PssShortParameters", CKM_RSA_PKCS_PSS, "\x01\x02", "rsa", CKO_PRIVATE_KEY, true, CKR_MECHANISM_PARAM_INVALID},
    {"PssUnknownHash", CKM_RSA_PKCS_PSS, pss_bytes (CKM_MD5, CKG_MGF1_SHA256, 16), "rsa", CKO_PRIVATE_KEY, true,
     CKR_MECHANISM_PARAM_INVALID},
    {"PssUnknownMgf", CKM_RSA_PKCS_PSS, pss_bytes (CKM_SHA256, 0x99, 16), "rsa", CKO_PRIVATE_KEY, true,
     CKR_MECHANISM_PARAM_INVALID},
    {"PssSaltTooLong", CKM_RSA_PKCS_PSS, pss_bytes (CKM_SHA256, CKG_MGF1_SHA256, 256 - 32 - 1), "rsa", CKO_PRIVATE_KEY,
     true, CKR_MECHANISM_PARAM_INVALID},
    {"HashedPssWithOtherHash", CKM_SHA256_RSA_PKCS_PSS, pss_bytes (CKM_SHA384, CKG_MGF1_SHA256, 32), "rsa",
     CKO_PRIVATE_KEY, true, CKR_MECHANISM_PARAM_INVALID},
    {"EcdsaWithParameters", CKM_ECDSA, "\x00"s, "ec", CKO_PRIVATE_KEY, true, CKR_MECHANISM_PARAM_INVALID},
};

class VtokenSignInit : public VtokenObjects, public ::testing::WithParamInterface<SignInitCase> {};

// The handle is looked up while logged in and then used as the row says. After a logout C_SignInit
// has to answer that the login is missing, though C_GetAttributeValue treats such a handle as
// invalid.
TEST_P (VtokenSignInit, RefusesWhatTheKeyCannotDo)
{
  const SignInitCase &c = GetParam ();
  ASSERT_EQ (login (f_, h_, kPin.c_str ()), CKR_OK);
  CK_OBJECT_HANDLE key = object (c.kind, c.object_class);
  if (!c.logged_in)
    {
      ASSERT_EQ (f_->C_Logout (h_), CKR_OK);
    }
  // A copy that can be changed, because pParameter is not const; it has to live until C_SignInit
  // has returned.
  std::string parameter = c.parameter;
  CK_MECHANISM m{c.mechanism, parameter.empty () ? nullptr : parameter.data (), parameter.size ()};
  EXPECT_EQ (f_->C_SignInit (h_, &m, key), c.rv);
  /* Nothing was started. */
  CK_ULONG len = 0;
  // If the refused C_SignInit had left an operation behind, this size query would succeed.
  EXPECT_EQ (f_->C_SignFinal (h_, nullptr, &len), CKR_OPERATION_NOT_INITIALIZED);
}

INSTANTIATE_TEST_SUITE_P (Cases, VtokenSignInit, ::testing::ValuesIn (sign_init_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

// Unlike a size query or a short buffer, any other error closes the operation, so most steps here
// begin with a new C_SignInit.
TEST_F (VtokenObjects, ASignOperationEndsWithAnErrorOrTheLogout)
{
  ASSERT_EQ (login (f_, h_, kPin.c_str ()), CKR_OK);
  CK_OBJECT_HANDLE rsa = object ("rsa", CKO_PRIVATE_KEY), ec = object ("ec", CKO_PRIVATE_KEY);
  CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0}, pss{CKM_RSA_PKCS_PSS, &kPssSha256, sizeof kPssSha256},
      ecdsa{CKM_ECDSA, nullptr, 0};
  // Longer than any input below; each call takes as many of its bytes as it needs.
  std::string big (300, 'x');
  auto *data = reinterpret_cast<CK_BYTE_PTR> (big.data ());
  CK_BYTE out[512];
  CK_ULONG len = sizeof out;

  EXPECT_EQ (f_->C_Sign (h_, data, 10, out, &len), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ (f_->C_SignUpdate (h_, data, 10), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ (f_->C_SignInit (h_, &raw, rsa), CKR_OK);
  // The second start is refused and the first operation goes on, so the next call gets as far as
  // checking the length of its data.
  EXPECT_EQ (f_->C_SignInit (h_, &raw, rsa), CKR_OPERATION_ACTIVE);
  /* A PKCS #1 v1.5 block holds at most 256 - 11 bytes of input. */
  EXPECT_EQ (f_->C_Sign (h_, data, 246, out, &len), CKR_DATA_LEN_RANGE);
  // 245 bytes would fit, but the refusal of 246 has already ended the operation.
  EXPECT_EQ (f_->C_Sign (h_, data, 245, out, &len), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ (f_->C_SignInit (h_, &raw, rsa), CKR_OK);
  EXPECT_EQ (f_->C_Sign (h_, data, 245, out, &len), CKR_OK);

  /* PSS signs a hash of exactly the length its parameters name. */
  ASSERT_EQ (f_->C_SignInit (h_, &pss, rsa), CKR_OK);
  len = sizeof out;
  EXPECT_EQ (f_->C_Sign (h_, data, 31, out, &len), CKR_DATA_LEN_RANGE);
  ASSERT_EQ (f_->C_SignInit (h_, &pss, rsa), CKR_OK);
  // 33 bytes are more than the 32-byte hash, whatever might follow, so the update itself is
  // refused without waiting for C_SignFinal.
  EXPECT_EQ (f_->C_SignUpdate (h_, data, 33), CKR_DATA_LEN_RANGE);
  EXPECT_EQ (f_->C_SignFinal (h_, out, &len), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ (f_->C_SignInit (h_, &ecdsa, ec), CKR_OK);
  EXPECT_EQ (f_->C_Sign (h_, nullptr, 5, out, &len), CKR_ARGUMENTS_BAD);
  ASSERT_EQ (f_->C_SignInit (h_, &ecdsa, ec), CKR_OK);
  // An empty input is refused for raw ECDSA, and with an error of its own, different from that of
  // a null pointer with a length.
  EXPECT_EQ (f_->C_Sign (h_, data, 0, out, &len), CKR_DATA_LEN_RANGE);

  /* The private key may be used only while the login lasts. */
  ASSERT_EQ (f_->C_SignInit (h_, &ecdsa, ec), CKR_OK);
  ASSERT_EQ (f_->C_SignUpdate (h_, data, 32), CKR_OK);
  ASSERT_EQ (f_->C_Logout (h_), CKR_OK);
  len = sizeof out;
  // The first call after the logout names the missing login and ends the operation.
  EXPECT_EQ (f_->C_SignFinal (h_, out, &len), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ (login (f_, h_, kPin.c_str ()), CKR_OK);
  // Logging in again does not bring the operation back.
  EXPECT_EQ (f_->C_SignFinal (h_, out, &len), CKR_OPERATION_NOT_INITIALIZED);
}

// A signature is under way in one session and a search in another when the token goes, so both
// kinds of operation meet the removal.
TEST_F (VtokenObjects, EverythingEndsWithTheRemoval)
{
  ASSERT_EQ (login (f_, h_, kPin.c_str ()), CKR_OK);
  CK_OBJECT_HANDLE key = object ("ec", CKO_PRIVATE_KEY);
  CK_MECHANISM m{CKM_ECDSA_SHA256, nullptr, 0};
  ASSERT_EQ (f_->C_SignInit (h_, &m, key), CKR_OK);
  ASSERT_EQ (f_->C_SignUpdate (h_, reinterpret_cast<CK_BYTE_PTR> (const_cast<char *> ("abc")), 3), CKR_OK);
  CK_SESSION_HANDLE other = 0;
  ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
  ASSERT_EQ (f_->C_FindObjectsInit (other, nullptr, 0), CKR_OK);

  tokens_.remove (0);
  CK_BYTE out[128];
  CK_ULONG len = sizeof out, n = 0;
  CK_OBJECT_HANDLE found[4];
  CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
  // The removal closes the sessions, so every call that takes one fails on the session handle
  // before the object or the operation matters. A call that takes a slot reports the missing token
  // instead.
  EXPECT_EQ (f_->C_SignFinal (h_, out, &len), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ (f_->C_SignInit (h_, &m, key), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ (f_->C_GetAttributeValue (h_, key, &label, 1), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ (f_->C_FindObjects (other, found, 4, &n), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ (f_->C_GetMechanismList (0, nullptr, &n), CKR_TOKEN_NOT_PRESENT);

  /* The next token has its own objects, and no login. */
  tokens_.insert (0, "Key card", kPin, TestKeys::options ({"rsa"}));
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  // The certificate, the public key and the profile; the private key stays hidden, as the earlier
  // login went with the earlier token.
  EXPECT_EQ (find (f_, h, {}).size (), 3u);
  // The new token has only an RSA pair and so offers no ECDSA. The mechanism is refused before the
  // key handle, left over from the old token, is looked at.
  EXPECT_EQ (f_->C_SignInit (h, &m, key), CKR_MECHANISM_INVALID);
  CK_MECHANISM rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
  // The private key cannot be found by a search before the login, so its handle is taken to be the
  // one after the public key's: a pair's objects are numbered in the order certificate, public
  // key, private key.
  EXPECT_EQ (f_->C_SignInit (h, &rsa, find_one (f_, h, CKO_PUBLIC_KEY, "RSA test") + 1), CKR_USER_NOT_LOGGED_IN);
}

// Built on the plain driver fixture, because the token of VtokenObjects requires a login. With an
// empty PIN and no login mode the private key can be found and used at once.
TEST_F (VtokenDriver, OnATokenWithoutLoginThePrivateKeyIsPublic)
{
  VirtualTokens tokens (1);
  tokens.insert (0, "Open card", "", TestKeys::options ({"ec"}));
  initialize ();
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  CK_OBJECT_HANDLE key = find_one (f_, h, CKO_PRIVATE_KEY, "EC test");
  EXPECT_EQ (attribute (f_, h, key, CKA_PRIVATE), bool_bytes (false));
  // Sensitive does not depend on the login: the key may be used here, but its secret values stay
  // hidden.
  EXPECT_EQ (attribute (f_, h, key, CKA_SENSITIVE), bool_bytes (true));
  CK_MECHANISM m{CKM_ECDSA_SHA256, nullptr, 0};
  ASSERT_EQ (f_->C_SignInit (h, &m, key), CKR_OK);
  // Exactly the length of the signature, r and s of 32 bytes each.
  CK_BYTE out[64];
  CK_ULONG len = sizeof out;
  EXPECT_EQ (f_->C_Sign (h, reinterpret_cast<CK_BYTE_PTR> (const_cast<char *> ("abc")), 3, out, &len), CKR_OK);

  /* A login mode set later makes it private again. */
  tokens.mode ({"login", "0", "required"});
  // The session and the handle are still the same, but without a login the key is now hidden, so
  // its attributes cannot be read.
  EXPECT_EQ (attribute (f_, h, key, CKA_PRIVATE), std::nullopt);
  // The certificate, the public key and the profile are left.
  EXPECT_EQ (find (f_, h, {}).size (), 3u);
}

/* A token whose objects cannot be read is no token at all. */
struct BadObjects {
  const char *name;
  /* Rewrites the state of the token in slot 0, given its objects file and
   * that of the token in slot 1. */
  void (*spoil) (const std::string &dir, const std::string &objects, const std::string &other);
};

void
PrintTo (const BadObjects &c, std::ostream *os)
{
  *os << c.name;
}

// The objects file is named after the instance found in the slot's state file, not after the slot
// number, so the state has to be read first. If it cannot be parsed the failure is recorded and
// instance 0 is used, which avoids reading an empty optional.
std::string
objects_file (const std::string &dir, unsigned long slot)
{
  auto state = vtoken::parse_slot (read_file (dir + "/" + vtoken::slot_file_name (slot)));
  EXPECT_TRUE (state && state->objects);
  return dir + "/" + vtoken::objects_file_name (state ? state->instance : 0);
}

/* Where the line of key starts in a state text (never the first line). */
std::size_t
line_start (const std::string &text, const std::string &key)
{
  // The newline in front keeps the key from matching in the middle of a line, and the space behind
  // it keeps value-1 from matching value-10. The result is one further on, past the newline. A
  // missing key gives the end of the text, which is still a valid position for substr.
  std::size_t at = text.find ("\n" + key + " ");
  EXPECT_NE (at, std::string::npos) << "no line " << key << " in\n" << text;
  return at == std::string::npos ? text.size () : at + 1;
}

/* The text with the line of key replaced. */
std::string
with_line (const std::string &text, const std::string &key, const std::string &line)
{
  std::size_t start = line_start (text, key);
  // The last line may lack a newline; then find gives npos, and the minimum turns it into the end
  // of the text. Otherwise the newline is kept, as it lies after the part that is replaced.
  std::size_t end = std::min (text.find ('\n', start), text.size ());
  return text.substr (0, start) + line + text.substr (end);
}

// The line without its newline, key included, so callers cut the key off by its length.
std::string
line_of (const std::string &text, const std::string &key)
{
  std::size_t start = line_start (text, key);
  return text.substr (start, text.find ('\n', start) - start);
}

// Each row spoils one thing in the slot 0 token, an RSA one, and leaves the rest as it was, so the
// refusal can be traced to that change. The numbers in the keys count the objects: 0 is the
// certificate, 1 the public key and 2 the private key.
const BadObjects bad_objects[] = {
    {"Missing",
     [] (const std::string &, const std::string &objects, const std::string &) { unlink (objects.c_str ()); }},
    {"Empty", [] (const std::string &, const std::string &objects, const std::string &) { write_file (objects, ""); }},
    {"UpperCaseHex",
     [] (const std::string &, const std::string &objects, const std::string &) {
       std::string text = read_file (objects);
       std::string cert = line_of (text, "value-0");
       for (char &c : cert)
         c = static_cast<char> (toupper (c));
       // toupper changed the word "value" as well. The first five characters are dropped and
       // written again in lower case, so the key is still found and only the hex digits differ.
       write_file (objects, with_line (text, "value-0", "value" + cert.substr (5)));
     }},
    {"NotDer",
     [] (const std::string &, const std::string &objects, const std::string &) {
       write_file (objects, with_line (read_file (objects), "value-0", "value-0 3003020100"));
     }},
    {"TrailingBytesAfterTheKey",
     [] (const std::string &, const std::string &objects, const std::string &) {
       std::string text = read_file (objects);
       // Two more hex digits are one more byte after the complete key, so a reader that stops at
       // the end of the key would not notice it.
       write_file (objects, with_line (text, "value-2", line_of (text, "value-2") + "00"));
     }},
    {"PublicKeyForThePrivateKey",
     [] (const std::string &, const std::string &objects, const std::string &) {
       std::string text = read_file (objects);
       // Dropping the seven characters of "value-1" leaves the space and the hex, which then
       // follow the key value-2.
       write_file (objects, with_line (text, "value-2", "value-2" + line_of (text, "value-1").substr (7)));
     }},
    {"HandlesOutOfOrder",
     [] (const std::string &, const std::string &objects, const std::string &) {
       // Handle 3 for the first object is no longer below those of the objects after it.
       write_file (objects, with_line (read_file (objects), "handle-0", "handle-0 3"));
     }},
    {"HandleNotBelowTheNext",
     [] (const std::string &, const std::string &objects, const std::string &) {
       write_file (objects, with_line (read_file (objects), "next-handle", "next-handle 3"));
     }},
    {"UnknownFlag",
     [] (const std::string &, const std::string &objects, const std::string &) {
       write_file (objects, with_line (read_file (objects), "flags-2", "flags-2 private,sign,export"));
     }},
    {"LabelNotHex",
     [] (const std::string &, const std::string &objects, const std::string &) {
       write_file (objects, with_line (read_file (objects), "label-0", "label-0 a\tb"));
     }},
    {"SymbolicLink",
     [] (const std::string &dir, const std::string &objects, const std::string &) {
       // The link leads to the same bytes under another name, so the content is good and the link
       // itself is the reason for the refusal.
       std::string aside = dir + "/aside";
       ASSERT_EQ (rename (objects.c_str (), aside.c_str ()), 0);
       ASSERT_EQ (symlink (aside.c_str (), objects.c_str ()), 0);
     }},
};

class VtokenBadObjects : public VtokenDriver, public ::testing::WithParamInterface<BadObjects> {};

// The damage is done before initialize (), so the driver meets the spoiled file on its first look
// at the slot.
TEST_P (VtokenBadObjects, ReadAsNoToken)
{
  VirtualTokens tokens (2);
  tokens.insert (0, "victim", "", TestKeys::options ({"rsa"}));
  tokens.insert (1, "other", "", TestKeys::options ({"ec"}));
  GetParam ().spoil (tokens.dir (), objects_file (tokens.dir (), 0), objects_file (tokens.dir (), 1));
  initialize ();
  // The token in slot 1 has to stay visible: one bad objects file must not affect the other slots.
  EXPECT_EQ (slot_list (f_, true), (std::vector<CK_SLOT_ID>{1}));
  CK_TOKEN_INFO info;
  EXPECT_EQ (f_->C_GetTokenInfo (0, &info), CKR_TOKEN_NOT_PRESENT);
  CK_SLOT_ID id;
  // The spoiled token was not present from the start, so there is no insertion or removal to
  // report.
  EXPECT_EQ (poll_event (f_, id), CKR_NO_EVENT);
}

INSTANTIATE_TEST_SUITE_P (Cases, VtokenBadObjects, ::testing::ValuesIn (bad_objects),
                          [] (const auto &info) { return std::string (info.param.name); });

} // namespace
