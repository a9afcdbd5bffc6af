/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The debug lines of a program that uses the token code as a library, in
 * this process, with syslog captured in memory: each line goes to
 * syslog(3) from the call that logs it, unchanged, with errno as it was; a
 * child made by fork logs with its own process id. (A process whose threads
 * send their own lines: test-log-sockets.cpp.) */
#include "common/log-queue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/syslog-lines.h"

namespace {

using namespace stw::test;
using Lines = std::vector<std::string>;

class LogThroughSyslog : public ::testing::Test {
protected:
  void SetUp () override { clear_syslog_lines (); }
};

TEST_F (LogThroughSyslog, EachLineAtOnceWithItsTextAndErrno)
{
  Lines logged;
  for (size_t length : {0, 1, 100, 511, 512, 4096})
    {
      std::string text;
      for (size_t i = 0; i < length; i++)
        text += "ab%\\\n\xc3\xa9"[i % 7];
      errno = EILSEQ;
      stw::log_debug ("%s", text.c_str ());
      EXPECT_EQ (errno, EILSEQ) << length;
      logged.push_back (text);
      EXPECT_EQ (syslog_lines (), logged) << length;
    }
  /* Nothing waits, so nothing is left to send. */
  stw::send_log ();
  stw::drain_log ();
  EXPECT_EQ (syslog_lines (), logged);
}

TEST_F (LogThroughSyslog, ForkedChildLogsAsItself)
{
  const unsigned int parent = stw::log_pid ();
  EXPECT_EQ (parent, static_cast<unsigned int> (getpid ()));
  unsigned int in_thread = 0;
  std::thread ([&in_thread] { in_thread = stw::log_pid (); }).join ();
  EXPECT_EQ (in_thread, parent);

  pid_t child = fork ();
  ASSERT_GE (child, 0);
  if (child == 0)
    {
      bool own_pid = stw::log_pid () == static_cast<unsigned int> (getpid ());
      stw::log_debug ("[%u] child \n", stw::log_pid ());
      bool at_once = syslog_lines () == Lines{pid_line ("child \n")};
      _exit ((own_pid ? 0 : 1) | (at_once ? 0 : 2));
    }
  int status = 0;
  ASSERT_EQ (waitpid (child, &status, 0), child);
  EXPECT_TRUE (WIFEXITED (status));
  EXPECT_EQ (WEXITSTATUS (status), 0) << "1: the parent's pid, 2: the line did not go at once";
  EXPECT_EQ (stw::log_pid (), parent);
}

} // namespace
