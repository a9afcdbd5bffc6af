/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "templates.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "key-parts.h"

namespace vtoken {

namespace {

/* Taken from any template and not kept. */
const CK_ATTRIBUTE_TYPE kIgnored[] = {
    CKA_TOKEN,
    CKA_MODIFIABLE,
    CKA_COPYABLE,
    CKA_DESTROYABLE,
    CKA_START_DATE,
    CKA_END_DATE,
    CKA_DERIVE,
    CKA_WRAP,
    CKA_UNWRAP,
    CKA_SIGN_RECOVER,
    CKA_VERIFY_RECOVER,
    CKA_SENSITIVE,
    CKA_EXTRACTABLE,
    CKA_ALWAYS_SENSITIVE,
    CKA_NEVER_EXTRACTABLE,
    CKA_WRAP_WITH_TRUSTED,
    CKA_TRUSTED,
    CKA_LOCAL,
    CKA_KEY_GEN_MECHANISM,
    CKA_ALLOWED_MECHANISMS,
    CKA_ALWAYS_AUTHENTICATE,
    CKA_CHECK_VALUE,
    CKA_CERTIFICATE_CATEGORY,
    CKA_JAVA_MIDP_SECURITY_DOMAIN,
    CKA_URL,
    CKA_HASH_OF_SUBJECT_PUBLIC_KEY,
    CKA_HASH_OF_ISSUER_PUBLIC_KEY,
    CKA_ISSUER,
    CKA_SERIAL_NUMBER,
    CKA_PUBLIC_KEY_INFO,
    CKA_MODULUS_BITS,
};

/* The attributes of a template, checked for length. */
struct Template {
  // Copies of the attribute bytes by type, so later steps do not depend on the caller's buffers.
  // They may include private key parts, which is why the destructor passes them to cleanse_parts.
  Parts values;

  // Must succeed before the other methods mean anything; after an error values may hold just the
  // first few attributes. A null templ is fine when count is 0, and a null pValue when its length
  // is 0.
  CK_RV read (const CK_ATTRIBUTE *templ, CK_ULONG count)
  {
    if (count && !templ)
      return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; i++)
      {
        const CK_ATTRIBUTE &a = templ[i];
        if (a.ulValueLen && !a.pValue)
          return CKR_ARGUMENTS_BAD;
        if (a.ulValueLen > kValueMax)
          return CKR_ATTRIBUTE_VALUE_INVALID;
        std::string value (a.ulValueLen ? static_cast<const char *> (a.pValue) : "", a.ulValueLen);
        // emplace does not replace an existing entry, so a type given twice is an error even when
        // both values are equal.
        if (!values.emplace (a.type, std::move (value)).second)
          return CKR_TEMPLATE_INCONSISTENT;
      }
    return CKR_OK;
  }

  // Tells an absent attribute (null) from one present with an empty value. The pointer leads into
  // values and is good only while the Template lives.
  const std::string *get (CK_ATTRIBUTE_TYPE type) const
  {
    auto it = values.find (type);
    return it == values.end () ? nullptr : &it->second;
  }

  /* A CK_BBOOL: its value, fallback when absent, nullopt when malformed. */
  std::optional<bool> flag (CK_ATTRIBUTE_TYPE type, bool fallback) const
  {
    const std::string *v = get (type);
    if (!v)
      return fallback;
    if (v->size () != sizeof (CK_BBOOL))
      return std::nullopt;
    return (*v)[0] != CK_FALSE;
  }

  /* A CK_ULONG, or nullopt when absent or malformed. */
  std::optional<CK_ULONG> number (CK_ATTRIBUTE_TYPE type) const
  {
    const std::string *v = get (type);
    if (!v || v->size () != sizeof (CK_ULONG))
      return std::nullopt;
    CK_ULONG n;
    // The bytes of a string need not be aligned for a CK_ULONG, so they are copied out rather than
    // read through a cast pointer.
    std::memcpy (&n, v->data (), sizeof n);
    return n;
  }

  /* CKR_ATTRIBUTE_TYPE_INVALID unless every attribute is kept or ignored;
   * a token object only; booleans one byte. */
  CK_RV check (std::initializer_list<CK_ATTRIBUTE_TYPE> kept) const
  {
    // Types in kIgnored pass but have no effect on the object, whatever their value. A type in
    // neither list fails the whole template.
    for (const auto &[type, value] : values)
      if (std::find (kept.begin (), kept.end (), type) == kept.end () &&
          std::find (std::begin (kIgnored), std::end (kIgnored), type) == std::end (kIgnored))
        return CKR_ATTRIBUTE_TYPE_INVALID;
    auto token = flag (CKA_TOKEN, true);
    if (!token)
      return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!*token)
      return CKR_TEMPLATE_INCONSISTENT; /* no session objects */
    return CKR_OK;
  }

  ~Template () { cleanse_parts (values); }
};

/* Label, id and CKA_PRIVATE, as far as the template gives them. */
CK_RV
common_parts (const Template &t, StoredObject &o, bool private_fallback)
{
  // An absent label or id leaves what o already holds, which lets callers set a default id first.
  // A present but empty one replaces it.
  if (const std::string *label = t.get (CKA_LABEL))
    {
      if (label->size () > kObjectLabelMax)
        return CKR_ATTRIBUTE_VALUE_INVALID;
      o.label = *label;
    }
  if (const std::string *id = t.get (CKA_ID))
    {
      if (id->size () > kIdMax)
        return CKR_ATTRIBUTE_VALUE_INVALID;
      o.id = *id;
    }
  auto priv = t.flag (CKA_PRIVATE, private_fallback);
  if (!priv)
    return CKR_ATTRIBUTE_VALUE_INVALID;
  // A private key stays private even if the template says CKA_PRIVATE false. This reads
  // o.object_class, so callers must set the class before calling.
  o.private_object = *priv || o.object_class == CKO_PRIVATE_KEY;
  return CKR_OK;
}

/* The key usages: CKA_SIGN/CKA_DECRYPT of a private key, CKA_VERIFY/
 * CKA_ENCRYPT of a public one. */
CK_RV
usages (const Template &t, StoredObject &o, bool sign_fallback, bool decrypt_fallback)
{
  const bool priv = o.object_class == CKO_PRIVATE_KEY;
  // An attribute of the wrong size is an error, not the fallback. The fallbacks apply only when
  // the template leaves the usage out.
  auto sign = t.flag (priv ? CKA_SIGN : CKA_VERIFY, sign_fallback);
  auto decrypt = t.flag (priv ? CKA_DECRYPT : CKA_ENCRYPT, decrypt_fallback);
  if (!sign || !decrypt)
    return CKR_ATTRIBUTE_VALUE_INVALID;
  o.sign = *sign;
  o.decrypt = *decrypt;
  return CKR_OK;
}

CK_RV
certificate_from (const Template &t, StoredObject &o)
{
  CK_RV rv = t.check ({CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_LABEL, CKA_ID, CKA_PRIVATE, CKA_VALUE, CKA_SUBJECT});
  if (rv != CKR_OK)
    return rv;
  auto type = t.number (CKA_CERTIFICATE_TYPE);
  const std::string *value = t.get (CKA_VALUE);
  if (!value)
    return CKR_TEMPLATE_INCOMPLETE;
  // number () gives nullopt for a malformed type too, and nullopt differs from CKC_X_509, so only
  // an absent type or a proper X.509 one passes.
  if (t.get (CKA_CERTIFICATE_TYPE) && type != CKC_X_509)
    return CKR_ATTRIBUTE_VALUE_INVALID;
  const auto *p = reinterpret_cast<const unsigned char *> (value->data ());
  X509 *cert = d2i_X509 (nullptr, &p, static_cast<long> (value->size ()));
  // d2i_X509 moves p past what it parsed. Requiring p to land on the end refuses a value with
  // extra bytes after the certificate: 900 bytes of DER in a 904-byte value fail.
  bool whole = cert && p == reinterpret_cast<const unsigned char *> (value->data ()) + value->size ();
  X509_free (cert);
  // A failed parse leaves entries in OpenSSL's per-thread error queue, where the host program's
  // own OpenSSL calls could take them for theirs.
  ERR_clear_error ();
  if (!whole)
    return CKR_ATTRIBUTE_VALUE_INVALID;
  o.value = *value;
  return common_parts (t, o, false);
}

CK_RV
key_from (const Template &t, StoredObject &o)
{
  const bool priv = o.object_class == CKO_PRIVATE_KEY;
  // The lists differ so that a part of the wrong side is refused: a public key with CKA_PRIME_1,
  // or a private key with CKA_VERIFY, gives CKR_ATTRIBUTE_TYPE_INVALID.
  CK_RV rv =
      priv ? t.check ({CKA_CLASS, CKA_KEY_TYPE, CKA_LABEL, CKA_ID, CKA_PRIVATE, CKA_SUBJECT, CKA_SIGN, CKA_DECRYPT,
                       CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                       CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_EC_PARAMS, CKA_VALUE, CKA_EC_POINT})
           : t.check ({CKA_CLASS, CKA_KEY_TYPE, CKA_LABEL, CKA_ID, CKA_PRIVATE, CKA_SUBJECT, CKA_VERIFY, CKA_ENCRYPT,
                       CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_EC_PARAMS, CKA_EC_POINT});
  if (rv != CKR_OK)
    return rv;
  auto key_type = t.number (CKA_KEY_TYPE);
  if (!key_type)
    return t.get (CKA_KEY_TYPE) ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_TEMPLATE_INCOMPLETE;
  // The separate attributes become one DER encoding, the form StoredObject keeps. On failure the
  // reason comes back through rv.
  auto made = key_from_parts (*key_type, priv, t.values, rv);
  if (!made)
    return rv;
  o.value = priv ? made->private_der : made->public_der;
  // o.value has its own copy by now, so the one in made is wiped. If a later step fails,
  // object_from_template wipes o.value.
  OPENSSL_cleanse (made->private_der.data (), made->private_der.size ());
  // Only a default: common_parts below replaces it when the template has a CKA_ID, so this must
  // come first.
  o.id = made->id;
  if (const std::string *subject = t.get (CKA_SUBJECT))
    o.subject = *subject;
  rv = common_parts (t, o, false);
  // Without usage attributes a key may sign or verify but not decrypt or encrypt.
  if (rv == CKR_OK)
    rv = usages (t, o, true, false);
  if (rv == CKR_OK && o.decrypt && *key_type != CKK_RSA)
    o.decrypt = false; /* EC keys neither decrypt nor encrypt here */
  return rv;
}

CK_RV
data_from (const Template &t, StoredObject &o)
{
  CK_RV rv = t.check ({CKA_CLASS, CKA_LABEL, CKA_PRIVATE, CKA_VALUE, CKA_APPLICATION, CKA_OBJECT_ID});
  if (rv != CKR_OK)
    return rv;
  // No part is required; one that is absent leaves its field empty.
  for (auto [type, out] : {std::pair{CKA_VALUE, &o.value}, std::pair{CKA_APPLICATION, &o.application},
                           std::pair{CKA_OBJECT_ID, &o.object_id}})
    if (const std::string *v = t.get (type))
      *out = *v;
  return common_parts (t, o, false);
}

} // namespace

// Answers before any object is built whether the template asks for a private one. Malformed input
// counts as not private here; object_from_template reads the same template and returns the actual
// error.
bool
template_is_private (const CK_ATTRIBUTE *templ, CK_ULONG count)
{
  Template t;
  if (t.read (templ, count) != CKR_OK)
    return false;
  auto object_class = t.number (CKA_CLASS);
  return (object_class && *object_class == CKO_PRIVATE_KEY) || t.flag (CKA_PRIVATE, false).value_or (false);
}

CK_RV
object_from_template (const CK_ATTRIBUTE *templ, CK_ULONG count, StoredObject &ret_object)
{
  Template t;
  CK_RV rv = t.read (templ, count);
  if (rv != CKR_OK)
    return rv;
  auto object_class = t.number (CKA_CLASS);
  // number () cannot tell absent from malformed, so get () picks between an incomplete template
  // and a bad value.
  if (!object_class)
    return t.get (CKA_CLASS) ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_TEMPLATE_INCOMPLETE;
  StoredObject o;
  o.object_class = *object_class;
  switch (*object_class)
    {
    case CKO_CERTIFICATE: rv = certificate_from (t, o); break;
    case CKO_PUBLIC_KEY:
    case CKO_PRIVATE_KEY: rv = key_from (t, o); break;
    case CKO_DATA: rv = data_from (t, o); break;
    default: rv = CKR_ATTRIBUTE_VALUE_INVALID; break;
    }
  // ret_object changes only on success. On failure o.value may already hold a private key, so it
  // is wiped before o goes away.
  if (rv == CKR_OK)
    ret_object = std::move (o);
  else
    OPENSSL_cleanse (o.value.data (), o.value.size ());
  return rv;
}

CK_RV
key_pair_from_templates (const CK_MECHANISM &mechanism, const CK_ATTRIBUTE *public_templ, CK_ULONG public_count,
                         const CK_ATTRIBUTE *private_templ, CK_ULONG private_count, StoredObject &ret_public,
                         StoredObject &ret_private)
{
  if (mechanism.mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN && mechanism.mechanism != CKM_EC_KEY_PAIR_GEN)
    return CKR_MECHANISM_INVALID;
  if (mechanism.ulParameterLen != 0)
    return CKR_MECHANISM_PARAM_INVALID;
  const bool rsa = mechanism.mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN;
  const CK_KEY_TYPE key_type = rsa ? CKK_RSA : CKK_EC;
  Template pub, priv;
  CK_RV rv = pub.read (public_templ, public_count);
  if (rv == CKR_OK)
    rv = priv.read (private_templ, private_count);
  if (rv != CKR_OK)
    return rv;
  // The public template carries what generation needs: the modulus size and exponent for RSA, or
  // the curve parameters for EC. A public exponent in the private template is refused by the check
  // below.
  rv = pub.check ({CKA_CLASS, CKA_KEY_TYPE, CKA_LABEL, CKA_ID, CKA_PRIVATE, CKA_SUBJECT, CKA_VERIFY, CKA_ENCRYPT,
                   CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_EC_PARAMS});
  if (rv == CKR_OK)
    rv = priv.check ({CKA_CLASS, CKA_KEY_TYPE, CKA_LABEL, CKA_ID, CKA_PRIVATE, CKA_SUBJECT, CKA_SIGN, CKA_DECRYPT});
  if (rv != CKR_OK)
    return rv;
  /* What the templates say of class and type must be what is made. */
  for (auto [t, object_class] : {std::pair{&pub, CKO_PUBLIC_KEY}, std::pair{&priv, CKO_PRIVATE_KEY}})
    {
      // An absent class or type is fine, but a malformed one reads as nullopt, differs from the
      // expected value and is refused too.
      if (t->get (CKA_CLASS) && t->number (CKA_CLASS) != object_class)
        return CKR_TEMPLATE_INCONSISTENT;
      if (t->get (CKA_KEY_TYPE) && t->number (CKA_KEY_TYPE) != key_type)
        return CKR_TEMPLATE_INCONSISTENT;
    }

  std::optional<MadeKey> made;
  if (rsa)
    {
      auto bits = pub.number (CKA_MODULUS_BITS);
      if (!bits)
        return pub.get (CKA_MODULUS_BITS) ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_TEMPLATE_INCOMPLETE;
      const std::string *exponent = pub.get (CKA_PUBLIC_EXPONENT);
      // The exponent is optional and passed as an empty string when absent, while the modulus size
      // is required.
      made = make_rsa_key (*bits, exponent ? *exponent : "", rv);
    }
  else
    {
      const std::string *params = pub.get (CKA_EC_PARAMS);
      if (!params)
        return CKR_TEMPLATE_INCOMPLETE;
      made = make_ec_key (*params, rv);
    }
  if (!made)
    return rv;

  StoredObject p, k;
  p.object_class = CKO_PUBLIC_KEY;
  k.object_class = CKO_PRIVATE_KEY;
  p.value = made->public_der;
  k.value = std::move (made->private_der);
  p.local = k.local = true;
  // Both halves start with the same id made from the key, so they can be matched even if neither
  // template names one.
  p.id = k.id = made->id;
  rv = common_parts (priv, k, true);
  if (rv == CKR_OK)
    rv = common_parts (pub, p, false);
  if (rv == CKR_OK)
    rv = usages (priv, k, true, false);
  // The private key's usages must be settled first, because they are the public key's fallbacks.
  // If only the private template sets CKA_DECRYPT true, the public key gets encrypt as well; an
  // explicit CKA_ENCRYPT false still wins.
  if (rv == CKR_OK)
    rv = usages (pub, p, k.sign, k.decrypt);
  if (rv != CKR_OK)
    {
      OPENSSL_cleanse (k.value.data (), k.value.size ());
      return rv;
    }
  /* One side's label, id and subject stand for both when the other has none. */
  if (!priv.get (CKA_ID) && pub.get (CKA_ID))
    k.id = p.id;
  // With an id in the private template alone, the public key takes it. If both give one, each
  // keeps its own, even when they differ.
  if (!pub.get (CKA_ID) && priv.get (CKA_ID))
    p.id = k.id;
  if (!priv.get (CKA_LABEL))
    k.label = p.label;
  if (!pub.get (CKA_LABEL))
    p.label = k.label;
  for (auto [t, o] : {std::pair{&priv, &k}, std::pair{&pub, &p}})
    if (const std::string *subject = t->get (CKA_SUBJECT))
      o->subject = *subject;
  // Unlike id and label, this goes by emptiness, so a CKA_SUBJECT given with no bytes counts as
  // none and takes the other side's.
  if (k.subject.empty ())
    k.subject = p.subject;
  if (p.subject.empty ())
    p.subject = k.subject;
  // Comes after usages so that it overrides a CKA_DECRYPT or CKA_ENCRYPT asked for on an EC pair;
  // the request is dropped, not refused.
  if (!rsa)
    k.decrypt = p.decrypt = false;
  // Both results are set together and only here, so an error leaves the caller's objects
  // untouched. Their handles are still 0.
  ret_public = std::move (p);
  ret_private = std::move (k);
  return CKR_OK;
}

// Only the label and, except on data objects, the id can change. Changes go into stored one by
// one, so after an error it may hold some of them and must not be kept.
CK_RV
set_attributes (const Object &object, StoredObject &stored, const CK_ATTRIBUTE *templ, CK_ULONG count)
{
  Template t;
  CK_RV rv = t.read (templ, count);
  if (rv != CKR_OK)
    return rv;
  for (const auto &[type, value] : t.values)
    {
      const bool has_id = object.object_class != CKO_DATA;
      if (type == CKA_LABEL && value.size () <= kObjectLabelMax)
        stored.label = value;
      else if (type == CKA_ID && has_id && value.size () <= kIdMax)
        stored.id = value;
      else if (type == CKA_LABEL || (type == CKA_ID && has_id))
        return CKR_ATTRIBUTE_VALUE_INVALID;
      else
        {
          // A null pValue asks whether the object has the attribute without fetching its value.
          // One it lacks gives CKR_ATTRIBUTE_TYPE_INVALID, any other CKR_ATTRIBUTE_READ_ONLY.
          // CKA_ID on a data object also ends up here.
          CK_ATTRIBUTE probe{type, nullptr, 0};
          CK_RV exists = TokenObjects::get_attribute_value (object, &probe, 1, false, true);
          return exists == CKR_ATTRIBUTE_TYPE_INVALID ? CKR_ATTRIBUTE_TYPE_INVALID : CKR_ATTRIBUTE_READ_ONLY;
        }
    }
  return CKR_OK;
}

} // namespace vtoken
