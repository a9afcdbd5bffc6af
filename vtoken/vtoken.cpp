/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* vtoken: sets up virtual token slots and inserts, removes and swaps their
 * tokens, for the virtual token driver loaded in other processes. */
#include <openssl/crypto.h>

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

// These values are part of the command's interface: kHelp documents them as exit statuses, so both
// have to change together.
constexpr int kFailed = 1;
constexpr int kBadInput = 2;

// Printed as it stands by run(). The limits on labels, serials, PINs and pairs are spelled out
// here, so a change to the constants in state.h needs a change here too.
const char kHelp[] =
    "Usage: vtoken COMMAND [ARGS...]\n"
    "Controls the virtual token slots of the virtual PKCS #11 driver.\n"
    "\n"
    "Commands (SLOT is a slot id, K..K+N-1):\n"
    "  init --slots N [--first-id K]   set up N empty slots with ids K.. (default 0)\n"
    "  insert SLOT LABEL [--pin PIN] [--serial S] [KEYS]\n"
    "                                  insert a new token into an empty slot\n"
    "  remove SLOT                     remove the slot's token\n"
    "  swap SLOT LABEL [--pin PIN] [--serial S] [KEYS]\n"
    "                                  replace the slot's token with a new one,\n"
    "                                  with no removal in between\n"
    "  cycle SLOT LABEL --count K [--pin PIN]\n"
    "                                  insert and remove a token K times, fast\n"
    "  keygen rsa|ec --cert FILE --key FILE [--cn NAME] [--days N]\n"
    "                                  make an RSA 2048 or EC P-256 test key and a\n"
    "                                  self-signed certificate for it (PEM, new files)\n"
    "  list                            show the slots, their tokens and modes\n"
    "  mode                            show the modes\n"
    "  mode wait block|unsupported|error|error-once|no-event|not-initialized|sigpipe\n"
    "                                  how C_WaitForSlotEvent behaves:\n"
    "                                    block        wait for a change (default)\n"
    "                                    unsupported  answer CKR_FUNCTION_NOT_SUPPORTED,\n"
    "                                                 so NSS polls instead\n"
    "                                    error        fail with CKR_DEVICE_ERROR\n"
    "                                    error-once   fail once in each process, then block\n"
    "                                    no-event     return CKR_NO_EVENT at once, every time\n"
    "                                    not-initialized\n"
    "                                                 return CKR_CRYPTOKI_NOT_INITIALIZED\n"
    "                                                 at once, every time\n"
    "                                    sigpipe      write on a socket whose peer is gone\n"
    "                                                 (the process gets SIGPIPE), then block\n"
    "  mode login SLOT none|required|protected\n"
    "                                  the slot's tokens need no login (default),\n"
    "                                  require login with the PIN, or require\n"
    "                                  login over a protected authentication path\n"
    "  --version                       show the version and the installed driver's path\n"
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

// Thrown by fail() and caught in main, which prints the message and returns the status. It is not
// derived from std::exception, so main needs a handler of its own for it.
struct Failure {
  int status;
  std::string message;
};

// Throws instead of calling exit(), so that the destructors on the way up to main run and Store
// gives up its lock.
[[noreturn]] void
fail (int status, const std::string &message)
{
  throw Failure{status, message};
}

// Adapts the functions that return an empty string on success and a reason otherwise. Such a
// failure exits with kFailed, so problems with the user's arguments go through fail() with
// kBadInput instead.
void
check (const std::string &error)
{
  if (!error.empty ())
    fail (kFailed, error);
}

unsigned long
parse_number (const std::string &text, const char *what)
{
  // strtoul would skip leading blanks and accept a sign, reading "-1" as the largest unsigned
  // long, so the text has to start with a digit.
  if (text.empty () || text[0] < '0' || text[0] > '9')
    fail (kBadInput, std::string ("invalid ") + what + ": \"" + text + "\"");
  errno = 0;
  char *end = nullptr;
  unsigned long value = std::strtoul (text.c_str (), &end, 10);
  // errno shows a number that does not fit, and *end shows text left after the digits, as in "3x".
  if (errno || *end)
    fail (kBadInput, std::string ("invalid ") + what + ": \"" + text + "\"");
  return value;
}

/* Positional arguments and --name VALUE options of one command. */
struct Args {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;

  // known lists the options the command accepts, repeatable those that may come more than once. An
  // option that may repeat has to be in both lists, as known is checked first.
  Args (const std::vector<std::string> &argv, const std::vector<std::string> &known,
        const std::vector<std::string> &repeatable = {})
  {
    for (std::size_t i = 0; i < argv.size (); i++)
      {
        const std::string &a = argv[i];
        // A bare "--" and words with a single dash such as "-x" count as positional arguments.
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
            // The next argument is taken as the value whatever it looks like, so "--pin --serial"
            // sets the PIN to "--serial". The increment keeps the loop from reading the value
            // again as an argument.
            options.emplace_back (a, argv[++i]);
          }
        else
          positional.push_back (a);
      }
  }

  // Gives the first value, or null if the option is absent. For repeatable options use values(),
  // which keeps them all in the order given. The pointer leads into options and lives as long as
  // the Args object.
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

  void expect (std::size_t n, const char *usage) const
  {
    if (positional.size () != n)
      fail (kBadInput, std::string ("usage: vtoken ") + usage);
  }
};

/* A store whose layout exists, locked for this command. */
struct Session {
  Store store;
  Layout layout;

  Session () : store (vtoken::default_state_dir ())
  {
    // The layout is read after the lock is taken, so no other vtoken command can change it during
    // the session. If a later step throws, the store member is already built and its destructor
    // releases the lock.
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
    // The first test keeps the subtraction from wrapping; the second compares a distance, not an
    // end that could overflow. For first id 5 and count 3, the ids 5 to 7 have the distances 0 to
    // 2 and pass.
    if (id < layout.first_id || id - layout.first_id >= layout.count)
      fail (kBadInput, "unknown slot " + text + " (slots are " + std::to_string (layout.first_id) + " to " +
                           std::to_string (layout.first_id + layout.count - 1) + ")");
    return id;
  }

  // For commands that cannot go on without the slot's old state: a malformed file ends the
  // command. list, mode without arguments and remove call store.slot directly, because they have
  // to cope with such a file.
  SlotState slot (unsigned long id) const
  {
    std::string error;
    auto s = store.slot (id, error);
    if (!s)
      fail (kFailed, error);
    return *s;
  }
};

/* A new token instance from LABEL and the --pin/--serial options. */
SlotState
new_token (const SlotState &old, const std::string &label, const Args &args)
{
  // Bad input is reported through fail() with kBadInput, not check(), so that it exits with status
  // 2.
  std::string why = vtoken::check_label (label);
  if (!why.empty ())
    fail (kBadInput, why);
  SlotState token;
  token.present = true;
  token.login = old.login; /* a property of the slot, not of one token */
  token.label = label;
  // Each call makes a new instance, so a token inserted with the same label and PIN still differs
  // from the one before.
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
      // Without --serial the instance serves as the serial: its 16 hex digits fill the 16 bytes of
      // kSerialMax exactly, and buf has one more for the terminating zero.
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
  // Takes the result of one read: an empty pair means that reading failed and error says why. Each
  // pair is tried alone first, so that the message can name the files at fault.
  auto add = [&] (std::optional<vtoken::ObjectPair> pair, const std::string &files, const std::string &error) {
    if (!pair)
      fail (kBadInput, error);
    std::string why;
    if (!vtoken::TokenObjects::create ({*pair}, why))
      fail (kBadInput, files + ": " + why);
    pairs.push_back (std::move (*pair));
  };
  auto certs = args.values ("--cert"), keys = args.values ("--key");
  // The options are matched by position, the first --cert with the first --key and so on, so
  // unequal counts would leave one without a partner.
  if (certs.size () != keys.size ())
    fail (kBadInput, "each --cert needs its --key");
  // One password serves for each --pkcs12 file, since this option may be given once only.
  const std::string *password = args.option ("--pkcs12-password");
  auto bundles = args.values ("--pkcs12");
  if (password && bundles.empty ())
    fail (kBadInput, "--pkcs12-password goes with --pkcs12");
  // Counted before any file is opened. parse_objects has the same limit and would refuse an
  // objects file with more pairs.
  if (certs.size () + bundles.size () > vtoken::kPairsMax)
    fail (kBadInput, "a token holds at most " + std::to_string (vtoken::kPairsMax) + " certificates");
  std::string error;
  // The PKCS #12 pairs come first, then the --cert and --key pairs, whatever their order on the
  // command line. This order sets the index of each pair in the objects file.
  for (const auto &file : bundles)
    {
      auto pair = vtoken::read_pkcs12 (file, password ? *password : "", error);
      add (std::move (pair), file, error);
    }
  for (std::size_t i = 0; i < certs.size (); i++)
    {
      auto pair = vtoken::read_pair (certs[i], keys[i], error);
      add (std::move (pair), certs[i] + " and " + keys[i], error);
    }
  // Tries the pairs together, to find what is wrong with the combination rather than with one of
  // them. A single pair has already passed the same test in add.
  if (pairs.size () > 1 && !vtoken::TokenObjects::create (pairs, error))
    fail (kBadInput, error);
  return pairs;
}

// Keeps the login mode, which belongs to the slot, and resets the token fields. The sequence
// number of 0 does not matter, since write_slot sets a new one.
SlotState
empty_slot (const SlotState &old)
{
  SlotState slot;
  slot.login = old.login;
  return slot;
}

void
cmd_init (const std::vector<std::string> &argv)
{
  Args args (argv, {"--slots", "--first-id"});
  args.expect (0, "init --slots N [--first-id K]");
  const std::string *slots = args.option ("--slots");
  if (!slots)
    fail (kBadInput, "usage: vtoken init --slots N [--first-id K]");
  // The arguments are checked before the directory is created or the lock taken, so a mistake here
  // leaves existing state as it was.
  Layout layout;
  layout.count = parse_number (*slots, "slot count");
  if (layout.count < 1 || layout.count > vtoken::kSlotsMax)
    fail (kBadInput, "the slot count must be 1 to " + std::to_string (vtoken::kSlotsMax));
  if (const std::string *first = args.option ("--first-id"))
    layout.first_id = parse_number (*first, "first slot id");
  if (layout.first_id > static_cast<unsigned long> (-1) - (layout.count - 1))
    fail (kBadInput, "the slot ids do not fit a PKCS #11 slot id");

  // Uses Store directly: Session would fail on a first run, when there is no layout to read yet.
  Store store (vtoken::default_state_dir ());
  check (store.create ());
  check (store.lock ());
  /* Slots first, then the layout: a reader never sees a listed slot with an
   * old token. */
  for (unsigned long i = 0; i < layout.count; i++)
    check (store.write_slot (layout.first_id + i, SlotState{}));
  // A second init starts from the defaults: slots without tokens or login, and the blocking wait.
  check (store.write_wait (vtoken::WaitState{}));
  check (store.write_layout (layout));
  // Removal comes after the new layout, since readers may follow the old one until then. It also
  // means that write_slot still saw the old files and numbered the new slots above them.
  store.remove_other_slots (layout);
  store.remove_unused_objects ();
}

void
cmd_insert (const std::vector<std::string> &argv, bool swap)
{
  Args args (argv, {"--pin", "--serial", "--cert", "--key", "--pkcs12", "--pkcs12-password"},
             {"--cert", "--key", "--pkcs12"});
  // Positional argument 0 is the slot and 1 the label, so both must be there before they are used
  // below.
  args.expect (2, swap ? "swap SLOT LABEL [--pin PIN] [--serial S] [--cert FILE --key FILE] [--pkcs12 FILE]"
                       : "insert SLOT LABEL [--pin PIN] [--serial S] [--cert FILE --key FILE] [--pkcs12 FILE]");
  Session s;
  unsigned long id = s.slot_id (args.positional[0]);
  SlotState old = s.slot (id);
  SlotState token = new_token (old, args.positional[1], args);
  // The token and all key files are read and checked before the first write, so bad input leaves
  // the slot unchanged.
  std::vector<vtoken::ObjectPair> pairs = read_pairs (args);
  if (!swap && old.present)
    fail (kFailed, "slot " + std::to_string (id) + " already holds a token (use \"vtoken swap\")");
  if (swap && !old.present)
    fail (kFailed, "slot " + std::to_string (id) + " holds no token (use \"vtoken insert\")");
  // Must match what write_objects stores, as the slot file tells readers how many pairs to expect.
  // With 0 no objects file is written and the slot file has no "objects" line.
  token.objects = pairs.size ();
  if (!pairs.empty ())
    check (s.store.write_objects (token.instance, pairs));
  // The pairs are not used after this point; the slot file records just their number.
  for (auto &pair : pairs)
    OPENSSL_cleanse (pair.key.data (), pair.key.size ());
  check (s.store.write_slot (id, token));
  // After a swap the old token's objects file is no longer named by its slot. It goes only now,
  // because readers could still find it through the old slot file until write_slot replaced that.
  s.store.remove_unused_objects ();
}

void
cmd_remove (const std::vector<std::string> &argv)
{
  Args args (argv, {});
  args.expect (1, "remove SLOT");
  Session s;
  unsigned long id = s.slot_id (args.positional[0]);
  std::string error;
  // old is empty for a malformed file, which passes the test below. The login mode is then lost
  // with the rest, and the slot goes back to the default of no login.
  auto old = s.store.slot (id, error);
  if (old && !old->present)
    fail (kFailed, "slot " + std::to_string (id) + " holds no token");
  /* A malformed slot file is replaced: removing is the way out of it. */
  check (s.store.write_slot (id, empty_slot (old ? *old : SlotState{})));
  s.store.remove_unused_objects ();
}

void
cmd_cycle (const std::vector<std::string> &argv)
{
  Args args (argv, {"--count", "--pin"});
  args.expect (2, "cycle SLOT LABEL --count K [--pin PIN]");
  // --count is required here, yet Args treats options as optional, so its absence is checked by
  // hand.
  const std::string *count_text = args.option ("--count");
  if (!count_text)
    fail (kBadInput, "usage: vtoken cycle SLOT LABEL --count K [--pin PIN]");
  unsigned long count = parse_number (*count_text, "count");
  Session s;
  unsigned long id = s.slot_id (args.positional[0]);
  SlotState old = s.slot (id);
  new_token (old, args.positional[1], args); /* checks the input before any change */
  if (old.present)
    fail (kFailed, "slot " + std::to_string (id) + " already holds a token");
  // A count of 0 changes nothing. Each round makes two slot changes, so a count of 3 raises the
  // sequence number by 6.
  for (unsigned long i = 0; i < count; i++)
    {
      // A new token each time gives every round its own instance and, as cycle takes no --serial,
      // its own serial too.
      check (s.store.write_slot (id, new_token (old, args.positional[1], args)));
      check (s.store.write_slot (id, empty_slot (old)));
    }
}

void
print_modes (const Store &store)
{
  printf ("wait %s\n", vtoken::wait_mode_name (store.wait ().mode));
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
      // A malformed slot gets a line of its own instead of ending the command, so the other slots
      // are still shown.
      auto slot = s.store.slot (id, error);
      if (!slot)
        printf ("%lu malformed\n", id);
      else if (!slot->present)
        printf ("%lu empty login=%s\n", id, vtoken::login_name (slot->login));
      else /* never the PIN itself */
        printf ("%lu present label=\"%s\" serial=%s login=%s pin=%s%s\n", id, slot->label.c_str (),
                slot->serial.c_str (), vtoken::login_name (slot->login), slot->pin.empty () ? "none" : "set",
                slot->objects ? (" certificates=" + std::to_string (slot->objects)).c_str () : "");
    }
  print_modes (s.store);
}

void
cmd_mode (const std::vector<std::string> &argv)
{
  Args args (argv, {});
  // Taken even just to show the modes, so this waits for another vtoken command that holds the
  // lock.
  Session s;
  if (args.positional.empty ())
    {
      print_modes (s.store);
      for (unsigned long i = 0; i < s.layout.count; i++)
        {
          std::string error;
          auto slot = s.store.slot (s.layout.first_id + i, error);
          printf ("login %lu %s\n", s.layout.first_id + i, slot ? vtoken::login_name (slot->login) : "malformed");
        }
      return;
    }
  const std::string &what = args.positional[0];
  if (what == "wait")
    {
      args.expect (2, "mode wait block|unsupported|error|error-once|no-event|not-initialized|sigpipe");
      auto mode = vtoken::wait_mode_from_name (args.positional[1]);
      if (!mode)
        fail (kBadInput, "unknown wait mode \"" + args.positional[1] + "\"");
      // A fresh nonce marks each error-once request as new, so setting the mode again makes
      // processes that already failed once fail once more. The other modes leave it at 0, and
      // format_wait does not write it.
      vtoken::WaitState wait{*mode, *mode == vtoken::WaitMode::error_once ? vtoken::random_id () : 0};
      check (s.store.write_wait (wait));
    }
  else if (what == "login")
    {
      args.expect (3, "mode login SLOT none|required|protected");
      unsigned long id = s.slot_id (args.positional[1]);
      auto login = vtoken::login_from_name (args.positional[2]);
      if (!login)
        fail (kBadInput, "unknown login mode \"" + args.positional[2] + "\"");
      // The token, if there is one, is written back with the same instance and objects, so its
      // objects file stays in use. The sequence number still rises, as with any slot write.
      SlotState slot = s.slot (id);
      slot.login = *login;
      check (s.store.write_slot (id, slot));
    }
  else
    fail (kBadInput, "unknown mode \"" + what + "\" (see vtoken --help)");
}

/* The driver installed beside this command (bindir/../lib/pkcs11/), or,
 * in the build tree, the one in the command's own directory. */
std::string
installed_driver_path ()
{
  namespace fs = std::filesystem;
  std::error_code error;
  // /proc/self/exe names the running program itself, so the result does not depend on the working
  // directory or on how the command was found.
  fs::path self = fs::read_symlink ("/proc/self/exe", error);
  if (error)
    return "";
  fs::path beside = self.parent_path () / "libvtoken-pkcs11.so";
  fs::path installed = (self.parent_path () / VTOKEN_BIN_TO_DRIVER).lexically_normal ();
  // The installed path wins if it exists. It is also the answer when neither file exists, so the
  // user sees where the driver is expected.
  if (!fs::exists (installed, error) && fs::exists (beside, error))
    return beside.string ();
  return installed.string ();
}

void
cmd_keygen (const std::vector<std::string> &argv)
{
  // keygen works on the named files alone: it opens no Session, so it needs neither a state
  // directory nor the lock.
  const char usage[] = "keygen rsa|ec --cert FILE --key FILE [--cn NAME] [--days N]";
  Args args (argv, {"--cert", "--key", "--cn", "--days"});
  args.expect (1, usage);
  const std::string *cert = args.option ("--cert");
  const std::string *key = args.option ("--key");
  if (!cert || !key)
    fail (kBadInput, std::string ("usage: vtoken ") + usage);
  const std::string &type = args.positional[0];
  if (type != "rsa" && type != "ec")
    fail (kBadInput, "unknown key type \"" + type + "\" (rsa or ec)");
  const std::string *cn = args.option ("--cn");
  std::string name = cn ? *cn : "vtoken test certificate";
  // The name has to meet the rules for an object label, 1 to 128 bytes without control characters.
  if (name.empty () || !vtoken::check_object_label (name).empty ())
    fail (kBadInput, "the common name must be 1 to " + std::to_string (vtoken::kObjectLabelMax) +
                         " bytes without control characters");
  long days = 365;
  if (const std::string *d = args.option ("--days"))
    days = static_cast<long> (parse_number (*d, "number of days"));
  if (days < 1 || days > 36500)
    fail (kBadInput, "the certificate is valid for 1 to 36500 days");
  check (vtoken::make_test_pair (type == "rsa" ? vtoken::KeyKind::rsa : vtoken::KeyKind::ec, name, days, *cert, *key));
}

int
run (int argc, char **argv)
{
  if (argc < 2)
    fail (kBadInput, "no command given (see vtoken --help)");
  std::string command = argv[1];
  // Handled before the search for --help, so "vtoken --version --help" prints the version.
  if (command == "--version")
    {
      printf ("vtoken %s\ndriver: %s\n", VTOKEN_VERSION, installed_driver_path ().c_str ());
      return 0;
    }
  std::vector<std::string> rest (argv + 2, argv + argc);
  bool help = command == "-h" || command == "help";
  // --help counts in any position, even where it would be a label or an option's value, so such a
  // command prints the help and changes nothing.
  for (int i = 1; i < argc; i++)
    help = help || std::strcmp (argv[i], "--help") == 0;
  if (help)
    {
      fputs (kHelp, stdout);
      return 0;
    }
  // insert and swap share one function; the flag decides whether the slot has to be empty or
  // occupied.
  if (command == "init")
    cmd_init (rest);
  else if (command == "insert")
    cmd_insert (rest, false);
  else if (command == "swap")
    cmd_insert (rest, true);
  else if (command == "remove")
    cmd_remove (rest);
  else if (command == "cycle")
    cmd_cycle (rest);
  else if (command == "list")
    cmd_list (rest);
  else if (command == "mode")
    cmd_mode (rest);
  else if (command == "keygen")
    cmd_keygen (rest);
  else
    fail (kBadInput, "unknown command \"" + command + "\" (see vtoken --help)");
  return 0;
}

} // namespace

int
main (int argc, char **argv)
{
  try
    {
      int status = run (argc, argv);
      // printf may just fill a buffer, so a full disk or closed output can show up as late as this
      // flush. Without the check a list that was cut short would still exit with 0.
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
