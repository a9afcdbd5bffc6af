/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* RAII owners for OpenSSL objects (one deleter per type, one alias per
 * owner) and their DER encoding. */
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <memory>
#include <string>

namespace stw {

// Each alias below names its OpenSSL free function as a template argument, so the deleter holds no
// state and the owner needs no function pointer at run time. unique_ptr calls it only for a
// non-null pointer, and whatever Free returns is dropped.
template <typename T, auto Free> struct OpenSSLFree {
  void operator() (T *p) const { Free (p); }
};

using ScopedBIO = std::unique_ptr<BIO, OpenSSLFree<BIO, BIO_free_all>>;
using ScopedBIGNUM = std::unique_ptr<BIGNUM, OpenSSLFree<BIGNUM, BN_free>>;
using ScopedECGroup = std::unique_ptr<EC_GROUP, OpenSSLFree<EC_GROUP, EC_GROUP_free>>;
using ScopedECPoint = std::unique_ptr<EC_POINT, OpenSSLFree<EC_POINT, EC_POINT_free>>;
using ScopedECDSASig = std::unique_ptr<ECDSA_SIG, OpenSSLFree<ECDSA_SIG, ECDSA_SIG_free>>;
using ScopedEVPMDCtx = std::unique_ptr<EVP_MD_CTX, OpenSSLFree<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ScopedEVPPKey = std::unique_ptr<EVP_PKEY, OpenSSLFree<EVP_PKEY, EVP_PKEY_free>>;
using ScopedEVPPKeyCtx = std::unique_ptr<EVP_PKEY_CTX, OpenSSLFree<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using ScopedLibCtx = std::unique_ptr<OSSL_LIB_CTX, OpenSSLFree<OSSL_LIB_CTX, OSSL_LIB_CTX_free>>;
using ScopedPKCS12 = std::unique_ptr<PKCS12, OpenSSLFree<PKCS12, PKCS12_free>>;
using ScopedPKCS8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, OpenSSLFree<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using ScopedProvider = std::unique_ptr<OSSL_PROVIDER, OpenSSLFree<OSSL_PROVIDER, OSSL_PROVIDER_unload>>;
using ScopedX509 = std::unique_ptr<X509, OpenSSLFree<X509, X509_free>>;

/* The DER encoding of an object by its i2d function; empty if it has none. */
template <typename T, typename I2D>
std::string
to_der (const T *object, I2D i2d)
{
  // With a null output pointer i2d only measures. A null object counts as length 0 and so ends
  // like a failed encoding, in the empty string.
  int len = object ? i2d (object, nullptr) : 0;
  if (len <= 0)
    return "";
  // DER is binary and may hold zero bytes, so callers must go by size().
  std::string out (static_cast<std::size_t> (len), '\0');
  // i2d moves the pointer it is given past what it wrote, hence a separate p.
  auto *p = reinterpret_cast<unsigned char *> (out.data ());
  // If 70 bytes were measured, only a second result of 70 returns them.
  return i2d (object, &p) == len ? out : "";
}

} // namespace stw
