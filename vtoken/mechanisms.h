/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Every mechanism the driver offers, declared once: what it does, for which
 * key type, and how it hashes. A token lists those of the key types it
 * holds, the digests when it holds objects or is writable, and the key pair
 * generators when it is writable. */
#pragma once

#include <pkcs11.h>

#include <openssl/types.h>

#include <span>

namespace vtoken {

/* A mechanism without a key type: the digests. */
constexpr CK_KEY_TYPE kNoKeyType = CKK_VENDOR_DEFINED;

struct MechanismSpec {
  CK_MECHANISM_TYPE type;
  CK_KEY_TYPE key_type;
  CK_FLAGS flags;             /* CKF_SIGN | CKF_VERIFY, CKF_DECRYPT, CKF_DIGEST or CKF_GENERATE_KEY_PAIR */
  const EVP_MD *(*digest) (); /* the hash of a digest, or of a mechanism that hashes what it signs */
  bool pss;                   /* takes CK_RSA_PKCS_PSS_PARAMS */
};

std::span<const MechanismSpec> mechanism_specs ();
const MechanismSpec *find_mechanism (CK_MECHANISM_TYPE type);
/* C_GetMechanismInfo's answer for a mechanism of the table. */
CK_MECHANISM_INFO mechanism_info (const MechanismSpec &spec);

/* The hashes PSS and OAEP parameters name, or null. */
const EVP_MD *hash_of_mechanism (CK_MECHANISM_TYPE hash);
const EVP_MD *hash_of_mgf (CK_RSA_PKCS_MGF_TYPE mgf);

/* The sizes of keys a token holds, and of those it makes, in bits (for EC,
 * of the curve's order). */
constexpr unsigned long kRsaBitsMin = 1024;
constexpr unsigned long kRsaBitsMax = 16384;
constexpr unsigned long kEcBitsMin = 256;
constexpr unsigned long kEcBitsMax = 521;
constexpr unsigned long kRsaMadeBitsMin = 2048;
constexpr unsigned long kRsaMadeBitsMax = 4096;
constexpr unsigned long kEcMadeBitsMax = 384;

} // namespace vtoken
