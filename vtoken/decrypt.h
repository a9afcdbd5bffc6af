/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* One decrypt operation of a session: RSA with PKCS #1 v1.5 padding
 * (CKM_RSA_PKCS) or OAEP (CKM_RSA_PKCS_OAEP with CK_RSA_PKCS_OAEP_PARAMS),
 * single-part only, as the standard has them. OpenSSL decrypts. */
#pragma once

#include <pkcs11.h>

#include <memory>
#include <string>

#include "objects.h"

namespace vtoken {

class DecryptOperation {
public:
  /* C_DecryptInit with the key of objects at index key: CKR_OK and the
   * operation, or CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID,
   * CKR_KEY_TYPE_INCONSISTENT. */
  static CK_RV start (const CK_MECHANISM &mechanism, std::shared_ptr<const TokenObjects> objects, std::size_t key,
                      std::unique_ptr<DecryptOperation> &ret_operation);

  /* A length that is always enough for the plaintext. */
  std::size_t length_bound () const { return length_; }
  /* Decrypts: CKR_OK with the plaintext, CKR_ENCRYPTED_DATA_LEN_RANGE or
   * CKR_ENCRYPTED_DATA_INVALID. */
  CK_RV decrypt (const unsigned char *data, std::size_t len, std::string &ret_plain) const;

private:
  DecryptOperation () = default;

  std::shared_ptr<const TokenObjects> objects_;
  EVP_PKEY *key_ = nullptr; /* borrowed from objects_ */
  bool oaep_ = false;
  const EVP_MD *oaep_hash_ = nullptr, *oaep_mgf_ = nullptr;
  std::string label_; /* the OAEP source data */
  std::size_t length_ = 0;
};

} // namespace vtoken
