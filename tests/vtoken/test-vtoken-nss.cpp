/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The driver as NSS sees it: loaded with SECMOD_LoadUserModule, tokens
 * inserted and removed by the vtoken command in another process. */
#include <gtest/gtest.h>

#include <cert.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <plstr.h>
#include <prerror.h>
#include <secerr.h>
#include <secmod.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>

#include "common/nss-ptr.h"
#include "support/virtual-tokens.h"

using namespace std::chrono_literals;
using stw::ScopedPK11Slot;
using stw::ScopedSECMODModule;
using stw::test::TestKeys;
using stw::test::VirtualTokens;

namespace {

// Either slot is set, or it is null and error tells why. The error travels with the result because
// NSPR keeps error codes per thread, and the wait runs in another one.
struct WaitResult {
  ScopedPK11Slot slot;
  int error = 0;
};

class VtokenNss : public ::testing::Test {
protected:
  void SetUp () override { load (); }

  void TearDown () override
  {
    // The module goes first: NSS_Shutdown fails while module or slot references are held. Slots
    // that a test keeps in local variables are released when its body ends, before this runs.
    module_.reset ();
    if (initialized_)
      {
        EXPECT_EQ (NSS_Shutdown (), SECSuccess) << PORT_GetError ();
      }
  }

  // Kept apart from SetUp so that a derived fixture can prepare a token first and have NSS find it
  // in place when the module loads.
  void load ()
  {
    ASSERT_EQ (NSS_Initialize ("/nonexistent/nssdb", "", "", "secmod.db", 191), SECSuccess);
    // Set as soon as NSS is up, so a failure to load the module below still leads to a shutdown.
    initialized_ = true;
    std::string spec = std::string ("library=\"") + VirtualTokens::module_path () + "\" name=\"vtoken\"";
    module_.reset (SECMOD_LoadUserModule (spec.data (), nullptr, PR_FALSE));
    // NSS can return a module object for a library that it could not load, so the pointer alone
    // proves nothing.
    ASSERT_TRUE (module_ && module_->loaded) << PORT_GetError ();
  }

  // Looks for the driver's slot id, not the position in NSS's array, and returns null for an id
  // that NSS does not know. The extra reference belongs to the caller's scoped pointer.
  ScopedPK11Slot slot (unsigned long id)
  {
    for (int i = 0; i < module_->slotCount; i++)
      if (PK11_GetSlotID (module_->slots[i]) == id)
        return ScopedPK11Slot (PK11_ReferenceSlot (module_->slots[i]));
    return nullptr;
  }

  /* Starts a wait in another thread, as the watcher's event thread does. */
  std::future<WaitResult> start_wait (PRIntervalTime latency = PR_SecondsToInterval (1))
  {
    SECMODModule *mod = module_.get ();
    return std::async (std::launch::async, [mod, latency] {
      WaitResult r;
      // Flags of 0 block until an event comes. The latency matters only where NSS has to poll
      // because the driver's wait is unsupported.
      r.slot.reset (SECMOD_WaitForAnyTokenEvent (mod, 0, latency));
      if (!r.slot)
        r.error = PORT_GetError ();
      return r;
    });
  }

  /* The result of a wait, cancelling it if no event comes in a generous time. */
  WaitResult finish (std::future<WaitResult> &wait)
  {
    if (wait.wait_for (20s) != std::future_status::ready)
      {
        ADD_FAILURE () << "no slot event within 20 s";
        // A cancel can be lost if it comes before the wait is in the driver, so it is repeated
        // each second until the wait ends.
        while (wait.wait_for (1s) != std::future_status::ready)
          SECMOD_CancelWait (module_.get ());
      }
    return wait.get ();
  }

  // Starts and collects a wait in one step. Changes made before the call are still pending in the
  // driver, so tests may change a token first and ask afterwards.
  WaitResult next_event ()
  {
    auto wait = start_wait ();
    return finish (wait);
  }

  /* The result of a wait that was blocked when the wait mode was set. */
  WaitResult wait_across_mode (const char *mode)
  {
    auto wait = start_wait ();
    std::this_thread::sleep_for (200ms); /* let it block in the driver */
    tokens_.mode ({"wait", mode});
    return finish (wait);
  }

  VirtualTokens tokens_{3};
  ScopedSECMODModule module_;
  bool initialized_ = false;
};

TEST_F (VtokenNss, InsertRemoveAndSwapWakeTheWaitWithTheirSlot)
{
  ScopedPK11Slot s1 = slot (1);
  ASSERT_TRUE (s1);
  EXPECT_FALSE (PK11_IsPresent (s1.get ()));
  EXPECT_TRUE (PK11_IsRemovable (s1.get ()));
  // NSS raises the series when it sees a new token in a slot. The test keeps the latest value to
  // compare with after each insertion.
  int series = PK11_GetSlotSeries (s1.get ());

  auto wait = start_wait ();
  std::this_thread::sleep_for (200ms); /* let it block in the driver */
  tokens_.insert (1, "Alice card");
  WaitResult inserted = finish (wait);
  ASSERT_TRUE (inserted.slot) << inserted.error;
  EXPECT_EQ (PK11_GetSlotID (inserted.slot.get ()), 1u);
  EXPECT_TRUE (PK11_IsPresent (inserted.slot.get ()));
  EXPECT_STREQ (PK11_GetTokenName (inserted.slot.get ()), "Alice card");
  EXPECT_GT (PK11_GetSlotSeries (inserted.slot.get ()), series);
  series = PK11_GetSlotSeries (inserted.slot.get ());

  tokens_.remove (1);
  WaitResult removed = next_event ();
  ASSERT_TRUE (removed.slot) << removed.error;
  EXPECT_EQ (PK11_GetSlotID (removed.slot.get ()), 1u);
  EXPECT_FALSE (PK11_IsPresent (removed.slot.get ()));

  tokens_.insert (1, "Bob card");
  ASSERT_TRUE (next_event ().slot);
  // s1 has been held since before the first insertion and still shows the present state, because
  // NSS keeps one slot object through the changes of its token.
  EXPECT_TRUE (PK11_IsPresent (s1.get ()));
  EXPECT_GT (PK11_GetSlotSeries (s1.get ()), series);
  series = PK11_GetSlotSeries (s1.get ());

  tokens_.swap (1, "Carol card");
  WaitResult swapped = next_event ();
  ASSERT_TRUE (swapped.slot) << swapped.error;
  EXPECT_EQ (PK11_GetSlotID (swapped.slot.get ()), 1u);
  EXPECT_TRUE (PK11_IsPresent (swapped.slot.get ()));
  EXPECT_STREQ (PK11_GetTokenName (swapped.slot.get ()), "Carol card");
  // The slot is present before and after the swap, so the series is what tells a client that this
  // is another token.
  EXPECT_NE (PK11_GetSlotSeries (swapped.slot.get ()), series);
}

/* NSS passes a module spec's parameters where the standard has a reserved
 * field: the driver takes them, and ignores them. */
TEST (VtokenNssParameters, AModuleSpecWithParametersStillLoads)
{
  VirtualTokens tokens (2);
  tokens.insert (1, "with parameters");
  ASSERT_EQ (NSS_Initialize ("/nonexistent/nssdb", "", "", "secmod.db", 191), SECSuccess);
  std::string spec =
      std::string ("library=\"") + VirtualTokens::module_path () + "\" name=\"vtoken\" parameters=\"configdir=x\"";
  ScopedSECMODModule module (SECMOD_LoadUserModule (spec.data (), nullptr, PR_FALSE));
  ASSERT_TRUE (module && module->loaded) << PORT_GetError ();
  ASSERT_EQ (module->slotCount, 2);
  EXPECT_TRUE (PK11_IsPresent (module->slots[1]));
  EXPECT_STREQ (PK11_GetTokenName (module->slots[1]), "with parameters");
  module.reset ();
  EXPECT_EQ (NSS_Shutdown (), SECSuccess);
}

TEST_F (VtokenNss, ChangesOfSeveralSlotsArriveOnceEachInOrder)
{
  /* Oldest change first, whatever the slot ids. */
  tokens_.insert (2, "first");
  tokens_.insert (0, "second");
  tokens_.insert (1, "third");
  // Slots 2, 0 and 1 were filled in that order before any wait. A driver that scanned the slots by
  // id would give 0 first.
  for (unsigned long id : {2ul, 0ul, 1ul})
    {
      WaitResult r = next_event ();
      ASSERT_TRUE (r.slot) << r.error;
      EXPECT_EQ (PK11_GetSlotID (r.slot.get ()), id);
      EXPECT_TRUE (PK11_IsPresent (r.slot.get ()));
    }
  tokens_.remove (0);
  tokens_.remove (2);
  // The removals come in the order 0, 2, the reverse of how these slots were filled, so the order
  // follows the latest changes.
  for (unsigned long id : {0ul, 2ul})
    {
      WaitResult r = next_event ();
      ASSERT_TRUE (r.slot) << r.error;
      EXPECT_EQ (PK11_GetSlotID (r.slot.get ()), id);
      EXPECT_FALSE (PK11_IsPresent (r.slot.get ()));
    }
  /* Nothing else is pending. */
  ScopedPK11Slot none (SECMOD_WaitForAnyTokenEvent (module_.get (), CKF_DONT_BLOCK, 0));
  EXPECT_FALSE (none);
  EXPECT_EQ (PORT_GetError (), SEC_ERROR_NO_EVENT);
}

TEST_F (VtokenNss, ATokenInASlotAddedLaterIsReportedWithThatSlot)
{
  ASSERT_EQ (module_->slotCount, 3);
  // The three old slots are empty, so the init changes no token in them and the event for slot 3
  // is the first to come.
  ASSERT_EQ (tokens_.run ({"init", "--slots", "4"}), 0);
  tokens_.insert (3, "hot-added");
  WaitResult r = next_event ();
  ASSERT_TRUE (r.slot) << r.error;
  EXPECT_EQ (PK11_GetSlotID (r.slot.get ()), 3u);
  EXPECT_TRUE (PK11_IsPresent (r.slot.get ()));
  EXPECT_STREQ (PK11_GetTokenName (r.slot.get ()), "hot-added");
  // NSS knew three slots when the module was loaded and has taken the fourth in while handling the
  // event.
  EXPECT_EQ (module_->slotCount, 4);
}

TEST_F (VtokenNss, CancelWaitEndsABlockedWaitPromptly)
{
  auto wait = start_wait ();
  std::this_thread::sleep_for (200ms);
  auto start = std::chrono::steady_clock::now ();
  /* Repeated because a cancel that lands before the wait enters the driver is
   * lost inside NSS. */
  do
    {
      // The time check beside it bounds the loop: a wait that ignores each cancel fails the test
      // after 20 s.
      ASSERT_EQ (SECMOD_CancelWait (module_.get ()), SECSuccess) << PORT_GetError ();
      ASSERT_LT (std::chrono::steady_clock::now () - start, 20s) << "the wait did not end";
    }
  while (wait.wait_for (1s) != std::future_status::ready);
  /* One cancel must do it once the wait is in the driver. */
  EXPECT_LT (std::chrono::steady_clock::now () - start, 1s);
  WaitResult r = wait.get ();
  EXPECT_FALSE (r.slot);
  // A cancelled wait looks the same as one that found nothing: no slot and SEC_ERROR_NO_EVENT.
  EXPECT_EQ (r.error, SEC_ERROR_NO_EVENT);

  /* The module is usable again after NSS's finalize and re-initialize. */
  tokens_.insert (0, "after cancel");
  WaitResult next = next_event ();
  ASSERT_TRUE (next.slot) << next.error;
  EXPECT_EQ (PK11_GetSlotID (next.slot.get ()), 0u);
  EXPECT_TRUE (PK11_IsPresent (next.slot.get ()));
}

TEST_F (VtokenNss, PollingModeStillDeliversEvents)
{
  // When the driver says that its wait is unsupported, NSS falls back to looking at the slots
  // itself at intervals.
  tokens_.mode ({"wait", "unsupported"});
  tokens_.insert (1, "polled");
  /* NSS's polling reports every removable slot once at first: look for ours. */
  bool seen = false;
  // With three removable slots, each reported once at first, slot 1 may come as late as the third
  // round. Ten rounds leave room and still end.
  for (int i = 0; i < 10 && !seen; i++)
    {
      // In this mode the latency is the pause between two looks, so 50 ms keeps the test short.
      auto wait = start_wait (PR_MillisecondsToInterval (50));
      WaitResult r = finish (wait);
      ASSERT_TRUE (r.slot) << r.error;
      // The slot id alone is not enough, as a first report may come for an empty slot as well.
      seen = PK11_GetSlotID (r.slot.get ()) == 1 && PK11_IsPresent (r.slot.get ());
    }
  EXPECT_TRUE (seen);
  EXPECT_STREQ (PK11_GetTokenName (slot (1).get ()), "polled");
}

TEST_F (VtokenNss, DeviceErrorModesFailTheWait)
{
  tokens_.mode ({"wait", "error"});
  // Asked twice to show that the mode lasts: the first failure does not use it up.
  for (int i = 0; i < 2; i++)
    {
      WaitResult r = next_event ();
      EXPECT_FALSE (r.slot);
      EXPECT_EQ (r.error, SEC_ERROR_PKCS11_DEVICE_ERROR);
    }

  tokens_.mode ({"wait", "error-once"});
  WaitResult failed = next_event ();
  EXPECT_FALSE (failed.slot);
  EXPECT_EQ (failed.error, SEC_ERROR_PKCS11_DEVICE_ERROR);
  tokens_.insert (0, "after error");
  // The failed wait has used up error-once, so this one works normally and reports the insertion.
  WaitResult r = next_event ();
  ASSERT_TRUE (r.slot) << r.error;
  EXPECT_EQ (PK11_GetSlotID (r.slot.get ()), 0u);
}

/* Modes of a confused driver: the wait returns at once without an event,
 * which NSS gives as no slot with SEC_ERROR_NO_EVENT, every time. */
TEST_F (VtokenNss, ImmediateModesReturnAtOnceWithoutAnEvent)
{
  tokens_.insert (0, "pending");
  for (const char *mode : {"no-event", "not-initialized"})
    {
      SCOPED_TRACE (mode);
      tokens_.mode ({"wait", mode});
      // Repeated so that a mode that worked for a single wait, or a pending event that slipped
      // through later, would show.
      for (int i = 0; i < 3; i++)
        {
          WaitResult r = next_event ();
          EXPECT_FALSE (r.slot);
          EXPECT_EQ (r.error, SEC_ERROR_NO_EVENT);
        }
    }
  tokens_.mode ({"wait", "block"});
  // The insertion made at the start is still reported, so the waits that returned without an event
  // have not consumed it.
  WaitResult r = next_event ();
  ASSERT_TRUE (r.slot) << r.error;
  EXPECT_EQ (PK11_GetSlotID (r.slot.get ()), 0u);
}

// Atomic because the handler runs in the waiting thread while the test reads the count from its
// own.
std::atomic<int> sigpipes;

/* Each wait makes the waiting thread take a SIGPIPE, as a write on a
 * vanished daemon's socket would, and still reports the change. */
TEST_F (VtokenNss, SigpipeModeRaisesSigpipeInTheWaitingThread)
{
  struct sigaction action = {}, old;
  action.sa_handler = [] (int) { sigpipes++; };
  sigemptyset (&action.sa_mask);
  // Installed before the mode is set, since SIGPIPE would end the test program by default.
  ASSERT_EQ (sigaction (SIGPIPE, &action, &old), 0);
  tokens_.mode ({"wait", "sigpipe"});
  auto wait = start_wait ();
  std::this_thread::sleep_for (200ms);
  tokens_.insert (1, "after sigpipe");
  WaitResult r = finish (wait);
  // Put back before the assertions, because a failing ASSERT leaves the function and would leave
  // this handler in place for later tests.
  sigaction (SIGPIPE, &old, nullptr);
  ASSERT_TRUE (r.slot) << r.error;
  EXPECT_EQ (PK11_GetSlotID (r.slot.get ()), 1u);
  EXPECT_GE (sigpipes.load (), 1);
}

TEST_F (VtokenNss, ABlockedWaitFailsWhenTheErrorModeIsSet)
{
  WaitResult r = wait_across_mode ("error");
  EXPECT_FALSE (r.slot);
  EXPECT_EQ (r.error, SEC_ERROR_PKCS11_DEVICE_ERROR);
}

bool
driver_shows_token (PK11SlotInfo *slot)
{
  CK_SLOT_INFO info;
  return PK11_GetSlotInfo (slot, &info) == SECSuccess && (info.flags & CKF_TOKEN_PRESENT);
}

/* A driver whose context went stale, as one whose daemon went away: every
 * wait fails at once and the tokens are gone, until NSS initializes the
 * driver again; then it shows the slots as they are and blocks again. Each
 * new setting is another such loss. */
TEST_F (VtokenNss, StaleModeHoldsUntilTheDriverIsInitializedAgain)
{
  tokens_.insert (1, "across");
  ASSERT_TRUE (next_event ().slot);
  ScopedPK11Slot s1 = slot (1), s0 = slot (0);
  for (int loss = 0; loss < 2; loss++)
    {
      SCOPED_TRACE (loss);
      /* A wait blocked at the time fails too. */
      WaitResult first = wait_across_mode ("stale");
      EXPECT_FALSE (first.slot);
      EXPECT_EQ (first.error, SEC_ERROR_PKCS11_GENERAL_ERROR);
      tokens_.insert (0, "while stale");
      for (int i = 0; i < 3; i++)
        {
          WaitResult r = next_event ();
          EXPECT_FALSE (r.slot);
          EXPECT_EQ (r.error, SEC_ERROR_PKCS11_GENERAL_ERROR);
        }
      EXPECT_FALSE (driver_shows_token (s1.get ()));
      EXPECT_FALSE (driver_shows_token (s0.get ()));

      ASSERT_EQ (SECMOD_RestartModules (PR_TRUE), SECSuccess) << PORT_GetError ();
      EXPECT_TRUE (driver_shows_token (s1.get ()));
      EXPECT_TRUE (driver_shows_token (s0.get ()));
      EXPECT_TRUE (PK11_IsPresent (s1.get ()));
      EXPECT_STREQ (PK11_GetTokenName (s0.get ()), "while stale");
      /* Present at the new initialization: no event for them, only for what changes. */
      tokens_.remove (0);
      WaitResult removed = next_event ();
      ASSERT_TRUE (removed.slot) << removed.error;
      EXPECT_EQ (PK11_GetSlotID (removed.slot.get ()), 0u);
      EXPECT_FALSE (PK11_IsPresent (removed.slot.get ()));
    }
}

/* The password callback hands out the PIN passed as wincx, once. */
char *
give_pin (PK11SlotInfo *, PRBool retry, void *pin)
{
  // NSS asks again with retry set after a wrong PIN, and the null answer ends the attempts: "9999"
  // is tried once. The copy is made with PL_strdup because NSS frees what the callback returns.
  return retry || !pin ? nullptr : PL_strdup (static_cast<const char *> (pin));
}

// SetUp does not load NSS here. Each test first picks a login mode and gets its card inserted, so
// that NSS reads both when the module is loaded. The inherited TearDown still fits, as load ()
// sets initialized_.
class VtokenNssLogin : public VtokenNss {
protected:
  void SetUp () override { PK11_SetPasswordFunc (give_pin); }

  ScopedPK11Slot insert_and_load (const char *login_mode)
  {
    tokens_.mode ({"login", "0", login_mode});
    tokens_.insert (0, "PIN card", "1234");
    load ();
    return slot (0);
  }
};

TEST_F (VtokenNssLogin, AuthenticateChecksThePin)
{
  ScopedPK11Slot s = insert_and_load ("required");
  ASSERT_TRUE (s);
  ASSERT_TRUE (PK11_NeedLogin (s.get ()));
  // The last argument is the PIN that give_pin hands out, so each call chooses its own.
  EXPECT_NE (PK11_Authenticate (s.get (), PR_FALSE, const_cast<char *> ("9999")), SECSuccess);
  EXPECT_EQ (PORT_GetError (), SEC_ERROR_BAD_PASSWORD);
  EXPECT_FALSE (PK11_IsLoggedIn (s.get (), nullptr));

  EXPECT_EQ (PK11_Authenticate (s.get (), PR_FALSE, const_cast<char *> ("1234")), SECSuccess) << PORT_GetError ();
  EXPECT_TRUE (PK11_IsLoggedIn (s.get (), nullptr));

  /* A new token in the slot is not logged in. */
  tokens_.swap (0, "other card");
  // NSS has to process the swap before its view of the slot is checked.
  ASSERT_TRUE (next_event ().slot);
  EXPECT_TRUE (PK11_IsPresent (s.get ()));
  EXPECT_FALSE (PK11_IsLoggedIn (s.get (), nullptr));
}

TEST_F (VtokenNssLogin, ProtectedPathLogsInWithoutAPin)
{
  ScopedPK11Slot s = insert_and_load ("protected");
  ASSERT_TRUE (s);
  ASSERT_TRUE (PK11_ProtectedAuthenticationPath (s.get ()));
  EXPECT_EQ (PK11_Authenticate (s.get (), PR_FALSE, const_cast<char *> ("ignored")), SECSuccess) << PORT_GetError ();
  EXPECT_TRUE (PK11_IsLoggedIn (s.get (), nullptr));
}

TEST_F (VtokenNssLogin, TokenWithoutLoginNeedsNoPin)
{
  ScopedPK11Slot s = insert_and_load ("none");
  ASSERT_TRUE (s);
  EXPECT_FALSE (PK11_NeedLogin (s.get ()));
  // A null argument makes give_pin return nothing, so success here means that no PIN was needed.
  EXPECT_EQ (PK11_Authenticate (s.get (), PR_FALSE, nullptr), SECSuccess);
}

/* NSS on a token that carries keys: certificates by nickname, the key of a
 * certificate after the login, and signatures that the certificate's public
 * key verifies. */
struct NssSignCase {
  const char *name;
  const char *kind;
  CK_MECHANISM_TYPE mechanism; /* 0: PK11_Sign, which takes the key's basic one */
  bool hashes;                 /* the mechanism hashes the data itself */
};

void
PrintTo (const NssSignCase &c, std::ostream *os)
{
  *os << c.name;
}

// Mechanism 0 goes through PK11_Sign. The flag hashes decides whether the test passes the message
// or its hash, so it must be true for the mechanisms that contain SHA256 and false for the others.
const NssSignCase nss_sign_cases[] = {
    {"RsaPk11Sign", "rsa", 0, false},
    {"RsaSha256", "rsa", CKM_SHA256_RSA_PKCS, true},
    {"RsaPss", "rsa", CKM_RSA_PKCS_PSS, false},
    {"RsaSha256Pss", "rsa", CKM_SHA256_RSA_PKCS_PSS, true},
    {"EcPk11Sign", "ec", 0, false},
    {"EcdsaSha256", "ec", CKM_ECDSA_SHA256, true},
};

// Runs once for each signing case on a card that holds both an RSA and an EC key. The keys are put
// on the token before load (), so NSS finds them when it first reads it.
class VtokenNssKeys : public VtokenNssLogin, public ::testing::WithParamInterface<NssSignCase> {
protected:
  void SetUp () override
  {
    VtokenNssLogin::SetUp ();
    tokens_.mode ({"login", "0", "required"});
    tokens_.insert (0, "Key card", "1234", TestKeys::options ({"rsa", "ec"}));
    load ();
  }
};

TEST_P (VtokenNssKeys, SignsWhatTheCertificateVerifies)
{
  const NssSignCase &c = GetParam ();
  std::string nickname = "Key card:" + TestKeys::common_name (c.kind);
  CERTCertList *certs = PK11_FindCertsFromNickname (nickname.c_str (), nullptr);
  ASSERT_TRUE (certs) << nickname << ": " << PORT_GetError ();
  ASSERT_FALSE (CERT_LIST_EMPTY (certs));
  CERTCertificate *cert = CERT_DupCertificate (CERT_LIST_HEAD (certs)->cert);
  CERT_DestroyCertList (certs);
  ScopedPK11Slot s = slot (0);

  /* The private key shows only after the login. */
  EXPECT_FALSE (PK11_IsLoggedIn (s.get (), nullptr));
  ASSERT_EQ (PK11_Authenticate (s.get (), PR_TRUE, const_cast<char *> ("1234")), SECSuccess) << PORT_GetError ();
  SECKEYPrivateKey *key = PK11_FindPrivateKeyFromCert (s.get (), cert, nullptr);
  ASSERT_TRUE (key) << PORT_GetError ();
  SECKEYPublicKey *pub = CERT_ExtractPublicKey (cert);
  ASSERT_TRUE (pub);

  unsigned char hash[32];
  const char message[] = "challenge";
  ASSERT_EQ (PK11_HashBuf (SEC_OID_SHA256, hash, reinterpret_cast<const unsigned char *> (message), sizeof message - 1),
             SECSuccess);
  SECItem data =
      c.hashes ? SECItem{siBuffer, reinterpret_cast<unsigned char *> (const_cast<char *> (message)), sizeof message - 1}
               : SECItem{siBuffer, hash, sizeof hash};
  /* PK11_Sign with an RSA key pads its input as it stands: give it the
   * DigestInfo of the hash. */
  std::string digest_info =
      std::string ("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19) +
      std::string (reinterpret_cast<char *> (hash), sizeof hash);
  if (!c.mechanism && c.kind == std::string ("rsa"))
    data = {siBuffer, reinterpret_cast<unsigned char *> (digest_info.data ()),
            static_cast<unsigned int> (digest_info.size ())};
  CK_RSA_PKCS_PSS_PARAMS pss{CKM_SHA256, CKG_MGF1_SHA256, 32};
  SECItem pss_param{siBuffer, reinterpret_cast<unsigned char *> (&pss), sizeof pss};
  SECItem *param = c.mechanism == CKM_RSA_PKCS_PSS || c.mechanism == CKM_SHA256_RSA_PKCS_PSS ? &pss_param : nullptr;

  SECItem sig{siBuffer, nullptr, 0};
  ASSERT_EQ (SECITEM_AllocItem (nullptr, &sig, static_cast<unsigned int> (PK11_SignatureLen (key))), &sig);
  SECStatus signed_ok =
      c.mechanism ? PK11_SignWithMechanism (key, c.mechanism, param, &sig, &data) : PK11_Sign (key, &sig, &data);
  EXPECT_EQ (signed_ok, SECSuccess) << PORT_GetError ();
  SECStatus verified = c.mechanism ? PK11_VerifyWithMechanism (pub, c.mechanism, param, &sig, &data, nullptr)
                                   : PK11_Verify (pub, &sig, &data, nullptr);
  EXPECT_EQ (verified, SECSuccess) << PORT_GetError ();

  /* Logged out, the key signs no more. */
  ASSERT_EQ (PK11_Logout (s.get ()), SECSuccess);
  EXPECT_NE (c.mechanism ? PK11_SignWithMechanism (key, c.mechanism, param, &sig, &data) : PK11_Sign (key, &sig, &data),
             SECSuccess);

  SECITEM_FreeItem (&sig, PR_FALSE);
  SECKEY_DestroyPublicKey (pub);
  SECKEY_DestroyPrivateKey (key);
  CERT_DestroyCertificate (cert);
}

// Names each test after its table entry, so a single mechanism can be picked with a filter.
INSTANTIATE_TEST_SUITE_P (Cases, VtokenNssKeys, ::testing::ValuesIn (nss_sign_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

} // namespace
