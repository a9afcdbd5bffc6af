/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The keys of a writable token that do not come from files: those it makes
 * (C_GenerateKeyPair) and those a client gives in their PKCS #11 parts
 * (C_CreateObject). OpenSSL makes and checks them; they leave as the DER
 * the state keeps (PKCS #8, SubjectPublicKeyInfo). */
#pragma once

#include <pkcs11.h>

#include <map>
#include <optional>
#include <string>

namespace vtoken {

/* The values of a template by attribute type. */
using Parts = std::map<CK_ATTRIBUTE_TYPE, std::string>;

struct MadeKey {
  std::string private_der; /* PKCS #8 */
  std::string public_der;  /* SubjectPublicKeyInfo */
  std::string id;          /* the SHA-1 of the public key, as the objects of pairs have it */
};

/* A new RSA key of bits (kRsaMadeBitsMin to kRsaMadeBitsMax) with the
 * public exponent (big-endian, empty for 65537), or a new EC key on the
 * curve of ec_params (the DER OID of P-256 or P-384). nullopt with
 * ret_rv: CKR_TEMPLATE_INCOMPLETE, CKR_ATTRIBUTE_VALUE_INVALID or
 * CKR_FUNCTION_FAILED. */
std::optional<MadeKey> make_rsa_key (unsigned long bits, const std::string &exponent, CK_RV &ret_rv);
std::optional<MadeKey> make_ec_key (const std::string &ec_params, CK_RV &ret_rv);

/* A private key (PKCS #8) or public key (SubjectPublicKeyInfo) of key_type
 * from its parts: RSA CKA_MODULUS, CKA_PUBLIC_EXPONENT and, for a private
 * key, CKA_PRIVATE_EXPONENT (CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
 * CKA_EXPONENT_2 and CKA_COEFFICIENT when given); EC CKA_EC_PARAMS and
 * CKA_VALUE or CKA_EC_POINT. nullopt with ret_rv as above. */
std::optional<MadeKey> key_from_parts (CK_KEY_TYPE key_type, bool private_key, const Parts &parts, CK_RV &ret_rv);

/* Overwrites the secret parts of a template. */
void cleanse_parts (Parts &parts);

} // namespace vtoken
