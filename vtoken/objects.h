/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The PKCS #11 objects of one token: certificates, public and private keys
 * and data objects, built from what the state keeps (StoredObjects). A
 * certificate and key pair that `vtoken insert` puts on a token becomes a
 * certificate, a public key and a private key object, sharing one CKA_ID
 * (the SHA-1 of the public key) and one CKA_LABEL; pair I has the handles
 * 3I+1, 3I+2 and 3I+3. Objects made on a writable token take the next
 * handles; a handle is never used twice in one insertion. A token with
 * objects also has one profile object, CKP_PUBLIC_CERTIFICATES_TOKEN (handle
 * kHandleMax), which tells clients such as NSS that the certificates can be
 * read without a login. Built once per version of the token's objects and
 * never changed, so sessions and operations may share it.
 *
 * Private keys, and other objects made private, are private objects when
 * the token needs a login: hidden until the user has logged in, with
 * CKA_PRIVATE true. On a token that needs no login they are public objects,
 * usable without one. CKA_MODIFIABLE and CKA_DESTROYABLE tell whether the
 * slot is writable. */
#pragma once

#include <pkcs11.h>

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mechanisms.h"
#include "state.h"

namespace vtoken {

struct Attribute {
  CK_ATTRIBUTE_TYPE type;
  std::string value;
  bool sensitive = false; /* listed, but its value never leaves the token */
};

struct Object {
  CK_OBJECT_HANDLE handle;
  CK_OBJECT_CLASS object_class;
  CK_KEY_TYPE key_type = 0; /* key objects */
  std::size_t key = 0;      /* key objects: their key in TokenObjects::key () */
  bool private_object = false;
  bool sign = false, decrypt = false; /* private keys; public keys verify and encrypt */
  /* CKA_PRIVATE, CKA_MODIFIABLE and CKA_DESTROYABLE are computed, not listed. */
  std::vector<Attribute> attributes;
};

/* How a session sees the objects, besides its login. */
struct ObjectView {
  bool login_needed = false;
  bool writable = false;
};

class TokenObjects {
public:
  /* The objects of stored, or null with ret_error saying why one is
   * unusable: not DER, not an RSA key of kRsaBitsMin to kRsaBitsMax bits
   * or an EC key on P-256, P-384 or P-521. */
  static std::shared_ptr<const TokenObjects> create (const StoredObjects &stored, std::string &ret_error);
  /* The same for the certificate and key pairs of an insertion, which are
   * also refused when a key does not belong to its certificate or a key
   * comes twice. */
  static std::shared_ptr<const TokenObjects> create (const std::vector<ObjectPair> &pairs, std::string &ret_error);
  /* The stored objects of such pairs, checked the same way. */
  static std::optional<StoredObjects> store_pairs (const std::vector<ObjectPair> &pairs, std::string &ret_error);
  ~TokenObjects ();
  TokenObjects (const TokenObjects &) = delete;
  TokenObjects &operator= (const TokenObjects &) = delete;

  /* The object with this handle, or null. */
  const Object *object (CK_OBJECT_HANDLE handle) const;
  /* Whether a session sees the object: private ones need the login. */
  static bool visible (const Object &object, bool login_needed, bool logged_in);

  /* C_FindObjectsInit's matches, in handle order. */
  std::vector<CK_OBJECT_HANDLE> find (const CK_ATTRIBUTE *templ, CK_ULONG count, bool login_needed, bool logged_in,
                                      bool writable = false) const;
  /* C_GetAttributeValue on a visible object: fills every entry of templ and
   * returns CKR_OK, CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID or
   * CKR_BUFFER_TOO_SMALL as the standard orders them. */
  static CK_RV get_attribute_value (const Object &object, CK_ATTRIBUTE *templ, CK_ULONG count, bool login_needed,
                                    bool writable = false);
  /* The bytes of the object's attribute values, for C_GetObjectSize. */
  static CK_ULONG size (const Object &object);

  /* The OpenSSL key of a key object (public only for a public key). */
  EVP_PKEY *key (std::size_t index) const { return keys_[index]; }
  /* Whether a key object of this type is on the token. */
  bool holds_key_type (CK_KEY_TYPE type) const;

private:
  TokenObjects () = default;

  std::vector<Object> objects_; /* in handle order, the profile last */
  std::vector<EVP_PKEY *> keys_;
};

/* The SHA-1 of bytes, as CKA_ID of a public key's bits and CKA_CHECK_VALUE
 * have it; empty if OpenSSL fails. */
std::string sha1 (const unsigned char *data, std::size_t len);

/* The mechanisms a private key of this type may be used with, as
 * CKA_ALLOWED_MECHANISMS lists them. */
std::vector<CK_MECHANISM_TYPE> key_mechanisms (CK_KEY_TYPE key_type, bool sign, bool decrypt);

} // namespace vtoken
