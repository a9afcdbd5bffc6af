/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "key-parts.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <vector>

#include "common/openssl-ptr.h"
#include "mechanisms.h"
#include "objects.h"

namespace vtoken {

namespace {

using stw::ScopedBIGNUM;
using stw::ScopedECGroup;
using stw::ScopedECPoint;
using stw::ScopedEVPPKey;
using stw::ScopedEVPPKeyCtx;
using stw::ScopedPKCS8;
using stw::to_der;

// Turns RSA and EC key material into DER through OpenSSL, by two roads that meet in encode: a
// fresh pair is generated from a size or a curve, or a key is rebuilt from the attribute values of
// a template. Rebuilding goes through an OSSL_PARAM_BLD that borrows the numbers and strings
// pushed into it, so these must live until from_params has run. Failures give nullopt with a code
// in ret_rv, and a result always carries the public DER and an id, with the private DER added for
// private keys.
struct ParamBldFree {
  void operator() (OSSL_PARAM_BLD *p) const { OSSL_PARAM_BLD_free (p); }
};
struct ParamFree {
  void operator() (OSSL_PARAM *p) const { OSSL_PARAM_free (p); }
};
using ScopedParamBld = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ScopedParams = std::unique_ptr<OSSL_PARAM[], ParamFree>;
/* Parts of private keys are secrets. */
using ScopedSecretBN = std::unique_ptr<BIGNUM, stw::OpenSSLFree<BIGNUM, BN_clear_free>>;

// The pointer leads into the map, so it holds only while that entry stays unchanged. Null means
// absent; an attribute given with an empty value is found and yields a pointer to an empty string.
const std::string *
part (const Parts &parts, CK_ATTRIBUTE_TYPE type)
{
  auto it = parts.find (type);
  return it == parts.end () ? nullptr : &it->second;
}

// Reads the bytes as an unsigned big-endian number: 01 00 01 gives 65537, and an empty string
// gives 0. Null when OpenSSL fails, which callers have to check.
ScopedSecretBN
big_number (const std::string &bytes)
{
  return ScopedSecretBN (
      BN_bin2bn (reinterpret_cast<const unsigned char *> (bytes.data ()), static_cast<int> (bytes.size ()), nullptr));
}

/* The curve of DER OID parameters: P-256, P-384 or, for keys given whole,
 * P-521; NID_undef for others. */
int
curve_of (const std::string &ec_params, bool made)
{
  const auto *p = reinterpret_cast<const unsigned char *> (ec_params.data ());
  ASN1_OBJECT *oid = d2i_ASN1_OBJECT (nullptr, &p, static_cast<long> (ec_params.size ()));
  // The decoder moves p past what it read, so this comparison refuses bytes that trail the OID. An
  // empty or malformed value leaves oid null and ends as NID_undef too.
  int nid = oid && p == reinterpret_cast<const unsigned char *> (ec_params.data ()) + ec_params.size ()
                ? OBJ_obj2nid (oid)
                : NID_undef;
  ASN1_OBJECT_free (oid);
  if (nid == NID_X9_62_prime256v1 || nid == NID_secp384r1 || (!made && nid == NID_secp521r1))
    return nid;
  return NID_undef;
}

/* The DER of a key, or nullopt with CKR_FUNCTION_FAILED. */
std::optional<MadeKey>
encode (EVP_PKEY *key, bool private_key, CK_RV &ret_rv)
{
  MadeKey made;
  if (private_key)
    {
      ScopedPKCS8 info (EVP_PKEY2PKCS8 (key));
      made.private_der = info ? to_der (info.get (), i2d_PKCS8_PRIV_KEY_INFO) : "";
    }
  made.public_der = to_der (key, i2d_PUBKEY);
  X509_PUBKEY *spki = nullptr;
  const auto *p = reinterpret_cast<const unsigned char *> (made.public_der.data ());
  // The id is hashed over the key bits inside the SubjectPublicKeyInfo, not over the whole DER, so
  // the structure is decoded again to reach them. The bits belong to spki, so the hash has to be
  // taken before spki is freed.
  spki = d2i_X509_PUBKEY (nullptr, &p, static_cast<long> (made.public_der.size ()));
  const unsigned char *bits = nullptr;
  int bits_len = 0;
  if (spki && X509_PUBKEY_get0_param (nullptr, &bits, &bits_len, nullptr, spki))
    made.id = sha1 (bits, static_cast<std::size_t> (bits_len));
  X509_PUBKEY_free (spki);
  ERR_clear_error ();
  // Empty strings stand for failed steps. An empty private_der counts only when a private key was
  // asked for; it may be filled while the public half failed, hence the wipe.
  if ((private_key && made.private_der.empty ()) || made.public_der.empty () || made.id.empty ())
    {
      OPENSSL_cleanse (made.private_der.data (), made.private_der.size ());
      ret_rv = CKR_FUNCTION_FAILED;
      return std::nullopt;
    }
  return made;
}

/* A key from OpenSSL parameters; null when they make none. */
ScopedEVPPKey
from_params (const char *type, bool private_key, OSSL_PARAM_BLD *bld)
{
  // The array gets its own copies of the values, so what the builder points to must still be alive
  // here but is no longer needed afterwards.
  ScopedParams params (OSSL_PARAM_BLD_to_param (bld));
  ScopedEVPPKeyCtx ctx (EVP_PKEY_CTX_new_from_name (nullptr, type, nullptr));
  EVP_PKEY *key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init (ctx.get ()) <= 0 ||
      EVP_PKEY_fromdata (ctx.get (), &key, private_key ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get ()) <= 0)
    key = nullptr;
  ERR_clear_error ();
  return ScopedEVPPKey (key);
}

/* The uncompressed point of CKA_EC_POINT: a DER OCTET STRING, as the
 * standard has it, or the bare point that some clients give. */
std::string
point_of (const std::string &value)
{
  const auto *p = reinterpret_cast<const unsigned char *> (value.data ());
  ASN1_OCTET_STRING *octets = d2i_ASN1_OCTET_STRING (nullptr, &p, static_cast<long> (value.size ()));
  std::string point = value;
  // Only a decode that uses up the whole value replaces it. A P-256 point has 65 bytes, so its DER
  // form is 04 41 and the point, 67 bytes in all, and the two leading bytes are dropped.
  if (octets && p == reinterpret_cast<const unsigned char *> (value.data ()) + value.size ())
    point.assign (reinterpret_cast<const char *> (ASN1_STRING_get0_data (octets)),
                  static_cast<std::size_t> (ASN1_STRING_length (octets)));
  ASN1_OCTET_STRING_free (octets);
  ERR_clear_error ();
  return point;
}

} // namespace

std::optional<MadeKey>
make_rsa_key (unsigned long bits, const std::string &exponent, CK_RV &ret_rv)
{
  // The range also keeps the later cast of bits to int from overflowing.
  if (bits < kRsaMadeBitsMin || bits > kRsaMadeBitsMax)
    {
      ret_rv = CKR_ATTRIBUTE_VALUE_INVALID;
      return std::nullopt;
    }
  // A null e means that OpenSSL failed; it falls through to the check below and is reported like a
  // bad exponent.
  ScopedSecretBN e = exponent.empty () ? ScopedSecretBN (BN_new ()) : big_number (exponent);
  if (e && exponent.empty ())
    BN_set_word (e.get (), RSA_F4);
  /* An odd exponent of 3 or more, and short enough to be a sane one. */
  if (!e || !BN_is_odd (e.get ()) || BN_cmp (e.get (), BN_value_one ()) <= 0 || BN_num_bits (e.get ()) > 64)
    {
      ret_rv = CKR_ATTRIBUTE_VALUE_INVALID;
      return std::nullopt;
    }
  ScopedEVPPKeyCtx ctx (EVP_PKEY_CTX_new_from_name (nullptr, "RSA", nullptr));
  EVP_PKEY *key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init (ctx.get ()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits (ctx.get (), static_cast<int> (bits)) <= 0 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp (ctx.get (), e.get ()) <= 0 || EVP_PKEY_generate (ctx.get (), &key) <= 0)
    {
      ERR_clear_error ();
      ret_rv = CKR_FUNCTION_FAILED;
      return std::nullopt;
    }
  // Takes the key over before encoding, so that it is freed however encode ends.
  ScopedEVPPKey owner (key);
  return encode (key, true, ret_rv);
}

std::optional<MadeKey>
make_ec_key (const std::string &ec_params, CK_RV &ret_rv)
{
  int nid = curve_of (ec_params, true);
  if (nid == NID_undef)
    {
      ret_rv = CKR_ATTRIBUTE_VALUE_INVALID;
      return std::nullopt;
    }
  ScopedEVPPKey key (EVP_EC_gen (OBJ_nid2sn (nid)));
  ERR_clear_error ();
  if (!key)
    {
      ret_rv = CKR_FUNCTION_FAILED;
      return std::nullopt;
    }
  return encode (key.get (), true, ret_rv);
}

std::optional<MadeKey>
key_from_parts (CK_KEY_TYPE key_type, bool private_key, const Parts &parts, CK_RV &ret_rv)
{
  ScopedParamBld bld (OSSL_PARAM_BLD_new ());
  std::vector<ScopedSecretBN> numbers; /* the builder only points to them */
  // A part that was not given counts as pushed, which makes the primes and the other CRT values
  // optional; required parts are checked before. Each number is stored in the vector first,
  // because the builder keeps the BIGNUM's address. Growing the vector moves the owning pointers,
  // not the BIGNUMs.
  auto push = [&] (const char *name, const std::string *bytes) {
    if (!bytes)
      return true;
    numbers.push_back (big_number (*bytes));
    return numbers.back () && OSSL_PARAM_BLD_push_BN (bld.get (), name, numbers.back ().get ());
  };
  ScopedEVPPKey key;
  // Set ahead for the early returns on missing parts. It is not reset on success, so callers must
  // judge by the optional and not by ret_rv.
  ret_rv = CKR_TEMPLATE_INCOMPLETE;
  if (!bld)
    {
      ret_rv = CKR_HOST_MEMORY;
      return std::nullopt;
    }
  if (key_type == CKK_RSA)
    {
      const std::string *n = part (parts, CKA_MODULUS), *e = part (parts, CKA_PUBLIC_EXPONENT),
                        *d = part (parts, CKA_PRIVATE_EXPONENT);
      if (!n || !e || (private_key && !d))
        return std::nullopt;
      bool ok = push (OSSL_PKEY_PARAM_RSA_N, n) && push (OSSL_PKEY_PARAM_RSA_E, e);
      if (private_key)
        ok = ok && push (OSSL_PKEY_PARAM_RSA_D, d) && push (OSSL_PKEY_PARAM_RSA_FACTOR1, part (parts, CKA_PRIME_1)) &&
             push (OSSL_PKEY_PARAM_RSA_FACTOR2, part (parts, CKA_PRIME_2)) &&
             push (OSSL_PKEY_PARAM_RSA_EXPONENT1, part (parts, CKA_EXPONENT_1)) &&
             push (OSSL_PKEY_PARAM_RSA_EXPONENT2, part (parts, CKA_EXPONENT_2)) &&
             push (OSSL_PKEY_PARAM_RSA_COEFFICIENT1, part (parts, CKA_COEFFICIENT));
      if (ok)
        key = from_params ("RSA", private_key, bld.get ());
    }
  else if (key_type == CKK_EC)
    {
      const std::string *params = part (parts, CKA_EC_PARAMS);
      const std::string *value = part (parts, private_key ? CKA_VALUE : CKA_EC_POINT);
      if (!params || !value)
        return std::nullopt;
      int nid = curve_of (*params, false);
      ScopedECGroup group (nid != NID_undef ? EC_GROUP_new_by_curve_name (nid) : nullptr);
      if (!group)
        {
          ret_rv = CKR_ATTRIBUTE_VALUE_INVALID;
          return std::nullopt;
        }
      /* The public point: given, or made from the private value. */
      std::string point = private_key ? "" : point_of (*value);
      // A private key comes without its point, so point starts empty and is filled from this
      // scalar.
      ScopedSecretBN scalar (private_key ? big_number (*value) : nullptr);
      if (private_key)
        {
          ScopedECPoint pub (EC_POINT_new (group.get ()));
          std::size_t len = 0;
          // With no other point given, this multiplies the curve's generator by the scalar. The
          // first conversion has no buffer and only returns the length, 65 for P-256; the second
          // writes the bytes.
          if (scalar && pub && EC_POINT_mul (group.get (), pub.get (), scalar.get (), nullptr, nullptr, nullptr) &&
              (len = EC_POINT_point2oct (group.get (), pub.get (), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0,
                                         nullptr)) > 0)
            {
              point.resize (len);
              EC_POINT_point2oct (group.get (), pub.get (), POINT_CONVERSION_UNCOMPRESSED,
                                  reinterpret_cast<unsigned char *> (point.data ()), len, nullptr);
            }
        }
      // An empty point marks a failure above, including a null scalar, so the scalar is not pushed
      // in that case. The builder borrows point and scalar, and both outlive the call to
      // from_params.
      if (!point.empty () &&
          OSSL_PARAM_BLD_push_utf8_string (bld.get (), OSSL_PKEY_PARAM_GROUP_NAME, OBJ_nid2sn (nid), 0) &&
          OSSL_PARAM_BLD_push_octet_string (bld.get (), OSSL_PKEY_PARAM_PUB_KEY, point.data (), point.size ()) &&
          (!private_key || OSSL_PARAM_BLD_push_BN (bld.get (), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get ())))
        key = from_params ("EC", private_key, bld.get ());
      ERR_clear_error ();
    }
  else
    {
      ret_rv = CKR_ATTRIBUTE_VALUE_INVALID;
      return std::nullopt;
    }
  // Both branches leave key null when a push or OpenSSL refuses the values, so unusable numbers
  // and points end here with one code.
  if (!key)
    {
      ret_rv = CKR_ATTRIBUTE_VALUE_INVALID;
      return std::nullopt;
    }
  return encode (key.get (), private_key, ret_rv);
}

// Wipes every value, public ones included, but keeps the entries and their lengths: afterwards the
// map holds zero bytes and must not be used to build a key.
void
cleanse_parts (Parts &parts)
{
  for (auto &[type, value] : parts)
    OPENSSL_cleanse (value.data (), value.size ());
}

} // namespace vtoken
