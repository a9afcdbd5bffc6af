/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* sctoken-events' command line and configuration files: what it refuses
 * (status 2, a message, and no watcher started), --help and --version. */
#include "support/watcher-process.h"

#include "support/test-support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace stw::test {
namespace {

// Runs the sctoken-events binary once per table row, in a temporary directory, and checks that it
// exits by itself with the right status and text. A row's user_file and system_file become
// config/sctoken-events.conf and dorvex/sctoken-events.conf before the start; its status then
// decides which output stream must hold the message and which must stay empty. Every row also
// demands that no watcher left a record.
struct InputCase {
  const char *name;
  std::vector<std::string> args;
  std::string user_file;   /* "": none; "DIR": a directory in its place */
  std::string system_file; /* the same */
  int status;
  std::string message; /* a part of standard error, or of standard output for status 0 */
};

void
PrintTo (const InputCase &c, std::ostream *os)
{
  *os << c.name;
}

// Messages are matched as parts, so entries that begin at config/ can leave out the temporary
// directory's path, which the table cannot know.
const InputCase kInputCases[] = {
  {"UnknownOption", {"--bogus"}, "", "", 2, "sctoken-events: Unknown option --bogus\n"},
  {"ExtraArgument", {"now"}, "", "", 2, "sctoken-events: unexpected argument 'now'\n"},
  {"OptionWithoutItsCommand", {"--on-insert"}, "", "", 2, "sctoken-events: Missing argument for --on-insert\n"},
  {"LockAndOnRemoveTogether",
   {"--lock-on-remove", "--on-remove", "true"},
   "",
   "",
   2,
   "sctoken-events: --lock-on-remove and --on-remove both set the removal's action"},
  {"UnbalancedQuotes",
   {"--on-insert", "echo 'one"},
   "",
   "",
   2,
   "sctoken-events: --on-insert: cannot split the command 'echo 'one': "},
  {"UnbalancedQuotesInAFile",
   {},
   "[Actions]\nOnRemove=echo \"gone\n",
   "",
   2,
   "config/sctoken-events.conf: OnRemove: cannot split the command 'echo \"gone': "},
  {"UserFileUnreadable", {}, "DIR", "", 2, "config/sctoken-events.conf': Is a directory\n"},
  {"SystemFileUnreadable",
   {},
   "",
   "DIR",
   2,
   "sctoken-events: cannot read the configuration file 'dorvex/sctoken-events.conf': Is a directory\n"},
  /* Read even when the command line sets both actions: a broken file is
   * never passed over in silence. */
  {"UnreadableFileWithBothActionsGiven",
   {"--on-insert", "true", "--on-remove", "true"},
   "DIR",
   "",
   2,
   "config/sctoken-events.conf': Is a directory\n"},
  {"Help", {"--help"}, "", "", 0, "  --lock-on-remove        Lock the session at every removal"},
  {"HelpDespiteABrokenFile", {"--help"}, "DIR", "", 0, "Usage:\n  sctoken-events [OPTION…]\n"},
  {"Version", {"--version"}, "", "", 0, "sctoken-events " STW_VERSION "\nwatcher: " STW_WATCHER_TEST_BINARY "\n"},
};

class events_input : public ::testing::TestWithParam<InputCase> {};

TEST_P (events_input, RefusedOrAnsweredWithoutAWatcher)
{
  const InputCase &c = GetParam ();
  TempDir dir;
  mkdir (dir.file ("config").c_str (), 0755);
  mkdir (dir.file ("dorvex").c_str (), 0755);
  // Both parent directories exist by now in every case, so an empty entry means a missing file,
  // not a missing directory. A directory at the file's path makes reading fail for root too, which
  // a file without read permission would not.
  for (const auto &[name, contents] :
       {std::pair{"config/sctoken-events.conf", c.user_file}, std::pair{"dorvex/sctoken-events.conf", c.system_file}})
    if (contents == "DIR")
      mkdir (dir.file (name).c_str (), 0755);
    else if (!contents.empty ())
      dir.write (name, contents);
  /* A watcher started by mistake would have its configuration. */
  dir.write ("securitytokens.conf", "[SecurityTokens]\nEnabled=false\n");

  // XDG_CONFIG_HOME keeps the tester's own configuration out of the result. The locale fixes the
  // language of system messages such as "Is a directory", and its UTF-8 lets the help's "…" be
  // printed as it stands.
  WatcherProcess events (dir.path (), {.program = STW_EVENTS_TEST_BINARY,
                                       .args = c.args,
                                       .env = {"XDG_CONFIG_HOME=" + dir.file ("config"), "LC_ALL=C.UTF-8"}});
  ASSERT_TRUE (events.started ());
  auto status = events.wait_exit ();
  auto out = events.read_to_end ();
  ASSERT_TRUE (exited_with (status, c.status)) << describe_status (status) << "\n" << events.transcript ();
  ASSERT_TRUE (out);
  if (c.status == 0)
    {
      EXPECT_NE (out->find (c.message), std::string::npos) << *out;
      EXPECT_EQ (events.stderr_text (), "");
    }
  else
    {
      EXPECT_NE (events.stderr_text ().find (c.message), std::string::npos) << events.stderr_text ();
      EXPECT_EQ (*out, "");
    }
  EXPECT_TRUE (events.records ().empty ()) << "a watcher was started\n" << events.transcript ();
}

// The row's name ends the test's name, as in
// cases/events_input.RefusedOrAnsweredWithoutAWatcher/Help, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P (cases, events_input, ::testing::ValuesIn (kInputCases),
                          [] (const auto &info) { return std::string (info.param.name); });

} // namespace
} // namespace stw::test
