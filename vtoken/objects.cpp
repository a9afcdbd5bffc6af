/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "objects.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/openssl-ptr.h"
#include "sign.h"

namespace vtoken {

namespace {

using stw::ScopedBIGNUM;
using stw::ScopedECGroup;
using stw::ScopedECPoint;
using stw::ScopedEVPPKey;
using stw::ScopedPKCS8;
using stw::ScopedX509;
using stw::to_der;

// The value's bytes in native size and order, as PKCS #11 passes CK_ULONG attributes. On a 64-bit
// little-endian machine 3 becomes the byte 03 and seven zero bytes. find compares these bytes
// directly with the caller's.
std::string
ulong_value (CK_ULONG value)
{
  return std::string (reinterpret_cast<const char *> (&value), sizeof value);
}

// CK_BBOOL is a single byte, so the string has length 1 and not the size of a CK_ULONG.
std::string
bool_value (bool value)
{
  return std::string (1, static_cast<char> (value ? CK_TRUE : CK_FALSE));
}

// An array attribute is its elements laid end to end, so its length is the number of mechanisms
// times sizeof (CK_MECHANISM_TYPE).
std::string
mechanisms_value (CK_KEY_TYPE key_type)
{
  std::string out;
  for (CK_MECHANISM_TYPE m : sign_mechanisms (key_type))
    out += ulong_value (m);
  return out;
}

// Gives 20 raw bytes, not hex, or an empty string on failure. The digest serves as an identifier
// and a check value only.
std::string
sha1 (const unsigned char *data, std::size_t len)
{
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest (data, len, md, &n, EVP_sha1 (), nullptr))
    return "";
  return std::string (reinterpret_cast<char *> (md), n);
}

/* A CK_DATE: "YYYYMMDD". */
std::string
date_value (const ASN1_TIME *time)
{
  struct tm tm = {};
  // ASN1_TIME_to_tm takes null to mean the current time, so null is caught first. An empty value
  // stands for no date.
  if (!time || !ASN1_TIME_to_tm (time, &tm))
    return "";
  char buf[40];
  // tm counts years from 1900 and months from 0: 5 March 2031 is 131, 2 and 5 and becomes
  // "20310305". The buffer has room for three ints of any value, and the result is cut to the
  // eight characters of a CK_DATE.
  snprintf (buf, sizeof buf, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return std::string (buf).substr (0, 8);
}

/* An unsigned big-endian integer, as PKCS #11 holds big integers. */
std::string
bn_param (const EVP_PKEY *key, const char *name)
{
  // With a null pointer OpenSSL allocates the number, and owner frees it. BN_num_bytes counts no
  // leading zero bytes, so the exponent 65537 becomes the three bytes 01 00 01.
  BIGNUM *bn = nullptr;
  if (!EVP_PKEY_get_bn_param (key, name, &bn))
    return "";
  ScopedBIGNUM owner (bn);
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
  // The group name can be a short name such as prime256v1 or a NIST name such as P-256, so both
  // tables are asked. An unknown name ends as NID_undef.
  int nid = OBJ_sn2nid (name);
  return nid != NID_undef ? nid : EC_curve_nist2nid (name);
}

/* The public point, uncompressed, as a DER OCTET STRING (CKA_EC_POINT). */
std::string
ec_point_value (const EVP_PKEY *key, int nid)
{
  // The first call only asks for the length, the second fetches the bytes.
  std::size_t len = 0;
  if (!EVP_PKEY_get_octet_string_param (key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len))
    return "";
  std::string encoded (len, '\0');
  auto *raw = reinterpret_cast<unsigned char *> (encoded.data ());
  if (!EVP_PKEY_get_octet_string_param (key, OSSL_PKEY_PARAM_PUB_KEY, raw, len, &len))
    return "";
  // The key may hold its point in compressed form, so it is decoded and encoded again rather than
  // copied. For P-256 the uncompressed point is 65 bytes, 04 and two coordinates of 32, and the
  // OCTET STRING header makes it 67.
  ScopedECGroup group (EC_GROUP_new_by_curve_name (nid));
  ScopedECPoint point (group ? EC_POINT_new (group.get ()) : nullptr);
  if (!point || !EC_POINT_oct2point (group.get (), point.get (), raw, len, nullptr))
    return "";
  std::string plain (EC_POINT_point2oct (group.get (), point.get (), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr),
                     '\0');
  if (plain.empty () || EC_POINT_point2oct (group.get (), point.get (), POINT_CONVERSION_UNCOMPRESSED,
                                            reinterpret_cast<unsigned char *> (plain.data ()), plain.size (),
                                            nullptr) != plain.size ())
    return "";
  ASN1_OCTET_STRING *octets = ASN1_OCTET_STRING_new ();
  std::string out;
  if (octets && ASN1_OCTET_STRING_set (octets, reinterpret_cast<const unsigned char *> (plain.data ()),
                                       static_cast<int> (plain.size ())))
    out = to_der (octets, i2d_ASN1_OCTET_STRING);
  ASN1_OCTET_STRING_free (octets);
  return out;
}

// Sensitive and absent are kept apart because C_GetAttributeValue reports them with different
// return codes.
enum class Found { value, sensitive, absent };

// lookup hands out the addresses of these two, so they must live as long as the module.
const std::string kTrue = bool_value (true);
const std::string kFalse = bool_value (false);

// CKA_PRIVATE is computed, not stored, since it depends on whether the token asks for a login:
// only a private key on such a token has it true. ret_value is set only for Found::value and
// points into the object or to kTrue or kFalse, so it must not outlive the object.
Found
lookup (const Object &object, CK_ATTRIBUTE_TYPE type, bool login_needed, const std::string *&ret_value)
{
  if (type == CKA_PRIVATE)
    {
      ret_value = object.object_class == CKO_PRIVATE_KEY && login_needed ? &kTrue : &kFalse;
      return Found::value;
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

/* What a pair's three objects share, and what tells the key apart. */
struct PairFacts {
  // The id is the same on the certificate and both keys, which is how applications find the key
  // for a certificate.
  std::string label, id, subject;
  CK_KEY_TYPE key_type = 0;
  std::vector<Attribute> public_parts; /* on both key objects */
  std::vector<Attribute> secret_parts; /* on the private key, sensitive */
};

// CKA_PRIVATE is left out on purpose of this list, because lookup answers it before it searches
// the attributes.
std::vector<Attribute>
storage_attributes (CK_OBJECT_CLASS object_class, const PairFacts &facts)
{
  return {{CKA_CLASS, ulong_value (object_class)},
          {CKA_TOKEN, kTrue},
          {CKA_MODIFIABLE, kFalse},
          {CKA_COPYABLE, kFalse},
          {CKA_DESTROYABLE, kFalse},
          {CKA_LABEL, facts.label},
          {CKA_ID, facts.id}};
}

Object
certificate_object (std::size_t pair, const PairFacts &facts, const X509 *cert, const std::string &value)
{
  Object o{CKO_CERTIFICATE, pair, storage_attributes (CKO_CERTIFICATE, facts)};
  // A certificate's check value is the first three bytes of the SHA-1 of its DER encoding. An
  // empty digest gives an empty check value.
  std::string digest = sha1 (reinterpret_cast<const unsigned char *> (value.data ()), value.size ());
  o.attributes.insert (o.attributes.end (),
                       {{CKA_CERTIFICATE_TYPE, ulong_value (CKC_X_509)},
                        {CKA_TRUSTED, kFalse},
                        {CKA_CERTIFICATE_CATEGORY, ulong_value (CK_CERTIFICATE_CATEGORY_TOKEN_USER)},
                        {CKA_CHECK_VALUE, digest.substr (0, 3)},
                        {CKA_START_DATE, date_value (X509_get0_notBefore (cert))},
                        {CKA_END_DATE, date_value (X509_get0_notAfter (cert))},
                        {CKA_SUBJECT, facts.subject},
                        {CKA_ISSUER, to_der (X509_get_issuer_name (cert), i2d_X509_NAME)},
                        {CKA_SERIAL_NUMBER, to_der (X509_get0_serialNumber (cert), i2d_ASN1_INTEGER)},
                        {CKA_VALUE, value}});
  return o;
}

// Builds either key object of a pair. Both carry the public parts and the same CKA_ID; only the
// private one gets the secret parts and CKA_SIGN. CKA_LOCAL is false as the key was made
// elsewhere, and so the generating mechanism is given as unavailable.
Object
key_object (CK_OBJECT_CLASS object_class, std::size_t pair, const PairFacts &facts, const std::string &key_info)
{
  Object o{object_class, pair, storage_attributes (object_class, facts)};
  const bool priv = object_class == CKO_PRIVATE_KEY;
  o.attributes.insert (o.attributes.end (), {{CKA_KEY_TYPE, ulong_value (facts.key_type)},
                                             {CKA_START_DATE, ""},
                                             {CKA_END_DATE, ""},
                                             {CKA_DERIVE, kFalse},
                                             {CKA_LOCAL, kFalse},
                                             {CKA_KEY_GEN_MECHANISM, ulong_value (CK_UNAVAILABLE_INFORMATION)},
                                             {CKA_SUBJECT, facts.subject},
                                             {CKA_PUBLIC_KEY_INFO, key_info}});
  if (priv)
    o.attributes.insert (o.attributes.end (), {{CKA_ALLOWED_MECHANISMS, mechanisms_value (facts.key_type)},
                                               {CKA_SENSITIVE, kTrue},
                                               {CKA_DECRYPT, kFalse},
                                               {CKA_SIGN, kTrue},
                                               {CKA_SIGN_RECOVER, kFalse},
                                               {CKA_UNWRAP, kFalse},
                                               {CKA_EXTRACTABLE, kFalse},
                                               {CKA_ALWAYS_SENSITIVE, kFalse},
                                               {CKA_NEVER_EXTRACTABLE, kFalse},
                                               {CKA_WRAP_WITH_TRUSTED, kFalse},
                                               {CKA_ALWAYS_AUTHENTICATE, kFalse}});
  else
    o.attributes.insert (o.attributes.end (), {{CKA_ENCRYPT, kFalse},
                                               {CKA_VERIFY, kFalse},
                                               {CKA_VERIFY_RECOVER, kFalse},
                                               {CKA_WRAP, kFalse},
                                               {CKA_TRUSTED, kFalse}});
  o.attributes.insert (o.attributes.end (), facts.public_parts.begin (), facts.public_parts.end ());
  if (priv)
    o.attributes.insert (o.attributes.end (), facts.secret_parts.begin (), facts.secret_parts.end ());
  return o;
}

/* Reads a whole DER value; null when it is not one or has bytes after it. */
template <typename Scoped, typename D2I>
Scoped
from_der (const std::string &bytes, D2I d2i)
{
  const auto *start = reinterpret_cast<const unsigned char *> (bytes.data ());
  const unsigned char *p = start;
  Scoped object (d2i (nullptr, &p, static_cast<long> (bytes.size ())));
  // d2i moves p past what it read. For a 100-byte value followed by one more byte, p stops one
  // short of the end and the object is dropped. After a failed read the object is null already.
  if (p != start + bytes.size ())
    object.reset ();
  return object;
}

} // namespace

// The key handles are raw pointers that this class owns since create released them from their
// scoped holder.
TokenObjects::~TokenObjects ()
{
  for (KeyPair &k : keys_)
    EVP_PKEY_free (k.key);
}

// All or nothing: the first bad pair sets ret_error and returns null, and the half-built object
// frees the keys it already took. Every pair adds three objects in a fixed order, and one profile
// object closes the list.
std::shared_ptr<const TokenObjects>
TokenObjects::create (const std::vector<ObjectPair> &pairs, std::string &ret_error)
{
  std::shared_ptr<TokenObjects> objects (new TokenObjects);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < pairs.size (); i++)
    {
      const ObjectPair &pair = pairs[i];
      // With a single pair the message needs no number; otherwise the second pair, i = 1, reads
      // "pair 2: ".
      std::string prefix = pairs.size () > 1 ? "pair " + std::to_string (i + 1) + ": " : "";
      auto fail = [&] (const std::string &why) {
        ret_error = prefix + why;
        return nullptr;
      };
      auto cert = from_der<ScopedX509> (pair.cert, d2i_X509);
      if (!cert)
        return fail ("the certificate is not an X.509 certificate in DER");
      auto info = from_der<ScopedPKCS8> (pair.key, d2i_PKCS8_PRIV_KEY_INFO);
      ScopedEVPPKey key (info ? EVP_PKCS82PKEY (info.get ()) : nullptr);
      if (!key)
        return fail ("the key is not a PKCS #8 private key in DER");
      // Borrowed from the certificate, so it is not freed here and is valid only while cert is.
      const EVP_PKEY *cert_key = X509_get0_pubkey (cert.get ());
      if (!cert_key)
        return fail ("the certificate's public key cannot be read");

      PairFacts facts;
      facts.label = pair.label;
      facts.subject = to_der (X509_get_subject_name (cert.get ()), i2d_X509_NAME);
      const ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr (cert.get ());
      // Hashes the content of the public key's bit string, without its tag and length, as is usual
      // for key identifiers. It depends on the key alone, so a renewed certificate for the same
      // key keeps its CKA_ID.
      facts.id = bits ? sha1 (bits->data, static_cast<std::size_t> (bits->length)) : "";
      switch (EVP_PKEY_get_base_id (key.get ()))
        {
        case EVP_PKEY_RSA:
          if (EVP_PKEY_get_bits (key.get ()) < static_cast<int> (kRsaBitsMin) ||
              EVP_PKEY_get_bits (key.get ()) > static_cast<int> (kRsaBitsMax))
            return fail ("RSA keys have " + std::to_string (kRsaBitsMin) + " to " + std::to_string (kRsaBitsMax) +
                         " bits");
          facts.key_type = CKK_RSA;
          facts.public_parts = {{CKA_MODULUS, bn_param (key.get (), OSSL_PKEY_PARAM_RSA_N)},
                                {CKA_PUBLIC_EXPONENT, bn_param (key.get (), OSSL_PKEY_PARAM_RSA_E)},
                                {CKA_MODULUS_BITS, ulong_value (static_cast<CK_ULONG> (EVP_PKEY_get_bits (key.get ())))}};
          // The secret parts are listed with empty values and marked sensitive. lookup then says
          // that they exist but are withheld, and the key's real numbers never enter the attribute
          // list.
          for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                                      CKA_COEFFICIENT})
            facts.secret_parts.push_back ({t, "", true});
          break;
        case EVP_PKEY_EC:
          {
            int nid = curve_nid (key.get ());
            // Explicit curve parameters come out of curve_nid as NID_undef and are refused here as
            // well.
            if (nid != NID_X9_62_prime256v1 && nid != NID_secp384r1 && nid != NID_secp521r1)
              return fail ("EC keys are on the named curves P-256, P-384 or P-521");
            facts.key_type = CKK_EC;
            facts.public_parts = {{CKA_EC_PARAMS, to_der (OBJ_nid2obj (nid), i2d_ASN1_OBJECT)},
                                  {CKA_EC_POINT, ec_point_value (cert_key, nid)}};
            facts.secret_parts = {{CKA_VALUE, "", true}};
            break;
          }
        default:
          return fail ("only RSA and EC keys are supported");
        }
      // Tested before the public parts: a certificate for another kind of key can leave the EC
      // point empty, and the mismatch is the more useful reason. The function returns 0 or a
      // negative number when the keys differ, so only 1 counts.
      if (EVP_PKEY_eq (cert_key, key.get ()) != 1)
        return fail ("the key does not belong to the certificate");
      for (const Attribute &a : facts.public_parts)
        if (a.value.empty ())
          return fail ("the public key cannot be read");
      if (facts.id.empty () || facts.subject.empty ())
        return fail ("the certificate cannot be read");
      // Two certificates for one key would share a CKA_ID, and applications could not tell the
      // pairs apart.
      for (const std::string &id : ids)
        if (id == facts.id)
          return fail ("the same key is given twice");
      ids.push_back (facts.id);

      std::string key_info = to_der (X509_get_X509_PUBKEY (cert.get ()), i2d_X509_PUBKEY);
      // The position in objects_ fixes the handle, so this order must stay. Pair i gets the
      // handles 3i + 1 for the certificate, 3i + 2 for the public key and 3i + 3 for the private
      // key: 4, 5 and 6 for the second pair.
      objects->objects_.push_back (certificate_object (i, facts, cert.get (), pair.cert));
      objects->objects_.push_back (key_object (CKO_PUBLIC_KEY, i, facts, key_info));
      objects->objects_.push_back (key_object (CKO_PRIVATE_KEY, i, facts, key_info));
      // One entry per pair, so the pair number in an object is also its key's index in keys_.
      // release passes ownership on to the destructor.
      objects->keys_.push_back ({facts.key_type, key.release ()});
    }
  // The profile belongs to no pair, so its pair number is one past the last key. With two pairs it
  // has number 2 and handle 7.
  objects->objects_.push_back ({CKO_PROFILE,
                                pairs.size (),
                                {{CKA_CLASS, ulong_value (CKO_PROFILE)},
                                 {CKA_TOKEN, kTrue},
                                 {CKA_MODIFIABLE, kFalse},
                                 {CKA_PROFILE_ID, ulong_value (CKP_PUBLIC_CERTIFICATES_TOKEN)}}});
  return objects;
}

const Object *
TokenObjects::object (CK_OBJECT_HANDLE handle) const
{
  // Handles start at 1 because PKCS #11 reserves 0 as the invalid handle. With seven objects, 7
  // gives the last one, and 0 and 8 give null.
  if (handle < 1 || handle > objects_.size ())
    return nullptr;
  return &objects_[handle - 1];
}

// Only private keys are ever hidden, and only on a token that needs a login nobody has made.
// object and get_attribute_value do not ask this themselves, so a caller with a handle from the
// application has to.
bool
TokenObjects::visible (const Object &object, bool login_needed, bool logged_in)
{
  return object.object_class != CKO_PRIVATE_KEY || !login_needed || logged_in;
}

std::vector<CK_OBJECT_HANDLE>
TokenObjects::find (const CK_ATTRIBUTE *templ, CK_ULONG count, bool login_needed, bool logged_in) const
{
  std::vector<CK_OBJECT_HANDLE> found;
  for (std::size_t i = 0; i < objects_.size (); i++)
    {
      const Object &o = objects_[i];
      // A hidden object never matches, whatever the template holds. An empty template matches
      // every visible object. Handles come out in ascending order.
      bool match = visible (o, login_needed, logged_in);
      for (CK_ULONG t = 0; match && t < count; t++)
        {
          const std::string *value = nullptr;
          /* Sensitive attributes are never matched. */
          match = lookup (o, templ[t].type, login_needed, value) == Found::value &&
                  templ[t].ulValueLen == value->size () && (value->empty () || (templ[t].pValue &&
                  std::memcmp (templ[t].pValue, value->data (), value->size ()) == 0));
        }
      if (match)
        found.push_back (i + 1);
    }
  return found;
}

// Goes through the whole template even after an error, as C_GetAttributeValue demands, so the
// caller still gets the attributes that can be read. If several fail, the last failure's code is
// returned: a sensitive attribute followed by an unknown one gives CKR_ATTRIBUTE_TYPE_INVALID.
CK_RV
TokenObjects::get_attribute_value (const Object &object, CK_ATTRIBUTE *templ, CK_ULONG count, bool login_needed)
{
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; i++)
    {
      CK_ATTRIBUTE &a = templ[i];
      const std::string *value = nullptr;
      switch (lookup (object, a.type, login_needed, value))
        {
        case Found::sensitive:
          // Comes before the test of pValue, so a query for the length alone learns nothing about
          // a sensitive attribute either.
          a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
          rv = CKR_ATTRIBUTE_SENSITIVE;
          continue;
        case Found::absent:
          a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
          rv = CKR_ATTRIBUTE_TYPE_INVALID;
          continue;
        case Found::value:
          break;
        }
      // A null pValue asks for the size only. A buffer of 4 bytes for an 8-byte value is left
      // untouched and its length marked unavailable; a larger one is filled and its length lowered
      // to 8.
      if (!a.pValue)
        a.ulValueLen = value->size ();
      else if (a.ulValueLen < value->size ())
        {
          a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
          rv = CKR_BUFFER_TOO_SMALL;
        }
      else
        {
          if (!value->empty ())
            std::memcpy (a.pValue, value->data (), value->size ());
          a.ulValueLen = value->size ();
        }
    }
  return rv;
}

// Lists RSA mechanisms before EC ones whatever the order of the pairs. The break stops after the
// first key of a type, so two RSA keys do not list the same mechanisms twice. Without keys the
// list is empty.
std::vector<CK_MECHANISM_TYPE>
TokenObjects::mechanisms () const
{
  std::vector<CK_MECHANISM_TYPE> out;
  for (CK_KEY_TYPE type : {CKK_RSA, CKK_EC})
    for (const KeyPair &k : keys_)
      if (k.key_type == type)
        {
          auto more = sign_mechanisms (type);
          out.insert (out.end (), more.begin (), more.end ());
          break;
        }
  return out;
}

} // namespace vtoken
