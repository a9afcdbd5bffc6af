/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "objects.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>

#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/openssl-ptr.h"

namespace vtoken {

namespace {

using stw::ScopedBIGNUM;
using stw::ScopedECGroup;
using stw::ScopedECPoint;
using stw::ScopedEVPPKey;
using stw::ScopedPKCS8;
using stw::ScopedX509;
using stw::to_der;

// Turns stored certificates, keys and data into tables of PKCS #11 attributes and answers searches
// and attribute reads from them. store_pairs makes three stored objects of each certificate and
// key; create parses stored objects with OpenSSL, builds an Object for each in rising handle order
// and keeps the parsed keys, which an Object names by index. Values are byte strings ready to copy
// out, except the few that depend on login or write access, which lookup works out at each read.
// Failures in building return null or nullopt, with the reason in ret_error.
std::string
ulong_value (CK_ULONG value)
{
  // The raw bytes in the host's order and width, since a Cryptoki caller reads the value back as a
  // CK_ULONG in its own memory.
  return std::string (reinterpret_cast<const char *> (&value), sizeof value);
}

std::string
bool_value (bool value)
{
  // The count comes first: this is one byte, and false is a string of size 1 holding a zero byte,
  // not an empty string.
  return std::string (1, static_cast<char> (value ? CK_TRUE : CK_FALSE));
}

std::string
mechanisms_value (const std::vector<CK_MECHANISM_TYPE> &mechanisms)
{
  std::string out;
  // Packed without separators or a count: with an 8-byte CK_ULONG, three mechanisms make 24 bytes.
  for (CK_MECHANISM_TYPE m : mechanisms)
    out += ulong_value (m);
  return out;
}

/* A CK_DATE: "YYYYMMDD". */
std::string
date_value (const ASN1_TIME *time)
{
  struct tm tm = {};
  // A missing or unreadable time gives an empty value, the same as a key object's unset dates.
  if (!time || !ASN1_TIME_to_tm (time, &tm))
    return "";
  char buf[40];
  // struct tm counts years from 1900 and months from 0: 131, 2 and 5 give "20310305".
  snprintf (buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return std::string (buf).substr (0, 8);
}

/* An unsigned big-endian integer, as PKCS #11 holds big integers. */
std::string
bn_param (const EVP_PKEY *key, const char *name)
{
  // Must start as null, which makes OpenSSL allocate the number; owner then frees it.
  BIGNUM *bn = nullptr;
  if (!EVP_PKEY_get_bn_param (key, name, &bn))
    return "";
  ScopedBIGNUM owner (bn);
  // BN_num_bytes leaves out leading zero bytes, so 65537 comes out as 01 00 01. Zero would give an
  // empty string, which key_facts takes for a failure.
  std::string out (static_cast<std::size_t> (BN_num_bytes (bn)), '\0');
  BN_bn2bin (bn, reinterpret_cast<unsigned char *> (out.data ()));
  return out;
}

int
curve_nid (const EVP_PKEY *key)
{
  char name[80];
  std::size_t len = 0;
  if (!EVP_PKEY_get_group_name (key, name, sizeof name, &len))
    return NID_undef; /* explicit parameters instead of a named curve */
  int nid = OBJ_sn2nid (name);
  // The group name may be an OpenSSL short name such as "prime256v1" or a NIST name such as
  // "P-256"; the second lookup covers the latter.
  return nid != NID_undef ? nid : EC_curve_nist2nid (name);
}

/* The public point, uncompressed, as a DER OCTET STRING (CKA_EC_POINT). */
std::string
ec_point_value (const EVP_PKEY *key, int nid)
{
  std::size_t len = 0;
  // This first call only asks for the length, to size the buffer.
  if (!EVP_PKEY_get_octet_string_param (key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len))
    return "";
  std::string encoded (len, '\0');
  auto *raw = reinterpret_cast<unsigned char *> (encoded.data ());
  if (!EVP_PKEY_get_octet_string_param (key, OSSL_PKEY_PARAM_PUB_KEY, raw, len, &len))
    return "";
  // The key may hand out its point in compressed form, so the point is decoded on its curve and
  // encoded again. An unknown nid gives no group and ends in an empty result.
  ScopedECGroup group (EC_GROUP_new_by_curve_name (nid));
  ScopedECPoint point (group ? EC_POINT_new (group.get ()) : nullptr);
  if (!point || !EC_POINT_oct2point (group.get (), point.get (), raw, len, nullptr))
    return "";
  // With a null buffer the call returns the size needed, or 0 on failure. On P-256 that is 1 + 32
  // + 32 = 65 bytes, and the DER header 04 41 makes 67 of them.
  std::string plain (
      EC_POINT_point2oct (group.get (), point.get (), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr), '\0');
  if (plain.empty () ||
      EC_POINT_point2oct (group.get (), point.get (), POINT_CONVERSION_UNCOMPRESSED,
                          reinterpret_cast<unsigned char *> (plain.data ()), plain.size (), nullptr) != plain.size ())
    return "";
  ASN1_OCTET_STRING *octets = ASN1_OCTET_STRING_new ();
  std::string out;
  if (octets && ASN1_OCTET_STRING_set (octets, reinterpret_cast<const unsigned char *> (plain.data ()),
                                       static_cast<int> (plain.size ())))
    out = to_der (octets, i2d_ASN1_OCTET_STRING);
  // The one exit for both outcomes: out is still empty if a step failed, and freeing null does
  // nothing.
  ASN1_OCTET_STRING_free (octets);
  return out;
}

// Sensitive and absent are kept apart because get_attribute_value reports them with different
// codes; find treats both as no match.
enum class Found { value, sensitive, absent };

// Named constants rather than temporaries, because lookup returns pointers to them that outlive
// its call.
const std::string kTrue = bool_value (true);
const std::string kFalse = bool_value (false);

// On Found::value, ret_value points into the object or at a constant, so it is good only as long
// as the object. For the other results it is left as it was.
Found
lookup (const Object &object, CK_ATTRIBUTE_TYPE type, const ObjectView &view, const std::string *&ret_value)
{
  switch (type)
    {
    // Depends on the token's login mode: a private key reports CKA_PRIVATE false while no login is
    // needed. visible applies the same rule, so what the object says agrees with when it is shown.
    case CKA_PRIVATE:
      ret_value =
          (object.object_class == CKO_PRIVATE_KEY || object.private_object) && view.login_needed ? &kTrue : &kFalse;
      return Found::value;
    case CKA_MODIFIABLE:
    case CKA_DESTROYABLE:
      // A profile object has a fixed CKA_MODIFIABLE row of its own, so this goes on to the search
      // below.
      if (object.object_class == CKO_PROFILE)
        break;
      ret_value = view.writable ? &kTrue : &kFalse;
      return Found::value;
    default: break;
    }
  for (const Attribute &a : object.attributes)
    if (a.type == type)
      {
        if (a.sensitive)
          return Found::sensitive;
        ret_value = &a.value;
        return Found::value;
      }
  return Found::absent;
}

// The rows that certificates, keys and data share. CKA_PRIVATE, CKA_MODIFIABLE and CKA_DESTROYABLE
// are missing because lookup computes them.
std::vector<Attribute>
storage_attributes (const StoredObject &s)
{
  return {{CKA_CLASS, ulong_value (s.object_class)}, {CKA_TOKEN, kTrue}, {CKA_COPYABLE, kFalse}, {CKA_LABEL, s.label}};
}

/* Reads a whole DER value; null when it is not one or has bytes after it. */
template <typename Scoped, typename D2I>
Scoped
from_der (const std::string &bytes, D2I d2i)
{
  const auto *start = reinterpret_cast<const unsigned char *> (bytes.data ());
  // The parser moves p past what it has read, so start is kept to compare with. If 98 of 100 bytes
  // form the value, p stops two short of the end and the result is dropped.
  const unsigned char *p = start;
  Scoped object (d2i (nullptr, &p, static_cast<long> (bytes.size ())));
  if (p != start + bytes.size ())
    object.reset ();
  return object;
}

/* What a key gives its objects: the type and the public parts. */
struct KeyFacts {
  CK_KEY_TYPE key_type = 0;
  std::vector<Attribute> public_parts; /* on both key objects */
  std::vector<Attribute> secret_parts; /* on the private key, sensitive */
};

/* The facts of a key a token can hold, or the reason it cannot. */
std::optional<KeyFacts>
key_facts (const EVP_PKEY *key, std::string &ret_error)
{
  KeyFacts facts;
  // RSA keys restricted to PSS have a type id of their own in OpenSSL and end in the default case.
  switch (EVP_PKEY_get_base_id (key))
    {
    case EVP_PKEY_RSA:
      if (EVP_PKEY_get_bits (key) < static_cast<int> (kRsaBitsMin) ||
          EVP_PKEY_get_bits (key) > static_cast<int> (kRsaBitsMax))
        {
          ret_error = "RSA keys have " + std::to_string (kRsaBitsMin) + " to " + std::to_string (kRsaBitsMax) + " bits";
          return std::nullopt;
        }
      facts.key_type = CKK_RSA;
      facts.public_parts = {{CKA_MODULUS, bn_param (key, OSSL_PKEY_PARAM_RSA_N)},
                            {CKA_PUBLIC_EXPONENT, bn_param (key, OSSL_PKEY_PARAM_RSA_E)},
                            {CKA_MODULUS_BITS, ulong_value (static_cast<CK_ULONG> (EVP_PKEY_get_bits (key)))}};
      // Rows with no value, marked sensitive: a read is then refused as sensitive rather than as
      // an unknown attribute, and the secret numbers are not copied into the table.
      for (CK_ATTRIBUTE_TYPE t :
           {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
        facts.secret_parts.push_back ({t, "", true});
      break;
    case EVP_PKEY_EC:
      {
        int nid = curve_nid (key);
        // Explicit parameters give NID_undef and are refused here as well.
        if (nid != NID_X9_62_prime256v1 && nid != NID_secp384r1 && nid != NID_secp521r1)
          {
            ret_error = "EC keys are on the named curves P-256, P-384 or P-521";
            return std::nullopt;
          }
        facts.key_type = CKK_EC;
        facts.public_parts = {{CKA_EC_PARAMS, to_der (OBJ_nid2obj (nid), i2d_ASN1_OBJECT)},
                              {CKA_EC_POINT, ec_point_value (key, nid)}};
        facts.secret_parts = {{CKA_VALUE, "", true}};
        break;
      }
    default: ret_error = "only RSA and EC keys are supported"; return std::nullopt;
    }
  // The helpers above report failure as an empty string, so this one loop catches a failure in any
  // public part.
  for (const Attribute &a : facts.public_parts)
    if (a.value.empty ())
      {
        ret_error = "the public key cannot be read";
        return std::nullopt;
      }
  return facts;
}

Object
certificate_object (const StoredObject &s, const X509 *cert)
{
  // The two zeros fill the key type and key index, which mean nothing for a certificate. CKK_RSA
  // is also 0, so check the class before the key type.
  Object o{s.handle, CKO_CERTIFICATE, 0, 0, s.private_object, false, false, storage_attributes (s)};
  // The check value is the first three bytes of this digest. If hashing failed, substr on the
  // empty string gives an empty value and does not throw.
  std::string digest = sha1 (reinterpret_cast<const unsigned char *> (s.value.data ()), s.value.size ());
  // The get0 calls lend pointers into cert. Each is turned into a string at once, so the caller
  // may free cert afterwards.
  o.attributes.insert (o.attributes.end (),
                       {{CKA_ID, s.id},
                        {CKA_CERTIFICATE_TYPE, ulong_value (CKC_X_509)},
                        {CKA_TRUSTED, kFalse},
                        {CKA_CERTIFICATE_CATEGORY, ulong_value (CK_CERTIFICATE_CATEGORY_TOKEN_USER)},
                        {CKA_CHECK_VALUE, digest.substr (0, 3)},
                        {CKA_START_DATE, date_value (X509_get0_notBefore (cert))},
                        {CKA_END_DATE, date_value (X509_get0_notAfter (cert))},
                        {CKA_SUBJECT, to_der (X509_get_subject_name (cert), i2d_X509_NAME)},
                        {CKA_ISSUER, to_der (X509_get_issuer_name (cert), i2d_X509_NAME)},
                        {CKA_SERIAL_NUMBER, to_der (X509_get0_serialNumber (cert), i2d_ASN1_INTEGER)},
                        {CKA_VALUE, s.value}});
  return o;
}

Object
key_object (const StoredObject &s, const KeyFacts &facts, std::size_t key, const std::string &key_info)
{
  // key is an index into the token's keys_, not a handle.
  Object o{s.handle, s.object_class, facts.key_type, key, s.private_object, s.sign, s.decrypt, storage_attributes (s)};
  const bool priv = s.object_class == CKO_PRIVATE_KEY;
  // Reported only for a key made on the token; an imported one says that the information is
  // unavailable.
  const CK_MECHANISM_TYPE made_with = facts.key_type == CKK_RSA ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN;
  o.attributes.insert (o.attributes.end (),
                       {{CKA_ID, s.id},
                        {CKA_KEY_TYPE, ulong_value (facts.key_type)},
                        {CKA_START_DATE, ""},
                        {CKA_END_DATE, ""},
                        {CKA_DERIVE, kFalse},
                        {CKA_LOCAL, bool_value (s.local)},
                        {CKA_KEY_GEN_MECHANISM, ulong_value (s.local ? made_with : CK_UNAVAILABLE_INFORMATION)},
                        {CKA_SUBJECT, s.subject},
                        {CKA_PUBLIC_KEY_INFO, key_info}});
  // The same two flags serve both halves of a pair: sign and decrypt here become verify and
  // encrypt on the public key. An imported key has been outside the token, so it cannot claim to
  // have been always sensitive or never extractable.
  if (priv)
    o.attributes.insert (o.attributes.end (), {{CKA_ALLOWED_MECHANISMS,
                                                mechanisms_value (key_mechanisms (facts.key_type, s.sign, s.decrypt))},
                                               {CKA_SENSITIVE, kTrue},
                                               {CKA_DECRYPT, bool_value (s.decrypt)},
                                               {CKA_SIGN, bool_value (s.sign)},
                                               {CKA_SIGN_RECOVER, kFalse},
                                               {CKA_UNWRAP, kFalse},
                                               {CKA_EXTRACTABLE, kFalse},
                                               {CKA_ALWAYS_SENSITIVE, bool_value (s.local)},
                                               {CKA_NEVER_EXTRACTABLE, bool_value (s.local)},
                                               {CKA_WRAP_WITH_TRUSTED, kFalse},
                                               {CKA_ALWAYS_AUTHENTICATE, kFalse}});
  else
    o.attributes.insert (o.attributes.end (), {{CKA_ENCRYPT, bool_value (s.decrypt)},
                                               {CKA_VERIFY, bool_value (s.sign)},
                                               {CKA_VERIFY_RECOVER, kFalse},
                                               {CKA_WRAP, kFalse},
                                               {CKA_TRUSTED, kFalse}});
  // Private keys get the public parts too, so a caller can read the modulus or curve from either
  // object.
  o.attributes.insert (o.attributes.end (), facts.public_parts.begin (), facts.public_parts.end ());
  if (priv)
    o.attributes.insert (o.attributes.end (), facts.secret_parts.begin (), facts.secret_parts.end ());
  return o;
}

Object
data_object (const StoredObject &s)
{
  Object o{s.handle, CKO_DATA, 0, 0, s.private_object, false, false, storage_attributes (s)};
  o.attributes.insert (o.attributes.end (),
                       {{CKA_APPLICATION, s.application}, {CKA_OBJECT_ID, s.object_id}, {CKA_VALUE, s.value}});
  return o;
}

/* The private key of PKCS #8 DER, or null. */
ScopedEVPPKey
private_key (const std::string &der)
{
  // The wrapper structure is parsed first, so from_der can refuse trailing bytes before the key is
  // decoded.
  auto info = from_der<ScopedPKCS8> (der, d2i_PKCS8_PRIV_KEY_INFO);
  return ScopedEVPPKey (info ? EVP_PKCS82PKEY (info.get ()) : nullptr);
}

} // namespace

std::string
sha1 (const unsigned char *data, std::size_t len)
{
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest (data, len, md, &n, EVP_sha1 (), nullptr))
    return "";
  // 20 raw bytes, not hex. Empty means that hashing failed, which store_pairs checks for.
  return std::string (reinterpret_cast<char *> (md), n);
}

std::vector<CK_MECHANISM_TYPE>
key_mechanisms (CK_KEY_TYPE key_type, bool sign, bool decrypt)
{
  std::vector<CK_MECHANISM_TYPE> out;
  // Keeps the order of the table. One matching use is enough, and a key allowed neither to sign
  // nor to decrypt gets an empty list.
  for (const MechanismSpec &m : mechanism_specs ())
    if (m.key_type == key_type && ((sign && (m.flags & CKF_SIGN)) || (decrypt && (m.flags & CKF_DECRYPT))))
      out.push_back (m.type);
  return out;
}

TokenObjects::~TokenObjects ()
{
  // The set owns these keys; objects refer to them by index and free nothing.
  for (EVP_PKEY *key : keys_)
    EVP_PKEY_free (key);
}

std::shared_ptr<const TokenObjects>
TokenObjects::create (const StoredObjects &stored, std::string &ret_error)
{
  // On an early return this pointer destroys the half-built set, and the destructor frees the keys
  // gathered so far.
  std::shared_ptr<TokenObjects> objects (new TokenObjects);
  for (std::size_t i = 0; i < stored.objects.size (); i++)
    {
      const StoredObject &s = stored.objects[i];
      auto fail = [&] (const std::string &why) {
        ret_error = "object " + std::to_string (i + 1) + ": " + why;
        return nullptr;
      };
      // Handles must rise strictly, which also rules out duplicates, because object () does a
      // binary search. kHandleMax itself is kept for the profile object added last.
      if (s.handle < 1 || s.handle >= kHandleMax || (i > 0 && s.handle <= stored.objects[i - 1].handle))
        return fail ("the handles are not in order");
      if (s.object_class == CKO_CERTIFICATE)
        {
          auto cert = from_der<ScopedX509> (s.value, d2i_X509);
          if (!cert)
            return fail ("the certificate is not an X.509 certificate in DER");
          objects->objects_.push_back (certificate_object (s, cert.get ()));
          continue;
        }
      if (s.object_class == CKO_DATA)
        {
          objects->objects_.push_back (data_object (s));
          continue;
        }
      ScopedEVPPKey key;
      if (s.object_class == CKO_PRIVATE_KEY)
        key = private_key (s.value);
      else
        key = from_der<ScopedEVPPKey> (s.value, d2i_PUBKEY);
      if (!key)
        return fail (s.object_class == CKO_PRIVATE_KEY ? "the key is not a PKCS #8 private key in DER"
                                                       : "the key is not a public key in DER");
      std::string why;
      auto facts = key_facts (key.get (), why);
      if (!facts)
        return fail (why);
      std::string key_info = to_der (key.get (), i2d_PUBKEY);
      // The index is taken before the key is appended, so it names the slot that the next line
      // fills: the first key gets 0. These two lines must stay in this order.
      objects->objects_.push_back (key_object (s, *facts, objects->keys_.size (), key_info));
      objects->keys_.push_back (key.release ());
    }
  // A token without stored objects stays empty and gets no profile either. The highest handle
  // keeps the list sorted.
  if (!stored.objects.empty ())
    objects->objects_.push_back ({kHandleMax,
                                  CKO_PROFILE,
                                  0,
                                  0,
                                  false,
                                  false,
                                  false,
                                  {{CKA_CLASS, ulong_value (CKO_PROFILE)},
                                   {CKA_TOKEN, kTrue},
                                   {CKA_MODIFIABLE, kFalse},
                                   {CKA_PROFILE_ID, ulong_value (CKP_PUBLIC_CERTIFICATES_TOKEN)}}});
  return objects;
}

std::optional<StoredObjects>
TokenObjects::store_pairs (const std::vector<ObjectPair> &pairs, std::string &ret_error)
{
  StoredObjects stored;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < pairs.size (); i++)
    {
      const ObjectPair &pair = pairs[i];
      // A single pair needs no number; with more, messages begin with "pair 2: " and the like.
      std::string prefix = pairs.size () > 1 ? "pair " + std::to_string (i + 1) + ": " : "";
      auto fail = [&] (const std::string &why) {
        ret_error = prefix + why;
        // Earlier pairs have already put private keys into stored, so they are wiped before it is
        // given up.
        cleanse_objects (stored);
        return std::nullopt;
      };
      auto cert = from_der<ScopedX509> (pair.cert, d2i_X509);
      if (!cert)
        return fail ("the certificate is not an X.509 certificate in DER");
      ScopedEVPPKey key = private_key (pair.key);
      if (!key)
        return fail ("the key is not a PKCS #8 private key in DER");
      const EVP_PKEY *cert_key = X509_get0_pubkey (cert.get ());
      if (!cert_key)
        return fail ("the certificate's public key cannot be read");
      std::string why;
      // Called only for its checks, so that a key create would refuse is turned down before it is
      // stored.
      if (!key_facts (key.get (), why))
        return fail (why);
      // Compares the public parts. OpenSSL returns 1 for equal and 0 or a negative number
      // otherwise, so a plain truth test would accept errors.
      if (EVP_PKEY_eq (cert_key, key.get ()) != 1)
        return fail ("the key does not belong to the certificate");
      // Hashes the contents of the public key bit string. The certificate and both keys share this
      // id, which is how a caller finds the key for a certificate.
      const ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr (cert.get ());
      std::string id = bits ? sha1 (bits->data, static_cast<std::size_t> (bits->length)) : "";
      std::string subject = to_der (X509_get_subject_name (cert.get ()), i2d_X509_NAME);
      std::string key_info = to_der (X509_get_X509_PUBKEY (cert.get ()), i2d_X509_PUBKEY);
      if (id.empty () || subject.empty () || key_info.empty ())
        return fail ("the certificate cannot be read");
      // Two certificates for one key would have the same id, leaving two pairs that a search by id
      // could not tell apart.
      for (const std::string &other : ids)
        if (other == id)
          return fail ("the same key is given twice");
      ids.push_back (id);
      /* An RSA key decrypts when its certificate allows key encipherment
       * (or does not say). */
      const bool decrypt =
          EVP_PKEY_get_base_id (key.get ()) == EVP_PKEY_RSA && (X509_get_key_usage (cert.get ()) & KU_KEY_ENCIPHERMENT);
      // Three handles for each pair, from 1: the first pair gets 1 to 3, the second 4 to 6, and
      // next_handle is then 7.
      const unsigned long first = 3 * i + 1;
      auto object = [&] (unsigned long handle, CK_OBJECT_CLASS object_class, const std::string &value) {
        StoredObject o;
        o.handle = handle;
        o.object_class = object_class;
        o.label = pair.label;
        o.id = id;
        o.value = value;
        // A certificate's subject is read from the certificate itself when its attributes are
        // built, so only the keys store it.
        if (object_class != CKO_CERTIFICATE)
          o.subject = subject;
        return o;
      };
      StoredObject c = object (first, CKO_CERTIFICATE, pair.cert);
      StoredObject pub = object (first + 1, CKO_PUBLIC_KEY, key_info);
      pub.sign = true;
      // When the certificate has no key usage extension, OpenSSL returns all bits set, so the test
      // for key encipherment passes; for an EC key the flag is false.
      pub.decrypt = decrypt;
      StoredObject priv = object (first + 2, CKO_PRIVATE_KEY, pair.key);
      // Only the private key is marked private; the certificate and public key can be seen without
      // login.
      priv.private_object = priv.sign = true;
      priv.decrypt = decrypt;
      // In handle order, as create demands.
      stored.objects.insert (stored.objects.end (), {std::move (c), std::move (pub), std::move (priv)});
      stored.next_handle = first + 3;
    }
  return stored;
}

std::shared_ptr<const TokenObjects>
TokenObjects::create (const std::vector<ObjectPair> &pairs, std::string &ret_error)
{
  // Goes through the stored form, so that fresh pairs meet the same checks as objects loaded
  // later.
  auto stored = store_pairs (pairs, ret_error);
  if (!stored)
    return nullptr;
  auto objects = create (*stored, ret_error);
  // Runs whether or not create succeeded. The parsed keys in objects are separate and stay usable.
  cleanse_objects (*stored);
  return objects;
}

const Object *
TokenObjects::object (CK_OBJECT_HANDLE handle) const
{
  // Finds the first handle not below the one asked for, which may be a higher one or the end;
  // hence the test for equality on the next line. The pointer returned is good as long as this
  // set.
  auto it = std::lower_bound (objects_.begin (), objects_.end (), handle,
                              [] (const Object &o, CK_OBJECT_HANDLE h) { return o.handle < h; });
  return it != objects_.end () && it->handle == handle ? &*it : nullptr;
}

bool
TokenObjects::visible (const Object &object, bool login_needed, bool logged_in)
{
  return (object.object_class != CKO_PRIVATE_KEY && !object.private_object) || !login_needed || logged_in;
}

std::vector<CK_OBJECT_HANDLE>
TokenObjects::find (const CK_ATTRIBUTE *templ, CK_ULONG count, bool login_needed, bool logged_in, bool writable) const
{
  const ObjectView view{login_needed, writable};
  std::vector<CK_OBJECT_HANDLE> found;
  for (const Object &o : objects_)
    {
      // Starting from visibility keeps hidden objects out whatever the template says. With count 0
      // the loop does not run and each visible object is found.
      bool match = visible (o, login_needed, logged_in);
      for (CK_ULONG t = 0; match && t < count; t++)
        {
          // Read only after lookup has returned Found::value. Lengths must be equal, so a prefix
          // does not match, and an empty value matches a length of 0 without touching pValue.
          const std::string *value = nullptr;
          /* Sensitive attributes are never matched. */
          match = lookup (o, templ[t].type, view, value) == Found::value && templ[t].ulValueLen == value->size () &&
                  (value->empty () ||
                   (templ[t].pValue && std::memcmp (templ[t].pValue, value->data (), value->size ()) == 0));
        }
      if (match)
        found.push_back (o.handle);
    }
  return found;
}

// Does not test visible; the login state only affects what CKA_PRIVATE reports, so hiding an
// object is up to the caller.
CK_RV
TokenObjects::get_attribute_value (const Object &object, CK_ATTRIBUTE *templ, CK_ULONG count, bool login_needed,
                                   bool writable)
{
  const ObjectView view{login_needed, writable};
  // An error does not end the loop: the remaining entries are still filled, and the last failure
  // is the one returned.
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; i++)
    {
      CK_ATTRIBUTE &a = templ[i];
      const std::string *value = nullptr;
      switch (lookup (object, a.type, view, value))
        {
        case Found::sensitive:
          a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
          rv = CKR_ATTRIBUTE_SENSITIVE;
          continue;
        case Found::absent:
          a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
          rv = CKR_ATTRIBUTE_TYPE_INVALID;
          continue;
        case Found::value: break;
        }
      // A null buffer asks for the length only, and this counts as success.
      if (!a.pValue)
        a.ulValueLen = value->size ();
      else if (a.ulValueLen < value->size ())
        {
          // Nothing is copied in part: the buffer stays as it was and the length is marked
          // unavailable.
          a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
          rv = CKR_BUFFER_TOO_SMALL;
        }
      else
        {
          if (!value->empty ())
            std::memcpy (a.pValue, value->data (), value->size ());
          // Reports the bytes written, so a 16-byte buffer that receives a 3-byte value comes back
          // with 3.
          a.ulValueLen = value->size ();
        }
    }
  return rv;
}

CK_ULONG
TokenObjects::size (const Object &object)
{
  // Adds up the stored values only: sensitive rows count as 0, and attributes that lookup computes
  // are not included.
  CK_ULONG total = 0;
  for (const Attribute &a : object.attributes)
    total += a.value.size ();
  return total;
}

bool
TokenObjects::holds_key_type (CK_KEY_TYPE type) const
{
  // The class test is needed because certificates and data have key type 0, which is also CKK_RSA;
  // without it, a token holding just a certificate would seem to hold an RSA key.
  return std::any_of (objects_.begin (), objects_.end (), [type] (const Object &o) {
    return (o.object_class == CKO_PRIVATE_KEY || o.object_class == CKO_PUBLIC_KEY) && o.key_type == type;
  });
}

} // namespace vtoken
