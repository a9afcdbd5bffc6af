/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A process whose threads send their own debug lines (as the watcher's do),
 * against a real listener at /dev/log: each case runs in a child with a
 * /dev of its own (support/private-dev.h). The datagrams are the C
 * library's own; a logger that does not read delays no call, and gets the
 * lines that waited, in order, once it reads; lines that could not wait
 * leave one gap, counted by the line that follows it; a missing or
 * replaced logger is found again; a forked child never sends what its
 * parent still held; the drain at exit is bounded. */
#include "common/log-queue.h"

#include "support/log-listener.h"
#include "support/private-dev.h"
#include "support/test-support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace stw::test;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Pace = LogListener::Pace;

const char kDevLog[] = "/dev/log";
const std::string kDropped = "log lines dropped because the system logger did not take them: ";
/* Generous: a loaded machine must fail a case, never hang it. */
constexpr int kTimeoutMs = 20000;

/* What follows the header "<15>Mmm dd hh:mm:ss NAME: " of a datagram. */
std::string
message_of (const std::string &datagram)
{
  const std::string name = std::string (program_invocation_short_name) + ": ";
  const size_t at = datagram.find (name);
  return at == std::string::npos ? "<no header> " + datagram : datagram.substr (at + name.size ());
}

Lines
messages (const LogListener &logger)
{
  Lines lines;
  for (const auto &datagram : logger.datagrams ())
    lines.push_back (message_of (datagram));
  return lines;
}

/* Runs body in a child with a /dev of its own; its failures are the test's.
 * The cases switch to their own sockets with a listener's thread running,
 * which never logs. */
void
in_private_dev (const std::function<void ()> &body)
{
  const int status = run_in_child ([&body] {
    enter_private_dev ();
    body ();
  });
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status);
}

/* A process that logs and forks, made before the listener's thread so
 * that it has one thread (a fork of a process with more may leave the
 * child a lock held), and the test stepping it: go () lets it take its
 * next step, done () tells that it took it, with a number. */
struct Steps {
  int to_it[2] = {-1, -1}, from_it[2] = {-1, -1};
  Steps ()
  {
    EXPECT_EQ (pipe (to_it), 0);
    EXPECT_EQ (pipe (from_it), 0);
  }
  ~Steps ()
  {
    for (int fd : {to_it[0], to_it[1], from_it[0], from_it[1]})
      close (fd);
  }
  void go () { EXPECT_EQ (write (to_it[1], "g", 1), 1); }
  void wait ()
  {
    char step;
    (void) !read (to_it[0], &step, 1);
  }
  void done (int number = 0) { (void) !write (from_it[1], &number, sizeof number); }
  int wait_done ()
  {
    int number = -1;
    EXPECT_EQ (read (from_it[0], &number, sizeof number), static_cast<ssize_t> (sizeof number));
    return number;
  }
};

/* Iterates the default main context until done () or the time runs out.
 * The logger's reads wake it only once a line of a sender came: the first
 * line that leaves after the logger stalled must have been sent because
 * the main loop tried again by itself. */
bool
iterate_until (LogListener &logger, const std::function<bool ()> &done)
{
  logger.on_datagram ([] { g_main_context_wakeup (nullptr); });
  bool timed_out = false;
  const guint timer = g_timeout_add (
    kTimeoutMs,
    [] (gpointer flag) {
      *static_cast<bool *> (flag) = true;
      return G_SOURCE_REMOVE;
    },
    &timed_out);
  while (!done () && !timed_out)
    g_main_context_iteration (nullptr, TRUE);
  if (!timed_out)
    g_source_remove (timer);
  logger.on_datagram (nullptr);
  return !timed_out;
}

struct SameBytesCase {
  const char *name;
  void (*log) (bool own); /* the same line through syslog(3) or log_debug */
};

void
PrintTo (const SameBytesCase &c, std::ostream *os)
{
  *os << c.name;
}

const SameBytesCase kSameBytesCases[] = {
  {"MonitorLine",
   [] (bool own) {
     if (own)
       stw::log_debug ("[%u] token '%s' inserted! \n", 42u, "caf\xc3\xa9");
     else
       syslog (LOG_DEBUG, "[%u] token '%s' inserted! \n", 42u, "caf\xc3\xa9");
   }},
  {"Empty",
   [] (bool own) {
     if (own)
       stw::log_debug ("%s", "");
     else
       syslog (LOG_DEBUG, "%s", "");
   }},
  {"ErrnoText",
   [] (bool own) {
     errno = ENOENT;
     if (own)
       stw::log_debug ("100%% %m");
     else
       syslog (LOG_DEBUG, "100%% %m");
   }},
  {"LongerThanItsRoom",
   [] (bool own) {
     const std::string text (3000, 'x');
     if (own)
       stw::log_debug ("%s", text.c_str ());
     else
       syslog (LOG_DEBUG, "%s", text.c_str ());
   }},
};

class log_sockets_same_bytes : public ::testing::TestWithParam<SameBytesCase> {};

/* The C library's datagram and ours, sent within one second (the time is
 * part of both). The zone is one with an offset, the identity the
 * program's. */
TEST_P (log_sockets_same_bytes, AsTheCLibrarysSyslog)
{
  in_private_dev ([] {
    setenv ("TZ", "NST+3:30", 1);
    tzset ();
    LogListener logger (kDevLog, Pace::reads);
    stw::log_to_own_sockets ();
    for (int attempt = 0;; attempt++)
      {
        const size_t before = logger.datagrams ().size ();
        const time_t start = time (nullptr);
        GetParam ().log (false);
        errno = EILSEQ;
        GetParam ().log (true);
        EXPECT_EQ (errno, std::string (GetParam ().name) == "ErrnoText" ? ENOENT : EILSEQ);
        ASSERT_TRUE (logger.wait_for (before + 2, kTimeoutMs));
        const Lines got = logger.datagrams ();
        ASSERT_EQ (got.size (), before + 2);
        if (time (nullptr) != start && attempt < 5)
          continue;
        EXPECT_EQ (got[before + 1], got[before]);
        EXPECT_TRUE (got[before].starts_with ("<15>")) << got[before];
        break;
      }
  });
}

INSTANTIATE_TEST_SUITE_P (lines, log_sockets_same_bytes, ::testing::ValuesIn (kSameBytesCases),
                          [] (const auto &info) { return std::string (info.param.name); });

/* The main thread's lines leave through the main loop, which tries again
 * by itself while lines wait; the other threads' in send_log (). */
TEST (log_sockets, WaitingLinesLeaveInOrderOnceTheLoggerReads)
{
  in_private_dev ([] {
    LogListener logger (kDevLog, Pace::stalled, true);
    stw::log_to_own_sockets ();
    Lines expected;
    for (const std::string who : {"main", "thread 0", "thread 1"})
      for (int i = 0; i < 20; i++)
        expected.push_back (who + " " + std::to_string (i));
    for (int i = 0; i < 20; i++)
      stw::log_debug ("main %d", i);
    std::atomic<bool> resumed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; t++)
      threads.emplace_back ([t, &resumed, &logger, total = expected.size ()] {
        for (int i = 0; i < 20; i++)
          stw::log_debug ("thread %d %d", t, i);
        while (!resumed)
          std::this_thread::sleep_for (1ms);
        const auto deadline = std::chrono::steady_clock::now () + std::chrono::milliseconds (kTimeoutMs);
        while (logger.datagrams ().size () < total && std::chrono::steady_clock::now () < deadline)
          {
            stw::send_log ();
            std::this_thread::sleep_for (1ms);
          }
      });
    std::this_thread::sleep_for (50ms);
    EXPECT_TRUE (logger.datagrams ().empty ());
    logger.set_pace (Pace::reads);
    resumed = true;
    auto main_lines = [&logger] {
      size_t count = 0;
      for (const auto &line : messages (logger))
        count += line.starts_with ("main ");
      return count;
    };
    EXPECT_TRUE (iterate_until (logger, [&] { return main_lines () == 20; }));
    for (auto &thread : threads)
      thread.join ();

    /* Each thread's lines complete and in its order, none dropped. */
    const Lines got = messages (logger);
    EXPECT_EQ (got.size (), expected.size ());
    for (const std::string who : {"main ", "thread 0 ", "thread 1 "})
      {
        Lines mine, wanted;
        for (const auto &line : got)
          if (line.starts_with (who))
            mine.push_back (line);
        for (const auto &line : expected)
          if (line.starts_with (who))
            wanted.push_back (line);
        EXPECT_EQ (mine, wanted) << who;
      }
  });
}

TEST (log_sockets, LinesThatCannotWaitLeaveOneGapAndItsCount)
{
  in_private_dev ([] {
    LogListener logger (kDevLog, Pace::stalled, true);
    stw::log_to_own_sockets ();
    Lines expected;
    for (int i = 0; i < 40; i++)
      {
        stw::log_debug ("line %d", i);
        if (i < 32)
          expected.push_back ("line " + std::to_string (i));
      }
    /* A line while the list drains (the slow listener leaves room for
     * some of it) falls in the same gap. */
    logger.set_pace (Pace::slow);
    std::this_thread::sleep_for (600ms);
    stw::log_debug ("while the list drains");
    expected.push_back (kDropped + "9");
    logger.set_pace (Pace::reads);
    EXPECT_TRUE (iterate_until (logger, [&] { return logger.datagrams ().size () >= expected.size (); }));
    stw::log_debug ("after");
    expected.push_back ("after");
    EXPECT_TRUE (logger.wait_for (expected.size (), kTimeoutMs));
    EXPECT_EQ (messages (logger), expected);
  });
}

/* Logs "probe N" each 20 ms until the logger took a line (it may connect a
 * second after its last try); how many it logged. */
int
probe_until_taken (const LogListener &logger)
{
  int probes = 0;
  const auto deadline = std::chrono::steady_clock::now () + std::chrono::milliseconds (kTimeoutMs);
  while (logger.datagrams ().empty () && std::chrono::steady_clock::now () < deadline)
    {
      stw::log_debug ("probe %d", probes++);
      logger.wait_for (1, 20);
    }
  return probes;
}

/* Without a logger lines are dropped at once; once one listens, the first
 * line that reaches it says how many were. */
TEST (log_sockets, LoggerThatComesLaterGetsTheCount)
{
  in_private_dev ([] {
    stw::log_to_own_sockets ();
    for (int i = 0; i < 5; i++)
      stw::log_debug ("nobody listens %d", i);
    LogListener logger (kDevLog, Pace::reads);
    const int probes = probe_until_taken (logger);
    ASSERT_TRUE (logger.wait_for (2, kTimeoutMs));
    const Lines got = messages (logger);
    EXPECT_EQ (got[0], kDropped + std::to_string (5 + probes - 1));
    EXPECT_EQ (got[1], "probe " + std::to_string (probes - 1));
  });
}

TEST (log_sockets, ReplacedLoggerIsFoundAgain)
{
  in_private_dev ([] {
    auto first = std::make_unique<LogListener> (kDevLog, Pace::reads);
    stw::log_to_own_sockets ();
    stw::log_debug ("to the first");
    ASSERT_TRUE (first->wait_for (1, kTimeoutMs));
    first.reset ();
    LogListener second (kDevLog, Pace::reads);
    const int probes = probe_until_taken (second);
    /* The lost probes' count comes first, if any were lost. */
    ASSERT_TRUE (second.wait_for (probes > 1 ? 2 : 1, kTimeoutMs));
    const Lines got = messages (second);
    if (probes > 1)
      {
        ASSERT_EQ (got.size (), 2u);
        EXPECT_EQ (got[0], kDropped + std::to_string (probes - 1));
      }
    EXPECT_EQ (got.back (), "probe " + std::to_string (probes - 1));
  });
}

TEST (log_sockets, ForkedChildLeavesItsParentsWaitingLines)
{
  in_private_dev ([] {
    Steps steps;
    const pid_t parent = fork (); /* before the listener's thread */
    ASSERT_GE (parent, 0);
    if (parent == 0)
      {
        steps.wait ();
        stw::log_to_own_sockets ();
        stw::log_debug ("[%u] parent \n", stw::log_pid ());
        /* The line waits until this thread sends again. */
        steps.done ();
        steps.wait ();
        const pid_t child = fork ();
        if (child == 0)
          {
            const bool own_pid = stw::log_pid () == static_cast<unsigned int> (getpid ());
            stw::log_debug ("[%u] child \n", stw::log_pid ());
            stw::drain_log ();
            _exit (own_pid ? 0 : 1);
          }
        int status = 0;
        const bool child_ok =
          child > 0 && waitpid (child, &status, 0) == child && WIFEXITED (status) && WEXITSTATUS (status) == 0;
        steps.done (child);
        steps.wait ();
        stw::send_log ();
        _exit (child_ok ? 0 : 1);
      }
    LogListener logger (kDevLog, Pace::stalled, true);
    steps.go ();
    steps.wait_done ();
    logger.set_pace (Pace::reads);
    steps.go ();
    const pid_t child = steps.wait_done ();
    ASSERT_TRUE (logger.wait_for (1, kTimeoutMs));
    std::this_thread::sleep_for (50ms);
    const std::string child_line = "[" + std::to_string (child) + "] child \n";
    EXPECT_EQ (messages (logger), Lines{child_line});
    steps.go ();
    EXPECT_TRUE (exited_with (wait_child (parent), 0)) << "the child logged its parent's pid";
    ASSERT_TRUE (logger.wait_for (2, kTimeoutMs));
    EXPECT_EQ (messages (logger), (Lines{child_line, "[" + std::to_string (parent) + "] parent \n"}));
  });
}

TEST (log_sockets, DrainIsBoundedAndSendsWhatTheLoggerTakes)
{
  in_private_dev ([] {
    LogListener logger (kDevLog, Pace::stalled, true);
    stw::log_to_own_sockets ();
    for (int i = 0; i < 5; i++)
      stw::log_debug ("waiting %d", i);
    const auto start = std::chrono::steady_clock::now ();
    stw::drain_log ();
    EXPECT_LT (std::chrono::steady_clock::now () - start, 5s);
    EXPECT_TRUE (logger.datagrams ().empty ());

    std::thread resumer ([&logger] {
      std::this_thread::sleep_for (20ms);
      logger.set_pace (Pace::reads);
    });
    stw::drain_log ();
    resumer.join ();
    ASSERT_TRUE (logger.wait_for (5, kTimeoutMs));
    EXPECT_EQ (messages (logger), (Lines{"waiting 0", "waiting 1", "waiting 2", "waiting 3", "waiting 4"}));
  });
}

/* Through exit's handlers and the end of a thread, which drain as
 * drain_log () does. */
TEST (log_sockets, WaitingLinesLeaveWhenTheProcessOrThreadEnds)
{
  in_private_dev ([] {
    Steps steps;
    const pid_t child = fork (); /* before the listener's thread */
    ASSERT_GE (child, 0);
    if (child == 0)
      {
        steps.wait ();
        stw::log_to_own_sockets ();
        stw::log_debug ("before exit");
        exit (0);
      }
    LogListener logger (kDevLog, Pace::stalled, true);
    steps.go ();
    std::this_thread::sleep_for (20ms);
    logger.set_pace (Pace::reads);
    EXPECT_TRUE (exited_with (wait_child (child), 0));
    EXPECT_TRUE (logger.wait_for (1, kTimeoutMs));
    EXPECT_EQ (messages (logger), Lines{"before exit"});

    logger.set_pace (Pace::stalled);
    std::this_thread::sleep_for (20ms); /* the listener's thread sees it */
    stw::log_to_own_sockets ();
    std::thread ([] {
      for (int i = 0; i < 12; i++)
        stw::log_debug ("before the end %d", i);
    }).detach ();
    std::this_thread::sleep_for (20ms);
    logger.set_pace (Pace::reads);
    ASSERT_TRUE (logger.wait_for (13, kTimeoutMs));
    EXPECT_EQ (messages (logger).back (), "before the end 11");
  });
}

} // namespace
