/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The preload library the watcher tests read log lines with: every syslog
 * entry point, one record per message with its priority. */
#include "syslog-records.h"

#include "support/test-support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <syslog.h>

namespace stw::test {
namespace {

TEST (watcher_syslog_capture, RecordsEveryEntryPoint)
{
  TempDir dir;
  std::string log = dir.file ("syslog.log");
  std::string cmd = "env LD_PRELOAD='" STW_SYSLOG_CAPTURE_LIBRARY "' STW_SYSLOG_CAPTURE='" + log + "' '" +
                    STW_SYSLOG_PROBE "' 2>'" + dir.file ("stderr") + "'";
  int status = system (cmd.c_str ());
  ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << read_file (dir.file ("stderr"));

  std::vector<SyslogRecord> expected = {
    {LOG_DEBUG, "fortified syslog 1"},
    {LOG_DEBUG, "fortified vsyslog 2"},
    {LOG_USER | LOG_ERR, "plain syslog"},
    {LOG_DEBUG, "plain vsyslog"},
    {LOG_DEBUG, "[42] two\nlines \\ and a trailing newline \n"},
    {LOG_DEBUG, "errno: No such file or directory, 100%"},
  };
  EXPECT_EQ (read_syslog_records (log), expected);
}

} // namespace
} // namespace stw::test
