/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The token object on the real virtual driver, loaded by NSS. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/glib-ptr.h"
#include "support/nss-module.h"
#include "support/test-support.h"
#include "support/virtual-tokens.h"
#include "token/securitytoken-private.h"

namespace {

using stw::GObjectPtr;
using stw::GUniquePtr;
using stw::test::LogCapture;
using stw::test::NssModule;
using stw::test::TempDir;
using stw::test::VirtualTokens;

using TokenPtr = GObjectPtr<ScSecurityToken>;

/* Counts every "inserted" and "removed" emission of any token, so that
 * emissions during construction are seen too. */
class EmissionCounter {
public:
  // Signals are registered when a class is initialised, so g_signal_lookup would find neither name
  // if no token had been made yet. Taking and dropping a class reference forces that
  // initialisation before the two lookups in add.
  EmissionCounter ()
  {
    g_type_class_unref (g_type_class_ref (SC_TYPE_SECURITY_TOKEN));
    inserted_hook_ = add ("inserted", &inserted_);
    removed_hook_ = add ("removed", &removed_);
  }
  // The hooks hold pointers to this object's counters, so they have to go with it; a later
  // emission would otherwise increment memory that is no longer a counter.
  ~EmissionCounter ()
  {
    g_signal_remove_emission_hook (g_signal_lookup ("inserted", SC_TYPE_SECURITY_TOKEN), inserted_hook_);
    g_signal_remove_emission_hook (g_signal_lookup ("removed", SC_TYPE_SECURITY_TOKEN), removed_hook_);
  }
  int inserted () const { return inserted_; }
  int removed () const { return removed_; }

private:
  // An emission hook runs for every instance of the type, whoever emits. Returning TRUE keeps it
  // installed; FALSE would drop it after the first emission, and a second, unwanted one would go
  // uncounted.
  static gboolean count (GSignalInvocationHint *, guint, const GValue *, gpointer data)
  {
    ++*static_cast<int *> (data);
    return TRUE;
  }
  gulong add (const char *signal, int *counter)
  {
    // Detail 0 asks for the signal as a whole. No destroy notify is given, because the counter
    // belongs to this object and not to the hook.
    return g_signal_add_emission_hook (g_signal_lookup (signal, SC_TYPE_SECURITY_TOKEN), 0, count, counter, nullptr);
  }
  int inserted_ = 0, removed_ = 0;
  gulong inserted_hook_ = 0, removed_hook_ = 0;
};

std::string
name_of (ScSecurityToken *token)
{
  GUniquePtr<char> name (sc_security_token_get_name (token));
  return name ? name.get () : "<none>";
}

/* Two slots numbered from first_id; tokens are placed before NSS loads the
 * driver, so that they are present from the start. */
class TokenTest : public ::testing::Test {
protected:
  // Offsets in tokens count from first_id: with first_id 3, the pair {1, "beta"} puts beta in slot
  // 4. A PIN, if given, goes to every token in the list. The function returns void because gtest's
  // ASSERT macros need that.
  void load (unsigned long first_id, const std::vector<std::pair<int, std::string>> &tokens,
             const std::string &pin = "")
  {
    tokens_ = std::make_unique<VirtualTokens> (2, first_id);
    for (const auto &[offset, label] : tokens)
      {
        // Without a PIN the slot's login mode is left alone, so only tests that pass one deal with
        // a login.
        if (!pin.empty ())
          tokens_->mode ({"login", std::to_string (first_id + offset), "required"});
        tokens_->insert (first_id + offset, label, pin);
      }
    nss_ = std::make_unique<NssModule> (nssdb_.path (), VirtualTokens::module_path ());
    ASSERT_TRUE (nss_->loaded ());
  }
  // Undoes load in reverse: the NSS module goes before the virtual tokens it was loaded over.
  // Token objects local to a test body are already released by then, and the database directory
  // lives on until the fixture itself is destroyed.
  void TearDown () override
  {
    nss_.reset ();
    tokens_.reset ();
  }
  SECMODModule *module () const { return nss_->get (); }
  // The series NSS holds for the slot at this moment, against which a token's stored series can be
  // compared.
  int series (unsigned long slot_id) const { return PK11_GetSlotSeries (nss_->slot (slot_id)); }

  TempDir nssdb_;
  std::unique_ptr<VirtualTokens> tokens_;
  std::unique_ptr<NssModule> nss_;
};

// One slot lookup. The name tells two outcomes apart: "" for a slot that exists but is empty,
// nullptr for a slot that was not found.
struct ByIdCase {
  const char *what;
  unsigned long first_id;
  unsigned long offset;      /* of the slot asked for, from first_id */
  const char *expected_name; /* nullptr: no name */
  ScSecurityTokenState expected_state;
  int removed_during_construction;
  // gtest finds this by argument-dependent lookup and prints the case's label instead of the raw
  // bytes of the struct.
  friend void PrintTo (const ByIdCase &c, std::ostream *os) { *os << c.what; }
};

class TokenByIdTest : public TokenTest, public ::testing::WithParamInterface<ByIdCase> {};

TEST_P (TokenByIdTest, TakesNameAndStateFromTheSlot)
{
  const ByIdCase &c = GetParam ();
  // Only offset 0 gets a token, so offset 1 is an empty slot and offset 40 lies beyond the two
  // slots there are.
  load (c.first_id, {{0, "alpha"}});

  // Has to exist before the token: no handler can be connected to an object whose constructor has
  // not returned, so only type-wide hooks catch a "removed" sent from inside it.
  EmissionCounter emissions;
  TokenPtr token (_sc_security_token_new (module (), c.first_id + c.offset, 7));
  ASSERT_TRUE (token);
  EXPECT_EQ (sc_security_token_get_slot_id (token.get ()), c.first_id + c.offset);
  // The 7 is not read from NSS. Getting it back shows that this constructor keeps the caller's
  // series as given, even for the slot that is not found.
  EXPECT_EQ (sc_security_token_get_slot_series (token.get ()), 7);
  EXPECT_EQ (sc_security_token_get_state (token.get ()), c.expected_state);
  EXPECT_EQ (emissions.inserted (), 0);
  EXPECT_EQ (emissions.removed (), c.removed_during_construction);
  GUniquePtr<char> name (sc_security_token_get_name (token.get ()));
  if (c.expected_name)
    EXPECT_STREQ (name.get (), c.expected_name);
  else
    EXPECT_EQ (name, nullptr);
}

// In the last case, id 0 + 40 matches no slot, so the token is still created but ends up REMOVED,
// has no name and emits "removed" once. The other three start out INSERTED, which emits nothing.
INSTANTIATE_TEST_SUITE_P (
  Slots, TokenByIdTest,
  ::testing::Values (ByIdCase{"SlotZeroIsARealSlot", 0, 0, "alpha", SC_SECURITY_TOKEN_STATE_INSERTED, 0},
                     ByIdCase{"FirstSlotFromOne", 1, 0, "alpha", SC_SECURITY_TOKEN_STATE_INSERTED, 0},
                     /* A slot the module has counts as found, token or not. */
                     ByIdCase{"EmptySlotOfTheModule", 0, 1, "", SC_SECURITY_TOKEN_STATE_INSERTED, 0},
                     ByIdCase{"SlotTheModuleLacks", 0, 40, nullptr, SC_SECURITY_TOKEN_STATE_REMOVED, 1}),
  [] (const auto &info) { return std::string (info.param.what); });

TEST_F (TokenTest, NameIsAFreshCopyEachTime)
{
  load (0, {{0, "alpha"}});
  TokenPtr token (_sc_security_token_new (module (), 0, series (0)));
  GUniquePtr<char> first (sc_security_token_get_name (token.get ()));
  GUniquePtr<char> second (sc_security_token_get_name (token.get ()));
  EXPECT_STREQ (first.get (), "alpha");
  EXPECT_STREQ (second.get (), "alpha");
  // Both strings are alive here, so the allocator cannot have reused one address for the other;
  // different pointers do mean separate copies.
  EXPECT_NE (first.get (), second.get ());

  char *property = nullptr;
  gulong slot_id = 0;
  int slot_series = 0;
  // g_object_get writes through untyped pointers, so each variable must have exactly the
  // property's width: gulong for the slot id, int for the series. The string is a copy that the
  // caller frees.
  g_object_get (token.get (), "name", &property, "slot-id", &slot_id, "slot-series", &slot_series, nullptr);
  EXPECT_STREQ (property, "alpha");
  EXPECT_EQ (slot_id, 0u);
  EXPECT_EQ (slot_series, series (0));
  g_free (property);
}

// One lookup by name; offsets count from the first slot id, as in load.
struct ByNameCase {
  const char *what;
  std::vector<std::pair<int, std::string>> tokens;
  const char *name;
  long expected_offset; /* -1: no slot */
  friend void PrintTo (const ByNameCase &c, std::ostream *os) { *os << c.what; }
};

class TokenByNameTest : public TokenTest, public ::testing::WithParamInterface<ByNameCase> {};

TEST_P (TokenByNameTest, FindsTheFirstSlotHoldingTheName)
{
  const ByNameCase &c = GetParam ();
  // Starting at 3 keeps slot ids apart from slot positions: beta at offset 1 must be reported as
  // slot 4, so a position returned in place of an id would fail.
  const unsigned long first_id = 3;
  load (first_id, c.tokens);

  EmissionCounter emissions;
  TokenPtr token (_sc_security_token_new_from_name (module (), c.name));
  ASSERT_TRUE (token);
  // Holds for the failed lookup too: a token asked for as "gamma" keeps that name although no slot
  // has it.
  EXPECT_EQ (name_of (token.get ()), c.name);
  EXPECT_EQ (emissions.inserted (), 0);
  if (c.expected_offset >= 0)
    {
      unsigned long slot_id = first_id + c.expected_offset;
      EXPECT_EQ (sc_security_token_get_slot_id (token.get ()), slot_id);
      // The caller gave no series here, so the constructor must have taken it from the slot it
      // found.
      EXPECT_EQ (sc_security_token_get_slot_series (token.get ()), series (slot_id));
      EXPECT_EQ (sc_security_token_get_state (token.get ()), SC_SECURITY_TOKEN_STATE_INSERTED);
      EXPECT_EQ (emissions.removed (), 0);
    }
  else
    {
      // Slot 0 and series 0 are both valid, so "not found" needs values outside their normal use:
      // the largest gulong and -1.
      EXPECT_EQ (sc_security_token_get_slot_id (token.get ()), G_MAXULONG);
      EXPECT_EQ (sc_security_token_get_slot_series (token.get ()), -1);
      EXPECT_EQ (sc_security_token_get_state (token.get ()), SC_SECURITY_TOKEN_STATE_REMOVED);
      EXPECT_EQ (emissions.removed (), 1);
      /* No slot: there is nothing to log in to, and NSS is not asked. */
      EXPECT_FALSE (sc_security_token_unlock (token.get (), "1234"));
    }
}

INSTANTIATE_TEST_SUITE_P (Names, TokenByNameTest,
                          ::testing::Values (ByNameCase{"InTheFirstSlot", {{0, "alpha"}, {1, "beta"}}, "alpha", 0},
                                             ByNameCase{"InTheSecondSlot", {{0, "alpha"}, {1, "beta"}}, "beta", 1},
                                             ByNameCase{
                                               "SameNameTwiceFirstWins", {{0, "twin"}, {1, "twin"}}, "twin", 0},
                                             ByNameCase{"HeldByNoSlot", {{0, "alpha"}}, "gamma", -1}),
                          [] (const auto &info) { return std::string (info.param.what); });

// A failed precondition logs one critical message and returns null, with no half-made object. Each
// precondition is tried with two slot ids, to show that the id plays no part.
TEST_F (TokenTest, ConstructorPreconditionsWarnAndMakeNothing)
{
  load (0, {{0, "alpha"}});
  struct Case {
    SECMODModule *module;
    gulong slot_id;
    int slot_series;
    const char *warning;
  };
  const Case cases[] = {
    {nullptr, 0, 0, "_sc_security_token_new: assertion 'module != NULL' failed"},
    {nullptr, 1, 5, "_sc_security_token_new: assertion 'module != NULL' failed"},
    {module (), 0, -1, "_sc_security_token_new: assertion 'slot_series >= 0' failed"},
    {module (), 1, -1, "_sc_security_token_new: assertion 'slot_series >= 0' failed"},
  };
  for (const Case &c : cases)
    {
      // A fresh capture for each case, so that the count of one message below covers this call
      // alone.
      LogCapture log;
      EXPECT_EQ (_sc_security_token_new (c.module, c.slot_id, c.slot_series), nullptr) << c.warning;
      EXPECT_EQ (log.texts (G_LOG_LEVEL_CRITICAL), std::vector<std::string> ({c.warning}));
      // An ASSERT, not an EXPECT, because the next line indexes the first message.
      ASSERT_EQ (log.messages ().size (), 1u);
      EXPECT_EQ (log.messages ()[0].domain, "");
    }

  {
    /* NSS's 16-bit series wraps to 0, which is a token's series too. */
    LogCapture log;
    // The boundary of the series check: 0 passes without a message where -1 was refused above.
    TokenPtr wrapped (_sc_security_token_new (module (), 0, 0));
    ASSERT_TRUE (wrapped);
    EXPECT_EQ (sc_security_token_get_slot_series (wrapped.get ()), 0);
    EXPECT_EQ (sc_security_token_get_state (wrapped.get ()), SC_SECURITY_TOKEN_STATE_INSERTED);
    EXPECT_TRUE (log.messages ().empty ());
  }

  // Both calls share one capture, so the expected messages stand in call order.
  LogCapture log;
  EXPECT_EQ (_sc_security_token_new_from_name (nullptr, "alpha"), nullptr);
  EXPECT_EQ (_sc_security_token_new_from_name (module (), nullptr), nullptr);
  EXPECT_EQ (log.texts (G_LOG_LEVEL_CRITICAL),
             std::vector<std::string> ({"_sc_security_token_new_from_name: assertion 'module != NULL' failed",
                                        "_sc_security_token_new_from_name: assertion 'name != NULL' failed"}));
}

/* A subclass that listens to its own notifications from its instance
 * initialisation on, before construction: the one way anybody can hear of
 * the identity being filled in. */
struct ListeningToken {
  // GObject treats a pointer to the instance as a pointer to its parent, so the parent struct must
  // come first; the same goes for the class struct below.
  ScSecurityToken parent;
};
struct ListeningTokenClass {
  ScSecurityTokenClass parent_class;
};

// Global because the handler is connected in instance initialisation, where no test can pass in a
// pointer of its own. The test clears it before each object.
std::vector<std::string> heard;

GType
listening_token_get_type ()
{
  // A type name can be registered only once per process, hence the static local. The unary plus
  // turns each captureless lambda into the plain function pointer that GObject's C interface
  // takes.
  static const GType type = g_type_register_static_simple (
    SC_TYPE_SECURITY_TOKEN, "ListeningToken", sizeof (ListeningTokenClass), nullptr, sizeof (ListeningToken),
    +[] (GTypeInstance *instance, gpointer) {
      // Connected without a detail, so a notification for any property is recorded under its name.
      g_signal_connect (instance, "notify",
                        G_CALLBACK (+[] (GObject *, GParamSpec *pspec, gpointer) { heard.push_back (pspec->name); }),
                        nullptr);
    },
    GTypeFlags (0));
  return type;
}

/* The identity, given or found at construction, is notified to whoever can
 * hear it, once construction is over: each readable property once, by
 * GObject, which queues a notification for every construct property. */
TEST_F (TokenTest, IdentityIsNotifiedOnceConstructionIsOver)
{
  load (0, {{0, "alpha"}});
  // Listed alphabetically to match the sorted record. "module" is set in both rounds but must not
  // show up here.
  const std::vector<std::string> expected = {"name", "slot-id", "slot-series"};
  for (const std::string given : {"slot-id", "name"})
    {
      heard.clear ();
      // The arguments are variadic, so their types must match the properties: 0ul is a gulong,
      // where a plain 0 would pass an int.
      auto *token = static_cast<GObject *> (
        given == "name" ? g_object_new (listening_token_get_type (), "module", module (), "name", "alpha", nullptr)
                        : g_object_new (listening_token_get_type (), "module", module (), "slot-id", 0ul, "slot-series",
                                        series (0), nullptr));
      // Only the order is discarded; a property notified twice would still leave an extra entry
      // and fail the comparison.
      std::sort (heard.begin (), heard.end ());
      EXPECT_EQ (heard, expected) << given;
      EXPECT_EQ (name_of (SC_SECURITY_TOKEN (token)), "alpha");
      g_object_unref (token);
    }
}

TEST_F (TokenTest, StateChangesEmitOnceAndOnlyOnChange)
{
  load (0, {{0, "alpha"}});
  TokenPtr token (_sc_security_token_new (module (), 0, series (0)));

  struct Seen {
    std::vector<std::string> signals;
    std::vector<ScSecurityTokenState> states;
    int notifies = 0;
  } seen;
  // Reads the state from inside the handler, which proves that the new value is stored before the
  // signal goes out.
  auto record = +[] (ScSecurityToken *t, gpointer data) {
    auto *s = static_cast<Seen *> (data);
    s->states.push_back (sc_security_token_get_state (t));
  };
  g_signal_connect (token.get (), "inserted", G_CALLBACK (record), &seen);
  g_signal_connect (token.get (), "removed", G_CALLBACK (record), &seen);
  g_signal_connect (
    token.get (), "notify",
    G_CALLBACK (+[] (GObject *, GParamSpec *, gpointer data) { static_cast<Seen *> (data)->notifies++; }), &seen);

  // The token is already INSERTED, so this must emit nothing. Of the two REMOVED calls that
  // follow, only the first is a change, which leaves a single entry.
  _sc_security_token_set_state (token.get (), SC_SECURITY_TOKEN_STATE_INSERTED);
  EXPECT_TRUE (seen.states.empty ());
  _sc_security_token_set_state (token.get (), SC_SECURITY_TOKEN_STATE_REMOVED);
  _sc_security_token_set_state (token.get (), SC_SECURITY_TOKEN_STATE_REMOVED);
  EXPECT_EQ (seen.states, std::vector<ScSecurityTokenState> ({SC_SECURITY_TOKEN_STATE_REMOVED}));
  _sc_security_token_set_state (token.get (), SC_SECURITY_TOKEN_STATE_INSERTED);
  /* Handlers see the new state. */
  EXPECT_EQ (seen.states,
             std::vector<ScSecurityTokenState> ({SC_SECURITY_TOKEN_STATE_REMOVED, SC_SECURITY_TOKEN_STATE_INSERTED}));
  EXPECT_EQ (sc_security_token_get_state (token.get ()), SC_SECURITY_TOKEN_STATE_INSERTED);
  /* The state is no property: no "notify" for it. */
  EXPECT_EQ (seen.notifies, 0);
}

TEST_F (TokenTest, StateOutsideTheEnumerationIsFatal)
{
  load (0, {{0, "alpha"}});
  TokenPtr token (_sc_security_token_new (module (), 0, series (0)));
  // The call is expected to kill its process, so it runs in a child. WIFSIGNALED holds only for
  // death by a signal; a normal return or a plain error exit would fail the test.
  int status = stw::test::run_in_child (
    [&] { _sc_security_token_set_state (token.get (), static_cast<ScSecurityTokenState> (2)); });
  EXPECT_TRUE (WIFSIGNALED (status)) << "status " << status;
}

TEST_F (TokenTest, UnlockWithThePin)
{
  load (0, {{0, "locked"}}, "1234");
  TokenPtr token (_sc_security_token_new (module (), 0, series (0)));
  ASSERT_EQ (name_of (token.get ()), "locked");

  /* A wrong PIN is offered once, not again on NSS's retry. */
  EXPECT_FALSE (sc_security_token_unlock (token.get (), "9999"));
  // A null PIN is refused like a wrong one. Both failures come before the right PIN, while the
  // slot is still logged out, so that the NSS check after them can show that neither logged in.
  EXPECT_FALSE (sc_security_token_unlock (token.get (), nullptr));
  EXPECT_FALSE (PK11_IsLoggedIn (nss_->slot (0), nullptr));
  EXPECT_TRUE (sc_security_token_unlock (token.get (), "1234"));
  EXPECT_TRUE (PK11_IsLoggedIn (nss_->slot (0), nullptr));
}

TEST_F (TokenTest, LoginTokenIsTheOneNamedInTheEnvironment)
{
  load (0, {{0, "Alpha"}});
  TokenPtr named (_sc_security_token_new (module (), 0, series (0)));
  // Slot 40 does not exist, which gives a token with a null name; slot 1 exists but is empty,
  // which gives the name "".
  TokenPtr nameless (_sc_security_token_new (module (), 40, 1));
  TokenPtr empty_slot (_sc_security_token_new (module (), 1, series (1)));

  struct Case {
    const char *value; /* nullptr: unset */
    ScSecurityToken *token;
    bool expected;
  };
  // The comparison is exact and case-sensitive: "Alpha" matches, "alpha" does not. An unset
  // variable does not match even the empty slot's "" name, and a token without a name matches
  // nothing.
  const Case cases[] = {
    {nullptr, named.get (), false}, {nullptr, empty_slot.get (), false}, {"Alpha", named.get (), true},
    {"alpha", named.get (), false}, {"", named.get (), false},           {"Alpha", nameless.get (), false},
  };
  for (const Case &c : cases)
    {
      if (c.value)
        g_setenv ("PKCS11_LOGIN_TOKEN_NAME", c.value, TRUE);
      else
        g_unsetenv ("PKCS11_LOGIN_TOKEN_NAME");
      EXPECT_EQ (sc_security_token_is_login_token (c.token), c.expected)
        << (c.value ? c.value : "(unset)") << " vs " << name_of (c.token);
    }
  // The environment belongs to the whole process, so the variable is cleared for the tests that
  // run later.
  g_unsetenv ("PKCS11_LOGIN_TOKEN_NAME");
}

} // namespace
