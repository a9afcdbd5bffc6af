/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The preload library the watcher tests read log lines with: every syslog
 * entry point and every datagram to /dev/log, one record per message with
 * its priority and the thread that logged it. */
#include "syslog-records.h"

#include "support/test-support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace stw::test {
namespace {

/* Without a listener the messages go nowhere; with one, the listener gets
 * each of them as a datagram, and the records are the same. */
class watcher_syslog_capture : public ::testing::TestWithParam<bool> {};

TEST_P (watcher_syslog_capture, RecordsEveryEntryPointAndDatagram)
{
  const bool to_listener = GetParam ();
  TempDir dir;
  std::string log = dir.file ("syslog.log");
  int listener = socket (AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE (listener, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf (address.sun_path, sizeof address.sun_path, "%s", dir.file ("listener").c_str ());
  ASSERT_EQ (bind (listener, reinterpret_cast<struct sockaddr *> (&address), sizeof address), 0);
  std::string cmd = "env LD_PRELOAD='" STW_SYSLOG_CAPTURE_LIBRARY "' STW_SYSLOG_CAPTURE='" + log + "' "
                    + (to_listener ? "STW_SYSLOG_SOCKET='" + dir.file ("listener") + "' " : "") + "'"
                    + STW_SYSLOG_PROBE "' 2>'" + dir.file ("stderr") + "'";
  int status = system (cmd.c_str ());
  ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << read_file (dir.file ("stderr"));

  std::vector<std::string> received;
  char datagram[512];
  for (ssize_t n; (n = recv (listener, datagram, sizeof datagram, 0)) >= 0;)
    received.emplace_back (datagram, static_cast<size_t> (n));
  close (listener);
  struct Expected {
    int priority;
    std::string message;
    bool main_thread = true;
  };
  const std::vector<Expected> expected = {
    {LOG_USER | LOG_DEBUG, "fortified syslog 1"},
    {LOG_USER | LOG_DEBUG, "fortified vsyslog 2"},
    {LOG_DAEMON | LOG_ERR, "plain syslog"},
    {LOG_USER | LOG_DEBUG, "plain vsyslog"},
    {LOG_USER | LOG_DEBUG, "[42] two\nlines \\ and a trailing newline \n"},
    {LOG_USER | LOG_DEBUG, "errno: No such file or directory, 100%"},
    {LOG_USER | LOG_DEBUG, "a datagram\n"},
    {-1, "malformed datagram: no header"},
    {LOG_USER | LOG_DEBUG, "from another thread", false},
  };
  /* A listener gets every message as a datagram with syslog(3)'s header. */
  ASSERT_EQ (received.size (), to_listener ? expected.size () : 0u);
  for (size_t i = 0; i < received.size (); i++)
    {
      const std::string head = "<" + std::to_string (expected[i].priority) + ">";
      const std::string tail = " stw-syslog-probe: " + expected[i].message;
      if (expected[i].priority < 0)
        EXPECT_EQ (received[i], "no header");
      else
        EXPECT_TRUE (received[i].size () == head.size () + 15 + tail.size () && received[i].starts_with (head)
                     && received[i].ends_with (tail))
          << i << ": " << received[i];
    }

  const std::vector<SyslogRecord> records = read_syslog_records (log);
  ASSERT_EQ (records.size (), expected.size ());
  for (size_t i = 0; i < records.size (); i++)
    {
      EXPECT_EQ (records[i].priority, expected[i].priority) << i;
      EXPECT_EQ (records[i].message, expected[i].message) << i;
      EXPECT_GT (records[i].tid, 0) << i;
      EXPECT_EQ (records[i].tid == records[0].tid, expected[i].main_thread) << i;
    }
}

INSTANTIATE_TEST_SUITE_P (listener, watcher_syslog_capture, ::testing::Bool (),
                          [] (const auto &info) { return info.param ? "Listening" : "None"; });

} // namespace
} // namespace stw::test
