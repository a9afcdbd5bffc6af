/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A process blocked in the driver's slot-event wait sleeps: no wake-ups while
 * nothing changes, and an insertion wakes it at once. */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/child-process.h"
#include "support/virtual-tokens.h"

using namespace std::chrono_literals;
using stw::test::VirtualTokens;

namespace {

/* Voluntary and involuntary context switches of all the process's threads. */
long
context_switches (pid_t pid)
{
  long total = 0;
  std::string tasks = "/proc/" + std::to_string (pid) + "/task";
  // Each thread has a directory of its own under task. If the process is gone the result is -1,
  // which the caller can tell from a count.
  DIR *d = opendir (tasks.c_str ());
  if (!d)
    return -1;
  while (struct dirent *e = readdir (d))
    {
      if (e->d_name[0] == '.')
        continue;
      // A thread that ends during the walk leaves a stream that does not open, and the loop then
      // adds nothing for it.
      std::ifstream status (tasks + "/" + e->d_name + "/status");
      std::string line;
      // Both names are matched at the start of the line, because the first is also the tail of the
      // second: a plain search would find it in both lines.
      while (std::getline (status, line))
        if (line.rfind ("voluntary_ctxt_switches:", 0) == 0 || line.rfind ("nonvoluntary_ctxt_switches:", 0) == 0)
          total += std::stol (line.substr (line.find (':') + 1));
    }
  closedir (d);
  return total;
}

/* Reads one line from fd, waiting at most timeout. */
std::string
read_line (int fd, std::chrono::milliseconds timeout)
{
  std::string line;
  // One deadline covers the whole line, so bytes that trickle in do not extend the wait.
  auto end = std::chrono::steady_clock::now () + timeout;
  char c;
  while (std::chrono::steady_clock::now () < end)
    {
      struct pollfd p = {fd, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - std::chrono::steady_clock::now ());
      // A negative timeout would make poll () wait without end, so time that has just run out
      // becomes 0.
      if (poll (&p, 1, static_cast<int> (std::max (left.count (), 0L))) <= 0)
        break;
      // Reading byte by byte leaves all that follows the newline in the pipe for the next call.
      if (read (fd, &c, 1) != 1)
        break;
      if (c == '\n')
        return line;
      line += c;
    }
  // What came so far is kept for the failure message, and the mark keeps it from passing for a
  // full line. End of file and errors end here too.
  return line + "<timeout>";
}

TEST (VtokenIdle, BlockedWaitMakesNoWakeUpsAndAnInsertionWakesIt)
{
  VirtualTokens tokens (2);
  int out[2];
  ASSERT_EQ (pipe (out), 0);
  stw::test::ChildSetup setup;
  setup.out_fd = out[1];
  pid_t pid = stw::test::start_child ({STW_VTOKEN_WAITER, VirtualTokens::module_path ()}, setup);
  ASSERT_GT (pid, 0);
  // With the parent's copy of the write end closed, a child that dies early gives end of file at
  // once instead of a full timeout.
  close (out[1]);

  ASSERT_EQ (read_line (out[0], 30s), "waiting");
  std::this_thread::sleep_for (500ms); /* into the driver's poll() */
  long before = context_switches (pid);
  std::this_thread::sleep_for (3s);
  long after = context_switches (pid);
  ASSERT_GE (before, 0);
  // Even one switch in the three seconds fails, so a wait that polls with a timeout of a second or
  // two would be caught.
  EXPECT_EQ (after - before, 0) << "wake-ups of an idle wait in 3 s";

  auto inserted = std::chrono::steady_clock::now ();
  tokens.insert (1, "wake up");
  EXPECT_EQ (read_line (out[0], 20s), "event 1 1 wake up");
  auto latency = std::chrono::steady_clock::now () - inserted;
  printf ("idle context switches in 3 s: %ld; insertion to event: %lld ms\n", after - before,
          static_cast<long long> (std::chrono::duration_cast<std::chrono::milliseconds> (latency).count ()));

  int status = 0;
  auto deadline = std::chrono::steady_clock::now () + 30s;
  // Polled with WNOHANG so that a child that hangs is killed after 30 s and cannot block the test.
  // The second waitpid reaps it.
  while (waitpid (pid, &status, WNOHANG) == 0)
    {
      if (std::chrono::steady_clock::now () > deadline)
        {
          kill (pid, SIGKILL);
          waitpid (pid, &status, 0);
          ADD_FAILURE () << "the waiter did not exit";
          break;
        }
      std::this_thread::sleep_for (10ms);
    }
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << status;
  close (out[0]);
}

} // namespace
