/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "mechanisms.h"

#include <openssl/evp.h>

namespace vtoken {

namespace {

// Holds the fixed table of mechanisms and answers lookups in it, and maps the hash and mask
// generation identifiers of PKCS #11 parameters to OpenSSL digests. An entry's flags and key type
// decide what mechanism_info reports, so a new mechanism of a known key type needs only a new row.
constexpr CK_FLAGS kSignVerify = CKF_SIGN | CKF_VERIFY;

const MechanismSpec kMechanisms[] = {
    {CKM_RSA_PKCS, CKK_RSA, kSignVerify | CKF_DECRYPT, nullptr, false},
    {CKM_SHA256_RSA_PKCS, CKK_RSA, kSignVerify, EVP_sha256, false},
    {CKM_RSA_PKCS_PSS, CKK_RSA, kSignVerify, nullptr, true},
    {CKM_SHA256_RSA_PKCS_PSS, CKK_RSA, kSignVerify, EVP_sha256, true},
    {CKM_RSA_PKCS_OAEP, CKK_RSA, CKF_DECRYPT, nullptr, false},
    {CKM_ECDSA, CKK_EC, kSignVerify, nullptr, false},
    {CKM_ECDSA_SHA256, CKK_EC, kSignVerify, EVP_sha256, false},
    {CKM_SHA256, kNoKeyType, CKF_DIGEST, EVP_sha256, false},
    {CKM_SHA384, kNoKeyType, CKF_DIGEST, EVP_sha384, false},
    {CKM_SHA512, kNoKeyType, CKF_DIGEST, EVP_sha512, false},
    {CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA, CKF_GENERATE_KEY_PAIR, nullptr, false},
    {CKM_EC_KEY_PAIR_GEN, CKK_EC, CKF_GENERATE_KEY_PAIR, nullptr, false},
};

} // namespace

// The span covers static storage and stays valid for the whole run, as do the pointers from
// find_mechanism.
std::span<const MechanismSpec>
mechanism_specs ()
{
  return kMechanisms;
}

const MechanismSpec *
find_mechanism (CK_MECHANISM_TYPE type)
{
  for (const MechanismSpec &m : kMechanisms)
    if (m.type == type)
      return &m;
  return nullptr;
}

CK_MECHANISM_INFO
mechanism_info (const MechanismSpec &spec)
{
  /* The token does it, as a card would (CKF_HW). */
  const CK_FLAGS flags = spec.flags | CKF_HW;
  // Generators report the narrower range of sizes: CKM_RSA_PKCS gives 1024 to 16384, its key pair
  // generator 2048 to 4096.
  const bool made = spec.flags & CKF_GENERATE_KEY_PAIR;
  switch (spec.key_type)
    {
    case CKK_RSA: return {made ? kRsaMadeBitsMin : kRsaBitsMin, made ? kRsaMadeBitsMax : kRsaBitsMax, flags};
    case CKK_EC:
      return {kEcBitsMin, made ? kEcMadeBitsMax : kEcBitsMax,
              flags | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS};
    // Digests have no key type and land here, with sizes of 0.
    default: return {0, 0, flags};
    }
}

// Accepts SHA-1 and SHA-224 although the table offers neither as a digest of its own.
const EVP_MD *
hash_of_mechanism (CK_MECHANISM_TYPE hash)
{
  switch (hash)
    {
    case CKM_SHA_1: return EVP_sha1 ();
    case CKM_SHA224: return EVP_sha224 ();
    case CKM_SHA256: return EVP_sha256 ();
    case CKM_SHA384: return EVP_sha384 ();
    case CKM_SHA512: return EVP_sha512 ();
    default: return nullptr;
    }
}

const EVP_MD *
hash_of_mgf (CK_RSA_PKCS_MGF_TYPE mgf)
{
  switch (mgf)
    {
    case CKG_MGF1_SHA1: return EVP_sha1 ();
    case CKG_MGF1_SHA224: return EVP_sha224 ();
    case CKG_MGF1_SHA256: return EVP_sha256 ();
    case CKG_MGF1_SHA384: return EVP_sha384 ();
    case CKG_MGF1_SHA512: return EVP_sha512 ();
    default: return nullptr;
    }
}

} // namespace vtoken
