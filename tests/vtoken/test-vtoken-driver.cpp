/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The driver through its PKCS #11 function list, as any client sees it:
 * slots, token instances, sessions, logins, waits and bad shared state. */
#include <gtest/gtest.h>

#include <pkcs11.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "driver-client.h"
#include "support/virtual-tokens.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using stw::test::TempDir;
using stw::test::VirtualTokens;
using stw::test::write_file;
using namespace stw::test::driver;

namespace {

// Runs the virtual-token driver in this process and checks what its PKCS #11 function list
// returns. A typical test builds the shared state with a VirtualTokens object, calls C_Initialize
// through the fixture, then changes the state with the vtoken command and checks that slots,
// sessions or waits follow. Tests of blocking waits put the wait on a thread of its own and bound
// it with a timeout, so a hang becomes a reported failure. All calls go through f_, and a test
// that initializes or finalizes the driver itself must leave initialized_ matching the driver's
// real state.
TEST_F (VtokenDriver, InitializeAcceptsNssArgumentsAndRefusesForeignLocks)
{
  VirtualTokens tokens (1);
  auto create = [] (CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
  auto other = [] (CK_VOID_PTR) -> CK_RV { return CKR_OK; };
  // The flags start at zero, so offering four mutex functions without CKF_OS_LOCKING_OK demands
  // that the driver use them. It cannot, hence CKR_CANT_LOCK.
  CK_C_INITIALIZE_ARGS args{};
  args.CreateMutex = create;
  args.DestroyMutex = other;
  args.LockMutex = other;
  args.UnlockMutex = other;
  EXPECT_EQ (f_->C_Initialize (&args), CKR_CANT_LOCK);
  // Mutex functions come all together or not at all: three out of four is a malformed argument,
  // not a locking mode to refuse.
  args.LockMutex = nullptr;
  EXPECT_EQ (f_->C_Initialize (&args), CKR_ARGUMENTS_BAD);
  args.LockMutex = other;
  // With CKF_OS_LOCKING_OK the driver may use native locks in place of the callbacks, so the same
  // four pointers are now acceptable.
  args.flags = CKF_OS_LOCKING_OK | CKF_LIBRARY_CANT_CREATE_OS_THREADS;
  /* The standard's pReserved must be NULL, but for NSS, which passes a
   * module spec's parameters there with mutex functions of its own. */
  static char parameters[] = "configdir=x";
  // This structure carries parameters but no mutex functions, so it is refused; the same pointer
  // passes below in args, which has all four.
  CK_C_INITIALIZE_ARGS reserved{};
  reserved.LibraryParameters = reinterpret_cast<CK_CHAR_PTR *> (parameters);
  EXPECT_EQ (f_->C_Initialize (&reserved), CKR_ARGUMENTS_BAD);
  args.LibraryParameters = reinterpret_cast<CK_CHAR_PTR *> (parameters);
  ASSERT_EQ (f_->C_Initialize (&args), CKR_OK);
  // C_Initialize was called directly here, not through initialize (), so the flag is set by hand.
  initialized_ = true;
  EXPECT_EQ (f_->C_Initialize (nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);

  /* Nothing else is exported, so NSS takes the 2.x function list. */
  void *lib = dlopen (VirtualTokens::module_path (), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD gives a handle only if the module is already loaded, so the symbols below are
  // looked up in the very driver under test. The handle holds a reference, which dlclose drops.
  ASSERT_TRUE (lib);
  for (const char *name : {"C_GetInterface", "C_Initialize", "C_WaitForSlotEvent"})
    EXPECT_EQ (dlsym (lib, name), nullptr) << name;
  dlclose (lib);

  CK_INFO info;
  ASSERT_EQ (f_->C_GetInfo (&info), CKR_OK);
  EXPECT_EQ (info.cryptokiVersion.major, 2);
  EXPECT_EQ (info.cryptokiVersion.minor, 40);
}

TEST_F (VtokenDriver, SlotsAreFixedRemovableAndListedWithOrWithoutTokens)
{
  // Three slots counted from id 5, so 5, 6 and 7: an id is not an index into the list.
  VirtualTokens tokens (3, 5);
  initialize ();
  EXPECT_EQ (slot_list (f_, false), (std::vector<CK_SLOT_ID>{5, 6, 7}));
  EXPECT_TRUE (slot_list (f_, true).empty ());
  tokens.insert (6, "Alice");
  EXPECT_EQ (slot_list (f_, true), (std::vector<CK_SLOT_ID>{6}));

  CK_SLOT_INFO info;
  ASSERT_EQ (f_->C_GetSlotInfo (6, &info), CKR_OK);
  EXPECT_EQ (info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT);
  ASSERT_EQ (f_->C_GetSlotInfo (5, &info), CKR_OK);
  EXPECT_EQ (info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
  // Id 4 is just below the first slot and is unknown, while slot 5 exists but is empty and gives
  // CKR_TOKEN_NOT_PRESENT below.
  EXPECT_EQ (f_->C_GetSlotInfo (4, &info), CKR_SLOT_ID_INVALID);
  EXPECT_EQ (label (f_, 6), "Alice");
  CK_TOKEN_INFO token;
  EXPECT_EQ (f_->C_GetTokenInfo (5, &token), CKR_TOKEN_NOT_PRESENT);

  // Room for one id when there are three: the call fails, but must still write the needed count,
  // 3, over the 1 passed in.
  CK_SLOT_ID one[1];
  CK_ULONG n = 1;
  EXPECT_EQ (f_->C_GetSlotList (CK_FALSE, one, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ (n, 3u);

  /* A later init may add slots; the list never shrinks, the old ids stay. */
  ASSERT_EQ (tokens.run ({"init", "--slots", "1", "--first-id", "8"}), 0);
  // The new layout names slot 8 alone, yet 5 to 7 are still listed, because the running driver
  // adds to the ids it has already shown.
  EXPECT_EQ (slot_list (f_, false), (std::vector<CK_SLOT_ID>{5, 6, 7, 8}));
  EXPECT_TRUE (slot_list (f_, true).empty ());

  /* And the ids stay across C_Finalize and C_Initialize. */
  ASSERT_EQ (f_->C_Finalize (nullptr), CKR_OK);
  EXPECT_EQ (f_->C_GetSlotInfo (5, &info), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ (f_->C_Initialize (nullptr), CKR_OK);
  EXPECT_EQ (slot_list (f_, false), (std::vector<CK_SLOT_ID>{5, 6, 7, 8}));
}

TEST_F (VtokenDriver, SessionsAndLoginsBelongToOneInsertion)
{
  VirtualTokens tokens (1);
  tokens.insert (0, "PIN card", "1234");
  initialize ();
  CK_SESSION_HANDLE h = 0, rw = 0;
  // PKCS #11 requires CKF_SERIAL_SESSION in every open, so flags of 0 are refused even though the
  // slot and token are fine.
  EXPECT_EQ (f_->C_OpenSession (0, 0, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  EXPECT_EQ (session_state (f_, h), CKS_RO_PUBLIC_SESSION);
  ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
  EXPECT_EQ (session_state (f_, rw), CKS_RW_PUBLIC_SESSION);

  // One wrong PIN has the right length and the next begins with the right PIN, so a comparison
  // that stops at the shorter length would be caught. A null PIN is a bad argument because this
  // token has no protected authentication path.
  EXPECT_EQ (login (f_, h, "1235"), CKR_PIN_INCORRECT);
  EXPECT_EQ (login (f_, h, "12345"), CKR_PIN_INCORRECT);
  EXPECT_EQ (login (f_, h, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ (login (f_, h, "1234"), CKR_OK);
  EXPECT_EQ (login (f_, h, "1234"), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ (session_state (f_, h), CKS_RO_USER_FUNCTIONS);
  /* One login for all the token's sessions. */
  EXPECT_EQ (session_state (f_, rw), CKS_RW_USER_FUNCTIONS);

  /* Empty object searches. */
  CK_OBJECT_HANDLE objects[4];
  // Starts at 99 so that the 0 checked below can only have been written by the driver.
  CK_ULONG found = 99;
  EXPECT_EQ (f_->C_FindObjects (h, objects, 4, &found), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ (f_->C_FindObjectsInit (h, nullptr, 0), CKR_OK);
  EXPECT_EQ (f_->C_FindObjectsInit (h, nullptr, 0), CKR_OPERATION_ACTIVE);
  EXPECT_EQ (f_->C_FindObjects (h, objects, 4, &found), CKR_OK);
  EXPECT_EQ (found, 0u);
  EXPECT_EQ (f_->C_FindObjectsFinal (h), CKR_OK);

  /* A swap is a new token: the old session and login are gone. */
  tokens.swap (0, "PIN card");
  CK_SESSION_INFO info;
  // The swapped-in card has the same label as the old one, so a session must be tied to the
  // insertion and not to what the token is called.
  EXPECT_EQ (f_->C_GetSessionInfo (h, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ (login (f_, h, "1234"), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ (f_->C_CloseSession (h), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE h2 = 0;
  ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION, nullptr, nullptr, &h2), CKR_OK);
  EXPECT_NE (h2, h);
  EXPECT_EQ (session_state (f_, h2), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ (f_->C_Logout (h2), CKR_USER_NOT_LOGGED_IN);

  /* So does a removal, and handles are not reused, not even after C_Finalize. */
  tokens.remove (0);
  EXPECT_EQ (f_->C_GetSessionInfo (h2, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
  tokens.insert (0, "PIN card", "1234");
  CK_SESSION_HANDLE h3 = 0;
  ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION, nullptr, nullptr, &h3), CKR_OK);
  // h3 is left open on purpose: finalizing must end it, and the next initialization must not hand
  // out its number again.
  ASSERT_EQ (f_->C_Finalize (nullptr), CKR_OK);
  ASSERT_EQ (f_->C_Initialize (nullptr), CKR_OK);
  EXPECT_EQ (f_->C_GetSessionInfo (h3, &info), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_HANDLE h4 = 0;
  ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION, nullptr, nullptr, &h4), CKR_OK);
  for (CK_SESSION_HANDLE old : {h, h2, h3})
    EXPECT_NE (h4, old);
  EXPECT_EQ (f_->C_CloseAllSessions (0), CKR_OK);
  EXPECT_EQ (f_->C_GetSessionInfo (h4, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F (VtokenDriver, LoginModesShowInTheTokenFlags)
{
  VirtualTokens tokens (1);
  tokens.insert (0, "card");
  initialize ();
  CK_TOKEN_INFO info;
  ASSERT_EQ (f_->C_GetTokenInfo (0, &info), CKR_OK);
  EXPECT_FALSE (info.flags & (CKF_LOGIN_REQUIRED | CKF_PROTECTED_AUTHENTICATION_PATH | CKF_USER_PIN_INITIALIZED));
  /* Read-write sessions can be opened on every token. */
  EXPECT_TRUE (info.flags & CKF_RNG);
  EXPECT_FALSE (info.flags & CKF_WRITE_PROTECTED);
  // Only a limit of exactly one session is ruled out; 0 means effectively unlimited in PKCS #11
  // and would pass.
  EXPECT_NE (info.ulMaxSessionCount, 1u);

  tokens.mode ({"login", "0", "required"});
  ASSERT_EQ (f_->C_GetTokenInfo (0, &info), CKR_OK);
  // Masking with both flags and comparing with one also proves that the protected path flag is
  // clear.
  EXPECT_EQ (info.flags & (CKF_LOGIN_REQUIRED | CKF_PROTECTED_AUTHENTICATION_PATH), CKF_LOGIN_REQUIRED);
  CK_SESSION_HANDLE h;
  ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  // The card was inserted without a PIN, so there is nothing to compare with and the answer is not
  // CKR_PIN_INCORRECT.
  EXPECT_EQ (login (f_, h, "1234"), CKR_USER_PIN_NOT_INITIALIZED);

  tokens.mode ({"login", "0", "protected"});
  ASSERT_EQ (f_->C_GetTokenInfo (0, &info), CKR_OK);
  EXPECT_TRUE (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH);
  EXPECT_TRUE (info.flags & CKF_LOGIN_REQUIRED);
  // The session was opened before the mode changed and still works: a mode change is not a new
  // insertion. On a protected path the null PIN, refused for a PIN card, is the right way to log
  // in.
  EXPECT_EQ (login (f_, h, nullptr), CKR_OK);
  EXPECT_EQ (session_state (f_, h), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ (f_->C_Logout (h), CKR_OK);
  EXPECT_EQ (session_state (f_, h), CKS_RO_PUBLIC_SESSION);
}

TEST_F (VtokenDriver, EachChangeIsReportedOnceAfterTheStartingState)
{
  VirtualTokens tokens (2);
  tokens.insert (0, "there before");
  initialize ();
  CK_SLOT_ID id = 99;
  EXPECT_EQ (poll_event (f_, id), CKR_NO_EVENT); /* tokens present at start are no event */
  tokens.insert (1, "new");
  ASSERT_EQ (poll_event (f_, id), CKR_OK);
  EXPECT_EQ (id, 1u);
  EXPECT_EQ (poll_event (f_, id), CKR_NO_EVENT);
  tokens.swap (0, "swapped");
  ASSERT_EQ (poll_event (f_, id), CKR_OK);
  EXPECT_EQ (id, 0u);
  // A swap counts as one change, not as a removal followed by an insertion, so nothing is left to
  // report.
  EXPECT_EQ (poll_event (f_, id), CKR_NO_EVENT);

  /* A slot added by a later init reports a token in it exactly once. */
  ASSERT_EQ (tokens.run ({"init", "--slots", "3"}), 0);
  tokens.insert (2, "hot");
  for (CK_SLOT_ID expected : {0, 1, 2}) /* the init removed the tokens of 0 and 1 */
    {
      ASSERT_EQ (poll_event (f_, id), CKR_OK);
      EXPECT_EQ (id, expected);
    }
  EXPECT_EQ (poll_event (f_, id), CKR_NO_EVENT);
  EXPECT_EQ (slot_list (f_, false).size (), 3u);
}

TEST_F (VtokenDriver, FinalizeEndsABlockedWaitEvenWhenInitializeFollowsAtOnce)
{
  VirtualTokens tokens (1);
  initialize ();
  auto wait = std::async (std::launch::async, [f = f_] {
    CK_SLOT_ID id;
    return f->C_WaitForSlotEvent (0, &id, nullptr);
  });
  // Gives the wait time to enter the driver. One that entered only after the new C_Initialize
  // would belong to that initialization and have nothing to end it.
  std::this_thread::sleep_for (200ms);
  /* The blocked wait holds no lock that other calls need. */
  auto others = std::async (std::launch::async, [f = f_] {
    CK_SLOT_INFO info;
    CK_ULONG n = 0;
    return f->C_GetSlotInfo (0, &info) == CKR_OK && f->C_GetSlotList (CK_FALSE, nullptr, &n) == CKR_OK;
  });
  ASSERT_EQ (others.wait_for (20s), std::future_status::ready) << "calls stalled behind a blocked wait";
  EXPECT_TRUE (others.get ());
  // The wait must still be blocked here, so that its end can be put down to C_Finalize.
  EXPECT_EQ (wait.wait_for (0s), std::future_status::timeout);
  ASSERT_EQ (f_->C_Finalize (nullptr), CKR_OK);
  // By the time the waiting thread wakes, the driver may be initialized again. The wait must
  // therefore tell its own initialization from the current one; checking merely whether the driver
  // is initialized would send it back to sleep.
  ASSERT_EQ (f_->C_Initialize (nullptr), CKR_OK);
  if (wait.wait_for (20s) != std::future_status::ready)
    {
      // The inserted token gives a stuck wait an event to return with, since get () below would
      // otherwise block for good.
      ADD_FAILURE () << "the wait did not end";
      tokens.insert (0, "unblock");
    }
  EXPECT_EQ (wait.get (), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F (VtokenDriver, ABlockedWaitSeesAStateDirectoryThatIsMadeLater)
{
  TempDir parent;
  // Two levels are missing at the start, both "later" and "vtoken", so the wait has to follow the
  // path as it comes into being.
  std::string dir = parent.file ("later/vtoken");
  // Must be set before the driver initializes; the vtoken commands run by system () inherit it and
  // so work on the same directory.
  setenv ("VTOKEN_DIR", dir.c_str (), 1);
  initialize ();
  // With no state directory the driver shows a single empty slot 0.
  EXPECT_EQ (slot_list (f_, false), (std::vector<CK_SLOT_ID>{0}));
  auto wait = std::async (std::launch::async, [f = f_] {
    CK_SLOT_ID id = 99;
    CK_RV rv = f->C_WaitForSlotEvent (0, &id, nullptr);
    return std::make_pair (rv, id);
  });
  std::this_thread::sleep_for (200ms);
  // Only the parent is made here; the state directory itself is left to the init command.
  ASSERT_EQ (mkdir (parent.file ("later").c_str (), 0700), 0);
  ASSERT_EQ (system ((std::string (VirtualTokens::command_path ()) + " init --slots 1").c_str ()), 0);
  ASSERT_EQ (system ((std::string (VirtualTokens::command_path ()) + " insert 0 late").c_str ()), 0);
  if (wait.wait_for (20s) != std::future_status::ready)
    {
      ADD_FAILURE () << "the wait did not see the new directory";
      // Finalizing releases the stuck wait, so that get () below can return.
      ASSERT_EQ (f_->C_Finalize (nullptr), CKR_OK);
      initialized_ = false;
    }
  auto [rv, id] = wait.get ();
  EXPECT_EQ (rv, CKR_OK);
  EXPECT_EQ (id, 0u);
  EXPECT_EQ (label (f_, 0), "late");
  // The environment belongs to the whole process, so the path must not carry over to later tests.
  unsetenv ("VTOKEN_DIR");
}

/* Several threads waiting at once each get a change of their own, and a
 * finalize ends them all. */
TEST_F (VtokenDriver, ConcurrentWaitsShareTheChangesAndEndTogether)
{
  VirtualTokens tokens (3);
  initialize ();
  auto start_wait = [f = f_] {
    return std::async (std::launch::async, [f] {
      CK_SLOT_ID id = 99;
      CK_RV rv = f->C_WaitForSlotEvent (0, &id, nullptr);
      return std::make_pair (rv, id);
    });
  };
  // Collects the results in the order the waits were started. If one is stuck, finalizing ends it
  // and any others still blocked, so that get () returns.
  auto finish = [this] (std::vector<std::future<std::pair<CK_RV, CK_SLOT_ID>>> &waits) {
    std::vector<std::pair<CK_RV, CK_SLOT_ID>> results;
    for (auto &w : waits)
      {
        if (w.wait_for (20s) != std::future_status::ready)
          {
            ADD_FAILURE () << "a wait did not end";
            f_->C_Finalize (nullptr);
            f_->C_Initialize (nullptr);
          }
        results.push_back (w.get ());
      }
    return results;
  };

  std::vector<std::future<std::pair<CK_RV, CK_SLOT_ID>>> waits;
  for (int i = 0; i < 3; i++)
    waits.push_back (start_wait ());
  std::this_thread::sleep_for (200ms);
  tokens.insert (0, "zero");
  tokens.insert (1, "one");
  tokens.insert (2, "two");
  // Which thread gets which change is not fixed, so the ids are compared as a set. If two waits
  // reported the same slot, the set would hold fewer than three ids and the comparison would fail.
  std::set<CK_SLOT_ID> ids;
  for (auto [rv, id] : finish (waits))
    {
      EXPECT_EQ (rv, CKR_OK);
      ids.insert (id);
    }
  EXPECT_EQ (ids, (std::set<CK_SLOT_ID>{0, 1, 2}));

  // No change is pending for these two waits, so only C_Finalize can end them.
  waits.clear ();
  for (int i = 0; i < 2; i++)
    waits.push_back (start_wait ());
  std::this_thread::sleep_for (200ms);
  ASSERT_EQ (f_->C_Finalize (nullptr), CKR_OK);
  initialized_ = false;
  for (auto [rv, id] : finish (waits))
    EXPECT_EQ (rv, CKR_CRYPTOKI_NOT_INITIALIZED);
}

/* What a wait sleeps on is made at C_Initialize, once: a blocked wait holds
 * no descriptor of its own, so one short of descriptors still waits. */
TEST_F (VtokenDriver, ABlockedWaitMakesNoDescriptor)
{
  VirtualTokens tokens (1);
  auto descriptors = [] {
    std::vector<std::string> out;
    // The listing opens a descriptor for this directory too; it is part of each snapshot alike, so
    // it does not disturb the comparison.
    for (const auto &entry : std::filesystem::directory_iterator ("/proc/self/fd"))
      {
        // With an error code, a link that cannot be read gives an empty path instead of an
        // exception.
        std::error_code ec;
        out.push_back (entry.path ().filename ().string () + " " + std::filesystem::read_symlink (entry, ec).string ());
      }
    std::sort (out.begin (), out.end ());
    return out;
  };
  initialize ();
  // The baseline is taken after a second initialization, so that whatever the driver keeps across
  // a finalize is already counted.
  ASSERT_EQ (f_->C_Finalize (nullptr), CKR_OK);
  ASSERT_EQ (f_->C_Initialize (nullptr), CKR_OK);
  const auto idle = descriptors ();
  auto wait = std::async (std::launch::async, [f = f_] {
    CK_SLOT_ID id = 99;
    return f->C_WaitForSlotEvent (0, &id, nullptr);
  });
  std::this_thread::sleep_for (200ms);
  // Compares numbers and link targets, not just a count, so a descriptor closed and replaced by
  // another kind would show as well.
  EXPECT_EQ (descriptors (), idle);
  tokens.insert (0, "wakes");
  if (wait.wait_for (20s) != std::future_status::ready)
    {
      ADD_FAILURE () << "the wait did not end";
      ASSERT_EQ (f_->C_Finalize (nullptr), CKR_OK);
      initialized_ = false;
    }
  EXPECT_EQ (wait.get (), CKR_OK);
  EXPECT_EQ (descriptors (), idle);
}

/* Bad shared state reads as empty slots, never as a crash or a token. */
struct BadState {
  const char *name;
  const char *file; /* relative to the state directory */
  // A std::string and not a C string, because one case has a zero byte inside its contents.
  std::string contents;
};

// googletest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the structure.
void
PrintTo (const BadState &state, std::ostream *os)
{
  *os << state.name;
}

class VtokenDriverBadState : public VtokenDriver, public ::testing::WithParamInterface<BadState> {};

TEST_P (VtokenDriverBadState, ReadsAsNoToken)
{
  VirtualTokens tokens (2);
  tokens.insert (1, "good");
  tokens.insert (0, "victim");
  // Overwritten before the driver starts, so the damaged file is the first thing it reads for that
  // slot or layout.
  write_file (tokens.dir () + "/" + GetParam ().file, GetParam ().contents);
  initialize ();
  auto ids = slot_list (f_, false);
  ASSERT_FALSE (ids.empty ());
  // Just the first id is checked, since cases that damage the layout file may change how many
  // slots are listed.
  EXPECT_EQ (ids[0], 0u);
  CK_TOKEN_INFO info;
  EXPECT_EQ (f_->C_GetTokenInfo (0, &info), CKR_TOKEN_NOT_PRESENT);
  CK_SLOT_ID id;
  // Damaged state must not pass for a change either.
  EXPECT_EQ (poll_event (f_, id), CKR_NO_EVENT);
}

// The s suffix on the binary case keeps the bytes after \0, which a plain literal would lose. The
// long label has 33 characters, one more than the 32 bytes of the label field in CK_TOKEN_INFO.
// The huge file starts with the lines of a complete record, so its trailing 8192 bytes are what
// must make it unacceptable. The layout count of twenty nines is beyond the 64-bit maximum, about
// 1.8e19, while 100000 parses well and is simply too many.
const BadState bad_states[] = {
    {"EmptySlotFile", "slot-0", ""},
    {"BinarySlotFile", "slot-0", "present 1\nlabel \0\xff\x01\n"s},
    {"TruncatedSlotFile", "slot-0", "present 1\nlogin none\nsequence 3\nlabel victim\nserial 12"},
    {"SlotWithoutInstance", "slot-0", "present 1\nlogin none\nsequence 3\nlabel victim\nserial 12\n"},
    {"LabelTooLong", "slot-0",
     "present 1\nlabel 123456789012345678901234567890123\nserial 1\ninstance 1\nsequence 1\n"},
    {"RepeatedKey", "slot-0", "present 1\npresent 1\nlabel a\nserial 1\ninstance 1\nsequence 1\n"},
    {"HugeSlotFile", "slot-0", "present 1\nlabel x\nserial 1\ninstance 1\nsequence 1\n" + std::string (8192, '#')},
    {"GarbageLayout", "slots", "first-id -1\ncount 99999999999999999999\n"},
    {"TooManySlots", "slots", "first-id 0\ncount 100000\n"},
};

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P (Cases, VtokenDriverBadState, ::testing::ValuesIn (bad_states),
                          [] (const auto &info) { return std::string (info.param.name); });

TEST_F (VtokenDriver, SpecialFilesInPlaceOfStateFilesAreNoToken)
{
  VirtualTokens tokens (2);
  tokens.insert (0, "fifo");
  tokens.insert (1, "link");
  std::string slot0 = tokens.dir () + "/slot-0", slot1 = tokens.dir () + "/slot-1";
  ASSERT_EQ (unlink (slot0.c_str ()), 0);
  ASSERT_EQ (mkfifo (slot0.c_str (), 0600), 0); /* opening it must not block */
  TempDir elsewhere;
  // The link points to an exact copy of a valid slot file, so it can only be refused for being a
  // link, not for its contents.
  std::string target = elsewhere.write ("slot", stw::test::read_file (slot1));
  ASSERT_EQ (unlink (slot1.c_str ()), 0);
  ASSERT_EQ (symlink (target.c_str (), slot1.c_str ()), 0);
  initialize ();
  EXPECT_TRUE (slot_list (f_, true).empty ());
}

TEST_F (VtokenDriver, AStateDirectoryOthersCanWriteIsIgnored)
{
  VirtualTokens tokens (2);
  tokens.insert (1, "planted");
  // The mode is changed after the insertion, so a valid token is really there to be ignored.
  ASSERT_EQ (chmod (tokens.dir ().c_str (), 0777), 0);
  initialize ();
  // The whole directory is disregarded, layout included: the driver falls back to the single slot
  // 0, as with no directory at all, and slot 1 becomes an invalid id instead of an empty slot.
  EXPECT_EQ (slot_list (f_, false), (std::vector<CK_SLOT_ID>{0}));
  CK_TOKEN_INFO info;
  EXPECT_EQ (f_->C_GetTokenInfo (1, &info), CKR_SLOT_ID_INVALID);
  // The vtoken command refuses such a directory as well.
  EXPECT_NE (tokens.run ({"list"}), 0);
  ASSERT_EQ (chmod (tokens.dir ().c_str (), 0700), 0);
}

} // namespace
