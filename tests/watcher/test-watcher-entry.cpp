/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The watcher's entry as a real process: configuration, log lines, shutdown
 * on SIGTERM and SIGPIPE, and the exit statuses. */
#include "support/watcher-process.h"

#include "support/test-support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>

namespace stw::test {
namespace {

const std::string kNotEnabled = "security token support is not enabled";
const std::string kWatching = "watching for security token insertion and removal events";
const std::string kAutomatic = "security tokens driver is set to '<automatic>'";

const std::string kNoDriver = "no suitable security token driver could be found";

struct EntryCase {
  const char *name;
  std::optional<std::string> config; /* nullopt: no configuration file */
  std::vector<std::string> lines;    /* the lines without a "[pid] " prefix, in order */
  std::vector<int> signals;          /* sent once the watcher is ready */
  std::vector<std::string> args = {};
  bool loader_text = false; /* the driver loader's error text follows the lines */
};

/* No driver exists in the test's directory, so an enabled watcher's monitor
 * fails to start: the watcher logs why and runs on. */
const EntryCase kEntryCases[] = {
  {"NoConfigurationFile", std::nullopt, {kWatching, kAutomatic, kNoDriver}, {SIGTERM}},
  {"EmptyConfigurationFile", "", {kWatching, kAutomatic, kNoDriver}, {SIGPIPE}},
  {"DisabledFalse", "[SecurityTokens]\nEnabled=false\n", {kNotEnabled}, {SIGTERM}},
  {"DisabledNo", "[SecurityTokens]\nEnabled=no\nDriver=/nowhere.so\n", {kNotEnabled}, {SIGPIPE}},
  {"DisabledZero", "[SecurityTokens]\r\nEnabled=0\r\n", {kNotEnabled}, {SIGTERM}},
  {"EnabledWithDriver",
   "# the site's driver\n[SecurityTokens]\nEnabled=true\nDriver=/opt/site/libsitepk11.so\n",
   {kWatching, "security tokens driver is set to '/opt/site/libsitepk11.so'"},
   {SIGTERM},
   {},
   true},
  {"EmptyDriver", "[SecurityTokens]\nDriver=\n", {kWatching, kAutomatic, kNoDriver}, {SIGTERM}},
  {"DriverInAnotherSection",
   "[Other]\nDriver=/opt/x.so\nEnabled=false\n",
   {kWatching, kAutomatic, kNoDriver},
   {SIGTERM}},
  {"SecondSignalIsHarmless", "[SecurityTokens]\nEnabled=false\n", {kNotEnabled}, {SIGTERM, SIGTERM}},
  {"SigtermAfterSigpipe", "[SecurityTokens]\nEnabled=false\n", {kNotEnabled}, {SIGPIPE, SIGTERM}},
  {"ArgumentsAreIgnored",
   "[SecurityTokens]\nEnabled=false\n",
   {kNotEnabled},
   {SIGTERM},
   {"--help", "-d", "securitytokens.conf"}},
};

void
PrintTo (const EntryCase &c, std::ostream *os)
{
  *os << c.name;
}

class watcher_entry : public ::testing::TestWithParam<EntryCase> {};

TEST_P (watcher_entry, LogsItsConfigurationAndEndsInOrder)
{
  const EntryCase &c = GetParam ();
  TempDir dir;
  if (c.config)
    dir.write ("securitytokens.conf", *c.config);

  WatcherProcess watcher (dir.path (), {.args = c.args});
  ASSERT_TRUE (watcher.started ());
  ASSERT_TRUE (watcher.wait_until_ready ()) << watcher.stderr_text ();
  for (int s : c.signals)
    watcher.send (s);

  auto status = watcher.wait_exit ();
  ASSERT_TRUE (exited_with (status, 0)) << describe_status (status) << "\n" << watcher.stderr_text ();
  /* Nothing but event letters ever goes to standard output. */
  EXPECT_EQ (watcher.read_to_end (), std::optional<std::string> (""));

  for (const auto &r : watcher.records ())
    EXPECT_EQ (r.priority, LOG_USER | LOG_DEBUG) << r.message;
  std::vector<std::string> lines = watcher.entry_lines ();
  if (c.loader_text)
    {
      ASSERT_EQ (lines.size (), c.lines.size () + 1);
      EXPECT_FALSE (lines.back ().empty ());
      lines.pop_back ();
    }
  EXPECT_EQ (lines, c.lines);
  /* Without support enabled no monitor exists, so nothing else is logged. */
  if (c.lines == std::vector<std::string>{kNotEnabled})
    {
      EXPECT_EQ (watcher.records ().size (), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P (cases, watcher_entry, ::testing::ValuesIn (kEntryCases),
                          [] (const auto &info) { return std::string (info.param.name); });

/* With too few descriptors for the shutdown pipe the watcher ends with
 * status 1 at once, after its configuration lines and before it catches any
 * signal. It runs as another user, who reads the configuration with one
 * descriptor: root's walk over its path needs two at once, as many as the
 * pipe. */
TEST (watcher_shutdown_pipe, FailureEndsWithStatusOne)
{
  TempDir dir;
  std::string config = dir.write ("securitytokens.conf", "[SecurityTokens]\nEnabled=false\n");
  ASSERT_EQ (chown (dir.path ().c_str (), 65534, 65534), 0);
  ASSERT_EQ (chmod (config.c_str (), 0644), 0);

  /* 0, 1 and 2 are taken, and the log socket and the main context's
   * wake-up descriptor take two more: a limit of 6 leaves room for one end
   * of the pipe only. */
  WatcherProcess watcher (dir.path (), {.max_files = 6, .parent = {"--user", "65534:65534"}});
  ASSERT_TRUE (watcher.started ());
  auto status = watcher.wait_exit ();
  ASSERT_TRUE (exited_with (status, 1)) << describe_status (status) << "\n" << watcher.stderr_text ();
  EXPECT_EQ (watcher.read_to_end (), std::optional<std::string> (""));
  EXPECT_EQ (watcher.entry_lines (), std::vector<std::string>{kNotEnabled});
}

/* A SIGTERM at any moment of start-up ends the watcher: before the handlers
 * exist by the default disposition, afterwards in order with status 0. It
 * never leaves a watcher that ignores the signal. */
TEST (watcher_startup_signal, EndsTheWatcherAtAnyMoment)
{
  for (int i = 0; i < 20; i++)
    {
      SCOPED_TRACE ("delay " + std::to_string (i * 250) + " us");
      TempDir dir;
      dir.write ("securitytokens.conf", "[SecurityTokens]\nEnabled=false\n");
      WatcherProcess watcher (dir.path ());
      ASSERT_TRUE (watcher.started ());
      usleep (static_cast<useconds_t> (i * 250));
      watcher.send (SIGTERM);
      auto status = watcher.wait_exit ();
      ASSERT_TRUE (status) << "the watcher did not end";
      bool orderly = exited_with (status, 0);
      bool by_default = WIFSIGNALED (*status) && WTERMSIG (*status) == SIGTERM;
      EXPECT_TRUE (orderly || by_default) << describe_status (status) << "\n" << watcher.stderr_text ();
    }
}

} // namespace
} // namespace stw::test
