/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The log queue of the token code and the watcher, in this process, with
 * syslog captured in memory: once it runs, a line leaves after the call
 * that logged it, unchanged and in order, and none is lost however many
 * threads log at once; the main loop sends the lines before it polls; a
 * child made by fork logs with its own process id and never repeats what
 * its parent queued. */
#include "common/log-queue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <glib.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/syslog-lines.h"

namespace {

using namespace stw::test;
using Lines = std::vector<std::string>;

/* Each test starts with nothing captured and leaves lines going straight
 * to syslog again. */
class LogQueue : public ::testing::Test {
protected:
  void SetUp () override { clear_syslog_lines (); }
  void TearDown () override { stw::drain_log (); }
};

TEST_F (LogQueue, MainLoopSendsTheLinesBeforeItPolls)
{
  stw::log_debug ("[%u] at once \n", stw::log_pid ());
  EXPECT_EQ (syslog_lines (), Lines{pid_line ("at once \n")});

  stw::start_log_queue ();
  stw::log_debug ("[%u] first %s \n", stw::log_pid (), "line");
  stw::log_debug ("second");
  EXPECT_EQ (syslog_lines (), Lines{pid_line ("at once \n")});
  g_main_context_iteration (nullptr, FALSE);
  EXPECT_EQ (syslog_lines (), (Lines{pid_line ("at once \n"), pid_line ("first line \n"), "second"}));

  stw::log_debug ("queued");
  stw::drain_log ();
  stw::log_debug ("after the drain");
  EXPECT_EQ (syslog_lines ().back (), "after the drain");
  EXPECT_EQ (syslog_lines ().size (), 5u);
}

TEST_F (LogQueue, KeepsTextsOfEveryLengthAndErrno)
{
  stw::start_log_queue ();
  Lines logged;
  for (size_t length : {0, 1, 100, 183, 184, 185, 4096})
    {
      std::string text;
      for (size_t i = 0; i < length; i++)
        text += "ab%\\\n\xc3\xa9"[i % 7];
      errno = EILSEQ;
      stw::log_debug ("%s", text.c_str ());
      EXPECT_EQ (errno, EILSEQ) << length;
      logged.push_back (text);
    }
  stw::drain_log ();
  EXPECT_EQ (syslog_lines (), logged);
}

TEST_F (LogQueue, ThreadsLoseNothingAndKeepTheirOrder)
{
  stw::start_log_queue ();
  const int kThreads = 4, kLines = 300; /* far more than the queue holds */
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back ([t] {
      for (int i = 0; i < kLines; i++)
        {
          stw::log_debug ("%d %d", t, i);
          if (i % 50 == 0)
            stw::send_log ();
        }
    });
  for (auto &thread : threads)
    thread.join ();
  stw::drain_log ();

  std::vector<int> next (kThreads, 0);
  const Lines lines = syslog_lines ();
  for (const auto &line : lines)
    {
      int t = -1, i = -1;
      ASSERT_EQ (sscanf (line.c_str (), "%d %d", &t, &i), 2) << line;
      ASSERT_TRUE (t >= 0 && t < kThreads) << line;
      EXPECT_EQ (i, next[t]++) << "thread " << t;
    }
  EXPECT_EQ (lines.size (), static_cast<size_t> (kThreads * kLines));
}

TEST_F (LogQueue, ForkedChildLogsAsItselfAndLeavesItsParentsLines)
{
  const unsigned int parent = stw::log_pid ();
  EXPECT_EQ (parent, static_cast<unsigned int> (getpid ()));
  stw::start_log_queue ();
  stw::log_debug ("[%u] queued before the fork \n", stw::log_pid ());

  pid_t child = fork ();
  ASSERT_GE (child, 0);
  if (child == 0)
    {
      bool own_pid = stw::log_pid () == static_cast<unsigned int> (getpid ());
      stw::log_debug ("[%u] child \n", stw::log_pid ());
      bool at_once = syslog_lines () == Lines{pid_line ("child \n")};
      stw::drain_log ();
      bool nothing_repeated = syslog_lines () == Lines{pid_line ("child \n")};
      _exit ((own_pid ? 0 : 1) | (at_once ? 0 : 2) | (nothing_repeated ? 0 : 4));
    }
  int status = 0;
  ASSERT_EQ (waitpid (child, &status, 0), child);
  EXPECT_TRUE (WIFEXITED (status));
  EXPECT_EQ (WEXITSTATUS (status), 0) << "1: the parent's pid, 2: the line was queued, 4: the parent's line repeated";

  EXPECT_EQ (stw::log_pid (), parent);
  stw::drain_log ();
  EXPECT_EQ (syslog_lines (), Lines{pid_line ("queued before the fork \n")});
}

} // namespace
