/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* One digest operation of a session: SHA-256, SHA-384 or SHA-512, hashed by
 * OpenSSL, single-part or in parts. */
#pragma once

#include <pkcs11.h>

#include <openssl/evp.h>

#include <memory>

namespace vtoken {

class DigestOperation {
public:
  /* C_DigestInit: CKR_OK and the operation, or CKR_MECHANISM_INVALID,
   * CKR_MECHANISM_PARAM_INVALID. */
  static CK_RV start (const CK_MECHANISM &mechanism, std::unique_ptr<DigestOperation> &ret_operation);
  ~DigestOperation ();
  DigestOperation (const DigestOperation &) = delete;
  DigestOperation &operator= (const DigestOperation &) = delete;

  std::size_t length () const { return length_; }
  CK_RV update (const unsigned char *data, std::size_t len);
  /* The digest; ret_digest has room for length () bytes. */
  CK_RV finish (unsigned char *ret_digest);

private:
  DigestOperation () = default;

  EVP_MD_CTX *context_ = nullptr;
  std::size_t length_ = 0;
};

} // namespace vtoken
