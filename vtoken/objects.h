/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The PKCS #11 objects of one token that carries keys: for each certificate
 * and key pair a certificate object, a public key object and a private key
 * object, sharing one CKA_ID (the SHA-1 of the public key) and one
 * CKA_LABEL. Pair I has the handles 3I+1 (certificate), 3I+2 (public key)
 * and 3I+3 (private key); after the pairs comes one profile object,
 * CKP_PUBLIC_CERTIFICATES_TOKEN, which tells clients such as NSS that the
 * certificates can be read without a login. Built once per insertion and
 * never changed, so sessions and sign operations may share it.
 *
 * Private keys are private objects when the token needs a login: hidden
 * until the user has logged in, with CKA_PRIVATE true. On a token that
 * needs no login they are public objects, usable without one. */
#pragma once

#include <pkcs11.h>

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

#include "state.h"

namespace vtoken {

/* The keys a token may carry, in bits (for EC, of the curve's order). */
constexpr unsigned long kRsaBitsMin = 1024;
constexpr unsigned long kRsaBitsMax = 16384;
constexpr unsigned long kEcBitsMin = 256;
constexpr unsigned long kEcBitsMax = 521;

struct Attribute {
  CK_ATTRIBUTE_TYPE type;
  std::string value;
  bool sensitive = false; /* listed, but its value never leaves the token */
};

struct Object {
  CK_OBJECT_CLASS object_class;
  std::size_t pair; /* the key pair of a private key */
  std::vector<Attribute> attributes; /* CKA_PRIVATE is computed, not listed */
};

struct KeyPair {
  CK_KEY_TYPE key_type;
  EVP_PKEY *key; /* owned by TokenObjects */
};

class TokenObjects {
public:
  /* The objects of these pairs, or null with ret_error saying why a pair is
   * unusable: not DER, not RSA or EC on P-256, P-384 or P-521, a key that does
   * not belong to its certificate, the same key twice. */
  static std::shared_ptr<const TokenObjects> create (const std::vector<ObjectPair> &pairs, std::string &ret_error);
  ~TokenObjects ();
  TokenObjects (const TokenObjects &) = delete;
  TokenObjects &operator= (const TokenObjects &) = delete;

  /* The object with this handle, or null. */
  const Object *object (CK_OBJECT_HANDLE handle) const;
  /* Whether a session sees the object: private ones need the login. */
  static bool visible (const Object &object, bool login_needed, bool logged_in);

  /* C_FindObjectsInit's matches, in handle order. */
  std::vector<CK_OBJECT_HANDLE> find (const CK_ATTRIBUTE *templ, CK_ULONG count, bool login_needed,
                                      bool logged_in) const;
  /* C_GetAttributeValue on a visible object: fills every entry of templ and
   * returns CKR_OK, CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID or
   * CKR_BUFFER_TOO_SMALL as the standard orders them. */
  static CK_RV get_attribute_value (const Object &object, CK_ATTRIBUTE *templ, CK_ULONG count, bool login_needed);

  const KeyPair &key_pair (std::size_t pair) const { return keys_[pair]; }
  /* The sign mechanisms of the key types on the token. */
  std::vector<CK_MECHANISM_TYPE> mechanisms () const;

private:
  TokenObjects () = default;

  std::vector<Object> objects_;
  std::vector<KeyPair> keys_;
};

} // namespace vtoken
