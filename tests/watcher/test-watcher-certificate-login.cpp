/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What a login service does after an "I": it finds the certificate on the
 * token that came, unlocks the token with the PIN, has it sign a challenge
 * and verifies the signature against the certificate. Here the watcher is
 * the real process and the login service's side is this test, on NSS and
 * the token library, with a virtual token that carries a key. */
#include "support/watcher-process.h"

#include "support/test-support.h"
#include "support/virtual-tokens.h"
#include "support/nss-module.h"
#include "token/securitytoken-private.h"

#include <gtest/gtest.h>

#include <cert.h>
#include <cryptohi.h>
#include <keyhi.h>
#include <pk11pub.h>
#include <secoid.h>

#include <csignal>
#include <memory>

namespace stw::test {
namespace {

struct KeyKind {
  const char *kind;
  SECOidTag algorithm; /* the signature the login service asks for */
};

void
PrintTo (const KeyKind &k, std::ostream *os)
{
  *os << k.kind;
}

/* The challenge's signature by the token, or null when it makes none. */
SECItem *
sign (SECKEYPrivateKey *key, const std::vector<unsigned char> &challenge, SECOidTag algorithm)
{
  auto *signature = SECITEM_AllocItem (nullptr, nullptr, 0);
  if (SEC_SignData (signature, challenge.data (), static_cast<int> (challenge.size ()), key, algorithm) == SECSuccess)
    return signature;
  SECITEM_FreeItem (signature, PR_TRUE);
  return nullptr;
}

class watcher_certificate_login : public ::testing::TestWithParam<KeyKind> {};

TEST_P (watcher_certificate_login, TheInsertedTokenSignsTheChallengeUntilItIsRemoved)
{
  const KeyKind &k = GetParam ();
  /* Slot ids from 1: a token object's slot id is never 0. */
  VirtualTokens tokens (2, 1);
  tokens.mode ({"login", "2", "required"});
  TempDir dir;
  dir.write ("securitytokens.conf", driver_config (VirtualTokens::module_path ()));
  WatcherProcess watcher (dir.path ());
  ASSERT_TRUE (watcher.wait_until_ready ()) << watcher.transcript ();
  ASSERT_TRUE (watcher.wait_for_log (watcher.monitor_line ("security token monitor started"))) << watcher.transcript ();

  tokens.insert (2, "Login card", "1234", TestKeys::options ({k.kind}));
  ASSERT_EQ (watcher.read_output (1), "I") << watcher.transcript ();

  /* The login service's side. */
  TempDir nss_dir;
  NssModule nss (nss_dir.path (), VirtualTokens::module_path ());
  ASSERT_TRUE (nss.loaded ());
  std::unique_ptr<ScSecurityToken, decltype (&g_object_unref)> token (
    _sc_security_token_new_from_name (nss.get (), "Login card"), g_object_unref);
  ASSERT_TRUE (token);
  ASSERT_EQ (sc_security_token_get_state (token.get ()), SC_SECURITY_TOKEN_STATE_INSERTED);
  PK11SlotInfo *slot = SECMOD_LookupSlot (nss.get ()->moduleID, sc_security_token_get_slot_id (token.get ()));
  ASSERT_TRUE (slot);
  EXPECT_EQ (PK11_GetSlotID (slot), 2u);

  /* The certificate is there before the login; the key only after it. */
  CERTCertList *certs = PK11_ListCertsInSlot (slot);
  ASSERT_TRUE (certs && !CERT_LIST_EMPTY (certs)) << PORT_GetError ();
  CERTCertificate *cert = CERT_DupCertificate (CERT_LIST_HEAD (certs)->cert);
  CERT_DestroyCertList (certs);
  EXPECT_STREQ (cert->nickname, ("Login card:" + TestKeys::common_name (k.kind)).c_str ());
  EXPECT_FALSE (sc_security_token_unlock (token.get (), "0000"));
  ASSERT_TRUE (sc_security_token_unlock (token.get (), "1234")) << PORT_GetError ();
  SECKEYPrivateKey *key = PK11_FindPrivateKeyFromCert (slot, cert, nullptr);
  ASSERT_TRUE (key) << PORT_GetError ();

  std::vector<unsigned char> challenge (32);
  ASSERT_EQ (PK11_GenerateRandom (challenge.data (), static_cast<int> (challenge.size ())), SECSuccess);
  SECItem *signature = sign (key, challenge, k.algorithm);
  ASSERT_TRUE (signature) << PORT_GetError ();
  SECKEYPublicKey *pub = CERT_ExtractPublicKey (cert);
  ASSERT_TRUE (pub);
  EXPECT_EQ (
    VFY_VerifyData (challenge.data (), static_cast<int> (challenge.size ()), pub, signature, k.algorithm, nullptr),
    SECSuccess)
    << PORT_GetError ();
  /* A signature of another challenge does not pass for this one. */
  challenge[0] ^= 1;
  EXPECT_NE (
    VFY_VerifyData (challenge.data (), static_cast<int> (challenge.size ()), pub, signature, k.algorithm, nullptr),
    SECSuccess);
  SECITEM_FreeItem (signature, PR_TRUE);

  tokens.remove (2);
  EXPECT_EQ (watcher.read_output (1), "R") << watcher.transcript ();
  SECItem *after = sign (key, challenge, k.algorithm);
  EXPECT_FALSE (after) << "a removed token still signs";
  if (after)
    SECITEM_FreeItem (after, PR_TRUE);

  SECKEY_DestroyPublicKey (pub);
  SECKEY_DestroyPrivateKey (key);
  CERT_DestroyCertificate (cert);
  PK11_FreeSlot (slot);
  token.reset ();

  watcher.send (SIGTERM);
  auto status = watcher.wait_exit ();
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status) << "\n" << watcher.transcript ();
  EXPECT_EQ (watcher.read_to_end (), std::optional<std::string> (""));
}

INSTANTIATE_TEST_SUITE_P (keys, watcher_certificate_login,
                          ::testing::Values (KeyKind{"rsa", SEC_OID_PKCS1_SHA256_WITH_RSA_ENCRYPTION},
                                             KeyKind{"ec", SEC_OID_ANSIX962_ECDSA_SHA256_SIGNATURE}),
                          [] (const auto &info) { return std::string (info.param.kind); });

} // namespace
} // namespace stw::test
