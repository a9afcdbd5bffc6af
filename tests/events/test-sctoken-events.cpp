/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* sctoken-events as a real process, with the watcher's test variant as its
 * child on the project's virtual PKCS #11 driver: the lines it prints, the
 * actions it runs, the watcher started again, and how it ends. */
#include "support/watcher-process.h"

#include "support/test-support.h"
#include "support/virtual-tokens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace stw::test {
namespace {

using Clock = std::chrono::steady_clock;

/* "[PID] TEXT \n", a line of the monitor of that watcher. */
std::string
monitor_line (pid_t watcher, const std::string &text)
{
  return "[" + std::to_string (watcher) + "] " + text + " \n";
}

bool
process_exists (pid_t pid)
{
  return kill (pid, 0) == 0 || errno != ESRCH;
}

size_t
count (const std::string &text, const std::string &part)
{
  size_t n = 0;
  for (size_t at = text.find (part); at != std::string::npos; at = text.find (part, at + part.size ()))
    n++;
  return n;
}

/* Polls until check () holds or the time is up. */
bool
eventually (const std::function<bool ()> &check, int timeout_ms = kWatcherTimeoutMs)
{
  auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
  while (!check ())
    {
      if (Clock::now () > deadline)
        return false;
      std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
  return true;
}

/* Appends its arguments and SCTOKEN_EVENT, each followed by "|", and a
 * newline to the file named first: one line per run. */
const char kRecordScript[] = "#!/bin/sh\n"
                             "log=$1; shift\n"
                             "printf '%s|' \"$@\" \"$SCTOKEN_EVENT\" >> \"$log\"\n"
                             "echo >> \"$log\"\n";

class EventsTest : public ::testing::Test {
protected:
  EventsTest ()
  {
    dir_.write ("securitytokens.conf", driver_config (VirtualTokens::module_path ()));
    mkdir (dir_.file ("config").c_str (), 0755);
    record_ = dir_.write ("record", kRecordScript);
    chmod (record_.c_str (), 0755);
  }

  /* Starts sctoken-events with these arguments and waits until its
   * watcher's monitor has started, so that every later change is an event. */
  void start (const std::vector<std::string> &args, WatcherOptions options = {})
  {
    options.program = STW_EVENTS_TEST_BINARY;
    options.args = args;
    options.env.push_back ("XDG_CONFIG_HOME=" + dir_.file ("config"));
    events_ = std::make_unique<WatcherProcess> (dir_.path (), options);
    ASSERT_TRUE (events_->started ());
    watcher_ = started_watcher ();
    ASSERT_GT (watcher_, 0) << "no watcher started\n" << dump ();
  }

  /* The child of sctoken-events whose monitor has started, other than
   * `other`; 0 when none came in time. */
  pid_t started_watcher (pid_t other = 0)
  {
    pid_t found = 0;
    eventually ([&] {
      for (pid_t child : child_pids (events_->pid ()))
        if (child != other && events_->wait_for_log (monitor_line (child, "security token monitor started"), 0))
          found = child;
      return found > 0;
    });
    return found;
  }

  /* The next line on standard output without its newline; "" when none
   * came whole in time. Checks the line's form, and returns its event. */
  std::string next_event ()
  {
    std::string line;
    while (!line.ends_with ("\n"))
      {
        std::string byte = events_->read_output (1);
        if (byte.empty ())
          {
            ADD_FAILURE () << "no whole line; got '" << line << "'\n" << dump ();
            return "";
          }
        line += byte;
      }
    static const std::regex form (R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d) (inserted|removed)\n)");
    std::smatch match;
    if (!std::regex_match (line, match, form))
      {
        ADD_FAILURE () << "not an event line: '" << line << "'";
        return "";
      }
    /* The same offset throughout, so the text orders as the time does. */
    EXPECT_LE (last_stamp_, match[1].str ());
    last_stamp_ = match[1].str ();
    return match[2].str ();
  }

  /* SIGTERM: sctoken-events and its watcher end, with status 0. */
  void expect_orderly_end (int signal_number = SIGTERM)
  {
    events_->send (signal_number);
    auto status = events_->wait_exit ();
    EXPECT_TRUE (exited_with (status, 0)) << describe_status (status) << "\n" << dump ();
    EXPECT_FALSE (process_exists (watcher_)) << "the watcher " << watcher_ << " is still there";
  }

  std::string stderr_text () const { return events_->stderr_text (); }
  bool stderr_has (const std::string &text, size_t times = 1) const
  {
    return eventually ([&] { return count (stderr_text (), text) >= times; });
  }
  bool file_has (const std::string &path, const std::string &text) const
  {
    return eventually ([&] { return read_file (path).find (text) != std::string::npos; });
  }

  std::string dump () const { return events_ ? events_->transcript () : ""; }

  VirtualTokens tokens_; /* sets VTOKEN_DIR before sctoken-events inherits it */
  TempDir dir_;
  std::string record_;
  std::unique_ptr<WatcherProcess> events_;
  pid_t watcher_ = 0;
  std::string last_stamp_;
};

struct Step {
  enum Op { kInsert, kRemove, kSwap } op;
  std::vector<std::string> lines; /* the events printed for it, in order */
};

struct LinesCase {
  const char *name;
  bool present_at_start; /* a token in slot 0 before sctoken-events starts */
  std::vector<Step> steps;
};

void
PrintTo (const LinesCase &c, std::ostream *os)
{
  *os << c.name;
}

const LinesCase kLinesCases[] = {
  {"InsertThenRemove", false, {{Step::kInsert, {"inserted"}}, {Step::kRemove, {"removed"}}}},
  {"Swap",
   false,
   {{Step::kInsert, {"inserted"}}, {Step::kSwap, {"removed", "inserted"}}, {Step::kRemove, {"removed"}}}},
  /* The watcher says nothing of the tokens it finds at start. */
  {"PresentAtStartThenRemoved", true, {{Step::kRemove, {"removed"}}, {Step::kInsert, {"inserted"}}}},
};

class events_lines : public EventsTest, public ::testing::WithParamInterface<LinesCase> {};

TEST_P (events_lines, OneLinePerEvent)
{
  const LinesCase &c = GetParam ();
  if (c.present_at_start)
    tokens_.insert (0, "early");
  ASSERT_NO_FATAL_FAILURE (start ({}));
  int label = 0;
  for (const Step &step : c.steps)
    {
      switch (step.op)
        {
        case Step::kInsert: tokens_.insert (0, "token-" + std::to_string (label++)); break;
        case Step::kRemove: tokens_.remove (0); break;
        case Step::kSwap: tokens_.swap (0, "token-" + std::to_string (label++)); break;
        }
      for (const std::string &line : step.lines)
        ASSERT_EQ (next_event (), line) << dump ();
    }
  expect_orderly_end ();
  EXPECT_EQ (events_->read_to_end (), std::optional<std::string> ("")) << "stray output";
  EXPECT_EQ (stderr_text (), "");
}

INSTANTIATE_TEST_SUITE_P (cases, events_lines, ::testing::ValuesIn (kLinesCases),
                          [] (const auto &info) { return std::string (info.param.name); });

using events_actions = EventsTest;

/* One run per letter, in order, with the event in SCTOKEN_EVENT; the
 * command is split without a shell, so quotes group and "$HOME" stays. */
TEST_F (events_actions, OneRunPerEventInOrderWithTheEvent)
{
  const std::string log = dir_.file ("actions.log");
  ASSERT_NO_FATAL_FAILURE (start ({"--quiet", "--on-insert", record_ + " " + log + " 'two words' '$HOME'",
                                   "--on-remove", record_ + " " + log + " off"}));
  const std::string inserted = "two words|$HOME|inserted|\n", removed = "off|removed|\n";
  std::string expected;
  for (int i = 0; i < 3; i++)
    {
      tokens_.insert (0, "token-" + std::to_string (i));
      expected += inserted;
      ASSERT_TRUE (file_has (log, expected)) << read_file (log) << dump ();
      tokens_.remove (0);
      expected += removed;
      ASSERT_TRUE (file_has (log, expected)) << read_file (log) << dump ();
    }
  expect_orderly_end ();
  EXPECT_EQ (read_file (log), expected);
  EXPECT_EQ (events_->read_to_end (), std::optional<std::string> ("")) << "--quiet printed";
}

/* An insertion's action that cannot finish until the test lets it: the
 * lines of the events after it come all the same, the removals' actions
 * run meanwhile, and the second insertion's run waits for the first and
 * then happens. */
TEST_F (events_actions, SlowActionDelaysNoLineAndLosesNoRun)
{
  const std::string log = dir_.file ("actions.log"), gate = dir_.file ("gate");
  const std::string slow = dir_.write ("slow", "#!/bin/sh\n"
                                               "echo \"start $SCTOKEN_EVENT\" >> '"
                                                 + log + "'\nwhile [ ! -e '" + gate
                                                 + "' ]; do sleep 0.02; done\n"
                                                   "echo end >> '"
                                                 + log + "'\n");
  chmod (slow.c_str (), 0755);
  ASSERT_NO_FATAL_FAILURE (start ({"--on-insert", slow, "--on-remove", record_ + " " + log}));

  tokens_.insert (0, "first");
  ASSERT_EQ (next_event (), "inserted");
  ASSERT_TRUE (file_has (log, "start inserted\n")) << dump ();
  tokens_.remove (0);
  ASSERT_EQ (next_event (), "removed");
  ASSERT_TRUE (file_has (log, "start inserted\nremoved|\n")) << read_file (log) << dump ();
  tokens_.insert (0, "second");
  ASSERT_EQ (next_event (), "inserted");
  tokens_.remove (0);
  ASSERT_EQ (next_event (), "removed");
  ASSERT_TRUE (file_has (log, "start inserted\nremoved|\nremoved|\n")) << read_file (log) << dump ();

  write_file (gate, "");
  const std::string expected = "start inserted\nremoved|\nremoved|\nend\nstart inserted\nend\n";
  ASSERT_TRUE (file_has (log, expected)) << read_file (log) << dump ();
  expect_orderly_end ();
  EXPECT_EQ (read_file (log), expected);
}

TEST_F (events_actions, FailingAndMissingCommandsAreReported)
{
  ASSERT_NO_FATAL_FAILURE (start ({"--on-insert", "false", "--on-remove", "/nonexistent/program --flag"}));
  for (int i = 0; i < 2; i++)
    {
      tokens_.insert (0, "token-" + std::to_string (i));
      ASSERT_EQ (next_event (), "inserted");
      tokens_.remove (0);
      ASSERT_EQ (next_event (), "removed");
    }
  EXPECT_TRUE (stderr_has ("sctoken-events: the insert action 'false' ended with status 1\n", 2)) << dump ();
  EXPECT_TRUE (stderr_has ("sctoken-events: the remove action '/nonexistent/program --flag' could not be run: ", 2))
    << dump ();
  expect_orderly_end ();
}

/* --lock-on-remove runs "loginctl lock-session", here the test's own
 * loginctl, found first in PATH, which records its call. */
TEST_F (events_actions, LockOnRemoveRunsLoginctl)
{
  mkdir (dir_.file ("bin").c_str (), 0755);
  const std::string calls = dir_.file ("loginctl.calls");
  const std::string fake = dir_.write ("bin/loginctl", "#!/bin/sh\necho \"$* $SCTOKEN_EVENT\" >> '" + calls + "'\n");
  chmod (fake.c_str (), 0755);
  ASSERT_NO_FATAL_FAILURE (
    start ({"--lock-on-remove"}, {.env = {"PATH=" + dir_.file ("bin") + ":" + g_getenv ("PATH")}}));

  tokens_.insert (0, "badge");
  ASSERT_EQ (next_event (), "inserted");
  tokens_.remove (0);
  ASSERT_EQ (next_event (), "removed");
  ASSERT_TRUE (file_has (calls, "\n")) << dump ();
  expect_orderly_end ();
  EXPECT_EQ (read_file (calls), "lock-session removed\n");
}

struct ConfigCase {
  const char *name;
  std::vector<std::string> args;
  std::string expected; /* the runs for one insertion and one removal */
};

void
PrintTo (const ConfigCase &c, std::ostream *os)
{
  *os << c.name;
}

/* The user's file sets OnInsert to A and OnRemove to nothing; the system's
 * sets OnInsert to C and OnRemove to B. */
const ConfigCase kConfigCases[] = {
  {"UserFileHidesSystemFileKeyByKey", {}, "A|inserted|\n"},
  {"CommandLineWins", {"--on-insert", "@RECORD D", "--on-remove", "@RECORD E"}, "D|inserted|\nE|removed|\n"},
  {"EmptyCommandLineValueIsNoAction", {"--on-insert", ""}, ""},
};

class events_configuration : public EventsTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P (events_configuration, ActionsComeFromTheRightPlace)
{
  const ConfigCase &c = GetParam ();
  const std::string log = dir_.file ("actions.log"), run = record_ + " " + log;
  dir_.write ("config/sctoken-events.conf", "# mine\n[Actions]\nOnInsert=" + run + " A\nOnRemove=\n");
  mkdir (dir_.file ("dorvex").c_str (), 0755);
  dir_.write ("dorvex/sctoken-events.conf", "[Actions]\nOnInsert=" + run + " C\nOnRemove=" + run + " B\n");
  std::vector<std::string> args = c.args;
  for (auto &arg : args)
    if (arg.starts_with ("@RECORD"))
      arg = run + arg.substr (7);
  ASSERT_NO_FATAL_FAILURE (start (args));

  tokens_.insert (0, "token");
  ASSERT_EQ (next_event (), "inserted");
  tokens_.remove (0);
  ASSERT_EQ (next_event (), "removed");
  /* The end waits for the runs under way. */
  expect_orderly_end ();
  EXPECT_EQ (read_file (log), c.expected);
}

TEST_F (events_configuration, SystemFileAlone)
{
  const std::string log = dir_.file ("actions.log"), run = record_ + " " + log;
  mkdir (dir_.file ("dorvex").c_str (), 0755);
  dir_.write ("dorvex/sctoken-events.conf", "[Actions]\nOnInsert=" + run + " C\nOnRemove=" + run + " B\n");
  ASSERT_NO_FATAL_FAILURE (start ({}));
  tokens_.insert (0, "token");
  ASSERT_EQ (next_event (), "inserted");
  ASSERT_TRUE (file_has (log, "C|inserted|\n")) << dump ();
  tokens_.remove (0);
  ASSERT_EQ (next_event (), "removed");
  expect_orderly_end ();
  EXPECT_EQ (read_file (log), "C|inserted|\nB|removed|\n");
}

INSTANTIATE_TEST_SUITE_P (cases, events_configuration, ::testing::ValuesIn (kConfigCases),
                          [] (const auto &info) { return std::string (info.param.name); });

using events_watcher = EventsTest;

TEST_F (events_watcher, KilledWatcherIsStartedAgain)
{
  ASSERT_NO_FATAL_FAILURE (start ({}));
  const pid_t first = watcher_;
  /* Never 0 or -1 here: those would signal the test's own process group, or
   * every process. */
  ASSERT_GT (first, 0);
  kill (first, SIGKILL);
  EXPECT_TRUE (stderr_has ("sctoken-events: the watcher was killed by signal 9 (SIGKILL); starting it again in 1 s\n"))
    << dump ();
  watcher_ = started_watcher (first);
  ASSERT_GT (watcher_, 0) << dump ();
  EXPECT_FALSE (process_exists (first)) << "the killed watcher was not reaped";

  tokens_.insert (1, "after");
  EXPECT_EQ (next_event (), "inserted");
  tokens_.remove (1);
  EXPECT_EQ (next_event (), "removed");
  expect_orderly_end ();
}

/* The real watcher, failing to set itself up: under a limit of five
 * descriptors it cannot make its shutdown pipe and ends with status 1. It
 * is put in the test variant's place inside sctoken-events' own mount
 * namespace (which needs root), behind a script that also counts starts. */
TEST_F (events_watcher, FiveSetupFailuresEndItWithStatus1)
{
  ASSERT_EQ (geteuid (), 0u) << "this test needs root for a private mount namespace";
  dir_.write ("securitytokens.conf", "[SecurityTokens]\nEnabled=false\n");
  const std::string real = dir_.write ("real-watcher", ""), starts = dir_.file ("starts");
  const std::string failing =
    dir_.write ("failing-watcher", "#!/bin/sh\necho started >> '" + starts + "'\nulimit -n 5\nexec '" + real + "'\n");
  chmod (failing.c_str (), 0755);
  WatcherOptions options;
  options.program = STW_EVENTS_TEST_BINARY;
  options.env = {"XDG_CONFIG_HOME=" + dir_.file ("config")};
  options.bind_mounts = {{STW_WATCHER_TEST_BINARY, real}, {failing, STW_WATCHER_TEST_BINARY}};
  events_ = std::make_unique<WatcherProcess> (dir_.path (), options);
  ASSERT_TRUE (events_->started ());

  /* Waits of 1, 2, 4 and 8 s between the five. */
  auto status = events_->wait_exit (60000);
  ASSERT_TRUE (exited_with (status, 1)) << describe_status (status) << "\n" << dump ();
  EXPECT_EQ (read_file (starts), "started\nstarted\nstarted\nstarted\nstarted\n");
  const std::string err = stderr_text ();
  EXPECT_EQ (count (err, "sctoken-events: the watcher ended with status 1"), 5u) << err;
  for (const char *delay : {"1 s\n", "2 s\n", "4 s\n", "8 s\n"})
    EXPECT_EQ (count (err, std::string ("ended with status 1; starting it again in ") + delay), 1u) << err;
  EXPECT_TRUE (err.ends_with ("sctoken-events: the watcher could not set itself up 5 times in a row; giving up "
                              "(its log, in syslog at debug priority, says why)\n"))
    << err;
  EXPECT_EQ (events_->read_to_end (), std::optional<std::string> (""));
}

class events_end_signal : public EventsTest, public ::testing::WithParamInterface<int> {};

/* The watcher ends (in order: else sctoken-events would say so), the
 * action under way is waited for, and nothing is left behind. */
TEST_P (events_end_signal, EndsTheWatcherAndWaitsForTheAction)
{
  const std::string gate = dir_.file ("gate"), log = dir_.file ("actions.log");
  const std::string slow = dir_.write ("slow", "#!/bin/sh\necho start >> '" + log + "'\nwhile [ ! -e '" + gate
                                                 + "' ]; do sleep 0.02; done\necho end >> '" + log + "'\n");
  chmod (slow.c_str (), 0755);
  ASSERT_NO_FATAL_FAILURE (start ({"--on-insert", slow}));
  tokens_.insert (0, "token");
  ASSERT_EQ (next_event (), "inserted");
  ASSERT_TRUE (file_has (log, "start\n")) << dump ();

  events_->send (GetParam ());
  ASSERT_TRUE (eventually ([&] { return !process_exists (watcher_); })) << "the watcher did not end";
  EXPECT_FALSE (events_->wait_exit (200)) << "ended before its action\n" << dump ();
  write_file (gate, "");
  expect_orderly_end (GetParam ());
  EXPECT_EQ (read_file (log), "start\nend\n");
  EXPECT_EQ (stderr_text (), "");
}

INSTANTIATE_TEST_SUITE_P (signals, events_end_signal, ::testing::Values (SIGTERM, SIGINT),
                          [] (const auto &info) { return std::string (sigabbrev_np (info.param)); });

struct OutputCase {
  const char *name;
  bool reader_gone;    /* the test closes its end of the pipe */
  std::string output;  /* else: standard output on this file */
  bool with_action;    /* an insertion's action is set */
  int status;          /* -1: it keeps running */
  std::string message; /* on standard error */
};

void
PrintTo (const OutputCase &c, std::ostream *os)
{
  *os << c.name;
}

/* With nothing but the lines to do, an output that fails ends it; with an
 * action to run, it goes on without the lines. */
const OutputCase kOutputCases[] = {
  {"ReaderGone", true, "", false, 0, ""},
  {"OutputFull", false, "/dev/full", false, 1,
   "sctoken-events: cannot write to standard output: No space left on device\n"},
  {"ReaderGoneWithAnAction", true, "", true, -1, ""},
  {"OutputFullWithAnAction", false, "/dev/full", true, -1,
   "sctoken-events: cannot write to standard output: No space left on device\n"},
};

class events_output : public EventsTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P (events_output, FailingOutputEndsItUnlessThereAreActions)
{
  const OutputCase &c = GetParam ();
  const std::string log = dir_.file ("actions.log");
  std::vector<std::string> args;
  if (c.with_action)
    args = {"--on-insert", record_ + " " + log};
  WatcherOptions options;
  if (!c.output.empty ())
    options.parent = {"--output", c.output};
  ASSERT_NO_FATAL_FAILURE (start (args, options));
  if (c.reader_gone)
    events_->close_output ();

  tokens_.insert (0, "token");
  if (c.status >= 0)
    {
      auto status = events_->wait_exit ();
      EXPECT_TRUE (exited_with (status, c.status)) << describe_status (status) << "\n" << dump ();
      EXPECT_FALSE (process_exists (watcher_));
    }
  else
    {
      ASSERT_TRUE (file_has (log, "inserted|\n")) << dump ();
      tokens_.remove (0);
      tokens_.insert (0, "again");
      ASSERT_TRUE (file_has (log, "inserted|\ninserted|\n")) << dump ();
      expect_orderly_end ();
    }
  EXPECT_EQ (stderr_text (), c.message);
}

INSTANTIATE_TEST_SUITE_P (cases, events_output, ::testing::ValuesIn (kOutputCases),
                          [] (const auto &info) { return std::string (info.param.name); });

} // namespace
} // namespace stw::test
