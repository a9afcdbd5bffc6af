/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The objects of virtual tokens that carry keys. The input starts with a
 * text that is read as an objects file and as a slot file, as the driver
 * reads them: what reads back must write the same text again, and what
 * builds objects must serve them. The rest of the input is a run of the
 * calls the driver makes on the objects of a token with an RSA and an EC
 * pair made at start: attributes with every buffer size, searches with
 * templates made of real and made-up values, sign operations with any
 * mechanism, parameters and data lengths, and objects built from those
 * pairs with some bytes of their DER changed. Each call's result must keep
 * the standard's promises. */
#include <fuzzer/FuzzedDataProvider.h>

#include "keys.h"
#include "objects.h"
#include "sign.h"
#include "state.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

void
check (bool ok, const char *what)
{
  if (!ok)
    {
      fprintf (stderr, "fuzz check failed: %s\n", what);
      abort ();
    }
}

const CK_ATTRIBUTE_TYPE kTypes[] = {
  CKA_CLASS,
  CKA_TOKEN,
  CKA_PRIVATE,
  CKA_LABEL,
  CKA_ID,
  CKA_VALUE,
  CKA_SUBJECT,
  CKA_ISSUER,
  CKA_SERIAL_NUMBER,
  CKA_CERTIFICATE_TYPE,
  CKA_KEY_TYPE,
  CKA_MODULUS,
  CKA_MODULUS_BITS,
  CKA_PUBLIC_EXPONENT,
  CKA_PRIVATE_EXPONENT,
  CKA_PRIME_1,
  CKA_EC_PARAMS,
  CKA_EC_POINT,
  CKA_SIGN,
  CKA_SENSITIVE,
  CKA_EXTRACTABLE,
  CKA_ALLOWED_MECHANISMS,
  CKA_PUBLIC_KEY_INFO,
  CKA_PROFILE_ID,
  CKA_START_DATE,
};

const CK_MECHANISM_TYPE kMechanisms[] = {CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS_PSS, CKM_SHA256_RSA_PKCS_PSS,
                                         CKM_ECDSA,    CKM_ECDSA_SHA256,    CKM_SHA1_RSA_PKCS};

std::vector<vtoken::ObjectPair> pairs;
std::shared_ptr<const vtoken::TokenObjects> token;
std::size_t token_objects = 0;

CK_ATTRIBUTE_TYPE
pick_type (FuzzedDataProvider &in)
{
  if (in.ConsumeBool ())
    return in.ConsumeIntegral<CK_ATTRIBUTE_TYPE> ();
  return kTypes[in.ConsumeIntegralInRange<std::size_t> (0, std::size (kTypes) - 1)];
}

/* Objects from pairs or stored objects, or a refusal that says why; every
 * value of what is built can be asked for. */
template <typename From>
void
build (const From &from)
{
  std::string error;
  auto objects = vtoken::TokenObjects::create (from, error);
  check (objects || !error.empty (), "a refusal says why");
  for (CK_OBJECT_HANDLE h = 1; objects && objects->object (h); h++)
    for (CK_ATTRIBUTE_TYPE type : kTypes)
      {
        CK_ATTRIBUTE a{type, nullptr, 0};
        CK_RV rv = vtoken::TokenObjects::get_attribute_value (*objects->object (h), &a, 1, true);
        check (rv == CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION, "a size or none");
      }
}

/* The made pairs with some bytes of their DER changed. */
void
build_changed (FuzzedDataProvider &in)
{
  std::vector<vtoken::ObjectPair> changed = pairs;
  const std::size_t edits = in.ConsumeIntegralInRange<std::size_t> (1, 4);
  for (std::size_t i = 0; i < edits; i++)
    {
      vtoken::ObjectPair &pair = changed[in.ConsumeIntegralInRange<std::size_t> (0, changed.size () - 1)];
      std::string &der = in.ConsumeBool () ? pair.cert : pair.key;
      der[in.ConsumeIntegralInRange<std::size_t> (0, der.size () - 1)] ^=
        static_cast<char> (in.ConsumeIntegralInRange (1, 255));
    }
  if (in.ConsumeBool ())
    changed.pop_back ();
  build (changed);
}

/* The objects text and the slot text of the input. */
void
read_texts (const std::string &text)
{
  if (auto slot = vtoken::parse_slot (text))
    {
      std::string again = vtoken::format_slot (*slot);
      auto back = vtoken::parse_slot (again);
      check (back && vtoken::format_slot (*back) == again, "a slot reads back as written");
    }
  auto parsed = vtoken::parse_objects (text);
  if (!parsed)
    return;
  check (parsed->objects.size () <= vtoken::kObjectsMax, "objects within the limits");
  std::string again = vtoken::format_objects (*parsed);
  auto back = vtoken::parse_objects (again);
  check (back && vtoken::format_objects (*back) == again, "objects read back as written");
  std::string error;
  build (*parsed);
}

void
get_attributes (FuzzedDataProvider &in, bool login_needed)
{
  const vtoken::Object *o = token->object (in.ConsumeIntegralInRange<CK_OBJECT_HANDLE> (0, token_objects + 1));
  if (!o)
    return;
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t> (1, 4);
  std::vector<CK_ATTRIBUTE> templ (n);
  std::vector<std::vector<unsigned char>> buffers (n);
  for (std::size_t i = 0; i < n; i++)
    {
      templ[i].type = pick_type (in);
      if (in.ConsumeBool ())
        {
          buffers[i].resize (in.ConsumeIntegralInRange<std::size_t> (0, 1200));
          templ[i].pValue = buffers[i].data ();
        }
      templ[i].ulValueLen = buffers[i].size ();
    }
  CK_RV rv = vtoken::TokenObjects::get_attribute_value (*o, templ.data (), n, login_needed);
  bool all_given = true;
  for (std::size_t i = 0; i < n; i++)
    {
      if (templ[i].ulValueLen == CK_UNAVAILABLE_INFORMATION)
        {
          all_given = false;
          continue;
        }
      check (!templ[i].pValue || templ[i].ulValueLen <= buffers[i].size (), "a value fits its buffer");
      if (!templ[i].pValue)
        continue;
      /* A value read is found again by a search for it. */
      CK_ATTRIBUTE same{templ[i].type, templ[i].pValue, templ[i].ulValueLen};
      auto found = token->find (&same, 1, login_needed, true);
      bool has = false;
      for (CK_OBJECT_HANDLE h : found)
        has = has || token->object (h) == o;
      check (has, "a search finds the value it was given");
    }
  check ((rv == CKR_OK) == all_given, "CKR_OK exactly when every value was given");
}

void
search (FuzzedDataProvider &in, bool login_needed, bool logged_in)
{
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t> (0, 3);
  std::vector<CK_ATTRIBUTE> templ (n);
  std::vector<std::string> values (n);
  for (std::size_t i = 0; i < n; i++)
    {
      values[i] = in.ConsumeRandomLengthString (64);
      templ[i] = {pick_type (in), values[i].data (), values[i].size ()};
    }
  for (CK_OBJECT_HANDLE h : token->find (templ.data (), n, login_needed, logged_in))
    {
      const vtoken::Object *o = token->object (h);
      check (o && vtoken::TokenObjects::visible (*o, login_needed, logged_in), "searches find visible objects");
    }
}

void
sign (FuzzedDataProvider &in)
{
  CK_MECHANISM mechanism{kMechanisms[in.ConsumeIntegralInRange<std::size_t> (0, std::size (kMechanisms) - 1)], nullptr,
                         0};
  CK_RSA_PKCS_PSS_PARAMS pss{};
  std::string parameter;
  if (in.ConsumeBool ())
    {
      pss = {in.ConsumeBool () ? CKM_SHA256 : in.ConsumeIntegral<CK_MECHANISM_TYPE> (),
             in.ConsumeBool () ? CKG_MGF1_SHA256 : in.ConsumeIntegral<CK_RSA_PKCS_MGF_TYPE> (),
             in.ConsumeIntegralInRange<CK_ULONG> (0, 300)};
      mechanism.pParameter = &pss;
      mechanism.ulParameterLen = sizeof pss;
    }
  else if (in.ConsumeBool ())
    {
      parameter = in.ConsumeRandomLengthString (32);
      mechanism.pParameter = parameter.data ();
      mechanism.ulParameterLen = parameter.size ();
    }
  std::unique_ptr<vtoken::SignOperation> op;
  /* The keys of the two pairs, each public, then private. */
  if (vtoken::SignOperation::start (mechanism, token, in.ConsumeIntegralInRange<std::size_t> (0, 3), op) != CKR_OK)
    {
      check (!op, "a refused start gives no operation");
      return;
    }
  const std::size_t parts = in.ConsumeIntegralInRange<std::size_t> (0, 3);
  for (std::size_t i = 0; i < parts; i++)
    {
      std::string data = in.ConsumeRandomLengthString (400);
      if (op->update (reinterpret_cast<const unsigned char *> (data.data ()), data.size ()) != CKR_OK)
        return;
    }
  std::vector<unsigned char> signature (op->signature_length ());
  std::size_t len = 0;
  if (op->finish (signature.data (), len) == CKR_OK)
    check (len == signature.size (), "a signature has the length told before");
}

} // namespace

extern "C" int
LLVMFuzzerInitialize (int *, char ***)
{
  /* Small keys keep each signature cheap. */
  auto rsa = vtoken::new_test_pair (vtoken::KeyKind::rsa, 1024, "fuzz RSA", 1);
  auto ec = vtoken::new_test_pair (vtoken::KeyKind::ec, 0, "fuzz EC", 1);
  check (rsa && ec, "test pairs");
  std::string error;
  pairs = {*rsa, *ec};
  token = vtoken::TokenObjects::create (pairs, error);
  check (token != nullptr, "the test pairs make a token");
  while (token->object (token_objects + 1))
    token_objects++;
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  FuzzedDataProvider in (data, size);
  read_texts (in.ConsumeRandomLengthString (8192));
  /* OpenSSL 3.0's decoders take milliseconds for each certificate and key,
   * more under the sanitizers: a build now and then, and one signature, per
   * input. */
  int signatures = 0;
  bool built = false;
  for (int calls = 0; calls < 16 && in.remaining_bytes () > 0; calls++)
    {
      const bool login_needed = in.ConsumeBool (), logged_in = in.ConsumeBool ();
      switch (in.ConsumeIntegralInRange (0, 3))
        {
        case 0: get_attributes (in, login_needed); break;
        case 1: search (in, login_needed, logged_in); break;
        case 2:
          if (signatures++ < 1)
            sign (in);
          break;
        default:
          if (!built && in.ConsumeIntegralInRange (0, 7) == 0)
            build_changed (in);
          built = true;
          break;
        }
    }
  return 0;
}
