/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "keys.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/openssl-ptr.h"

namespace vtoken {

namespace {

using stw::ScopedBIGNUM;
using stw::ScopedBIO;
using stw::ScopedEVPPKey;
using stw::ScopedLibCtx;
using stw::ScopedProvider;
using stw::ScopedPKCS12;
using stw::ScopedPKCS8;
using stw::ScopedX509;
using stw::to_der;

/* Certificates and keys are small; anything larger is not one. */
constexpr std::size_t kInputMax = 1 << 20;

// Reads certificates and private keys from files and makes self-signed test pairs, bringing both
// to one form: a label, the certificate's DER and the key's PKCS #8 DER. File bytes come in
// through read_input, are decoded by OpenSSL, and leave through make_pair, whatever format they
// had. A test pair takes the same last step and is then turned into PEM and written to new files.
// Errors travel as text, where an empty string means success, and buffers that held key bytes are
// wiped once they have been decoded or written.
void
cleanse (std::string &secret)
{
  OPENSSL_cleanse (secret.data (), secret.size ());
}

/* A regular file's bytes, or nullopt with the reason. Opened without
 * blocking, so that a FIFO or a device given by mistake is refused, not
 * waited on. */
std::optional<std::string>
read_input (const std::string &path, std::string &ret_error)
{
  int fd = open (path.c_str (), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    {
      ret_error = "cannot open " + path + ": " + std::strerror (errno);
      return std::nullopt;
    }
  struct stat st;
  // The check is made on the open descriptor, not on the path, so it concerns the very file that
  // is read below.
  if (fstat (fd, &st) != 0 || !S_ISREG (st.st_mode))
    {
      close (fd);
      ret_error = path + " is not a regular file";
      return std::nullopt;
    }
  std::string bytes;
  char buf[16384];
  ssize_t n = 0;
  // Reading goes on while the size is at most the limit, so that one byte too many can be noticed.
  // A file of exactly 1048576 bytes fills 64 buffers, gets one more read that returns 0, and is
  // accepted; one byte more ends the loop above the limit. An interrupted read is repeated and
  // appends nothing.
  while (bytes.size () <= kInputMax && ((n = read (fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
    if (n > 0)
      bytes.append (buf, static_cast<std::size_t> (n));
  bool failed = n < 0;
  close (fd);
  OPENSSL_cleanse (buf, sizeof buf);
  if (failed || bytes.size () > kInputMax)
    {
      ret_error = failed ? "cannot read " + path : path + " is too large for a certificate or key";
      cleanse (bytes);
      return std::nullopt;
    }
  return bytes;
}

// The BIO reads straight from the string without copying it, so the string must outlive its use
// and stay unchanged meanwhile.
ScopedBIO
memory_bio (const std::string &bytes)
{
  return ScopedBIO (BIO_new_mem_buf (bytes.data (), static_cast<int> (bytes.size ())));
}

/* A PEM password callback that has none to give: encrypted keys fail. */
int
no_password (char *, int, int, void *)
{
  // A negative length tells OpenSSL that there is no password. Without this callback its default
  // one would prompt on the terminal.
  return -1;
}

/* The certificate's common name if it makes a label, else a plain one. */
std::string
label_of (const X509 *cert)
{
  const X509_NAME *subject = X509_get_subject_name (cert);
  // Starting from -1 finds the first common name when the subject has several.
  int index = X509_NAME_get_index_by_NID (subject, NID_commonName, -1);
  const ASN1_STRING *cn = index >= 0 ? X509_NAME_ENTRY_get_data (X509_NAME_get_entry (subject, index)) : nullptr;
  unsigned char *utf8 = nullptr;
  int len = cn ? ASN1_STRING_to_UTF8 (&utf8, cn) : -1;
  std::string label = len > 0 ? std::string (reinterpret_cast<char *> (utf8), static_cast<std::size_t> (len)) : "";
  OPENSSL_free (utf8);
  // check_object_label returns its complaint, so an empty result means that the label will do. A
  // failed conversion to UTF-8 gives an empty label to the same check.
  return check_object_label (label).empty () ? label : "Certificate";
}

std::optional<ObjectPair>
make_pair (const X509 *cert, EVP_PKEY *key, std::string label, std::string &ret_error)
{
  ScopedPKCS8 info (EVP_PKEY2PKCS8 (key));
  // A failed encoding shows as an empty string, which is tested next; the key may be encoded while
  // the certificate is not, so it is wiped on that path.
  ObjectPair pair{std::move (label), to_der (cert, i2d_X509),
                  info ? to_der (info.get (), i2d_PKCS8_PRIV_KEY_INFO) : ""};
  if (pair.cert.empty () || pair.key.empty ())
    {
      ret_error = "cannot encode the certificate or the key";
      cleanse (pair.key);
      return std::nullopt;
    }
  return pair;
}

/* Creates path for writing, failing if it exists. */
std::string
write_new_file (const std::string &path, mode_t mode, const std::string &contents)
{
  // O_EXCL makes the check for an existing file and its creation one step, and O_NOFOLLOW refuses
  // a symbolic link as the last component.
  int fd = open (path.c_str (), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0)
    return "cannot create " + path + ": " + std::strerror (errno);
  std::string error = write_and_close (fd, path, contents);
  // The file was created by this call, so removing it after a failed write destroys nothing that
  // was there before.
  if (!error.empty ())
    unlink (path.c_str ());
  return error;
}

/* What a PEM writer put into a memory BIO. */
template <typename F>
std::string
pem_text (F write)
{
  ScopedBIO bio (BIO_new (BIO_s_mem ()));
  if (!bio || !write (bio.get ()))
    return "";
  char *data = nullptr;
  long len = BIO_get_mem_data (bio.get (), &data);
  std::string text (data, static_cast<std::size_t> (len));
  // The text may be a private key, so the BIO's own copy is wiped before the BIO is freed.
  OPENSSL_cleanse (data, static_cast<std::size_t> (len));
  return text;
}

bool
add_extension (X509 *cert, int nid, const char *value)
{
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb (&ctx);
  // The certificate serves as issuer and subject alike, since it is self-signed. The "hash" value
  // of the subject key identifier is computed from the subject's public key, so that key must be
  // set before this is called.
  X509V3_set_ctx (&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid (nullptr, &ctx, nid, value);
  bool ok = ext && X509_add_ext (cert, ext, -1);
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  X509_EXTENSION_free (ext);
  return ok;
}

} // namespace

std::optional<ObjectPair>
read_pair (const std::string &cert_path, const std::string &key_path, std::string &ret_error)
{
  auto cert_bytes = read_input (cert_path, ret_error);
  if (!cert_bytes)
    return std::nullopt;
  ScopedBIO bio = memory_bio (*cert_bytes);
  ScopedX509 cert (bio ? PEM_read_bio_X509 (bio.get (), nullptr, no_password, nullptr) : nullptr);
  // PEM is tried first; only when it yields nothing are the same bytes decoded as DER. The decoder
  // advances its pointer, hence the separate p.
  if (!cert)
    {
      const auto *p = reinterpret_cast<const unsigned char *> (cert_bytes->data ());
      cert.reset (d2i_X509 (nullptr, &p, static_cast<long> (cert_bytes->size ())));
    }
  if (!cert)
    {
      ERR_clear_error ();
      ret_error = cert_path + " holds no X.509 certificate (PEM or DER)";
      return std::nullopt;
    }

  auto key_bytes = read_input (key_path, ret_error);
  if (!key_bytes)
    return std::nullopt;
  bio = memory_bio (*key_bytes);
  ScopedEVPPKey key (bio ? PEM_read_bio_PrivateKey (bio.get (), nullptr, no_password, nullptr) : nullptr);
  if (!key)
    {
      const auto *p = reinterpret_cast<const unsigned char *> (key_bytes->data ());
      key.reset (d2i_AutoPrivateKey (nullptr, &p, static_cast<long> (key_bytes->size ())));
    }
  // Looked up before the bytes are wiped, and used only to choose the message: both PKCS #8 and
  // traditional PEM mark encrypted keys with this word.
  bool encrypted = key_bytes->find ("ENCRYPTED") != std::string::npos;
  cleanse (*key_bytes);
  if (!key)
    {
      ERR_clear_error ();
      ret_error = key_path + (encrypted ? " holds an encrypted key: decrypt it first (openssl pkey -in FILE -out PLAIN)"
                                        : " holds no private key (PEM or DER)");
      return std::nullopt;
    }
  return make_pair (cert.get (), key.get (), label_of (cert.get ()), ret_error);
}

namespace {

/* One try of PKCS12_parse in the thread's current library context. The pair
 * leaves as DER, so nothing made here outlives the context it came from. */
std::optional<ObjectPair>
parse_pkcs12 (PKCS12 *p12, const std::string &path, const std::string &password, bool &ret_parsed,
              std::string &ret_error)
{
  EVP_PKEY *loose_key = nullptr;
  X509 *loose_cert = nullptr;
  STACK_OF (X509) *chain = nullptr;
  ret_parsed = PKCS12_parse (p12, password.c_str (), &loose_key, &loose_cert, &chain);
  // The loose results get owners at once, so that each return below frees them. The extra
  // certificates are not kept.
  ScopedEVPPKey key (loose_key);
  ScopedX509 cert (loose_cert);
  sk_X509_pop_free (chain, X509_free);
  if (!ret_parsed)
    {
      ERR_clear_error ();
      ret_error = "cannot open " + path + ": wrong password or damaged file";
      return std::nullopt;
    }
  // A file can open with the right password and still lack one of the two. ret_parsed is already
  // true then, which keeps the caller from a pointless second try.
  if (!key || !cert)
    {
      ret_error = path + " holds no certificate with its private key";
      return std::nullopt;
    }
  int len = 0;
  const unsigned char *alias = X509_alias_get0 (cert.get (), &len);
  std::string label = alias ? std::string (reinterpret_cast<const char *> (alias), static_cast<std::size_t> (len)) : "";
  if (!check_object_label (label).empty ())
    label = label_of (cert.get ());
  return make_pair (cert.get (), key.get (), label, ret_error);
}

} // namespace

std::optional<ObjectPair>
read_pkcs12 (const std::string &path, const std::string &password, std::string &ret_error)
{
  auto bytes = read_input (path, ret_error);
  if (!bytes)
    return std::nullopt;
  const auto *p = reinterpret_cast<const unsigned char *> (bytes->data ());
  ScopedPKCS12 p12 (d2i_PKCS12 (nullptr, &p, static_cast<long> (bytes->size ())));
  // The decoded structure has its own copy of the contents, so the file's bytes can be wiped
  // already.
  cleanse (*bytes);
  if (!p12)
    {
      ERR_clear_error ();
      ret_error = path + " is not a PKCS #12 file";
      return std::nullopt;
    }
  bool parsed = false;
  auto pair = parse_pkcs12 (p12.get (), path, password, parsed, ret_error);
  if (parsed)
    return pair;
  /* Files from older tools use algorithms that OpenSSL keeps apart: a second
   * try in a library context of our own with them, made the thread's default
   * for the try (the file carries none) and freed with its providers after. */
  ScopedLibCtx context (OSSL_LIB_CTX_new ());
  // Loading a provider explicitly turns off the automatic loading of the default one in that
  // context, so both are loaded. The declaration order matters: destruction runs backwards, and
  // the providers are unloaded before their context is freed.
  ScopedProvider legacy (context ? OSSL_PROVIDER_load (context.get (), "legacy") : nullptr);
  ScopedProvider plain (legacy ? OSSL_PROVIDER_load (context.get (), "default") : nullptr);
  // ret_error still holds the message of the first try, which is what the caller gets.
  if (!plain)
    {
      ERR_clear_error ();
      return std::nullopt;
    }
  OSSL_LIB_CTX *previous = OSSL_LIB_CTX_set0_default (context.get ());
  pair = parse_pkcs12 (p12.get (), path, password, parsed, ret_error);
  // The previous default must be back before context is destroyed at the return, or the thread
  // would be left with a freed context.
  OSSL_LIB_CTX_set0_default (previous);
  return pair;
}

std::optional<ObjectPair>
new_test_pair (KeyKind kind, unsigned rsa_bits, const std::string &common_name, long days)
{
  ScopedEVPPKey key (kind == KeyKind::rsa ? EVP_RSA_gen (rsa_bits) : EVP_EC_gen ("P-256"));
  ScopedX509 cert (X509_new ());
  ScopedBIGNUM serial (BN_new ());
  // Each step runs only if all before it succeeded, so a null key or certificate is never used.
  // The random serial has at most 127 bits and so fits in 16 bytes as a positive INTEGER.
  bool ok = key && cert && serial && X509_set_version (cert.get (), X509_VERSION_3) &&
            BN_rand (serial.get (), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) &&
            BN_to_ASN1_INTEGER (serial.get (), X509_get_serialNumber (cert.get ())) &&
            X509_gmtime_adj (X509_getm_notBefore (cert.get ()), 0) &&
            X509_time_adj_ex (X509_getm_notAfter (cert.get ()), static_cast<int> (days), 0, nullptr);
  X509_NAME *name = cert ? X509_get_subject_name (cert.get ()) : nullptr;
  // The name belongs to the certificate and is changed in place; using it as issuer too makes the
  // certificate self-signed. Signing comes last because the signature covers all the fields set
  // before.
  ok = ok &&
       X509_NAME_add_entry_by_txt (name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *> (common_name.c_str ()), -1, -1, 0) &&
       X509_set_issuer_name (cert.get (), name) && X509_set_pubkey (cert.get (), key.get ()) &&
       add_extension (cert.get (), NID_basic_constraints, "critical,CA:FALSE") &&
       add_extension (cert.get (), NID_key_usage, "critical,digitalSignature") &&
       add_extension (cert.get (), NID_ext_key_usage, "clientAuth") &&
       add_extension (cert.get (), NID_subject_key_identifier, "hash") &&
       X509_sign (cert.get (), key.get (), EVP_sha256 ()) > 0;
  std::string error;
  auto pair = ok ? make_pair (cert.get (), key.get (), common_name, error) : std::nullopt;
  ERR_clear_error ();
  return pair;
}

std::string
make_test_pair (KeyKind kind, const std::string &common_name, long days, const std::string &cert_path,
                const std::string &key_path)
{
  // Checked before any key is made, to fail early. Only ENOENT counts as a free name;
  // write_new_file still refuses a file that appears in the meantime.
  for (const std::string &path : {cert_path, key_path})
    if (access (path.c_str (), F_OK) == 0 || errno != ENOENT)
      return path + " exists already: remove it or choose another name";
  auto pair = new_test_pair (kind, 2048, common_name, days);
  if (!pair)
    return "cannot make the test key and certificate";

  auto pem = [] (const char *name, const std::string &der) {
    return pem_text ([&] (BIO *bio) {
      return PEM_write_bio (bio, name, "", reinterpret_cast<const unsigned char *> (der.data ()),
                            static_cast<long> (der.size ())) > 0;
    });
  };
  std::string key_pem = pem ("PRIVATE KEY", pair->key), cert_pem = pem ("CERTIFICATE", pair->cert);
  cleanse (pair->key);
  std::string error = key_pem.empty () || cert_pem.empty () ? "cannot encode the test key and certificate" : "";
  // The key goes first and is removed again if the certificate cannot be written, so no half pair
  // stays behind. If both paths are the same, the second creation fails and the key's file is
  // removed.
  if (error.empty ())
    error = write_new_file (key_path, 0600, key_pem);
  if (error.empty ())
    {
      error = write_new_file (cert_path, 0644, cert_pem);
      if (!error.empty ())
        unlink (key_path.c_str ());
    }
  cleanse (key_pem);
  return error;
}

} // namespace vtoken
