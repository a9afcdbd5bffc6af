/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The watcher as a real process on the project's virtual PKCS #11 driver:
 * token events become letters on standard output, start failures leave it
 * running and silent, and it ends in order while a monitor runs. */
#include "support/watcher-process.h"

#include "support/test-support.h"
#include "support/virtual-tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace stw::test {
namespace {

const std::string kWatching = "watching for security token insertion and removal events";
const std::string kAutomatic = "security tokens driver is set to '<automatic>'";

class WatcherTest : public ::testing::Test {
protected:
  /* Starts the watcher with this configuration; with expect_monitor, waits
   * until its monitor has started, so every later change is an event. */
  void start (const std::string &config, bool expect_monitor = true)
  {
    dir_.write ("securitytokens.conf", config);
    watcher_ = std::make_unique<WatcherProcess> (dir_.path ());
    ASSERT_TRUE (watcher_->started ());
    ASSERT_TRUE (watcher_->wait_until_ready ()) << watcher_->stderr_text ();
    if (expect_monitor)
      {
        ASSERT_TRUE (watcher_->wait_for_log (watcher_->monitor_line ("security token monitor started"))) << dump ();
      }
  }

  std::string letters (size_t count) { return watcher_->read_output (count); }

  /* SIGTERM; the watcher must end with status 0 having written nothing more. */
  void expect_orderly_end ()
  {
    watcher_->send (SIGTERM);
    auto status = watcher_->wait_exit ();
    EXPECT_TRUE (exited_with (status, 0)) << describe_status (status) << "\n" << dump ();
    EXPECT_EQ (watcher_->read_to_end (), std::optional<std::string> (""));
  }

  std::string dump () const { return watcher_->transcript (); }

  size_t count_lines (const std::string &prefix, const std::string &suffix) const
  {
    size_t n = 0;
    for (const auto &r : watcher_->records ())
      if (r.message.starts_with (prefix) && r.message.ends_with (suffix))
        n++;
    return n;
  }

  VirtualTokens tokens_; /* sets VTOKEN_DIR before the watcher inherits it */
  TempDir dir_;
  std::unique_ptr<WatcherProcess> watcher_;
};

class watcher_events : public WatcherTest, public ::testing::WithParamInterface<unsigned long> {};

TEST_P (watcher_events, InsertionThenRemovalGivesIR)
{
  const unsigned long slot = GetParam ();
  start (driver_config (VirtualTokens::module_path ()));

  tokens_.insert (slot, "alpha");
  EXPECT_EQ (letters (1), "I") << dump ();
  tokens_.remove (slot);
  EXPECT_EQ (letters (1), "R") << dump ();

  /* Each letter is written by the watcher's handler after the monitor's
   * default handler has updated the token. The lines leave after the
   * letter. */
  ASSERT_TRUE (watcher_->wait_for_log ("security token event 'R' happened")) << dump ();
  auto records = watcher_->records ();
  auto find = [&] (const std::string &message) {
    for (size_t i = 0; i < records.size (); i++)
      if (records[i].message == message)
        return static_cast<long> (i);
    return -1L;
  };
  long informed = find (watcher_->monitor_line ("informing security token of its insertion"));
  long reported = find ("security token event 'I' happened");
  EXPECT_GE (informed, 0) << dump ();
  EXPECT_GT (reported, informed) << dump ();
  EXPECT_GT (find ("security token event 'R' happened"), reported) << dump ();

  expect_orderly_end ();
}

INSTANTIATE_TEST_SUITE_P (slots, watcher_events, ::testing::Values (0UL, 1UL));

using watcher_event_series = WatcherTest;

TEST_F (watcher_event_series, PacedCyclesLoseAndDoubleNothing)
{
  start (driver_config (VirtualTokens::module_path ()));
  const int kCycles = 300;
  std::string got;
  for (int i = 0; i < kCycles && !HasFailure (); i++)
    {
      tokens_.insert (0, "paced-" + std::to_string (i));
      got += letters (1);
      tokens_.remove (0);
      got += letters (1);
      ASSERT_EQ (got.size (), static_cast<size_t> (2 * (i + 1))) << "cycle " << i << "\n" << dump ();
    }
  std::string expected;
  for (int i = 0; i < kCycles; i++)
    expected += "IR";
  EXPECT_EQ (got, expected);
  expect_orderly_end ();
}

TEST_F (watcher_event_series, UnpacedBurstFollowsTheSeriesRules)
{
  start (driver_config (VirtualTokens::module_path ()));
  const int kCount = 200;
  ASSERT_EQ (tokens_.run ({"cycle", "0", "burst", "--count", std::to_string (kCount)}), 0);

  /* The next insertion is the slot's last change: once the event thread has
   * sent it, every letter the burst and it will ever give is on its way. */
  tokens_.insert (0, "after-burst");
  ASSERT_TRUE (watcher_->wait_for_log (watcher_->monitor_line ("token 'after-burst' inserted!"))) << dump ();
  size_t sent = count_lines ("[", " inserted! \n") + count_lines ("[", " removed! \n");
  std::string got = letters (sent);
  ASSERT_EQ (got.size (), sent) << got << "\n" << dump ();
  ASSERT_EQ (got.back (), 'I') << got;

  /* However the driver and NSS coalesced the burst, every letter is a
   * change of the one slot, so the letters alternate: "I" first (the slot
   * was empty at start), never "II" nor "RR", and the burst's own letters
   * end with "R" (the slot ended empty). */
  for (size_t i = 0; i < got.size (); i++)
    ASSERT_EQ (got[i], i % 2 ? 'R' : 'I') << "letter " << i << " of " << got;
  size_t insertions = std::count (got.begin (), got.end () - 1, 'I');
  EXPECT_LE (insertions, static_cast<size_t> (kCount)) << got;

  tokens_.remove (0);
  EXPECT_EQ (letters (1), "R") << dump ();
  expect_orderly_end ();
}

TEST_F (watcher_event_series, SwapGivesRemovalThenInsertion)
{
  start (driver_config (VirtualTokens::module_path ()));
  tokens_.insert (0, "first");
  EXPECT_EQ (letters (1), "I") << dump ();
  tokens_.swap (0, "second");
  EXPECT_EQ (letters (2), "RI") << dump ();
  EXPECT_TRUE (watcher_->wait_for_log (watcher_->monitor_line ("token 'first' removed!"))) << dump ();
  EXPECT_TRUE (watcher_->wait_for_log (watcher_->monitor_line ("token 'second' inserted!"))) << dump ();
  expect_orderly_end ();
}

/* The automatic road: no driver, or an empty Driver value, lets the monitor
 * find the default driver file (here ./pkcs11/libcravokpk11.so). */
TEST_F (watcher_event_series, AutomaticDriverReportsEvents)
{
  for (const char *config : {"[SecurityTokens]\nEnabled=true\n", "[SecurityTokens]\nDriver=\n"})
    {
      SCOPED_TRACE (config);
      TempDir dir;
      mkdir ((dir.path () + "/pkcs11").c_str (), 0755);
      ASSERT_EQ (symlink (VirtualTokens::module_path (), dir.file ("pkcs11/libcravokpk11.so").c_str ()), 0);
      dir.write ("securitytokens.conf", config);
      WatcherProcess watcher (dir.path ());
      ASSERT_TRUE (watcher.wait_until_ready ());
      ASSERT_TRUE (watcher.wait_for_log (watcher.monitor_line ("security token monitor started")));
      EXPECT_TRUE (watcher.wait_for_log (
        watcher.monitor_line ("loading security token driver using spec 'library=\"./pkcs11/libcravokpk11.so\"'")));
      EXPECT_EQ (watcher.entry_lines (), (std::vector<std::string>{kWatching, kAutomatic}));

      tokens_.insert (0, "automatic");
      EXPECT_EQ (watcher.read_output (1), "I");
      tokens_.remove (0);
      EXPECT_EQ (watcher.read_output (1), "R");
      watcher.send (SIGTERM);
      auto status = watcher.wait_exit ();
      EXPECT_TRUE (exited_with (status, 0)) << describe_status (status);
    }
}

struct ShutdownCase {
  const char *name;
  bool token_present;
  enum { kSigterm, kSigpipe, kCloseOutput } how;
};

void
PrintTo (const ShutdownCase &c, std::ostream *os)
{
  *os << c.name;
}

class watcher_shutdown : public WatcherTest, public ::testing::WithParamInterface<ShutdownCase> {};

/* With a monitor running, the stop ends the process inside the monitor;
 * that must still be status 0. */
TEST_P (watcher_shutdown, EndsWithStatusZeroWhileAMonitorRuns)
{
  const ShutdownCase &c = GetParam ();
  start (driver_config (VirtualTokens::module_path ()));
  if (c.token_present)
    {
      tokens_.insert (0, "present");
      ASSERT_EQ (letters (1), "I") << dump ();
    }
  switch (c.how)
    {
    case ShutdownCase::kSigterm: watcher_->send (SIGTERM); break;
    case ShutdownCase::kSigpipe: watcher_->send (SIGPIPE); break;
    case ShutdownCase::kCloseOutput:
      /* The parent goes away: the next letter raises SIGPIPE. */
      watcher_->close_output ();
      if (c.token_present)
        tokens_.remove (0);
      else
        tokens_.insert (0, "unread");
      break;
    }
  auto status = watcher_->wait_exit ();
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status) << "\n" << dump ();
}

const ShutdownCase kShutdownCases[] = {
  {"Sigterm", false, ShutdownCase::kSigterm},
  {"SigtermWithToken", true, ShutdownCase::kSigterm},
  {"Sigpipe", false, ShutdownCase::kSigpipe},
  {"ParentClosesOutput", false, ShutdownCase::kCloseOutput},
  {"ParentClosesOutputWithToken", true, ShutdownCase::kCloseOutput},
};

INSTANTIATE_TEST_SUITE_P (cases, watcher_shutdown, ::testing::ValuesIn (kShutdownCases),
                          [] (const auto &info) { return std::string (info.param.name); });

using watcher_shutdown_pipe_with_monitor = WatcherTest;

/* A shutdown pipe that cannot be made ends the watcher at once with status
 * 1 also when its monitor has started: it leaves with _exit, so neither
 * exit's teardown runs under the event thread nor the monitor's stop, which
 * would end it with status 0. */
TEST_F (watcher_shutdown_pipe_with_monitor, FailureEndsWithStatusOne)
{
  /* A first watcher shows how many descriptors it holds when it makes the
   * shutdown pipe, the second pipe it makes (after the monitor's event
   * pipe): those numbered below the pipe's first end. A descriptor the
   * event thread had open for a moment may have left a gap there. The
   * event thread's log socket, the second socket, is made when it first
   * logs, before or after the pipe: it is not counted, so that under the
   * limit either it or one end of the pipe is made, never both. */
  start (driver_config (VirtualTokens::module_path ()));
  ASSERT_TRUE (watcher_->wait_for_log (watcher_->monitor_line ("waiting for token event"))) << dump ();
  const auto descriptors = watcher_->descriptors ();
  std::vector<std::string> pipes;
  int shutdown_pipe_end = -1, sockets = 0, event_thread_socket = -1;
  for (const auto &[fd, target] : descriptors)
    {
      if (target.starts_with ("socket:") && ++sockets == 2)
        event_thread_socket = fd;
      if (fd > 2 && target.starts_with ("pipe:") && std::find (pipes.begin (), pipes.end (), target) == pipes.end ())
        {
          pipes.push_back (target);
          if (pipes.size () == 2)
            shutdown_pipe_end = fd;
        }
    }
  ASSERT_EQ (pipes.size (), 2u) << dump ();
  ASSERT_EQ (sockets, 2) << dump ();
  const auto held = std::count_if (descriptors.begin (), descriptors.end (), [&] (const auto &d) {
    return d.first < shutdown_pipe_end && d.first != event_thread_socket;
  });
  expect_orderly_end ();

  /* Room for one end of the pipe only. The event thread's log socket may
   * take it first, and then its lines are lost; a run that kept neither the
   * start's line nor the event thread's proves nothing, and one more is
   * made (on a loaded machine the socket often comes first). */
  bool started = false;
  for (int run = 0; run < 20 && !started; run++)
    {
      TempDir dir;
      dir.write ("securitytokens.conf", driver_config (VirtualTokens::module_path ()));
      WatcherProcess watcher (dir.path (), {.max_files = static_cast<rlim_t> (held + 1)});
      ASSERT_TRUE (watcher.started ());
      auto status = watcher.wait_exit ();
      ASSERT_TRUE (exited_with (status, 1)) << describe_status (status) << "\n" << watcher.transcript ();
      EXPECT_EQ (watcher.read_to_end (), std::optional<std::string> (""));
      EXPECT_FALSE (watcher.wait_for_log (watcher.monitor_line ("security token monitor stopped"), 0))
        << watcher.transcript ();
      EXPECT_FALSE (
        watcher.wait_for_log (watcher.monitor_line ("security token monitor could not be completely started"), 0))
        << watcher.transcript ();
      started = watcher.wait_for_log (watcher.monitor_line ("security token monitor started"), 0)
                || watcher.wait_for_log (watcher.monitor_line ("waiting for token event"), 0);
    }
  EXPECT_TRUE (started) << "no run showed a started monitor";
}

using watcher_event_source = WatcherTest;

/* A driver whose wait keeps failing ends the event thread once the retries
 * have lasted their time; the watcher must not run on blind: it ends with
 * status 0 and the parent sees end of stream. */
TEST_F (watcher_event_source, FailingWaitEndsTheWatcher)
{
  tokens_.mode ({"wait", "error"});
  start (driver_config (VirtualTokens::module_path ()));
  EXPECT_EQ (watcher_->read_to_end (90000), std::optional<std::string> ("")) << dump ();
  auto status = watcher_->wait_exit ();
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status) << "\n" << dump ();
  EXPECT_EQ (count_lines (watcher_->monitor_prefix () + "could not process token event - ", "\n"), 1u) << dump ();
}

struct StartFailureCase {
  const char *name;
  std::string config;
  std::vector<std::string> entry_lines; /* the last one is the monitor's error */
  std::string monitor_line_prefix;      /* a line the monitor logs, without "[pid] " */
};

void
PrintTo (const StartFailureCase &c, std::ostream *os)
{
  *os << c.name;
}

const StartFailureCase kStartFailureCases[] = {
  {"NoDriverFound",
   "[SecurityTokens]\nEnabled=true\n",
   {kWatching, kAutomatic, "no suitable security token driver could be found"},
   "security token monitor could not be completely started"},
  {"EmptyDriverMeansAutomatic",
   "[SecurityTokens]\nDriver=\n",
   {kWatching, kAutomatic, "no suitable security token driver could be found"},
   "security token monitor could not be completely started"},
  /* Refused by a root watcher, which loads nothing it could not check. */
  {"MissingDriverFile",
   driver_config ("/nonexistent/libnothing.so"),
   {kWatching, "security tokens driver is set to '/nonexistent/libnothing.so'"},
   geteuid () == 0 ? "security token driver '/nonexistent/libnothing.so' is not loaded: '/nonexistent' does not exist"
                   : "security token driver '/nonexistent/libnothing.so' could not be loaded"},
  {"NotADriver",
   driver_config ("./securitytokens.conf"),
   {kWatching, "security tokens driver is set to './securitytokens.conf'"},
   "security token driver './securitytokens.conf' could not be loaded"},
};

class watcher_start_failure : public WatcherTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P (watcher_start_failure, LeavesTheWatcherRunningAndSilent)
{
  const StartFailureCase &c = GetParam ();
  start (c.config, false);
  ASSERT_TRUE (
    watcher_->wait_for_log (watcher_->monitor_line ("security token monitor could not be completely started")))
    << dump ();
  EXPECT_EQ (count_lines (watcher_->monitor_prefix () + c.monitor_line_prefix, "\n"), 1u) << dump ();

  std::vector<std::string> lines = watcher_->entry_lines ();
  if (c.entry_lines.size () == 3)
    EXPECT_EQ (lines, c.entry_lines) << dump ();
  else
    {
      /* The loader's own text follows the two entry lines. */
      ASSERT_EQ (lines.size (), 3u) << dump ();
      EXPECT_EQ (std::vector<std::string> (lines.begin (), lines.begin () + 2), c.entry_lines);
      EXPECT_FALSE (lines[2].empty ());
    }

  /* No monitor: a token event changes nothing, and the first SIGTERM ends
   * the watcher, which has written nothing at all. */
  tokens_.insert (0, "unwatched");
  expect_orderly_end ();
}

INSTANTIATE_TEST_SUITE_P (cases, watcher_start_failure, ::testing::ValuesIn (kStartFailureCases),
                          [] (const auto &info) { return std::string (info.param.name); });

} // namespace
} // namespace stw::test
