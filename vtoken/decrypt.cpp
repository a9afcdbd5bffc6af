/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "decrypt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstring>

#include "common/openssl-ptr.h"

namespace vtoken {

// Turns an RSA decrypt mechanism and a key into an operation that can be run. start checks the
// mechanism, the key type and the parameters and settles the padding, digests and label; decrypt
// then builds a fresh OpenSSL context from them on each call. As decrypt is const, one operation
// can decrypt the same data again, which the driver needs when a buffer was too short.
CK_RV
DecryptOperation::start (const CK_MECHANISM &mechanism, std::shared_ptr<const TokenObjects> objects, std::size_t key,
                         std::unique_ptr<DecryptOperation> &ret_operation)
{
  const MechanismSpec *m = find_mechanism (mechanism.mechanism);
  if (!m || !(m->flags & CKF_DECRYPT))
    return CKR_MECHANISM_INVALID;
  EVP_PKEY *pkey = objects->key (key);
  if (EVP_PKEY_get_base_id (pkey) != EVP_PKEY_RSA)
    return CKR_KEY_TYPE_INCONSISTENT;
  std::unique_ptr<DecryptOperation> op (new DecryptOperation);
  op->key_ = pkey;
  op->length_ = static_cast<std::size_t> (EVP_PKEY_get_size (pkey));
  if (m->type == CKM_RSA_PKCS_OAEP)
    {
      CK_RSA_PKCS_OAEP_PARAMS params;
      if (!mechanism.pParameter || mechanism.ulParameterLen != sizeof params)
        return CKR_MECHANISM_PARAM_INVALID;
      // Copied out after the size check, so the caller's pointer need not be aligned for the
      // structure.
      std::memcpy (&params, mechanism.pParameter, sizeof params);
      op->oaep_ = true;
      op->oaep_hash_ = hash_of_mechanism (params.hashAlg);
      op->oaep_mgf_ = hash_of_mgf (params.mgf);
      if (!op->oaep_hash_ || !op->oaep_mgf_ || (params.source != 0 && params.source != CKZ_DATA_SPECIFIED) ||
          (params.ulSourceDataLen && !params.pSourceData))
        return CKR_MECHANISM_PARAM_INVALID;
      if (params.ulSourceDataLen)
        op->label_.assign (static_cast<const char *> (params.pSourceData), params.ulSourceDataLen);
    }
  else if (mechanism.ulParameterLen != 0)
    return CKR_MECHANISM_PARAM_INVALID;
  // key_ points into this set, so the operation holds a share for as long as it lives.
  op->objects_ = std::move (objects);
  ret_operation = std::move (op);
  return CKR_OK;
}

CK_RV
DecryptOperation::decrypt (const unsigned char *data, std::size_t len, std::string &ret_plain) const
{
  // An RSA ciphertext is as long as the modulus: 256 bytes for a 2048-bit key, neither more nor
  // less.
  if (len != length_)
    return CKR_ENCRYPTED_DATA_LEN_RANGE;
  stw::ScopedEVPPKeyCtx ctx (EVP_PKEY_CTX_new (key_, nullptr));
  bool ready = ctx && EVP_PKEY_decrypt_init (ctx.get ()) > 0 &&
               EVP_PKEY_CTX_set_rsa_padding (ctx.get (), oaep_ ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) > 0;
  if (ready && oaep_)
    {
      /* OpenSSL takes the label over, and frees it. */
      unsigned char *label =
          label_.empty () ? nullptr : static_cast<unsigned char *> (OPENSSL_memdup (label_.data (), label_.size ()));
      ready = EVP_PKEY_CTX_set_rsa_oaep_md (ctx.get (), oaep_hash_) > 0 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md (ctx.get (), oaep_mgf_) > 0 &&
              (label_.empty () ||
               (label && EVP_PKEY_CTX_set0_rsa_oaep_label (ctx.get (), label, static_cast<int> (label_.size ())) > 0));
    }
  if (!ready)
    {
      // The error queue belongs to the thread and is shared with the application, so no entry of
      // ours may stay.
      ERR_clear_error ();
      return CKR_FUNCTION_FAILED;
    }
  std::string plain (length_, '\0');
  std::size_t out_len = plain.size ();
  int ok = EVP_PKEY_decrypt (ctx.get (), reinterpret_cast<unsigned char *> (plain.data ()), &out_len, data, len);
  ERR_clear_error ();
  if (ok <= 0)
    {
      OPENSSL_cleanse (plain.data (), plain.size ());
      return CKR_ENCRYPTED_DATA_INVALID;
    }
  // Up to here the string has the full key size, as room for OpenSSL; out_len is the plaintext's
  // true length.
  plain.resize (out_len);
  ret_plain = std::move (plain);
  return CKR_OK;
}

} // namespace vtoken
