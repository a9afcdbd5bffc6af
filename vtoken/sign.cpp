/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "sign.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "common/openssl-ptr.h"

namespace vtoken {

namespace {

using stw::ScopedECDSASig;
using stw::ScopedEVPPKeyCtx;

/* The longest hash CKM_ECDSA takes, with room for any hash there is. */
constexpr std::size_t kEcdsaInputMax = 1024;

// finish and verify ask this to know whether the signature must be converted between OpenSSL's DER
// and the r and s form that PKCS #11 uses.
bool
is_ecdsa (CK_MECHANISM_TYPE type)
{
  return type == CKM_ECDSA || type == CKM_ECDSA_SHA256;
}

} // namespace

SignOperation::~SignOperation ()
{
  // digest_ is null for mechanisms that do not hash, which EVP_MD_CTX_free accepts. key_ is not
  // freed here, because it belongs to objects_.
  EVP_MD_CTX_free (digest_);
  OPENSSL_cleanse (input_.data (), input_.size ());
}

// Checks the mechanism, the key type and the parameters in that order, and hands over the
// operation only when everything is set up. On an error ret_operation stays as it was, and the
// destructor frees what was already made.
CK_RV
SignOperation::start (const CK_MECHANISM &mechanism, std::shared_ptr<const TokenObjects> objects, std::size_t key,
                      std::unique_ptr<SignOperation> &ret_operation)
{
  const MechanismSpec *m = find_mechanism (mechanism.mechanism);
  if (!m || !(m->flags & CKF_SIGN))
    return CKR_MECHANISM_INVALID;
  EVP_PKEY *pkey = objects->key (key);
  // Anything that is not RSA counts as EC, which holds because TokenObjects::create accepts no
  // other kinds of key.
  const CK_KEY_TYPE key_type = EVP_PKEY_get_base_id (pkey) == EVP_PKEY_RSA ? CKK_RSA : CKK_EC;
  if (key_type != m->key_type)
    return CKR_KEY_TYPE_INCONSISTENT;

  std::unique_ptr<SignOperation> op (new SignOperation);
  op->type_ = m->type;
  op->key_ = pkey;
  const auto bits = static_cast<std::size_t> (EVP_PKEY_get_bits (pkey));
  if (m->key_type == CKK_RSA)
    {
      op->length_ = static_cast<std::size_t> (EVP_PKEY_get_size (pkey));
      // The padding takes at least 11 bytes, so a 2048-bit key with 256-byte signatures takes up
      // to 245 bytes of input. The limit matters to CKM_RSA_PKCS alone: PSS replaces it below, and
      // a mechanism that hashes does not fill input_.
      op->input_max_ = op->length_ - 11; /* room for PKCS #1 v1.5 padding */
    }
  else
    {
      // Each half is the order's length in whole bytes: 32 for P-256, so 64 in all, and 66 for
      // P-521, so 132.
      op->length_ = 2 * ((bits + 7) / 8);
      op->input_max_ = kEcdsaInputMax;
    }

  if (m->pss)
    {
      CK_RSA_PKCS_PSS_PARAMS params;
      if (!mechanism.pParameter || mechanism.ulParameterLen != sizeof params)
        return CKR_MECHANISM_PARAM_INVALID;
      std::memcpy (&params, mechanism.pParameter, sizeof params);
      op->pss_hash_ = hash_of_mechanism (params.hashAlg);
      op->pss_mgf_ = hash_of_mgf (params.mgf);
      /* A mechanism that hashes signs with its own hash. */
      if (!op->pss_hash_ || !op->pss_mgf_ || (m->digest && op->pss_hash_ != m->digest ()))
        return CKR_MECHANISM_PARAM_INVALID;
      /* The encoded message holds the hash, the salt and two more bytes. */
      const auto hash_len = static_cast<std::size_t> (EVP_MD_get_size (op->pss_hash_));
      // PSS encodes into one bit less than the modulus. With 2048 bits that is (2047 + 7) / 8 =
      // 256 bytes, so SHA-256 leaves room for a salt of up to 256 - 32 - 2 = 222 bytes. The first
      // test below keeps the subtraction in the second from wrapping.
      const std::size_t em_len = (bits - 1 + 7) / 8;
      if (em_len < hash_len + 2 || params.sLen > em_len - hash_len - 2)
        return CKR_MECHANISM_PARAM_INVALID;
      op->pss_salt_ = static_cast<int> (params.sLen);
      // For PSS this is more than an upper limit: input () demands exactly this length.
      op->input_max_ = hash_len;
    }
  else if (mechanism.ulParameterLen != 0)
    return CKR_MECHANISM_PARAM_INVALID;

  // From here on a non-null digest_ is what tells update and input that the mechanism hashes.
  if (m->digest)
    {
      op->digest_ = EVP_MD_CTX_new ();
      if (!op->digest_)
        return CKR_HOST_MEMORY;
      if (!EVP_DigestInit_ex (op->digest_, m->digest (), nullptr))
        return CKR_FUNCTION_FAILED;
    }
  // The operation shares ownership of the objects, so the borrowed key_ stays valid even if the
  // token's objects are replaced meanwhile.
  op->objects_ = std::move (objects);
  ret_operation = std::move (op);
  return CKR_OK;
}

CK_RV
SignOperation::update (const unsigned char *data, std::size_t len)
{
  if (digest_)
    return EVP_DigestUpdate (digest_, data, len) ? CKR_OK : CKR_FUNCTION_FAILED;
  // input_ never grows past input_max_, so the subtraction cannot wrap. With a limit of 245 and
  // 240 bytes held, 5 more fit and 6 are refused, leaving input_ unchanged.
  if (len > input_max_ - input_.size ())
    return CKR_DATA_LEN_RANGE;
  input_.append (reinterpret_cast<const char *> (data), len);
  return CKR_OK;
}

// ret_input points into either hashed or input_, so the caller's buffer must outlive its use.
// Finishing the digest cannot be repeated, which is one reason the operation is spent after finish
// or verify.
CK_RV
SignOperation::input (unsigned char (&hashed)[EVP_MAX_MD_SIZE], const unsigned char *&ret_input, std::size_t &ret_len)
{
  ret_input = reinterpret_cast<const unsigned char *> (input_.data ());
  ret_len = input_.size ();
  if (digest_)
    {
      unsigned int n = 0;
      if (!EVP_DigestFinal_ex (digest_, hashed, &n))
        return CKR_FUNCTION_FAILED;
      ret_input = hashed;
      ret_len = n;
    }
  // A PSS mechanism that hashes passes this by itself, as start made its hash and pss_hash_ the
  // same; the test is for a hash that the caller brings.
  if ((pss_hash_ && ret_len != input_max_) || (type_ == CKM_ECDSA && ret_len == 0))
    return CKR_DATA_LEN_RANGE;
  return CKR_OK;
}

// The caller owns the context returned. Once a step fails, the later ones are skipped and the
// result is null.
EVP_PKEY_CTX *
SignOperation::context (bool signing)
{
  ScopedEVPPKeyCtx ctx (EVP_PKEY_CTX_new (key_, nullptr));
  bool ready = ctx && (signing ? EVP_PKEY_sign_init (ctx.get ()) : EVP_PKEY_verify_init (ctx.get ())) > 0;
  switch (type_)
    {
    case CKM_SHA256_RSA_PKCS:
      // Naming the hash makes OpenSSL wrap it in a DigestInfo before padding. CKM_RSA_PKCS enters
      // below this step, since its caller has already done so.
      ready = ready && EVP_PKEY_CTX_set_signature_md (ctx.get (), EVP_sha256 ()) > 0;
      [[fallthrough]];
    case CKM_RSA_PKCS: ready = ready && EVP_PKEY_CTX_set_rsa_padding (ctx.get (), RSA_PKCS1_PADDING) > 0; break;
    case CKM_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS_PSS:
      // The padding mode must come first: OpenSSL refuses the MGF hash and the salt length while
      // the context is not set to PSS.
      ready = ready && EVP_PKEY_CTX_set_rsa_padding (ctx.get (), RSA_PKCS1_PSS_PADDING) > 0 &&
              EVP_PKEY_CTX_set_signature_md (ctx.get (), pss_hash_) > 0 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md (ctx.get (), pss_mgf_) > 0 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen (ctx.get (), pss_salt_) > 0;
      break;
    default: break;
    }
  return ready ? ctx.release () : nullptr;
}

CK_RV
SignOperation::finish (unsigned char *ret_signature, std::size_t &ret_len)
{
  unsigned char hashed[EVP_MAX_MD_SIZE];
  const unsigned char *data = nullptr;
  std::size_t data_len = 0;
  CK_RV rv = input (hashed, data, data_len);
  if (rv != CKR_OK)
    return rv;
  ScopedEVPPKeyCtx ctx (context (true));
  std::size_t out_len = 0;
  // Without an output buffer this call gives the largest size the signature can have. The second
  // call sets out_len to the real one, which for an ECDSA signature in DER may be smaller.
  bool ready = ctx && EVP_PKEY_sign (ctx.get (), nullptr, &out_len, data, data_len) > 0;
  std::vector<unsigned char> out (out_len);
  ready = ready && EVP_PKEY_sign (ctx.get (), out.data (), &out_len, data, data_len) > 0;
  OPENSSL_cleanse (hashed, sizeof hashed);
  if (!ready)
    {
      // Errors left in OpenSSL's queue for this thread could be mistaken by the calling
      // application for its own.
      ERR_clear_error ();
      return CKR_FUNCTION_FAILED;
    }

  if (is_ecdsa (type_))
    {
      /* OpenSSL gives DER; PKCS #11 wants r and s side by side. */
      const unsigned char *p = out.data ();
      ScopedECDSASig sig (d2i_ECDSA_SIG (nullptr, &p, static_cast<long> (out_len)));
      const int half = static_cast<int> (length_ / 2);
      // BN_bn2binpad fills up with leading zeros, so an r of 31 bytes on P-256 still takes 32, and
      // it fails when the number does not fit.
      if (!sig || BN_bn2binpad (ECDSA_SIG_get0_r (sig.get ()), ret_signature, half) != half ||
          BN_bn2binpad (ECDSA_SIG_get0_s (sig.get ()), ret_signature + half, half) != half)
        return CKR_FUNCTION_FAILED;
      ret_len = length_;
      return CKR_OK;
    }
  // The caller's buffer is only promised to hold length_ bytes, so the length is compared before
  // the copy.
  if (out_len != length_)
    return CKR_FUNCTION_FAILED;
  std::memcpy (ret_signature, out.data (), out_len);
  ret_len = out_len;
  return CKR_OK;
}

CK_RV
SignOperation::verify (const unsigned char *signature, std::size_t len)
{
  // Checked before the input is finished; for ECDSA it also ensures that the signature splits into
  // two equal halves.
  if (len != length_)
    return CKR_SIGNATURE_LEN_RANGE;
  unsigned char hashed[EVP_MAX_MD_SIZE];
  const unsigned char *data = nullptr;
  std::size_t data_len = 0;
  CK_RV rv = input (hashed, data, data_len);
  if (rv != CKR_OK)
    return rv;
  std::string der (reinterpret_cast<const char *> (signature), len);
  if (is_ecdsa (type_))
    {
      /* r and s side by side into the DER that OpenSSL checks. */
      ScopedECDSASig sig (ECDSA_SIG_new ());
      const int half = static_cast<int> (len / 2);
      BIGNUM *r = BN_bin2bn (signature, half, nullptr), *s = BN_bin2bn (signature + half, half, nullptr);
      // ECDSA_SIG_set0 takes over r and s only when it succeeds. On failure they are still ours to
      // free, and BN_free accepts null.
      if (!sig || !r || !s || !ECDSA_SIG_set0 (sig.get (), r, s))
        {
          BN_free (r);
          BN_free (s);
          return CKR_HOST_MEMORY;
        }
      der = stw::to_der (sig.get (), i2d_ECDSA_SIG);
    }
  ScopedEVPPKeyCtx ctx (context (false));
  int verified = ctx ? EVP_PKEY_verify (ctx.get (), reinterpret_cast<const unsigned char *> (der.data ()), der.size (),
                                        data, data_len)
                     : -1;
  ERR_clear_error ();
  if (!ctx)
    return CKR_FUNCTION_FAILED;
  // A mismatch and an error inside the check both count as an invalid signature;
  // CKR_FUNCTION_FAILED is kept for a context that could not be set up.
  return verified == 1 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

} // namespace vtoken
