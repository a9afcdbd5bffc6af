/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The watcher's log lines once its log queue runs, on the virtual driver.
 *
 * Against the same watcher built to pass every line to syslog at once,
 * from the call that logs it: on the event sequences of the other watcher
 * tests both must log the same lines in the same order per thread, and the
 * queued lines must keep the order between threads that the events give
 * them (a record is logged by the event thread before the main thread
 * reports it; the next change of a paced sequence comes after the letter,
 * so after its lines). To a logger that reads slowly, or stops reading and
 * comes back, each thread's lines are the same with gaps, each counted by
 * the line that follows it (the lines still waiting when the watcher ends
 * may be missing uncounted), and the letters stay the same. And however
 * the watcher ends right after a burst of events, no line it logged may be
 * missing: every letter the parent read has its line. */
#include "support/watcher-process.h"

#include "support/log-listener.h"
#include "support/test-support.h"
#include "support/virtual-tokens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <unistd.h>

namespace stw::test {
namespace {

std::string
virtual_driver_config ()
{
  return driver_config (VirtualTokens::module_path ());
}

/* A line's text without the monitor's "[pid] ". */
std::string
without_pid (const WatcherProcess &watcher, const std::string &message)
{
  const std::string prefix = watcher.monitor_prefix ();
  return message.starts_with (prefix) ? "[] " + message.substr (prefix.size ()) : message;
}

bool
is_report (const std::string &line)
{
  return line.starts_with ("[] token '") && (line.ends_with ("' inserted! \n") || line.ends_with ("' removed! \n"));
}

bool
is_informing (const std::string &line)
{
  return line.starts_with ("[] informing security token of its ");
}

const std::string kDropped = "log lines dropped because the system logger did not take them: ";

/* The letter of a "security token event 'X' happened" line, or 0. */
char
happened (const std::string &line)
{
  const std::string start = "security token event '", end = "' happened";
  if (line.size () == start.size () + 1 + end.size () && line.starts_with (start) && line.ends_with (end))
    return line[start.size ()];
  return 0;
}

struct Lines {
  std::vector<std::string> all, event_thread, main_thread;
};

Lines
lines_of (const WatcherProcess &watcher)
{
  Lines lines;
  for (const auto &record : watcher.records ())
    {
      std::string line = without_pid (watcher, record.message);
      /* The main thread's id is the process id; the other is the event thread. */
      (record.tid == watcher.pid () ? lines.main_thread : lines.event_thread).push_back (line);
      lines.all.push_back (line);
    }
  return lines;
}

/* The k-th report of a record in the main thread comes after the k-th
 * record the event thread sent, and is of the same kind. Every letter read
 * has its "happened" line, in the same order. */
void
expect_records_reported_in_order (const Lines &lines, const std::string &letters, const std::string &dump)
{
  std::vector<size_t> sent;
  size_t informed = 0;
  std::string reported;
  for (size_t i = 0; i < lines.all.size (); i++)
    {
      const std::string &line = lines.all[i];
      if (is_report (line))
        sent.push_back (i);
      else if (is_informing (line))
        {
          ASSERT_LT (informed, sent.size ()) << "reported before it was sent: " << line << dump;
          const bool insertion = line.ends_with ("insertion \n");
          EXPECT_EQ (lines.all[sent[informed]].ends_with ("' inserted! \n"), insertion)
            << line << " does not report " << lines.all[sent[informed]] << dump;
          informed++;
        }
      else if (char letter = happened (line))
        reported += letter;
    }
  EXPECT_EQ (reported, letters) << dump;
}

/* One change of the virtual slots and the letters it gives. */
struct Change {
  enum { kInsert, kRemove, kSwap } kind;
  unsigned long slot;
  std::string label;
  std::string letters;
};

/* What stands in for the system logger of the watcher that sends its own
 * lines. */
enum class Logger {
  keeps_up,   /* the capture alone: every line is taken at once */
  slow,       /* a listener that takes one datagram each 50 ms */
  comes_back, /* a listener that stops reading once the monitor runs, and reads again later */
};

struct Sequence {
  const char *name;
  std::string config;
  std::vector<Change> changes;
  Logger logger = Logger::keeps_up;
  size_t back_after = 0; /* comes_back: the changes made while it does not read */
};

void
PrintTo (const Sequence &s, std::ostream *os)
{
  *os << s.name;
}

std::vector<Change>
paced_cycles (int count)
{
  std::vector<Change> changes;
  for (int i = 0; i < count; i++)
    {
      changes.push_back ({Change::kInsert, 0, "paced-" + std::to_string (i), "I"});
      changes.push_back ({Change::kRemove, 0, "", "R"});
    }
  return changes;
}

const Sequence kSequences[] = {
  {"InsertionThenRemoval",
   virtual_driver_config (),
   {{Change::kInsert, 0, "alpha", "I"}, {Change::kRemove, 0, "", "R"}}},
  {"InsertionThenRemovalInSlot1",
   virtual_driver_config (),
   {{Change::kInsert, 1, "alpha", "I"}, {Change::kRemove, 1, "", "R"}}},
  {"TwoSlots",
   virtual_driver_config (),
   {{Change::kInsert, 0, "zero", "I"},
    {Change::kInsert, 1, "one", "I"},
    {Change::kRemove, 0, "", "R"},
    {Change::kRemove, 1, "", "R"}}},
  {"Swap", virtual_driver_config (), {{Change::kInsert, 0, "first", "I"}, {Change::kSwap, 0, "second", "RI"}}},
  {"PacedCycles", virtual_driver_config (), paced_cycles (30)},
  {"Disabled", "[SecurityTokens]\nEnabled=false\n", {}},
  {"MissingDriver", "[SecurityTokens]\nDriver=/nonexistent/libnothing.so\n", {}},
  {"PacedCyclesToASlowLogger", virtual_driver_config (), paced_cycles (30), Logger::slow},
  /* Back after 20 changes, with 16 more to come: a unix datagram socket
   * queues only a few lines, so the 32 lines each thread holds leave over
   * several of the events that follow, and on a slow machine 4 were too
   * few for the lines after the count. */
  {"PacedCyclesToALoggerThatComesBack", virtual_driver_config (), paced_cycles (18), Logger::comes_back, 20},
};

struct Gaps {
  size_t dropped = 0, counts = 0, after_last_count = 0;
};

/* got is want with gaps, each followed by the line that counts it, and
 * perhaps one more at the end, of the lines that still waited when the
 * watcher ended. */
Gaps
expect_counted_gaps (const std::vector<std::string> &got, const std::vector<std::string> &want, const char *who,
                     const std::string &dump)
{
  Gaps gaps;
  size_t w = 0;
  for (const auto &line : got)
    {
      if (line.starts_with (kDropped))
        {
          const size_t n = std::stoul (line.substr (kDropped.size ()));
          EXPECT_LE (w + n, want.size ()) << who << ": more lines dropped than logged" << dump;
          w += n;
          gaps.dropped += n;
          gaps.counts++;
          gaps.after_last_count = 0;
          continue;
        }
      if (w >= want.size () || line != want[w])
        {
          ADD_FAILURE () << who << ": line " << w << " is " << line << ", not "
                         << (w < want.size () ? want[w] : "<none>") << dump;
          break;
        }
      w++;
      gaps.after_last_count++;
    }
  return gaps;
}

/* Waits until the event thread has logged a wait after its last record. */
bool
wait_until_waiting_again (const WatcherProcess &watcher)
{
  auto deadline = std::chrono::steady_clock::now () + std::chrono::milliseconds (kWatcherTimeoutMs);
  do
    {
      bool waiting = false;
      for (const auto &line : lines_of (watcher).event_thread)
        if (is_report (line))
          waiting = false;
        else if (line == "[] waiting for token event \n")
          waiting = true;
      if (waiting)
        return true;
      std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
  while (std::chrono::steady_clock::now () < deadline);
  return false;
}

bool
wait_for_count_line (const WatcherProcess &watcher)
{
  auto deadline = std::chrono::steady_clock::now () + std::chrono::milliseconds (kWatcherTimeoutMs);
  do
    {
      for (const auto &line : lines_of (watcher).main_thread)
        if (line.starts_with (kDropped))
          return true;
      std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
  while (std::chrono::steady_clock::now () < deadline);
  return false;
}

class watcher_log_lines : public ::testing::TestWithParam<Sequence> {
protected:
  /* Runs the sequence on a watcher of its own, ends it with SIGTERM and
   * gives its lines and the letters it wrote. */
  Lines run (const std::string &program, std::string &letters)
  {
    const Sequence &s = GetParam ();
    VirtualTokens tokens;
    TempDir dir;
    dir.write ("securitytokens.conf", s.config);
    std::unique_ptr<LogListener> logger;
    if (s.logger != Logger::keeps_up && program == STW_WATCHER_TEST_BINARY)
      logger = std::make_unique<LogListener> (dir.file ("log"), s.logger == Logger::slow ? LogListener::Pace::slow
                                                                                         : LogListener::Pace::reads);
    WatcherProcess watcher (dir.path (), {.program = program, .log_socket = logger ? logger->path () : ""});
    EXPECT_TRUE (watcher.wait_until_ready ()) << watcher.transcript ();
    if (!s.changes.empty ())
      {
        EXPECT_TRUE (watcher.wait_for_log (watcher.monitor_line ("security token monitor started")))
          << watcher.transcript ();
      }
    if (logger && s.logger == Logger::comes_back)
      logger->set_pace (LogListener::Pace::stalled);
    size_t made = 0;
    for (const Change &change : s.changes)
      {
        if (logger && s.logger == Logger::comes_back && made++ == s.back_after)
          logger->set_pace (LogListener::Pace::reads);
        switch (change.kind)
          {
          case Change::kInsert: tokens.insert (change.slot, change.label); break;
          case Change::kRemove: tokens.remove (change.slot); break;
          case Change::kSwap: tokens.swap (change.slot, change.label); break;
          }
        std::string got = watcher.read_output (change.letters.size ());
        EXPECT_EQ (got, change.letters) << watcher.transcript ();
        letters += got;
      }
    /* A slow logger catches up with the main thread, which then says how
     * many of its lines it dropped. */
    if (logger && s.logger == Logger::slow)
      {
        EXPECT_TRUE (wait_for_count_line (watcher)) << watcher.transcript ();
      }
    /* The event thread goes back to its wait after the last record, and
     * logs that it does: let it, so that both watchers end in the same place
     * (to a logger that does not keep up, the line may never leave). */
    if (!s.changes.empty () && !logger)
      {
        EXPECT_TRUE (wait_until_waiting_again (watcher)) << watcher.transcript ();
      }
    watcher.send (SIGTERM);
    auto status = watcher.wait_exit ();
    EXPECT_TRUE (exited_with (status, 0)) << describe_status (status) << "\n" << watcher.transcript ();
    letters += watcher.read_to_end ().value_or ("<no end of stream>");
    return lines_of (watcher);
  }
};

TEST_P (watcher_log_lines, AsIfEachWentToSyslogAtOnce)
{
  std::string direct_letters, queued_letters;
  const Lines direct = run (STW_WATCHER_DIRECT_LOG_BINARY, direct_letters);
  const Lines queued = run (STW_WATCHER_TEST_BINARY, queued_letters);
  ASSERT_FALSE (HasFailure ());

  std::string dump = "\nqueued:\n";
  for (const auto &line : queued.all)
    dump += "  " + line + (line.ends_with ("\n") ? "" : "\n");
  EXPECT_EQ (queued_letters, direct_letters);
  if (GetParam ().logger != Logger::keeps_up)
    {
      const Gaps main_gaps = expect_counted_gaps (queued.main_thread, direct.main_thread, "main thread", dump);
      const Gaps event_gaps = expect_counted_gaps (queued.event_thread, direct.event_thread, "event thread", dump);
      EXPECT_GT (main_gaps.counts, 0u) << "the main thread dropped nothing" << dump;
      if (GetParam ().logger == Logger::comes_back)
        for (const Gaps &gaps : {main_gaps, event_gaps})
          {
            /* Each thread's lines arrive again, after the count. */
            EXPECT_GT (gaps.counts, 0u) << dump;
            EXPECT_GT (gaps.after_last_count, 0u) << dump;
          }
      return;
    }
  EXPECT_EQ (queued.main_thread, direct.main_thread) << dump;
  EXPECT_EQ (queued.event_thread, direct.event_thread) << dump;

  expect_records_reported_in_order (queued, queued_letters, dump);
  /* Paced: each change is made once its letters are read, so its first
   * record comes after the lines of every letter before. */
  const std::vector<Change> &changes = GetParam ().changes;
  auto change = changes.begin ();
  size_t reports = 0, letters_before = 0, happened_lines = 0;
  for (const auto &line : queued.all)
    {
      happened_lines += happened (line) != 0;
      if (!is_report (line))
        continue;
      ASSERT_NE (change, changes.end ()) << "a record of no change: " << line << dump;
      if (reports == letters_before)
        {
          EXPECT_EQ (happened_lines, letters_before) << "a change overtook the lines before it: " << line << dump;
        }
      if (++reports == letters_before + change->letters.size ())
        letters_before += (change++)->letters.size ();
    }
}

INSTANTIATE_TEST_SUITE_P (sequences, watcher_log_lines, ::testing::ValuesIn (kSequences),
                          [] (const auto &info) { return std::string (info.param.name); });

/* How the watcher is made to end: with a monitor, right after a burst of
 * events; without one, through main's return. */
struct EndCase {
  const char *name;
  enum { kSignal, kParentDies, kBadRecord } how;
  int signal_number;
  std::string last_line; /* the main thread's last line, if the end logs one */
  bool orphan;
  bool monitor = true;
};

void
PrintTo (const EndCase &c, std::ostream *os)
{
  *os << c.name;
}

const EndCase kEndCases[] = {
  {"Sigterm", EndCase::kSignal, SIGTERM, "", false},
  {"Sigpipe", EndCase::kSignal, SIGPIPE, "", false},
  {"ParentDies", EndCase::kParentDies, 0, "the parent process has gone away", true},
  {"EventSourceFails", EndCase::kBadRecord, 0, "[] could not read token event - Bad message \n", false},
  {"ParentDiesWithoutMonitor", EndCase::kParentDies, 0, "the parent process has gone away", true, false},
};

class watcher_end : public ::testing::TestWithParam<EndCase> {};

TEST_P (watcher_end, LosesNoLine)
{
  const EndCase &c = GetParam ();
  VirtualTokens tokens;
  TempDir dir;
  dir.write ("securitytokens.conf", c.monitor ? virtual_driver_config () : "[SecurityTokens]\nEnabled=false\n");
  WatcherProcess watcher (dir.path (), {.orphan = c.orphan});
  ASSERT_TRUE (watcher.started ());
  ASSERT_TRUE (watcher.wait_until_ready ()) << watcher.transcript ();
  if (c.monitor)
    {
      ASSERT_TRUE (watcher.wait_for_log (watcher.monitor_line ("security token monitor started")))
        << watcher.transcript ();
    }
  int event_pipe = -1;
  if (c.how == EndCase::kBadRecord)
    {
      event_pipe = watcher.open_event_pipe ();
      ASSERT_GE (event_pipe, 0) << "no event pipe\n" << watcher.transcript ();
    }

  /* The end comes while the burst still runs and its lines are queued. */
  std::thread burst;
  std::string letters;
  if (c.monitor)
    {
      burst = std::thread ([&tokens] { tokens.run ({"cycle", "0", "burst", "--count", "2000"}); });
      letters = watcher.read_output (40);
      EXPECT_EQ (letters.size (), 40u) << watcher.transcript ();
    }
  switch (c.how)
    {
    case EndCase::kSignal: watcher.send (c.signal_number); break;
    case EndCase::kParentDies: watcher.kill_parent (); break;
    case EndCase::kBadRecord:
      /* A kind byte of no record, between two of the event thread's writes. */
      EXPECT_EQ (write (event_pipe, "X", 1), 1);
      close (event_pipe);
      break;
    }
  auto status = watcher.wait_exit ();
  if (burst.joinable ())
    burst.join ();
  ASSERT_TRUE (exited_with (status, 0)) << describe_status (status) << "\n" << watcher.transcript ();
  auto rest = watcher.read_to_end ();
  ASSERT_TRUE (rest) << watcher.transcript ();
  letters += *rest;

  const Lines lines = lines_of (watcher);
  expect_records_reported_in_order (lines, letters, watcher.transcript ());
  if (!c.last_line.empty ())
    {
      ASSERT_FALSE (lines.main_thread.empty ());
      EXPECT_EQ (lines.main_thread.back (), c.last_line) << watcher.transcript ();
    }
}

INSTANTIATE_TEST_SUITE_P (ends, watcher_end, ::testing::ValuesIn (kEndCases),
                          [] (const auto &info) { return std::string (info.param.name); });

} // namespace
} // namespace stw::test
