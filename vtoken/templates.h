/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What clients give a writable token: the templates of C_CreateObject,
 * C_GenerateKeyPair and C_SetAttributeValue, checked and turned into
 * stored objects, with the standard's return values. Only token objects
 * are made (CKA_TOKEN true). Capabilities the token does not have
 * (CKA_WRAP, CKA_DERIVE, ...) and attributes it derives itself (a
 * certificate's CKA_SUBJECT, CKA_LOCAL, ...) are taken and not kept;
 * private keys are always sensitive and never extractable. */
#pragma once

#include <pkcs11.h>

#include "objects.h"
#include "state.h"

namespace vtoken {

/* The largest values a client may give. */
constexpr std::size_t kIdMax = 255;
constexpr std::size_t kValueMax = 32 * 1024;

/* C_CreateObject: the object of templ, without its handle. */
CK_RV object_from_template (const CK_ATTRIBUTE *templ, CK_ULONG count, StoredObject &ret_object);

/* C_GenerateKeyPair: a new key pair of mechanism, made by OpenSSL. */
CK_RV key_pair_from_templates (const CK_MECHANISM &mechanism, const CK_ATTRIBUTE *public_templ, CK_ULONG public_count,
                               const CK_ATTRIBUTE *private_templ, CK_ULONG private_count, StoredObject &ret_public,
                               StoredObject &ret_private);

/* C_SetAttributeValue on object, stored as stored: CKA_LABEL, and CKA_ID of
 * certificates and keys, change; others are read-only or absent. */
CK_RV set_attributes (const Object &object, StoredObject &stored, const CK_ATTRIBUTE *templ, CK_ULONG count);

/* Whether a template asks for a private object (CKA_PRIVATE true, or a
 * private key), which needs the login on a token that needs one. */
bool template_is_private (const CK_ATTRIBUTE *templ, CK_ULONG count);

} // namespace vtoken
