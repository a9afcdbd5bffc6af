/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The vtoken command from the outside: exit statuses, messages, what it
 * shows and what it leaves in the state directory; and the driver checked by
 * a PKCS #11 client this project did not write. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <sys/wait.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "modes.h"
#include "support/virtual-tokens.h"

using stw::test::read_file;
using stw::test::TempDir;
using stw::test::TestKeys;
using stw::test::VirtualTokens;
using stw::test::write_file;

namespace {

using Output = stw::test::CommandOutput;
using stw::test::run_command;

// Runs the command as a child process and returns its exit status and both output streams. args is
// taken by value because the program's path is put in front of it. No state directory is passed
// here: the command finds it through VTOKEN_DIR in the environment, so a test has to have that
// variable right before calling.
Output
vtoken (std::vector<std::string> args)
{
  args.insert (args.begin (), VirtualTokens::command_path ());
  return run_command (args);
}

// Returns the sorted names in a directory, passing over those that begin with a dot, which covers
// "." and "..". A directory that cannot be opened gives an empty list, the same result as one with
// nothing in it.
std::vector<std::string>
entries (const std::string &dir)
{
  std::vector<std::string> names;
  DIR *d = opendir (dir.c_str ());
  // With a null d the condition is null at once, so readdir is not called and the loop body never
  // runs.
  while (struct dirent *e = d ? readdir (d) : nullptr)
    if (e->d_name[0] != '.')
      names.push_back (e->d_name);
  if (d)
    closedir (d);
  // readdir promises no order, and the callers compare the result with a fixed list.
  std::sort (names.begin (), names.end ());
  return names;
}

// One command line that must be refused. args leaves out the program's path, which vtoken () adds.
struct BadInput {
  // Also becomes part of the gtest case name, so it has to be unique in the table and made of
  // letters and digits.
  const char *name;
  std::vector<std::string> args; /* "@KIND.pem" and "@KIND.key" are TestKeys' files, "@fifo" a FIFO */
};

/* A FIFO where a key file should be: reading it must not wait for a writer. */
std::string
fifo_path ()
{
  // Both statics live until the process ends, so one FIFO serves every call. The directory is
  // declared first because the initialiser of path creates the FIFO inside it.
  static TempDir dir;
  static std::string path = [] {
    std::string p = dir.file ("fifo");
    // Runs once, in the initialiser of a static: a second mkfifo on the same path would fail with
    // EEXIST.
    EXPECT_EQ (mkfifo (p.c_str (), 0600), 0);
    return p;
  }();
  return path;
}

// Replaces the placeholders of the table with real paths and leaves other arguments as they are.
// The table is built during static initialisation, so it holds placeholders and the files are
// asked for when a test runs.
std::vector<std::string>
with_test_keys (std::vector<std::string> args)
{
  for (auto &arg : args)
    if (arg == "@fifo")
      arg = fifo_path ();
    else if (arg.size () > 5 && arg[0] == '@')
      {
        // Five characters are not part of the kind: the "@" and a four-character suffix.
        // "@rsa.pem" has 8, so substr (1, 3) gives "rsa". The size check above keeps the
        // subtraction from wrapping and the kind from being empty.
        std::string kind = arg.substr (1, arg.size () - 5);
        arg = arg.ends_with (".pem") ? TestKeys::cert (kind) : TestKeys::key (kind);
      }
  return args;
}

// gtest finds this by argument-dependent lookup when it prints a parameter. Without it a failure
// would show the struct as raw bytes.
void
PrintTo (const BadInput &input, std::ostream *os)
{
  *os << input.name;
}

class VtokenCommandBadInput : public ::testing::TestWithParam<BadInput> {};

// The slots are 3 and 4, with a token in 4 and none in 3. So the insert and cycle rows aim at the
// empty slot 3 and the swap rows at the full slot 4, which keeps a state conflict (status 1) from
// hiding the bad argument a row is about.
TEST_P (VtokenCommandBadInput, FailsWithStatus2AndOneLine)
{
  VirtualTokens tokens (2, 3);
  tokens.insert (4, "kept");
  // Taken after the insert, so that the comparison at the end covers a slot with a token as well
  // as an empty one.
  std::string before = vtoken ({"list"}).out;
  Output r = vtoken (with_test_keys (GetParam ().args));
  EXPECT_EQ (r.status, 2);
  EXPECT_TRUE (r.out.empty ()) << r.out;
  ASSERT_FALSE (r.err.empty ());
  // rfind with position 0 can match at the start alone, so this asks whether the message begins
  // with the prefix.
  EXPECT_EQ (r.err.rfind ("vtoken: ", 0), 0u) << r.err;
  // The first newline must be the last character: exactly one line, and a finished one.
  EXPECT_EQ (r.err.find ('\n'), r.err.size () - 1) << r.err;
  EXPECT_EQ (vtoken ({"list"}).out, before) << "the state changed";
}

// Several rows sit just past a limit: a label of 33 bytes, a serial of 17, 65 slots, 101 PIN
// tries. In InitIdsOverflow the first ID is 2^64 - 1, so the second slot would need an ID that
// does not fit in 64 bits. A new row should have one fault and be valid otherwise, or it may pass
// for the wrong reason.
const BadInput bad_inputs[] = {
    {"NoCommand", {}},
    {"UnknownCommand", {"eject", "3"}},
    {"UnknownSlot", {"insert", "5", "x"}},
    {"SlotBelowFirstId", {"remove", "2"}},
    {"SlotNotANumber", {"insert", "three", "x"}},
    {"NegativeSlot", {"insert", "-1", "x"}},
    {"EmptyLabel", {"insert", "3", ""}},
    {"BlankLabel", {"insert", "3", "  "}},
    {"LabelOver32Bytes", {"insert", "3", "123456789012345678901234567890123"}},
    {"LabelWithNewline", {"insert", "3", "two\nlines"}},
    {"MissingLabel", {"insert", "3"}},
    {"ExtraArgument", {"remove", "4", "now"}},
    {"UnknownOption", {"insert", "3", "x", "--colour", "red"}},
    {"OptionWithoutValue", {"insert", "3", "x", "--pin"}},
    {"EmptyPin", {"insert", "3", "x", "--pin", ""}},
    {"SerialOver16Bytes", {"insert", "3", "x", "--serial", "12345678901234567"}},
    {"SwapLabelOver32Bytes", {"swap", "4", "123456789012345678901234567890123"}},
    {"InitNoSlots", {"init", "--slots", "0"}},
    {"InitTooManySlots", {"init", "--slots", "65"}},
    {"InitSlotsNotANumber", {"init", "--slots", "2x"}},
    {"InitIdsOverflow", {"init", "--slots", "2", "--first-id", "18446744073709551615"}},
    {"InitWithoutSlots", {"init"}},
    {"CycleWithoutCount", {"cycle", "3", "x"}},
    {"UnknownWaitMode", {"mode", "wait", "sometimes"}},
    {"UnknownLoginMode", {"mode", "login", "3", "maybe"}},
    {"UnknownModeKind", {"mode", "colour", "red"}},
    {"CertWithoutKey", {"insert", "3", "x", "--cert", "@rsa.pem"}},
    {"MissingCertFile", {"insert", "3", "x", "--cert", "/nonexistent.pem", "--key", "@rsa.key"}},
    {"KeyFileForCert", {"insert", "3", "x", "--cert", "@rsa.key", "--key", "@rsa.key"}},
    {"KeyIsAFifo", {"insert", "3", "x", "--cert", "@rsa.pem", "--key", "@fifo"}},
    {"CertificateIsADirectory", {"insert", "3", "x", "--cert", "/", "--key", "@rsa.key"}},
    {"PinTriesZero", {"mode", "pin-tries", "3", "0"}},
    {"PinTriesOverTheMost", {"mode", "pin-tries", "3", "101"}},
    {"PinTriesNotANumber", {"mode", "pin-tries", "3", "many"}},
    {"WritableMaybe", {"mode", "writable", "3", "maybe"}},
    {"WritableWithoutSlot", {"mode", "writable", "yes"}},
    {"UnlockUnknownSlot", {"unlock", "9"}},
    {"CertFileForKey", {"insert", "3", "x", "--cert", "@rsa.pem", "--key", "@rsa.pem"}},
    {"KeyOfAnotherCertificate", {"insert", "3", "x", "--cert", "@rsa.pem", "--key", "@ec.key"}},
    {"SamePairTwice",
     {"insert", "3", "x", "--cert", "@ec.pem", "--key", "@ec.key", "--cert", "@ec.pem", "--key", "@ec.key"}},
    {"NinePairs",
     {"insert",  "3",      "x",       "--cert", "@ec.pem", "--key",  "@ec.key", "--cert", "@ec.pem", "--key",
      "@ec.key", "--cert", "@ec.pem", "--key",  "@ec.key", "--cert", "@ec.pem", "--key",  "@ec.key", "--cert",
      "@ec.pem", "--key",  "@ec.key", "--cert", "@ec.pem", "--key",  "@ec.key", "--cert", "@ec.pem", "--key",
      "@ec.key", "--cert", "@ec.pem", "--key",  "@ec.key", "--cert", "@ec.pem", "--key",  "@ec.key"}},
    {"PasswordWithoutPkcs12", {"insert", "3", "x", "--pkcs12-password", "secret"}},
    {"NotPkcs12", {"insert", "3", "x", "--pkcs12", "@rsa.pem"}},
    {"SwapWithForeignKey", {"swap", "4", "y", "--cert", "@ec.pem", "--key", "@rsa.key"}},
    {"CycleWithKeys", {"cycle", "3", "x", "--count", "2", "--cert", "@ec.pem", "--key", "@ec.key"}},
    {"KeygenUnknownType", {"keygen", "dsa", "--cert", "/tmp/never.pem", "--key", "/tmp/never.key"}},
    {"KeygenWithoutKeyFile", {"keygen", "ec", "--cert", "/tmp/never.pem"}},
    {"KeygenZeroDays", {"keygen", "ec", "--cert", "/tmp/never.pem", "--key", "/tmp/never.key", "--days", "0"}},
    {"KeygenEmptyName", {"keygen", "rsa", "--cert", "/tmp/never.pem", "--key", "/tmp/never.key", "--cn", ""}},
};

// The lambda names each case after its row instead of its index, so adding a row in the middle
// does not rename the others.
INSTANTIATE_TEST_SUITE_P (Cases, VtokenCommandBadInput, ::testing::ValuesIn (bad_inputs),
                          [] (const auto &info) { return std::string (info.param.name); });

// Status 1 stands for a well-formed command that the state does not allow, as opposed to status 2
// for bad input. insert and cycle need an empty slot, remove and swap a full one, so the test runs
// the first two with a token in slot 0 and the others after removing it.
TEST (VtokenCommand, StateConflictsAndMissingStateFailWithStatus1)
{
  VirtualTokens tokens (1);
  tokens.insert (0, "in");
  struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"insert", "0", "again"}, "already holds a token"},
      {{"cycle", "0", "x", "--count", "2"}, "already holds a token"},
  };
  for (const auto &c : cases)
    {
      Output r = vtoken (c.args);
      EXPECT_EQ (r.status, 1) << c.args[0];
      EXPECT_NE (r.err.find (c.message), std::string::npos) << r.err;
    }
  // Empties slot 0 for the next two commands. Both must fail, so neither changes what the other
  // finds.
  tokens.remove (0);
  for (const auto &args : std::vector<std::vector<std::string>>{{"remove", "0"}, {"swap", "0", "x"}})
    {
      Output r = vtoken (args);
      EXPECT_EQ (r.status, 1) << args[0];
      EXPECT_NE (r.err.find ("holds no token"), std::string::npos) << r.err;
    }

  // Has to come after the cases above, since it spoils the state directory they work on.
  write_file (tokens.dir () + "/slots", "count many\n");
  Output malformed = vtoken ({"insert", "0", "x"});
  EXPECT_EQ (malformed.status, 1);
  EXPECT_NE (malformed.err.find ("malformed state file"), std::string::npos) << malformed.err;

  TempDir parent;
  // The parent exists but "none" inside it does not, so this is a state directory that was never
  // set up. The message has to point the user to vtoken init.
  setenv ("VTOKEN_DIR", parent.file ("none").c_str (), 1);
  Output missing = vtoken ({"list"});
  EXPECT_EQ (missing.status, 1);
  EXPECT_NE (missing.err.find ("vtoken init"), std::string::npos) << missing.err;
  // The environment belongs to the whole process: without this it would go on naming the directory
  // that does not exist.
  setenv ("VTOKEN_DIR", tokens.dir ().c_str (), 1);
}

TEST (VtokenCommand, ListShowsTokensButNeverThePin)
{
  VirtualTokens tokens (2);
  // Goes through run () to pass a PIN and a serial. The PIN is a distinctive string, so finding it
  // in the output cannot be a coincidence.
  ASSERT_EQ (tokens.run ({"insert", "1", "Card with spaces", "--pin", "s3cr3t-PIN", "--serial", "SN-42"}), 0);
  tokens.mode ({"login", "1", "required"});
  tokens.mode ({"wait", "error-once"});
  tokens.mode ({"pin-tries", "1", "3"});
  tokens.mode ({"writable", "0", "yes"});
  Output r = vtoken ({"list"});
  EXPECT_EQ (r.status, 0) << r.err;
  // The whole text is compared, so settings left alone must be absent: slot 0 shows no pin-tries
  // and slot 1 no writable. The PIN appears just as "pin=set".
  EXPECT_EQ (r.out,
             "0 empty login=none writable=yes\n"
             "1 present label=\"Card with spaces\" serial=SN-42 login=required pin-tries=3 pin=set\n"
             "wait error-once\n");
  Output modes = vtoken ({"mode"});
  // Unlike list, mode prints the untouched settings too, here "pin-tries 0 unlimited" and
  // "writable 1 no".
  EXPECT_EQ (modes.out,
             "wait error-once\nlogin 0 none\nlogin 1 required\npin-tries 0 unlimited\npin-tries 1 3\n"
             "writable 0 yes\nwritable 1 no\n");
  // Looks for the first part of the PIN, so a shortened PIN is caught as well, and in both
  // streams.
  for (const Output &o : {r, modes})
    EXPECT_EQ ((o.out + o.err).find ("s3cr3t"), std::string::npos);
}

// Does not use VirtualTokens: the directory does not exist yet, so the permissions checked below
// are those that init gives it.
TEST (VtokenCommand, StateIsPrivateAndLeavesNoTemporaryFiles)
{
  TempDir parent;
  std::string dir = parent.file ("state");
  setenv ("VTOKEN_DIR", dir.c_str (), 1);
  ASSERT_EQ (vtoken ({"init", "--slots", "2", "--first-id", "7"}).status, 0);
  ASSERT_EQ (vtoken ({"insert", "8", "secret holder", "--pin", "1234"}).status, 0);
  // Fifty rounds rewrite the state many times, which gives a temporary file left behind plenty of
  // chances to show up in the listing below.
  ASSERT_EQ (vtoken ({"cycle", "7", "burst", "--count", "50"}).status, 0);
  ASSERT_EQ (vtoken ({"swap", "8", "other"}).status, 0);
  unsetenv ("VTOKEN_DIR");

  struct stat st;
  ASSERT_EQ (stat (dir.c_str (), &st), 0);
  // The mask 07777 takes in the set-ID and sticky bits besides the permissions, so none of those
  // may be set either.
  EXPECT_EQ (st.st_mode & 07777, 0700u);
  // An exact list: a new kind of state file has to be added here. With a first ID of 7 the two
  // slots are 7 and 8, and the files are named by ID, not by index.
  EXPECT_EQ (entries (dir), (std::vector<std::string>{"lock", "slot-7", "slot-8", "slots", "wait"}));
  for (const auto &name : entries (dir))
    {
      ASSERT_EQ (stat ((dir + "/" + name).c_str (), &st), 0);
      EXPECT_EQ (st.st_mode & 07777, 0600u) << name;
    }

  /* A directory someone else could write to is refused, not used. */
  ASSERT_EQ (chmod (dir.c_str (), 0733), 0);
  // Must stay set through both commands below, because the driver loaded into pkcs11-tool takes
  // its directory from the same variable as vtoken does.
  setenv ("VTOKEN_DIR", dir.c_str (), 1);
  Output r = vtoken ({"list"});
  /* A client sees no tokens, and the driver tells it why, once. */
  Output client = run_command ({"pkcs11-tool", "--module", VirtualTokens::module_path (), "--list-slots"});
  unsetenv ("VTOKEN_DIR");
  EXPECT_EQ (r.status, 1);
  EXPECT_NE (r.err.find ("writable by other users"), std::string::npos) << r.err;
  const std::string why = "vtoken driver: ignoring the state directory " + dir + ": writable by other users\n";
  EXPECT_NE (client.err.find (why), std::string::npos) << client.err;
  // The first and the last occurrence are at the same place, so the message was printed once.
  EXPECT_EQ (client.err.find (why), client.err.rfind (why)) << client.err;
}

// Follows the number of objects files through the life of two tokens: 2 after the inserts, 1 after
// the swap, 0 after the removal, 1 after a new insert and 0 after init.
TEST (VtokenCommand, KeysStayPrivateAndGoWithTheirToken)
{
  VirtualTokens tokens (2);
  Output r = vtoken ({"insert", "0", "Key card", "--pin", "1234", "--cert", TestKeys::cert ("rsa"), "--key",
                      TestKeys::key ("rsa"), "--cert", TestKeys::cert ("ec"), "--key", TestKeys::key ("ec")});
  ASSERT_EQ (r.status, 0) << r.err;
  EXPECT_EQ (r.out + r.err, "");
  // The same EC pair is already in slot 0. A pair may be repeated across tokens; the SamePairTwice
  // row above shows that it is refused within one.
  ASSERT_EQ (vtoken ({"insert", "1", "EC card", "--cert", TestKeys::cert ("ec"), "--key", TestKeys::key ("ec")}).status,
             0);
  Output list = vtoken ({"list"});
  EXPECT_NE (list.out.find ("0 present label=\"Key card\""), std::string::npos) << list.out;
  // Three objects for each certificate and key pair: two pairs give 6, and the single pair of slot
  // 1 gives 3.
  EXPECT_NE (list.out.find ("pin=set certificates=2 objects=6\n"), std::string::npos) << list.out;
  EXPECT_NE (list.out.find ("pin=none certificates=1 objects=3\n"), std::string::npos) << list.out;

  /* One objects file per token, private like the rest of the state. */
  auto objects = [&] {
    // The directory is read again on every call, so the lambda gives the files of that moment.
    std::vector<std::string> names;
    for (const auto &name : entries (tokens.dir ()))
      if (name.starts_with ("objects-"))
        names.push_back (name);
    return names;
  };
  auto before = objects ();
  ASSERT_EQ (before.size (), 2u);
  for (const auto &name : before)
    {
      struct stat st;
      ASSERT_EQ (stat ((tokens.dir () + "/" + name).c_str (), &st), 0);
      EXPECT_EQ (st.st_mode & 07777, 0600u) << name;
      // The prefix "objects-" has 8 characters, and 16 more must follow it.
      EXPECT_EQ (name.size (), 8u + 16u) << name;
    }
  /* Each change of a token takes its objects with it. */
  tokens.swap (1, "plain");
  // The new token has no keys, so the old file must go and no other take its place. The one left
  // belongs to slot 0.
  EXPECT_EQ (objects ().size (), 1u);
  tokens.remove (0);
  EXPECT_TRUE (objects ().empty ());
  ASSERT_EQ (vtoken ({"insert", "0", "again", "--cert", TestKeys::cert ("ec"), "--key", TestKeys::key ("ec")}).status,
             0);
  EXPECT_EQ (objects ().size (), 1u);
  // init also works on a directory already in use, and must then clear out the keys of the tokens
  // it drops.
  ASSERT_EQ (vtoken ({"init", "--slots", "2"}).status, 0);
  EXPECT_TRUE (objects ().empty ());
}

// The openssl program reads the files, so the check does not depend on this project's own code.
// The expected strings follow the wording of its output.
TEST (VtokenCommand, KeygenMakesNewFilesThatOpensslReads)
{
  TempDir dir;
  struct {
    const char *kind;
    const char *text; /* what openssl says of the key */
  } cases[] = {{"rsa", "Private-Key: (2048 bit, 2 primes)"}, {"ec", "Private-Key: (256 bit)"}};
  for (const auto &c : cases)
    {
      std::string cert = dir.file (std::string (c.kind) + ".pem"), key = dir.file (std::string (c.kind) + ".key");
      Output r = vtoken ({"keygen", c.kind, "--cert", cert, "--key", key, "--cn", "Jane Doe", "--days", "30"});
      ASSERT_EQ (r.status, 0) << r.err;
      EXPECT_EQ (r.out + r.err, "") << "keygen prints nothing, least of all the key";
      struct stat st;
      ASSERT_EQ (stat (key.c_str (), &st), 0);
      // Tests the bits of group and others alone; the owner's are left open.
      EXPECT_EQ (st.st_mode & 077, 0u) << "the key is the owner's alone";
      Output subject = run_command ({"openssl", "x509", "-in", cert, "-noout", "-subject", "-ext", "keyUsage"});
      EXPECT_NE (subject.out.find ("subject=CN = Jane Doe"), std::string::npos) << subject.out << subject.err;
      EXPECT_NE (subject.out.find ("Digital Signature"), std::string::npos) << subject.out;
      Output text = run_command ({"openssl", "pkey", "-in", key, "-noout", "-text"});
      EXPECT_NE (text.out.find (c.text), std::string::npos) << text.out << text.err;
      // The certificate serves as its own trust anchor. -partial_chain lets openssl stop at a
      // trusted certificate that is not a root authority.
      Output check = run_command ({"openssl", "verify", "-CAfile", cert, "-partial_chain", cert});
      EXPECT_EQ (check.status, 0) << check.out << check.err;

      /* Existing files are never replaced. */
      std::string old_key = read_file (key);
      // The key exists but other.pem does not. The command must refuse before it leaves half a
      // pair behind, so the checks below want the old key unchanged and no other.pem.
      Output again = vtoken ({"keygen", c.kind, "--cert", dir.file ("other.pem"), "--key", key});
      EXPECT_EQ (again.status, 1);
      EXPECT_NE (again.err.find ("exists already"), std::string::npos) << again.err;
      EXPECT_EQ (read_file (key), old_key);
      EXPECT_EQ (access (dir.file ("other.pem").c_str (), F_OK), -1);
    }
}

TEST (VtokenCommand, HelpNamesEveryCommandAndMode)
{
  Output r = vtoken ({"--help"});
  EXPECT_EQ (r.status, 0);
  // --help after a command gives the general help, not a text of its own.
  EXPECT_EQ (vtoken ({"insert", "--help"}).out, r.out);
  for (const char *word : {"init", "insert", "remove", "swap", "list", "cycle", "mode wait", "mode login", "VTOKEN_DIR",
                           "keygen", "--cert", "--key", "--pkcs12", "--pkcs12-password"})
    EXPECT_NE (r.out.find (word), std::string::npos) << word;
  /* Each mode with the first line of its help. */
  auto first_line = [] (const char *help) { return std::string (help).substr (0, std::string (help).find ('\n')); };
  // The names come from the tables in modes.h, so a new mode is checked without a change here.
  // Names are indented by 6 and padded to 18 columns: "error-once" has 10 characters and gets 8
  // blanks. A name longer than 18 would wrap the unsigned subtraction and make the string
  // constructor throw.
  for (const auto &mode : vtoken::wait_modes ())
    EXPECT_NE (r.out.find (std::string ("      ") + mode.name + std::string (18 - strlen (mode.name), ' ') +
                           first_line (mode.help)),
               std::string::npos)
        << mode.name;
  for (const auto &mode : vtoken::login_modes ())
    EXPECT_NE (r.out.find (std::string ("      ") + mode.name + std::string (18 - strlen (mode.name), ' ') +
                           first_line (mode.help)),
               std::string::npos)
        << mode.name;
}

/* The entries of the manual page: the first line after each .TP, as text. */
std::vector<std::string>
manual_entries (const std::string &roff)
{
  std::vector<std::string> entries;
  std::size_t pos = 0;
  // Matches a bare .TP on its own line; one with an argument, such as an indent, is not seen.
  while ((pos = roff.find ("\n.TP\n", pos)) != std::string::npos)
    {
      // Steps over the five characters of "\n.TP\n" to the start of the tag line.
      pos += 5;
      // If no newline follows, the count becomes huge and substr stops at the end of the text.
      std::string line = roff.substr (pos, roff.find ('\n', pos) - pos), text;
      // Drops a macro such as .B and keeps its arguments. For a macro without any, find gives
      // npos, and min turns that into the size, which leaves an empty line instead of an
      // exception.
      if (line.starts_with ("."))
        line = line.substr (std::min (line.find (' '), line.size ()));
      // Reduces roff to plain text. A font change takes three characters: i += 2 and the loop's
      // own step pass over "\fB". For "\-" just the backslash is dropped and the next round adds
      // the "-". Quotes that group macro arguments go too.
      for (std::size_t i = 0; i < line.size (); i++)
        if (line[i] == '\\' && i + 1 < line.size () && line[i + 1] == 'f')
          i += 2; /* a font change */
        else if (line[i] == '\\')
          ; /* the escape of the next character */
        else if (line[i] != '"')
          text += line[i];
      // Removes the blank left after a macro name, so ".B list" gives "list". The tag line must
      // have some visible text: with none, find_first_not_of gives npos and substr throws.
      entries.push_back (text.substr (text.find_first_not_of (' ')));
    }
  return entries;
}

/* What vtoken --help lists: its commands (with the mode's kind, "mode
 * wait"), their options, and each mode's values. */
std::vector<std::string>
help_entries (const std::string &help)
{
  std::vector<std::string> entries;
  std::size_t pos = 0;
  while (pos < help.size ())
    {
      std::string line = help.substr (pos, help.find ('\n', pos) - pos);
      // Passes the newline as well. After a last line without one, pos ends up beyond the size,
      // which also ends the loop.
      pos += line.size () + 1;
      std::size_t indent = line.find_first_not_of (' ');
      // Entries are told by their indent alone, 2 or 6 blanks, so a change to the help's layout
      // has to be matched here. A blank line gives npos and is skipped too.
      if ((indent != 2 && indent != 6) || line.size () <= indent)
        continue;
      std::string first = line.substr (indent, line.find (' ', indent) - indent);
      // In "  mode wait", index 7 is where the second word starts: two blanks, four letters and
      // one blank come before it. The result is "mode wait", which keeps the kinds of mode apart.
      if (first == "mode" && line.size () > 7 && line[7] != ' ')
        first += " " + line.substr (7, line.find (' ', 7) - 7);
      entries.push_back (first);
    }
  return entries;
}

// Checks one direction: what the help lists must be in the manual. An entry found just in the
// manual goes unnoticed.
TEST (VtokenCommand, ManualPageListsEveryCommandAndModeOfTheHelp)
{
  std::string roff = read_file (STW_VTOKEN_MANUAL);
  auto manual = manual_entries (roff);
  auto help = help_entries (vtoken ({"--help"}).out);
  // Guards against a parser that finds nothing, in which case the loop below would have nothing to
  // check and would pass.
  ASSERT_GT (help.size (), 20u);
  for (const char *expected : {"unlock", "mode wait", "mode pin-tries", "stale", "unlimited", "--pkcs12"})
    EXPECT_NE (std::find (help.begin (), help.end (), expected), help.end ()) << expected;
  // The entry must be the manual's whole text or be followed by a blank. So "--pkcs12" matches a
  // tag with an argument after it, but is not satisfied by "--pkcs12-password".
  for (const auto &entry : help)
    EXPECT_TRUE (std::any_of (manual.begin (), manual.end (),
                              [&] (const std::string &m) { return m == entry || m.starts_with (entry + " "); }))
        << "vtoken(1) has no entry for \"" << entry << "\" of vtoken --help";
}

/* Every mode of the tables can be set, and reads back as set. */
TEST (VtokenCommand, EveryModeIsSetAndShown)
{
  VirtualTokens tokens (2, 3);
  for (const auto &mode : vtoken::wait_modes ())
    {
      Output set = vtoken ({"mode", "wait", mode.name});
      EXPECT_EQ (set.status, 0) << mode.name << ": " << set.err;
      // The wait mode has to be the first line of mode's output. In list it comes after the slots,
      // hence the newline in front in the next check.
      EXPECT_EQ (vtoken ({"mode"}).out.rfind (std::string ("wait ") + mode.name + "\n", 0), 0u) << mode.name;
      EXPECT_NE (vtoken ({"list"}).out.find (std::string ("\nwait ") + mode.name + "\n"), std::string::npos);
    }
  for (const auto &mode : vtoken::login_modes ())
    {
      // Slot 4 is the second of slots 3 and 4, so an ID mistaken for an index would not pass.
      Output set = vtoken ({"mode", "login", "4", mode.name});
      EXPECT_EQ (set.status, 0) << mode.name << ": " << set.err;
      EXPECT_NE (vtoken ({"mode"}).out.find (std::string ("\nlogin 4 ") + mode.name + "\n"), std::string::npos);
    }
  /* A wrong value is refused with the usage, which names every value. */
  Output bad = vtoken ({"mode", "wait"});
  EXPECT_EQ (bad.status, 2);
  for (const auto &mode : vtoken::wait_modes ())
    EXPECT_NE (bad.err.find (mode.name), std::string::npos) << mode.name << bad.err;
}

/* OpenSC's pkcs11-tool: a client that knows nothing of this project. */
TEST (VtokenPkcs11Tool, ListsSlotsAndLogsInWithThePin)
{
  // Slot 1 stays empty on purpose: the tool must show it as "(empty)" next to the card in slot 0.
  VirtualTokens tokens (2);
  ASSERT_EQ (tokens.run ({"insert", "0", "Tool card", "--pin", "4321", "--serial", "TOOL1"}), 0);
  Output slots = run_command ({"pkcs11-tool", "--module", VirtualTokens::module_path (), "--list-slots"});
  EXPECT_EQ (slots.status, 0) << slots.err;
  EXPECT_NE (slots.out.find ("Tool card"), std::string::npos) << slots.out;
  EXPECT_NE (slots.out.find ("TOOL1"), std::string::npos) << slots.out;
  EXPECT_NE (slots.out.find ("(empty)"), std::string::npos) << slots.out;

  Output good = run_command ({"pkcs11-tool", "--module", VirtualTokens::module_path (), "--slot", "0", "--login",
                              "--pin", "4321", "--list-objects"});
  EXPECT_EQ (good.status, 0) << good.out << good.err;
  Output bad = run_command ({"pkcs11-tool", "--module", VirtualTokens::module_path (), "--slot", "0", "--login",
                             "--pin", "0000", "--list-objects"});
  // The refusal has to reach the client as the standard PKCS #11 error for a wrong PIN. Both
  // streams are searched, so it does not matter where the tool prints it.
  EXPECT_NE (bad.status, 0);
  EXPECT_NE ((bad.out + bad.err).find ("CKR_PIN_INCORRECT"), std::string::npos) << bad.out << bad.err;
}

} // namespace
