/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* One sign or verify operation of a session. The key operations are
 * OpenSSL's: this code only maps PKCS #11 onto them.
 *
 * Mechanisms: CKM_RSA_PKCS (the caller's DigestInfo, PKCS #1 v1.5 padded),
 * CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS_PSS (the caller's hash, with
 * CK_RSA_PKCS_PSS_PARAMS), CKM_SHA256_RSA_PKCS_PSS, CKM_ECDSA (the caller's
 * hash) and CKM_ECDSA_SHA256; ECDSA signatures are r and s, each as long as
 * the order. Every one also takes the multi-part form. */
#pragma once

#include <pkcs11.h>

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "objects.h"

namespace vtoken {

class SignOperation {
public:
  /* C_SignInit or C_VerifyInit with a key of objects (its index in
   * TokenObjects::key): CKR_OK and the operation, or the error
   * (CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID,
   * CKR_KEY_TYPE_INCONSISTENT). */
  static CK_RV start (const CK_MECHANISM &mechanism, std::shared_ptr<const TokenObjects> objects, std::size_t key,
                      std::unique_ptr<SignOperation> &ret_operation);
  ~SignOperation ();
  SignOperation (const SignOperation &) = delete;
  SignOperation &operator= (const SignOperation &) = delete;

  /* Adds data; CKR_DATA_LEN_RANGE when a mechanism that signs its input as
   * it stands gets more than its key can take. */
  CK_RV update (const unsigned char *data, std::size_t len);
  /* The length of the signature, known before it is made. */
  std::size_t signature_length () const { return length_; }
  /* Signs what came; ret_signature has room for signature_length () bytes.
   * The operation is spent afterwards, whatever the result. */
  CK_RV finish (unsigned char *ret_signature, std::size_t &ret_len);
  /* Checks a signature of what came: CKR_OK, CKR_SIGNATURE_INVALID or
   * CKR_SIGNATURE_LEN_RANGE. The operation is spent afterwards. */
  CK_RV verify (const unsigned char *signature, std::size_t len);

private:
  SignOperation () = default;
  /* The input for the key operation: the hash made, or the data as it came. */
  CK_RV input (unsigned char (&hashed)[EVP_MAX_MD_SIZE], const unsigned char *&ret_input, std::size_t &ret_len);
  /* A context for the key operation, its padding set. */
  EVP_PKEY_CTX *context (bool signing);

  std::shared_ptr<const TokenObjects> objects_;
  EVP_PKEY *key_ = nullptr; /* borrowed from objects_ */
  CK_MECHANISM_TYPE type_ = 0;
  EVP_MD_CTX *digest_ = nullptr; /* for the mechanisms that hash */
  const EVP_MD *pss_hash_ = nullptr, *pss_mgf_ = nullptr;
  int pss_salt_ = 0;
  std::string input_; /* for those that sign their input as it stands */
  std::size_t input_max_ = 0;
  std::size_t length_ = 0;
};

} // namespace vtoken
