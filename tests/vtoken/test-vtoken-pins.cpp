/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The user PIN as real cards keep it: wrong PINs counted down in the
 * token's state (so every process sees the same count), the token flags
 * that tell how many are left, the lock and its end, and C_SetPIN. */
#include <gtest/gtest.h>

#include <pkcs11.h>

#include <string>
#include <vector>

#include "driver-client.h"
#include "support/virtual-tokens.h"

using namespace stw::test::driver;
using stw::test::VirtualTokens;

namespace {

// The tests compare these three bits for equality, so a token that set CKF_USER_PIN_COUNT_LOW
// together with CKF_USER_PIN_FINAL_TRY would fail. Other token flags are masked out and may change
// freely.
constexpr CK_FLAGS kPinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

/* One login try and what it gives. */
struct Try {
  const char *pin;
  CK_RV rv;
  CK_FLAGS flags; /* the PIN flags after it */
};

// The logins run in order on one session, so each expected result depends on the tries left by the
// ones before it. flags_before is checked before the first login.
struct PinCase {
  const char *name;
  const char *tries; /* vtoken mode pin-tries */
  CK_FLAGS flags_before;
  std::vector<Try> logins;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes, so it must stay in the namespace of PinCase.
void
PrintTo (const PinCase &c, std::ostream *os)
{
  *os << c.name;
}

// With "3", the wrong PINs leave 2, 1 and 0 tries, giving count-low, final-try and locked. The try
// that causes the lock still returns CKR_PIN_INCORRECT; CKR_PIN_LOCKED starts with the next login.
// With "2", one wrong PIN goes straight to final-try.
const PinCase pin_cases[] = {
    {"UnlimitedOnlyTellsOfWrongPins",
     "unlimited",
     0,
     {{"0000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
      {"0000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
      {"0000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
      {"0000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
      {"1234", CKR_OK, 0}}},
    {"ThreeTriesCountDownToTheLock",
     "3",
     0,
     {{"0000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
      {"1230", CKR_PIN_INCORRECT, CKF_USER_PIN_FINAL_TRY},
      {"12345", CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED},
      /* Locked, the right PIN is refused too. */
      {"1234", CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
      {"0000", CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED}}},
    {"TheRightPinStartsTheCountAgain",
     "3",
     0,
     {{"0000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
      {"0000", CKR_PIN_INCORRECT, CKF_USER_PIN_FINAL_TRY},
      {"1234", CKR_OK, 0},
      {"0000", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW}}},
    {"OneTryIsTheFinalOneFromTheStart",
     "1",
     CKF_USER_PIN_FINAL_TRY,
     {{"0000", CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED}, {"1234", CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED}}},
    {"APinOfThePinsLengthButOneByteShortIsWrong",
     "2",
     0,
     {{"123", CKR_PIN_INCORRECT, CKF_USER_PIN_FINAL_TRY}, {"1234", CKR_OK, 0}}},
};

class VtokenPins : public VtokenDriver, public ::testing::WithParamInterface<PinCase> {
protected:
  CK_FLAGS pin_flags ()
  {
    CK_TOKEN_INFO info;
    EXPECT_EQ (f_->C_GetTokenInfo (0, &info), CKR_OK);
    return info.flags & kPinFlags;
  }

  VirtualTokens tokens_{1};
};

TEST_P (VtokenPins, CountAndLock)
{
  const PinCase &c = GetParam ();
  tokens_.mode ({"login", "0", "required"});
  tokens_.mode ({"pin-tries", "0", c.tries});
  tokens_.insert (0, "PIN card", "1234");
  // The modes and the token are in place before this, so the flags read next already reflect the
  // try limit. The one-try case needs that.
  initialize ();
  EXPECT_EQ (pin_flags (), c.flags_before);
  CK_SESSION_HANDLE h;
  ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  for (std::size_t i = 0; i < c.logins.size (); i++)
    {
      const Try &t = c.logins[i];
      SCOPED_TRACE ("login " + std::to_string (i + 1) + " with " + t.pin);
      EXPECT_EQ (login (f_, h, t.pin), t.rv);
      EXPECT_EQ (pin_flags (), t.flags);
      // A login left open would make the next C_Login answer that the user is already logged in,
      // hiding the PIN result. The case that tries a wrong PIN after the right one relies on this
      // logout.
      if (t.rv == CKR_OK)
        {
          EXPECT_EQ (f_->C_Logout (h), CKR_OK);
        }
    }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P (Cases, VtokenPins, ::testing::ValuesIn (pin_cases),
                          [] (const auto &info) { return std::string (info.param.name); });

// Starts each test with a two-try token, PIN 1234, and an open read-only session that is not
// logged in.
class VtokenPinState : public VtokenDriver {
protected:
  void SetUp () override
  {
    VtokenDriver::SetUp ();
    tokens_.mode ({"login", "0", "required"});
    tokens_.mode ({"pin-tries", "0", "2"});
    tokens_.insert (0, "PIN card", "1234");
    initialize ();
    ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION, nullptr, nullptr, &h_), CKR_OK);
  }

  // Call it logged out and with both tries left: with only one left, the second wrong login would
  // already return CKR_PIN_LOCKED. The last login uses the right PIN to prove the lock itself
  // refuses it.
  void lock ()
  {
    EXPECT_EQ (login (f_, h_, "0000"), CKR_PIN_INCORRECT);
    EXPECT_EQ (login (f_, h_, "0000"), CKR_PIN_INCORRECT);
    EXPECT_EQ (login (f_, h_, "1234"), CKR_PIN_LOCKED);
  }

  VirtualTokens tokens_{1};
  CK_SESSION_HANDLE h_ = 0;
};

TEST_F (VtokenPinState, TheCountIsTheTokensForEveryProcessUntilUnlockOrANewToken)
{
  lock ();
  /* Another process (the command reads the same state) sees the lock. */
  EXPECT_NE (stw::test::run_command ({VirtualTokens::command_path (), "list"}).out.find ("pin=set locked"),
             std::string::npos);
  /* So does this one after C_Finalize and C_Initialize: the count is the token's. */
  ASSERT_EQ (f_->C_Finalize (nullptr), CKR_OK);
  ASSERT_EQ (f_->C_Initialize (nullptr), CKR_OK);
  // C_Finalize ended every session, so the old handle can't be used again.
  ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION, nullptr, nullptr, &h_), CKR_OK);
  EXPECT_EQ (login (f_, h_, "1234"), CKR_PIN_LOCKED);

  ASSERT_EQ (tokens_.run ({"unlock", "0"}), 0);
  EXPECT_EQ (login (f_, h_, "1234"), CKR_OK) << "vtoken unlock ends the lock, keeping the session";
  // lock() expects PIN errors from its logins, so the user must be logged out first.
  ASSERT_EQ (f_->C_Logout (h_), CKR_OK);
  lock ();
  tokens_.swap (0, "new card");
  // The session belonged to the token that was swapped out, so the new one needs its own.
  ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION, nullptr, nullptr, &h_), CKR_OK);
  CK_TOKEN_INFO info;
  ASSERT_EQ (f_->C_GetTokenInfo (0, &info), CKR_OK);
  EXPECT_EQ (info.flags & kPinFlags, 0u) << "a new token starts with every try";
}

TEST_F (VtokenPinState, SetPinChangesThePinOfTheTokenAndCountsAWrongOldOne)
{
  // C_SetPIN needs a read-write session, and h_ is read-only.
  CK_SESSION_HANDLE rw;
  ASSERT_EQ (f_->C_OpenSession (0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
  // Lengths are passed explicitly, so an empty PIN arrives as a valid pointer with length 0, not
  // as a null pointer. The casts are there because the PKCS #11 type isn't const.
  auto set_pin = [&] (const std::string &old_pin, const std::string &new_pin) {
    return f_->C_SetPIN (rw, reinterpret_cast<CK_UTF8CHAR_PTR> (const_cast<char *> (old_pin.data ())), old_pin.size (),
                         reinterpret_cast<CK_UTF8CHAR_PTR> (const_cast<char *> (new_pin.data ())), new_pin.size ());
  };
  ASSERT_EQ (login (f_, rw, "1234"), CKR_OK);
  EXPECT_EQ (set_pin ("1234", ""), CKR_PIN_LEN_RANGE);
  // 65 bytes is one too many; the 64-byte PIN below is accepted.
  EXPECT_EQ (set_pin ("1234", std::string (65, '9')), CKR_PIN_LEN_RANGE);
  EXPECT_EQ (set_pin ("1234", "12\n34"), CKR_PIN_INVALID);
  EXPECT_EQ (set_pin ("9999", "5678"), CKR_PIN_INCORRECT);
  EXPECT_EQ (set_pin ("1234", std::string (64, '7')), CKR_OK);
  EXPECT_EQ (set_pin (std::string (64, '7'), "5678"), CKR_OK);

  /* The new PIN is the token's: the old one fails in a new login, the new one works. */
  ASSERT_EQ (f_->C_Logout (rw), CKR_OK);
  // This also needs the successful changes to have restored the count. If the wrong old PIN had
  // left one try of two, this login would use it up and the next would return CKR_PIN_LOCKED.
  EXPECT_EQ (login (f_, h_, "1234"), CKR_PIN_INCORRECT);
  EXPECT_EQ (login (f_, h_, "5678"), CKR_OK);
  EXPECT_EQ (stw::test::run_command ({VirtualTokens::command_path (), "list"}).out.find ("5678"), std::string::npos)
      << "vtoken list never shows the PIN";
}

TEST_F (VtokenPinState, AProtectedPathTokenLocksToo)
{
  tokens_.mode ({"login", "0", "protected"});
  EXPECT_EQ (login (f_, h_, "0000"), CKR_PIN_INCORRECT);
  EXPECT_EQ (login (f_, h_, "0000"), CKR_PIN_INCORRECT);
  // A null PIN is how PKCS #11 asks for entry on the token's own protected path; the lock must
  // refuse that as well.
  EXPECT_EQ (login (f_, h_, nullptr), CKR_PIN_LOCKED);
}

} // namespace
