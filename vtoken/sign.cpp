/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "sign.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstring>

#include "common/openssl-ptr.h"

namespace vtoken {

namespace {

using stw::ScopedECDSASig;
using stw::ScopedEVPPKeyCtx;

// Maps PKCS #11 signing onto OpenSSL through one table that gives, for each mechanism, its key
// type, its hash if it has one and whether it takes PSS parameters. The path runs from start,
// which checks the request and fixes the length limits, through update, which feeds a digest or
// collects raw input, to finish, which signs and puts the result into PKCS #11 form. Whether
// digest_ is set separates the two input paths. The operation shares ownership of the token's
// objects because the key it signs with belongs to them.
struct Mechanism {
  CK_MECHANISM_TYPE type;
  CK_KEY_TYPE key_type;
  const EVP_MD *(*digest) (); /* hashes its input; null: signs it as it stands */
  bool pss;                   /* takes CK_RSA_PKCS_PSS_PARAMS */
};

const Mechanism kMechanisms[] = {
    {CKM_RSA_PKCS, CKK_RSA, nullptr, false},        {CKM_SHA256_RSA_PKCS, CKK_RSA, EVP_sha256, false},
    {CKM_RSA_PKCS_PSS, CKK_RSA, nullptr, true},     {CKM_SHA256_RSA_PKCS_PSS, CKK_RSA, EVP_sha256, true},
    {CKM_ECDSA, CKK_EC, nullptr, false},            {CKM_ECDSA_SHA256, CKK_EC, EVP_sha256, false},
};

/* The longest hash CKM_ECDSA takes, with room for any hash there is. */
constexpr std::size_t kEcdsaInputMax = 1024;

const Mechanism *
find_mechanism (CK_MECHANISM_TYPE type)
{
  for (const Mechanism &m : kMechanisms)
    if (m.type == type)
      return &m;
  return nullptr;
}

// Null for a hash outside this list, which start turns into CKR_MECHANISM_PARAM_INVALID; mgf1_hash
// follows the same convention.
const EVP_MD *
pss_hash (CK_MECHANISM_TYPE hash)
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
mgf1_hash (CK_RSA_PKCS_MGF_TYPE mgf)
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

} // namespace

// Walks the table from top to bottom, so the order of kMechanisms is the order callers get.
std::vector<CK_MECHANISM_TYPE>
sign_mechanisms (CK_KEY_TYPE key_type)
{
  std::vector<CK_MECHANISM_TYPE> out;
  for (const Mechanism &m : kMechanisms)
    if (m.key_type == key_type)
      out.push_back (m.type);
  return out;
}

CK_RV
sign_mechanism_info (CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *ret_info)
{
  const Mechanism *m = find_mechanism (type);
  if (!m)
    return CKR_MECHANISM_INVALID;
  if (m->key_type == CKK_RSA)
    *ret_info = {kRsaBitsMin, kRsaBitsMax, CKF_SIGN};
  else
    *ret_info = {kEcBitsMin, kEcBitsMax, CKF_SIGN | CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS};
  return CKR_OK;
}

// The digest context is null for mechanisms that do not hash, which EVP_MD_CTX_free accepts. key_
// is not freed here, since TokenObjects owns it.
SignOperation::~SignOperation ()
{
  EVP_MD_CTX_free (digest_);
  OPENSSL_cleanse (input_.data (), input_.size ());
}

// Sets ret_operation only on success; on an early return the half-built operation is destroyed
// along with any digest context it holds.
CK_RV
SignOperation::start (const CK_MECHANISM &mechanism, std::shared_ptr<const TokenObjects> objects, std::size_t pair,
                      std::unique_ptr<SignOperation> &ret_operation)
{
  const Mechanism *m = find_mechanism (mechanism.mechanism);
  if (!m)
    return CKR_MECHANISM_INVALID;
  const KeyPair &key = objects->key_pair (pair);
  if (key.key_type != m->key_type)
    return CKR_KEY_TYPE_INCONSISTENT;

  std::unique_ptr<SignOperation> op (new SignOperation);
  op->type_ = m->type;
  op->key_ = key.key;
  const auto bits = static_cast<std::size_t> (EVP_PKEY_get_bits (key.key));
  if (m->key_type == CKK_RSA)
    {
      op->length_ = static_cast<std::size_t> (EVP_PKEY_get_size (key.key));
      op->input_max_ = op->length_ - 11; /* room for PKCS #1 v1.5 padding */
    }
  else
    {
      // Two halves, each the order's size rounded up to whole bytes: a 521-bit order gives 66
      // bytes a half and 132 in all.
      op->length_ = 2 * ((bits + 7) / 8);
      op->input_max_ = kEcdsaInputMax;
    }

  if (m->pss)
    {
      CK_RSA_PKCS_PSS_PARAMS params;
      if (!mechanism.pParameter || mechanism.ulParameterLen != sizeof params)
        return CKR_MECHANISM_PARAM_INVALID;
      // Copied rather than cast, because a void pointer promises no alignment for the structure.
      std::memcpy (&params, mechanism.pParameter, sizeof params);
      op->pss_hash_ = pss_hash (params.hashAlg);
      op->pss_mgf_ = mgf1_hash (params.mgf);
      /* A mechanism that hashes signs with its own hash. */
      if (!op->pss_hash_ || !op->pss_mgf_ || (m->digest && op->pss_hash_ != m->digest ()))
        return CKR_MECHANISM_PARAM_INVALID;
      /* The encoded message holds the hash, the salt and two more bytes. */
      const auto hash_len = static_cast<std::size_t> (EVP_MD_get_size (op->pss_hash_));
      // PSS encodes into one bit less than the modulus. For a 2048-bit key em_len is 256, so
      // SHA-256 leaves room for a salt of at most 256 - 32 - 2 = 222 bytes.
      const std::size_t em_len = (bits - 1 + 7) / 8;
      // The first test keeps the unsigned subtraction in the second from wrapping; the second also
      // bounds sLen before it is narrowed to int.
      if (em_len < hash_len + 2 || params.sLen > em_len - hash_len - 2)
        return CKR_MECHANISM_PARAM_INVALID;
      op->pss_salt_ = static_cast<int> (params.sLen);
      // For PSS the limit is also the exact length: finish refuses input that is shorter than the
      // hash.
      op->input_max_ = hash_len;
    }
  else if (mechanism.ulParameterLen != 0)
    return CKR_MECHANISM_PARAM_INVALID;

  if (m->digest)
    {
      op->digest_ = EVP_MD_CTX_new ();
      if (!op->digest_)
        return CKR_HOST_MEMORY;
      if (!EVP_DigestInit_ex (op->digest_, m->digest (), nullptr))
        return CKR_FUNCTION_FAILED;
    }
  // Holding the objects keeps the borrowed key_ alive for as long as the operation lasts.
  op->objects_ = std::move (objects);
  ret_operation = std::move (op);
  return CKR_OK;
}

CK_RV
SignOperation::update (const unsigned char *data, std::size_t len)
{
  if (digest_)
    return EVP_DigestUpdate (digest_, data, len) ? CKR_OK : CKR_FUNCTION_FAILED;
  // input_ never grows past input_max_, so this subtraction cannot wrap, whereas adding len to the
  // size could. With a 2048-bit key and CKM_RSA_PKCS the limit is 245: after 200 bytes, 45 more
  // fit and 46 are refused, leaving input_ as it was.
  if (len > input_max_ - input_.size ())
    return CKR_DATA_LEN_RANGE;
  input_.append (reinterpret_cast<const char *> (data), len);
  return CKR_OK;
}

CK_RV
SignOperation::finish (unsigned char *ret_signature, std::size_t &ret_len)
{
  unsigned char hashed[EVP_MAX_MD_SIZE];
  const unsigned char *input = reinterpret_cast<const unsigned char *> (input_.data ());
  std::size_t input_len = input_.size ();
  if (digest_)
    {
      unsigned int n = 0;
      if (!EVP_DigestFinal_ex (digest_, hashed, &n))
        return CKR_FUNCTION_FAILED;
      input = hashed;
      input_len = n;
    }
  if ((pss_hash_ && input_len != input_max_) || (type_ == CKM_ECDSA && input_len == 0))
    return CKR_DATA_LEN_RANGE;

  ScopedEVPPKeyCtx ctx (EVP_PKEY_CTX_new (key_, nullptr));
  bool ready = ctx && EVP_PKEY_sign_init (ctx.get ()) > 0;
  switch (type_)
    {
    case CKM_SHA256_RSA_PKCS:
      // Naming the hash makes OpenSSL put the DigestInfo in front of it; for CKM_RSA_PKCS the
      // caller has already supplied that, so only the padding is set.
      ready = ready && EVP_PKEY_CTX_set_signature_md (ctx.get (), EVP_sha256 ()) > 0;
      [[fallthrough]];
    case CKM_RSA_PKCS:
      ready = ready && EVP_PKEY_CTX_set_rsa_padding (ctx.get (), RSA_PKCS1_PADDING) > 0;
      break;
    case CKM_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
      ready = ready && EVP_PKEY_CTX_set_rsa_padding (ctx.get (), RSA_PKCS1_PSS_PADDING) > 0 &&
              EVP_PKEY_CTX_set_signature_md (ctx.get (), pss_hash_) > 0 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md (ctx.get (), pss_mgf_) > 0 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen (ctx.get (), pss_salt_) > 0;
      break;
    default:
      break;
    }
  std::size_t out_len = 0;
  // The first call only asks for the largest size; the second stores the real one in out_len,
  // which for a DER-encoded ECDSA signature may be smaller.
  ready = ready && EVP_PKEY_sign (ctx.get (), nullptr, &out_len, input, input_len) > 0;
  std::vector<unsigned char> out (out_len);
  ready = ready && EVP_PKEY_sign (ctx.get (), out.data (), &out_len, input, input_len) > 0;
  OPENSSL_cleanse (hashed, sizeof hashed);
  if (!ready)
    {
      // The error queue belongs to the thread, so entries left here could be mistaken for the
      // failure of a later OpenSSL call.
      ERR_clear_error ();
      return CKR_FUNCTION_FAILED;
    }

  if (type_ == CKM_ECDSA || type_ == CKM_ECDSA_SHA256)
    {
      /* OpenSSL gives DER; PKCS #11 wants r and s side by side. */
      const unsigned char *p = out.data ();
      ScopedECDSASig sig (d2i_ECDSA_SIG (nullptr, &p, static_cast<long> (out_len)));
      const int half = static_cast<int> (length_ / 2);
      // Pads each number on the left with zeros to its fixed width: on P-256 an r of 31 bytes is
      // written as 32, so s always starts at the middle.
      if (!sig || BN_bn2binpad (ECDSA_SIG_get0_r (sig.get ()), ret_signature, half) != half ||
          BN_bn2binpad (ECDSA_SIG_get0_s (sig.get ()), ret_signature + half, half) != half)
        return CKR_FUNCTION_FAILED;
      ret_len = length_;
      return CKR_OK;
    }
  // The caller was told length_ beforehand, so an RSA signature of another size is refused before
  // the copy.
  if (out_len != length_)
    return CKR_FUNCTION_FAILED;
  std::memcpy (ret_signature, out.data (), out_len);
  ret_len = out_len;
  return CKR_OK;
}

} // namespace vtoken
