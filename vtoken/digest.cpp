/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "digest.h"

#include "mechanisms.h"

namespace vtoken {

// Hashes through one OpenSSL context that the operation owns. start hands the operation over only
// once the context is ready, update feeds it, and finish may run once, as the context takes no
// more data afterwards. A start that fails midway frees the context through the destructor, for
// which a null context is fine.
DigestOperation::~DigestOperation ()
{
  EVP_MD_CTX_free (context_);
}

CK_RV
DigestOperation::start (const CK_MECHANISM &mechanism, std::unique_ptr<DigestOperation> &ret_operation)
{
  const MechanismSpec *m = find_mechanism (mechanism.mechanism);
  if (!m || !(m->flags & CKF_DIGEST))
    return CKR_MECHANISM_INVALID;
  if (mechanism.ulParameterLen != 0)
    return CKR_MECHANISM_PARAM_INVALID;
  std::unique_ptr<DigestOperation> op (new DigestOperation);
  op->context_ = EVP_MD_CTX_new ();
  if (!op->context_)
    return CKR_HOST_MEMORY;
  if (!EVP_DigestInit_ex (op->context_, m->digest (), nullptr))
    return CKR_FUNCTION_FAILED;
  // finish holds OpenSSL's count against this length.
  op->length_ = static_cast<std::size_t> (EVP_MD_get_size (m->digest ()));
  ret_operation = std::move (op);
  return CKR_OK;
}

CK_RV
DigestOperation::update (const unsigned char *data, std::size_t len)
{
  return EVP_DigestUpdate (context_, data, len) ? CKR_OK : CKR_FUNCTION_FAILED;
}

CK_RV
DigestOperation::finish (unsigned char *ret_digest)
{
  unsigned int n = 0;
  return EVP_DigestFinal_ex (context_, ret_digest, &n) && n == length_ ? CKR_OK : CKR_FUNCTION_FAILED;
}

} // namespace vtoken
