/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A real watcher process for end-to-end tests.
 *
 * Runs the test variant of the watcher (which reads "securitytokens.conf" in
 * its working directory) in a directory the test owns, with its standard
 * output on a pipe the test reads and its syslog lines captured into
 * DIR/syslog.log by the preload library, each with the thread that logged
 * it. Its standard error goes to
 * DIR/watcher.stderr; a sanitizer report found there fails the test. */
#pragma once

#include "child-process.h"
#include "syslog-records.h"

#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace stw::test {

/* Generous: a loaded machine must fail a test, never hang it. */
constexpr int kWatcherTimeoutMs = 20000;

/* A directory bound over another in the watcher's own mount namespace; with
 * fuse, through bindfs: the same files, owners and modes, on a FUSE file
 * system, as an ordinary user could mount. */
struct BindMount {
  std::string source;
  std::string target;
  bool fuse = false;
};

struct WatcherOptions {
  std::string program = {};           /* another build of the watcher; default the test variant */
  std::vector<std::string> args = {}; /* given to the watcher, which ignores them */
  std::vector<std::string> env = {};  /* NAME=VALUE entries, in place of inherited ones */
  /* RLIMIT_NOFILE for the watcher: its soft limit. The hard limit is left
   * higher, so that the sanitizer build's leak check at an end for want of
   * descriptors can raise the soft one without CAP_SYS_RESOURCE, which
   * root may lack (containers). */
  std::optional<rlim_t> max_files = {};
  std::vector<std::string> preload = {}; /* further LD_PRELOAD libraries */
  /* A listener of the test's (support/log-listener.h) that takes the
   * watcher's datagrams in place of /dev/log; empty: one that keeps up. */
  std::string log_socket = {};
  /* Needs root: the watcher gets a private mount namespace with these
   * binds, so the machine's own files stay as they are. */
  std::vector<BindMount> bind_mounts = {};
  /* Options of testtools/odd-parent, which then starts the watcher: blocked
   * signals, closed descriptors, an odd standard output. */
  std::vector<std::string> parent = {};
  /* The watcher runs as the child of that parent process, which lives until
   * kill_parent (); the test adopts the watcher once its parent is gone. */
  bool orphan = false;
};

/* A configuration that enables the watcher with this driver. */
std::string driver_config (const std::string &driver);

class WatcherProcess {
public:
  explicit WatcherProcess (const std::string &dir, const WatcherOptions &options = {});
  ~WatcherProcess ();
  WatcherProcess (const WatcherProcess &) = delete;
  WatcherProcess &operator= (const WatcherProcess &) = delete;

  pid_t pid () const { return pid_; }
  bool started () const { return pid_ > 0; }

  /* Waits until the watcher catches both SIGTERM and SIGPIPE, that is until
   * a shutdown signal takes the orderly road. */
  bool wait_until_ready (int timeout_ms = kWatcherTimeoutMs);

  std::vector<SyslogRecord> records () const;
  /* A line as the monitor logs it: "[PID] TEXT \n" with this watcher's pid. */
  std::string monitor_line (const std::string &text) const;
  /* "[PID] ", the start of every line of the monitor. */
  std::string monitor_prefix () const;
  /* Messages of the records without the monitor's "[pid] " prefix. */
  std::vector<std::string> entry_lines () const;
  /* Waits for a record with exactly this message. */
  bool wait_for_log (const std::string &message, int timeout_ms = kWatcherTimeoutMs) const;

  /* Reads standard output until count more bytes came, the stream ended or
   * the time ran out; returns what came. */
  std::string read_output (size_t count, int timeout_ms = kWatcherTimeoutMs);
  /* Reads until end of stream; nullopt if it did not end in time. */
  std::optional<std::string> read_to_end (int timeout_ms = kWatcherTimeoutMs);
  /* Whether anything arrives on standard output within timeout_ms; what
   * arrives is kept in unexpected_output (). */
  bool output_within (int timeout_ms);
  const std::string &unexpected_output () const { return stray_; }
  /* Closes the test's read end of standard output. */
  void close_output ();

  void send (int signal_number) const;
  /* With options.orphan: kills the watcher's parent with SIGKILL and reaps it. */
  void kill_parent ();
  /* The targets of the watcher's descriptors as /proc shows them, by number. */
  std::vector<std::pair<int, std::string>> descriptors () const;
  /* The write end of the monitor's event pipe, opened anew through /proc
   * (close it); -1 when there is none. */
  int open_event_pipe () const;
  /* Wait status, or nullopt if the process did not end in time. */
  std::optional<int> wait_exit (int timeout_ms = kWatcherTimeoutMs);

  std::string stderr_text () const;
  /* The log lines and standard error, for failure messages. */
  std::string transcript () const;

private:
  std::string dir_;
  pid_t pid_ = -1;
  pid_t parent_pid_ = -1; /* with options.orphan */
  int out_fd_ = -1;
  bool reaped_ = false;
  std::string stray_;
};

/* A log line a test's table expects: the watcher's own, or its monitor's,
 * which monitor_line completes with "[PID] " and " \n". Its text may hold
 * placeholders, filled in when it is looked for. */
struct ExpectedLine {
  bool monitor;
  std::string text;
};
inline ExpectedLine
entry (std::string text)
{
  return {false, std::move (text)};
}
inline ExpectedLine
monitor (std::string text)
{
  return {true, std::move (text)};
}

/* Placeholders and what stands for them, such as {"{dir}", a path}. */
using Placeholders = std::vector<std::pair<std::string, std::string>>;

/* The message the watcher logs for line, its placeholders filled in. */
std::string expected_message (const WatcherProcess &watcher, const ExpectedLine &line,
                              const Placeholders &placeholders);
/* Expects the lines among the watcher's records in this order, with others
 * between them; a line missing or out of order fails, shown with dump (). */
void expect_lines_in_order (const WatcherProcess &watcher, const std::vector<ExpectedLine> &lines,
                            const Placeholders &placeholders, const std::function<std::string ()> &dump);

} // namespace stw::test
