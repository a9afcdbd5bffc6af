/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* vtoken: sets up virtual token slots and inserts, removes and swaps their
 * tokens, for the virtual token driver loaded in other processes. */
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "keys.h"
#include "objects.h"
#include "state.h"
#include "store.h"

namespace {

using vtoken::Layout;
using vtoken::SlotState;
using vtoken::Store;

// Each command parses its arguments into Args, opens a Session that locks the state and reads the
// layout, checks the input, and only then writes slots through the Store. Errors travel as a
// thrown Failure from wherever they are found up to main, which prints the message and turns its
// status into the exit status. The table kCommands drives both dispatch and help, and mode_kinds
// does the same for the settings of the mode command. A slot's modes outlive its tokens: a new or
// removed token starts from empty_slot, which carries them over.
constexpr int kFailed = 1;
// Bad input covers what the user typed and the files named on the command line; kFailed covers the
// state directory and slots in the wrong condition for the command.
constexpr int kBadInput = 2;

// Not derived from std::exception, so main needs a handler of its own for it; that handler is what
// keeps the two exit statuses apart.
struct Failure {
  int status;
  std::string message;
};

// Throws rather than calling exit, so the stack unwinds and a Session on it is destroyed before
// main prints the message.
[[noreturn]] void
fail (int status, const std::string &message)
{
  throw Failure{status, message};
}

// Adapts functions that return an error text, empty on success, to the Failure scheme. Such a
// failure always exits with kFailed, so checks of user input call fail with kBadInput themselves.
void
check (const std::string &error)
{
  if (!error.empty ())
    fail (kFailed, error);
}

/* A command's usage, from the table of commands below. */
std::string usage (const std::string &command);

// The command must be spelled as in kCommands; usage gives back any other name unchanged, and the
// message would then show no arguments.
[[noreturn]] void
fail_usage (const std::string &command)
{
  fail (kBadInput, "usage: vtoken " + usage (command));
}

unsigned long
parse_number (const std::string &text, const char *what)
{
  // strtoul would skip leading blanks and accept a sign, turning "-1" into the largest unsigned
  // long, so the first character must be a digit. This also refuses an empty text.
  if (text.empty () || text[0] < '0' || text[0] > '9')
    fail (kBadInput, std::string ("invalid ") + what + ": \"" + text + "\"");
  // strtoul reports overflow only through errno and does not clear it on success, so an older
  // error must be reset first.
  errno = 0;
  char *end = nullptr;
  unsigned long value = std::strtoul (text.c_str (), &end, 10);
  // With "12x" the end pointer stops at the x, so trailing characters are refused as well as
  // overflow.
  if (errno || *end)
    fail (kBadInput, std::string ("invalid ") + what + ": \"" + text + "\"");
  return value;
}

/* Positional arguments and --name VALUE options of one command. */
struct Args {
  std::vector<std::string> positional;
  // In command line order, with repeated options kept as separate entries; read_pairs relies on
  // this order to match certificates with keys.
  std::vector<std::pair<std::string, std::string>> options;

  // Options and positional arguments may be mixed in any order. An option that may repeat must be
  // in known as well as in repeatable, because known is checked first. Throws a Failure on bad
  // input, so an Args that exists has only known options, each with a value.
  Args (const std::vector<std::string> &argv, const std::vector<std::string> &known,
        const std::vector<std::string> &repeatable = {})
  {
    for (std::size_t i = 0; i < argv.size (); i++)
      {
        const std::string &a = argv[i];
        // Only words longer than the two dashes count as options; a bare "--" or a word with one
        // dash is positional.
        if (a.size () > 2 && a.compare (0, 2, "--") == 0)
          {
            bool ok = false;
            for (const auto &k : known)
              ok = ok || k == a;
            if (!ok)
              fail (kBadInput, "unknown option " + a);
            if (i + 1 >= argv.size ())
              fail (kBadInput, "option " + a + " needs a value");
            bool again = false;
            for (const auto &r : repeatable)
              again = again || r == a;
            for (const auto &o : options)
              if (o.first == a && !again)
                fail (kBadInput, "option " + a + " given twice");
            // The value is consumed here whatever it looks like, so a PIN or label starting with
            // dashes works as an option's value.
            options.emplace_back (a, argv[++i]);
          }
        else
          positional.push_back (a);
      }
  }

  // Returns null when the option was not given, which differs from an empty value. The pointer
  // refers into options and is valid only as long as this Args. For a repeatable option it gives
  // just the first value; use values for those.
  const std::string *option (const char *name) const
  {
    for (const auto &o : options)
      if (o.first == name)
        return &o.second;
    return nullptr;
  }

  std::vector<std::string> values (const char *name) const
  {
    std::vector<std::string> out;
    for (const auto &o : options)
      if (o.first == name)
        out.push_back (o.second);
    return out;
  }

  // Run it before reading positional by index: the commands use positional[0] and positional[1]
  // without a further check.
  void expect (std::size_t n, const std::string &command) const
  {
    if (positional.size () != n)
      fail_usage (command);
  }
};

/* A store whose layout exists, locked for this command. */
struct Session {
  Store store;
  Layout layout;

  // The lock is taken before the layout is read, so the slot ids checked by slot_id belong to the
  // state this command then changes. Fails when there is no usable layout, which is why cmd_init
  // works on a Store directly.
  Session () : store (vtoken::default_state_dir ())
  {
    check (store.lock ());
    std::string error;
    auto l = store.layout (error);
    if (!l)
      fail (kFailed, error);
    layout = *l;
  }

  unsigned long slot_id (const std::string &text) const
  {
    unsigned long id = parse_number (text, "slot");
    // The lower bound is tested first so that the subtraction cannot wrap, and subtracting avoids
    // computing first_id + count, which could overflow. With first_id 4 and count 3, id 6 gives 2
    // and passes, while 7 gives 3 and is refused.
    if (id < layout.first_id || id - layout.first_id >= layout.count)
      fail (kBadInput, "unknown slot " + text + " (slots are " + std::to_string (layout.first_id) + " to " +
                           std::to_string (layout.first_id + layout.count - 1) + ")");
    return id;
  }

  // For commands that need a readable slot. Those that must cope with a malformed one (cmd_remove,
  // cmd_list, show_modes) ask the store themselves.
  SlotState slot (unsigned long id) const
  {
    std::string error;
    auto s = store.slot (id, error);
    if (!s)
      fail (kFailed, error);
    return *s;
  }
};

/* An empty slot with the modes of old, which are the slot's, not a token's. */
SlotState
empty_slot (const SlotState &old)
{
  // Every field not copied below keeps its default, so the PIN, the label, the objects and the
  // count of wrong PINs do not pass from one token to the next. A new per-slot mode must be copied
  // here, or it is lost at the next insert or remove.
  SlotState slot;
  slot.login = old.login;
  slot.pin_tries = old.pin_tries;
  slot.writable = old.writable;
  return slot;
}

/* A new token instance from LABEL and the --pin/--serial options. */
SlotState
new_token (const SlotState &old, const std::string &label, const Args &args)
{
  // The check functions return the reason for a refusal, or an empty string when the value is
  // acceptable.
  std::string why = vtoken::check_label (label);
  if (!why.empty ())
    fail (kBadInput, why);
  SlotState token = empty_slot (old); /* the slot's modes */
  token.present = true;
  token.label = label;
  // A fresh id for each token, even when label and serial are the same as before. It also names
  // the token's stored objects in cmd_insert.
  token.instance = vtoken::random_id ();
  if (const std::string *pin = args.option ("--pin"))
    {
      why = vtoken::check_pin (*pin);
      if (!why.empty ())
        fail (kBadInput, why);
      token.pin = *pin;
    }
  if (const std::string *serial = args.option ("--serial"))
    {
      why = vtoken::check_serial (*serial);
      if (!why.empty ())
        fail (kBadInput, why);
      token.serial = *serial;
    }
  else
    {
      // Without --serial the instance id doubles as the serial: 16 hex digits and the terminating
      // zero fill the buffer. An instance of 0xab gives "00000000000000ab".
      char buf[17];
      snprintf (buf, sizeof buf, "%016llx", static_cast<unsigned long long> (token.instance));
      token.serial = buf;
    }
  return token;
}

/* The certificate and key pairs of the KEYS options, checked as the driver
 * will check them. */
std::vector<vtoken::ObjectPair>
read_pairs (const Args &args)
{
  std::vector<vtoken::ObjectPair> pairs;
  // Takes the result of one read, with its error text, and tests the pair alone, so that a refusal
  // can name the files it came from. A set of several pairs is tested again as a whole at the end.
  auto add = [&] (std::optional<vtoken::ObjectPair> pair, const std::string &files, const std::string &error) {
    if (!pair)
      fail (kBadInput, error);
    std::string why;
    if (!vtoken::TokenObjects::create ({*pair}, why))
      fail (kBadInput, files + ": " + why);
    pairs.push_back (std::move (*pair));
  };
  // Certificates and keys are matched by position among their own kind, not by adjacency: --cert a
  // --cert b --key x --key y pairs a with x and b with y. Equal counts are therefore required.
  auto certs = args.values ("--cert"), keys = args.values ("--key");
  if (certs.size () != keys.size ())
    fail (kBadInput, "each --cert needs its --key");
  const std::string *password = args.option ("--pkcs12-password");
  auto bundles = args.values ("--pkcs12");
  if (password && bundles.empty ())
    fail (kBadInput, "--pkcs12-password goes with --pkcs12");
  // Checked before any file is opened, and counted over both ways of giving a pair.
  if (certs.size () + bundles.size () > vtoken::kPairsMax)
    fail (kBadInput, "a token holds at most " + std::to_string (vtoken::kPairsMax) + " certificates");
  std::string error;
  for (const auto &file : bundles)
    {
      // One password serves all the --pkcs12 files. Their pairs come first on the token, before
      // those of --cert and --key, whatever the order on the command line.
      auto pair = vtoken::read_pkcs12 (file, password ? *password : "", error);
      add (std::move (pair), file, error);
    }
  for (std::size_t i = 0; i < certs.size (); i++)
    {
      auto pair = vtoken::read_pair (certs[i], keys[i], error);
      add (std::move (pair), certs[i] + " and " + keys[i], error);
    }
  // A single pair has already passed this same test in add; with more, the pairs must also be
  // acceptable together.
  if (pairs.size () > 1 && !vtoken::TokenObjects::create (pairs, error))
    fail (kBadInput, error);
  return pairs;
}

void
cmd_init (const std::vector<std::string> &argv)
{
  Args args (argv, {"--slots", "--first-id"});
  args.expect (0, "init");
  const std::string *slots = args.option ("--slots");
  if (!slots)
    fail_usage ("init");
  Layout layout;
  layout.count = parse_number (*slots, "slot count");
  // Also guarantees that count - 1 does not wrap in the next range check and in the messages of
  // slot_id.
  if (layout.count < 1 || layout.count > vtoken::kSlotsMax)
    fail (kBadInput, "the slot count must be 1 to " + std::to_string (vtoken::kSlotsMax));
  if (const std::string *first = args.option ("--first-id"))
    layout.first_id = parse_number (*first, "first slot id");
  // The last id is first_id + count - 1 and must not wrap. With a count of 4, the largest first id
  // allowed is the maximum minus 3, which makes the last slot's id the maximum itself.
  if (layout.first_id > static_cast<unsigned long> (-1) - (layout.count - 1))
    fail (kBadInput, "the slot ids do not fit a PKCS #11 slot id");

  Store store (vtoken::default_state_dir ());
  check (store.create ());
  check (store.lock ());
  /* Slots first, then the layout: a reader never sees a listed slot with an
   * old token. */
  for (unsigned long i = 0; i < layout.count; i++)
    check (store.write_slot (layout.first_id + i, SlotState{}));
  // Init resets everything, on an existing state too: the tokens and modes of the listed slots and
  // the wait mode all return to their defaults.
  check (store.write_wait (vtoken::WaitState{}));
  check (store.write_layout (layout));
  // Cleaning up waits until the new layout is written, since until then the old one may still list
  // the slots that go.
  store.remove_other_slots (layout);
  store.remove_unused_objects ();
}

// Serves both insert and swap, which differ only in whether the slot must be empty or occupied.
// All input, including the key files, is read and checked before the first write, so bad input
// leaves the slot as it was.
void
cmd_insert (const std::vector<std::string> &argv, bool swap)
{
  Args args (argv, {"--pin", "--serial", "--cert", "--key", "--pkcs12", "--pkcs12-password"},
             {"--cert", "--key", "--pkcs12"});
  args.expect (2, swap ? "swap" : "insert");
  Session s;
  unsigned long id = s.slot_id (args.positional[0]);
  SlotState old = s.slot (id);
  SlotState token = new_token (old, args.positional[1], args);
  std::vector<vtoken::ObjectPair> pairs = read_pairs (args);
  if (!swap && old.present)
    fail (kFailed, "slot " + std::to_string (id) + " already holds a token (use \"vtoken swap\")");
  if (swap && !old.present)
    fail (kFailed, "slot " + std::to_string (id) + " holds no token (use \"vtoken insert\")");
  if (!pairs.empty ())
    {
      std::string error;
      // Turns the pairs into the form kept in the state. The private keys in pairs are wiped right
      // after, before the result is looked at, so that a failure here does not leave them in
      // memory.
      auto stored = vtoken::TokenObjects::store_pairs (pairs, error);
      for (auto &pair : pairs)
        OPENSSL_cleanse (pair.key.data (), pair.key.size ());
      if (!stored)
        fail (kBadInput, error);
      // The objects are written before the slot that refers to them, so a reader that sees the new
      // token can find its objects.
      error = s.store.write_objects (token.instance, *stored);
      // Wiped before check, which may throw and would skip it.
      vtoken::cleanse_objects (*stored);
      check (error);
      // Tells readers that objects are stored under this instance; cmd_list loads them only when
      // this is set.
      token.objects = 1;
    }
  // The one write that makes the token appear. For a swap it replaces the old token directly, so
  // no empty slot is written in between.
  check (s.store.write_slot (id, token));
  // After a swap no slot refers to the old token's objects any more, so they can go; before the
  // write above they were still in use.
  s.store.remove_unused_objects ();
}

void
cmd_remove (const std::vector<std::string> &argv)
{
  Args args (argv, {});
  args.expect (1, "remove");
  Session s;
  unsigned long id = s.slot_id (args.positional[0]);
  std::string error;
  // Not s.slot, which would fail on a malformed file. Only a readable slot known to be empty is
  // refused. When the old state cannot be read, its modes are lost too and the slot goes back to
  // the default ones.
  auto old = s.store.slot (id, error);
  if (old && !old->present)
    fail (kFailed, "slot " + std::to_string (id) + " holds no token");
  /* A malformed slot file is replaced: removing is the way out of it. */
  check (s.store.write_slot (id, empty_slot (old ? *old : SlotState{})));
  s.store.remove_unused_objects ();
}

void
cmd_unlock (const std::vector<std::string> &argv)
{
  Args args (argv, {});
  args.expect (1, "unlock");
  Session s;
  unsigned long id = s.slot_id (args.positional[0]);
  SlotState slot = s.slot (id);
  if (!slot.present)
    fail (kFailed, "slot " + std::to_string (id) + " holds no token");
  // Only the count changes. The instance stays the same, so this is still the same token, with its
  // PIN and objects, and not a new insertion.
  slot.pin_failures = 0;
  check (s.store.write_slot (id, slot));
}

void
cmd_cycle (const std::vector<std::string> &argv)
{
  Args args (argv, {"--count", "--pin"});
  args.expect (2, "cycle");
  const std::string *count_text = args.option ("--count");
  if (!count_text)
    fail_usage ("cycle");
  unsigned long count = parse_number (*count_text, "count");
  Session s;
  unsigned long id = s.slot_id (args.positional[0]);
  SlotState old = s.slot (id);
  new_token (old, args.positional[1], args); /* checks the input before any change */
  if (old.present)
    fail (kFailed, "slot " + std::to_string (id) + " already holds a token");
  // Each round calls new_token again, so every insertion has its own instance and, as cycle takes
  // no --serial, its own serial. There is no pause between the writes. A count of 0 is accepted
  // and writes nothing.
  for (unsigned long i = 0; i < count; i++)
    {
      check (s.store.write_slot (id, new_token (old, args.positional[1], args)));
      // Built from old, read before the loop, so the slot ends up empty with the modes it had at
      // the start.
      check (s.store.write_slot (id, empty_slot (old)));
    }
}

/* The settings of `vtoken mode`: the wait mode for every process, and
 * the modes of each slot, kept across its tokens. */
struct ModeChoice {
  // Shown as the first column in the help; it may be a placeholder such as "N" and not a value to
  // type.
  std::string name;
  std::string help;
};

// One row of the table behind cmd_mode, show_modes and the help. A row fills in either show and
// set or show_slot and set_slot and leaves the other two null; the callers test these pointers to
// tell whether a SLOT argument is expected. The setters refuse a bad value by throwing, before
// anything is written.
struct ModeKind {
  const char *name;
  const char *value; /* what the help calls the value */
  const char *help;
  std::vector<ModeChoice> choices; /* the values, listed under the help */
  std::string values;              /* for the usage: "a|b|c" */
  /* Either a setting of the whole state, or one per slot. */
  std::string (*show) (const Store &store);
  void (*set) (Store &store, const std::string &value);
  std::string (*show_slot) (const SlotState &slot);
  void (*set_slot) (SlotState &slot, const std::string &value);
};

const std::vector<ModeKind> &
mode_kinds ()
{
  // Built once, on the first call, by a lambda that is called on the spot. Being static, the table
  // outlives every reference handed out.
  static const std::vector<ModeKind> kinds = [] {
    std::vector<ModeChoice> waits, logins;
    for (const auto &m : vtoken::wait_modes ())
      waits.push_back ({m.name, m.help});
    for (const auto &m : vtoken::login_modes ())
      logins.push_back ({m.name, m.help});
    return std::vector<ModeKind>{
        {"wait", "MODE", "how C_WaitForSlotEvent behaves in every\nprocess that loads the driver; MODE is one of:",
         waits, vtoken::wait_mode_names (),
         [] (const Store &store) { return std::string (vtoken::wait_mode_name (store.wait ().mode)); },
         [] (Store &store, const std::string &value) {
           auto mode = vtoken::wait_mode_from_name (value);
           if (!mode)
             fail (kBadInput, "unknown wait mode \"" + value + "\"");
           // A mode that uses a nonce gets a new random one each time it is set, so setting the
           // same mode again still changes the stored state; the others store 0.
           check (store.write_wait ({*mode, vtoken::wait_mode_has_nonce (*mode) ? vtoken::random_id () : 0}));
         },
         nullptr, nullptr},
        {"login", "MODE", "the login its tokens need; MODE is one of:", logins, vtoken::login_mode_names (), nullptr,
         nullptr, [] (const SlotState &slot) { return std::string (vtoken::login_name (slot.login)); },
         [] (SlotState &slot, const std::string &value) {
           auto login = vtoken::login_from_name (value);
           if (!login)
             fail (kBadInput, "unknown login mode \"" + value + "\"");
           slot.login = *login;
         }},
        {"pin-tries",
         "N",
         "how many wrong PINs in a row lock the slot's\ntokens, as on a real card:",
         {{"N", "1 to " + std::to_string (vtoken::kPinTriesMax) +
                    ": each wrong PIN counts down, the\n"
                    "token flags tell when few are left, a locked\ntoken answers CKR_PIN_LOCKED until "
                    "\"vtoken\nunlock\" or a new token"},
          {"unlimited", "no limit (default)"}},
         "N|unlimited",
         nullptr,
         nullptr,
         [] (const SlotState &slot) {
           // A stored 0 means no limit, which is why 0 is refused as a typed number and
           // "unlimited" is the way to get it.
           return slot.pin_tries ? std::to_string (slot.pin_tries) : std::string ("unlimited");
         },
         [] (SlotState &slot, const std::string &value) {
           if (value == "unlimited")
             {
               slot.pin_tries = 0;
               return;
             }
           unsigned long n = parse_number (value, "number of PIN tries");
           // The range is checked on the unsigned long, before the cast: where unsigned has 32
           // bits, 4294967297 would otherwise be cut down to 1 and accepted.
           if (n < 1 || n > vtoken::kPinTriesMax)
             fail (kBadInput, "the PIN tries are 1 to " + std::to_string (vtoken::kPinTriesMax) + " or unlimited");
           slot.pin_tries = static_cast<unsigned> (n);
         }},
        {"writable",
         "yes|no",
         "whether clients may change the slot's tokens:",
         {{"yes", "make keys, write, change and destroy objects;\nwhat they make stays until the token is removed"},
          {"no", "the objects stay as inserted (default)"}},
         "yes|no",
         nullptr,
         nullptr,
         [] (const SlotState &slot) { return std::string (slot.writable ? "yes" : "no"); },
         [] (SlotState &slot, const std::string &value) {
           if (value != "yes" && value != "no")
             fail (kBadInput, "unknown writable mode \"" + value + "\" (yes or no)");
           slot.writable = value == "yes";
         }},
    };
  }();
  return kinds;
}

// For the row pin-tries this gives "mode pin-tries SLOT N|unlimited"; for wait, which has no slot,
// the word SLOT is left out.
std::string
mode_usage (const ModeKind &kind)
{
  return std::string ("mode ") + kind.name + (kind.set_slot ? " SLOT " : " ") + kind.values;
}

/* The modes of the whole state, then, with_slots, those of each slot. */
void
show_modes (const Session &s, bool with_slots)
{
  for (const auto &kind : mode_kinds ())
    if (kind.show)
      printf ("%s %s\n", kind.name, kind.show (s.store).c_str ());
  if (!with_slots)
    return;
  // Grouped by mode and then by slot, so the lines read like the arguments of the mode command
  // that would set them. A slot that cannot be read gets a "malformed" line under each mode
  // instead of ending the output.
  for (const auto &kind : mode_kinds ())
    if (kind.show_slot)
      for (unsigned long i = 0; i < s.layout.count; i++)
        {
          unsigned long id = s.layout.first_id + i;
          std::string error;
          auto slot = s.store.slot (id, error);
          printf ("%s %lu %s\n", kind.name, id, slot ? kind.show_slot (*slot).c_str () : "malformed");
        }
}

void
cmd_mode (const std::vector<std::string> &argv)
{
  Args args (argv, {});
  Session s;
  if (args.positional.empty ())
    {
      show_modes (s, true);
      return;
    }
  const std::string &what = args.positional[0];
  for (const auto &kind : mode_kinds ())
    {
      if (what != kind.name)
        continue;
      // The count includes the mode's own name: "wait" and a value make 2, "login", a slot and a
      // value make 3.
      if (args.positional.size () != (kind.set_slot ? 3 : 2))
        fail (kBadInput, "usage: vtoken " + mode_usage (kind));
      if (!kind.set_slot)
        {
          kind.set (s.store, args.positional[1]);
          return;
        }
      unsigned long id = s.slot_id (args.positional[1]);
      // The whole slot is read, one field is changed and all of it is written back, under the
      // Session's lock. A token in the slot stays in place, with its instance and its count of
      // wrong PINs.
      SlotState slot = s.slot (id);
      kind.set_slot (slot, args.positional[2]);
      check (s.store.write_slot (id, slot));
      return;
    }
  fail (kBadInput, "unknown mode \"" + what + "\" (see vtoken --help)");
}

void
cmd_list (const std::vector<std::string> &argv)
{
  Args args (argv, {});
  args.expect (0, "list");
  Session s;
  for (unsigned long i = 0; i < s.layout.count; i++)
    {
      unsigned long id = s.layout.first_id + i;
      std::string error;
      // Asks the store directly, so one malformed slot takes one line and the others are still
      // listed.
      auto slot = s.store.slot (id, error);
      if (!slot)
        {
          printf ("%lu malformed\n", id);
          continue;
        }
      /* The slot's modes where they are not the defaults. */
      std::string modes = std::string (" login=") + vtoken::login_name (slot->login);
      if (slot->pin_tries)
        modes += " pin-tries=" + std::to_string (slot->pin_tries);
      if (slot->writable)
        modes += " writable=yes";
      if (!slot->present)
        {
          printf ("%lu empty%s\n", id, modes.c_str ());
          continue;
        }
      std::string pin = slot->pin.empty () ? "none" : "set"; /* never the PIN itself */
      // With pin_tries 3, a third failure shows " locked" while two show " wrong-pins=2". Without
      // a limit the token is never shown as locked, but its failures are still counted here.
      if (slot->pin_tries && slot->pin_failures >= slot->pin_tries)
        pin += " locked";
      else if (slot->pin_failures)
        pin += " wrong-pins=" + std::to_string (slot->pin_failures);
      std::string objects;
      if (slot->objects)
        {
          // Loads the full objects just to count them, which is why they are wiped again below.
          // Objects that cannot be read mark this line only, and the slot is still shown as
          // present.
          auto stored = s.store.objects (*slot);
          if (!stored)
            objects = " objects=malformed";
          else
            {
              auto certs = std::count_if (stored->objects.begin (), stored->objects.end (),
                                          [] (const auto &o) { return o.object_class == CKO_CERTIFICATE; });
              objects =
                  " certificates=" + std::to_string (certs) + " objects=" + std::to_string (stored->objects.size ());
              vtoken::cleanse_objects (*stored);
            }
        }
      printf ("%lu present label=\"%s\" serial=%s%s pin=%s%s\n", id, slot->label.c_str (), slot->serial.c_str (),
              modes.c_str (), pin.c_str (), objects.c_str ());
    }
  show_modes (s, false);
}

/* The driver installed beside this command (bindir/../lib/pkcs11/), or,
 * in the build tree, the one in the command's own directory. */
std::string
installed_driver_path ()
{
  namespace fs = std::filesystem;
  // With an error code the filesystem calls report failure through it instead of throwing, so
  // --version still prints its output when the path cannot be found.
  std::error_code error;
  // On Linux this link leads to the running executable itself, however the command was called,
  // which argv[0] would not tell.
  fs::path self = fs::read_symlink ("/proc/self/exe", error);
  if (error)
    return "";
  fs::path beside = self.parent_path () / "libvtoken-pkcs11.so";
  fs::path installed = (self.parent_path () / VTOKEN_BIN_TO_DRIVER).lexically_normal ();
  // The driver in the build directory is chosen only when it exists and the installed one does
  // not. When neither exists, the installed path is returned all the same, as the place where the
  // driver belongs.
  if (!fs::exists (installed, error) && fs::exists (beside, error))
    return beside.string ();
  return installed.string ();
}

void
cmd_keygen (const std::vector<std::string> &argv)
{
  // Opens no Session: making a test key needs neither an initialised state nor its lock.
  Args args (argv, {"--cert", "--key", "--cn", "--days"});
  args.expect (1, "keygen");
  const std::string *cert = args.option ("--cert");
  const std::string *key = args.option ("--key");
  if (!cert || !key)
    fail_usage ("keygen");
  const std::string &type = args.positional[0];
  if (type != "rsa" && type != "ec")
    fail (kBadInput, "unknown key type \"" + type + "\" (rsa or ec)");
  const std::string *cn = args.option ("--cn");
  std::string name = cn ? *cn : "vtoken test certificate";
  // The check returns an empty text for an acceptable name, hence the double negation. The empty
  // name is tested separately.
  if (name.empty () || !vtoken::check_object_label (name).empty ())
    fail (kBadInput, "the common name must be 1 to " + std::to_string (vtoken::kObjectLabelMax) +
                         " bytes without control characters");
  long days = 365;
  // A number too large for long turns negative in this cast and is then refused by the range
  // check.
  if (const std::string *d = args.option ("--days"))
    days = static_cast<long> (parse_number (*d, "number of days"));
  if (days < 1 || days > 36500)
    fail (kBadInput, "the certificate is valid for 1 to 36500 days");
  check (vtoken::make_test_pair (type == "rsa" ? vtoken::KeyKind::rsa : vtoken::KeyKind::ec, name, days, *cert, *key));
}

/* Every command, in the order the help lists them. */
struct Command {
  const char *name;
  const char *usage; /* after the name */
  const char *help;
  // Receives the arguments after the command's name. Returning means success; failures are thrown.
  void (*run) (const std::vector<std::string> &args);
};

// The names here must match those the commands pass to expect and fail_usage, which look up their
// usage text in this table. The usage of mode is empty because help_text lists its settings from
// mode_kinds.
const Command kCommands[] = {
    {"init", "--slots N [--first-id K]", "set up N empty slots with ids K.. (default 0)", cmd_init},
    {"insert", "SLOT LABEL [--pin PIN] [--serial S] [KEYS]", "insert a new token into an empty slot",
     [] (const std::vector<std::string> &args) { cmd_insert (args, false); }},
    {"remove", "SLOT", "remove the slot's token", cmd_remove},
    {"swap", "SLOT LABEL [--pin PIN] [--serial S] [KEYS]",
     "replace the slot's token with a new one,\nwith no removal in between",
     [] (const std::vector<std::string> &args) { cmd_insert (args, true); }},
    {"cycle", "SLOT LABEL --count K [--pin PIN]", "insert and remove a token K times, fast", cmd_cycle},
    {"unlock", "SLOT", "forget the wrong PINs given to the slot's token", cmd_unlock},
    {"keygen", "rsa|ec --cert FILE --key FILE [--cn NAME] [--days N]",
     "make an RSA 2048 or EC P-256 test key and a\nself-signed certificate for it (PEM, new files)", cmd_keygen},
    {"list", "", "show the slots, their tokens and modes", cmd_list},
    {"mode", "", "show the modes", cmd_mode},
};

std::string
usage (const std::string &command)
{
  // The blank is added only when there are arguments, so "remove" gives "remove SLOT" and "list"
  // stays "list".
  for (const auto &c : kCommands)
    if (command == c.name)
      return std::string (c.name) + (*c.usage ? " " : "") + c.usage;
  return command;
}

/* One entry of the help: its first column, then its text from column 34
 * (on the next line when the first column is too wide). */
void
add_entry (std::string &out, std::size_t indent, const std::string &first, const std::string &text,
           std::size_t column = 34)
{
  std::string line = std::string (indent, ' ') + first;
  std::size_t start = 0;
  // The comparison includes the end of the text, so an entry with an empty text still prints its
  // first column once.
  while (start <= text.size ())
    {
      std::size_t end = std::min (text.find ('\n', start), text.size ());
      // At least one blank must separate the columns. "remove SLOT" with indent 2 takes 13
      // characters and is padded to 34; the entry for cycle takes 40, so it gets a line of its own
      // and its text starts on the next.
      if (line.size () + 1 > column)
        {
          out += line + "\n";
          line.clear ();
        }
      line.resize (column, ' ');
      out += line + text.substr (start, end - start) + "\n";
      // Later lines of the text start from an empty line, which the padding turns into blanks up
      // to the column.
      line.clear ();
      start = end + 1;
    }
}

std::string
help_text ()
{
  std::string out =
      "Usage: vtoken COMMAND [ARGS...]\n"
      "Controls the virtual token slots of the virtual PKCS #11 driver.\n"
      "\n"
      "Commands (SLOT is a slot id, K..K+N-1):\n";
  for (const auto &c : kCommands)
    add_entry (out, 2, usage (c.name), c.help);
  for (const auto &kind : mode_kinds ())
    {
      add_entry (out, 2, std::string ("mode ") + kind.name + (kind.set_slot ? " SLOT " : " ") + kind.value, kind.help);
      // The values of a mode are set deeper than the mode itself, with a narrower first column, so
      // they read as a list under it.
      for (const auto &choice : kind.choices)
        add_entry (out, 6, choice.name, choice.help, 24);
    }
  add_entry (out, 2, "--version", "show the version and the installed driver");
  out +=
      "\n"
      "KEYS puts certificates with their private keys on the token, each pair as\n"
      "  --cert FILE --key FILE          a certificate and its key, PEM or DER\n"
      "  --pkcs12 FILE [--pkcs12-password W]\n"
      "                                  the certificate and key of a PKCS #12 file\n"
      "and may be given up to 8 times (RSA keys, or EC keys on P-256, P-384, P-521).\n"
      "\n"
      "Labels hold 1 to 32 bytes, serials 1 to 16, PINs 1 to 64, none of them\n"
      "control characters; labels and serials do not end with a blank.\n"
      "The state lives in $VTOKEN_DIR; when that is unset, in $XDG_RUNTIME_DIR/vtoken,\n"
      "else /run/vtoken for root, else /tmp/vtoken-UID.\n"
      "Exit status: 0 on success, 1 when the state cannot be used, 2 on bad input.\n";
  return out;
}

int
run (int argc, char **argv)
{
  if (argc < 2)
    fail (kBadInput, "no command given (see vtoken --help)");
  std::string command = argv[1];
  // Tested before the search for --help, so it wins when both are given.
  if (command == "--version")
    {
      printf ("vtoken %s\ndriver: %s\n", VTOKEN_VERSION, installed_driver_path ().c_str ());
      return 0;
    }
  std::vector<std::string> rest (argv + 2, argv + argc);
  bool help = command == "-h" || command == "help";
  // Looks at every argument, even one that would be an option's value, so that --help after any
  // command prints the help and runs nothing.
  for (int i = 1; i < argc; i++)
    help = help || std::strcmp (argv[i], "--help") == 0;
  if (help)
    {
      fputs (help_text ().c_str (), stdout);
      return 0;
    }
  for (const auto &c : kCommands)
    if (command == c.name)
      {
        c.run (rest);
        return 0;
      }
  fail (kBadInput, "unknown command \"" + command + "\" (see vtoken --help)");
}

} // namespace

int
main (int argc, char **argv)
{
  try
    {
      int status = run (argc, argv);
      // Output to stdout is buffered, so a full disk may show up only at this flush. Without it a
      // listing that was never written could still end with status 0.
      if (fflush (stdout) != 0)
        {
          fprintf (stderr, "vtoken: cannot write the output: %s\n", std::strerror (errno));
          return kFailed;
        }
      return status;
    }
  catch (const Failure &f)
    {
      fprintf (stderr, "vtoken: %s\n", f.message.c_str ());
      return f.status;
    }
  catch (const std::exception &e)
    {
      fprintf (stderr, "vtoken: %s\n", e.what ());
      return kFailed;
    }
}
