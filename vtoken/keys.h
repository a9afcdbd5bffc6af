/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The command's side of certificates and keys: reading them from the
 * user's files (PEM or DER, or PKCS #12) into the DER pairs that the state
 * keeps, and making self-signed test pairs. Nothing here prints a key. */
#pragma once

#include <optional>
#include <string>

#include "state.h"

namespace vtoken {

/* A pair from a certificate file and its private key's file, PEM or DER;
 * nullopt with ret_error when a file cannot be read or holds no such thing.
 * The label is the certificate's common name. */
std::optional<ObjectPair> read_pair (const std::string &cert_path, const std::string &key_path, std::string &ret_error);
/* The certificate and key of a PKCS #12 file; the label is its friendly
 * name, else the certificate's common name. */
std::optional<ObjectPair> read_pkcs12 (const std::string &path, const std::string &password, std::string &ret_error);

enum class KeyKind { rsa, ec };

/* A new RSA key of rsa_bits or EC P-256 key and a self-signed certificate
 * for it, valid for days, as a pair with the common name for its label;
 * nullopt if OpenSSL fails. */
std::optional<ObjectPair> new_test_pair (KeyKind kind, unsigned rsa_bits, const std::string &common_name, long days);

/* new_test_pair with RSA 2048, written as PEM to new files (the key's mode
 * 0600). Empty on success, else the reason; an existing file is never
 * replaced. */
std::string make_test_pair (KeyKind kind, const std::string &common_name, long days, const std::string &cert_path,
                            const std::string &key_path);

} // namespace vtoken
