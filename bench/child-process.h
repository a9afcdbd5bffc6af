/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A watched child process: started with its standard output and error on
 * pipes, its letters timestamped as they are read, its cost read from
 * /proc. */
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace stw::bench {

using Clock = std::chrono::steady_clock;

struct Letter {
  char letter;
  Clock::time_point when;
};

/* Counters of one process, summed over all its threads. */
struct ProcessCost {
  double cpu_seconds = 0;          /* time on a CPU, from the scheduler's own count */
  unsigned long long switches = 0; /* voluntary + involuntary context switches */
  long rss_kib = 0;                /* VmRSS */
  long peak_rss_kib = 0;           /* VmHWM */
  long anon_rss_kib = 0;           /* RssAnon: the part no other process can share */
  long file_rss_kib = 0;           /* RssFile: mapped files, shared library pages above all */
};

/* For a program that reports in lines of text: each complete line is given
 * to the filter, and the letter it returns (0 for none) is what counts as
 * the program's output. */
using LineFilter = std::function<char (const std::string &)>;

struct ChildOptions {
  LineFilter filter;
  /* The one CPU the child runs on; negative: any. */
  int cpu = -1;
  /* Standard output read by a thread of its own that is always waiting in
   * its read, so each letter's time is that of its own read, whatever the
   * harness is doing; otherwise the harness reads it when it waits for
   * output, which costs a pacing harness no hand-over between threads. */
  bool own_reader = false;
};

class ChildProcess {
public:
  /* Starts argv[0] with env added to the harness's environment. The start
   * time is taken right before the fork. */
  ChildProcess (std::string name, const std::vector<std::string> &argv, const std::vector<std::string> &env,
                ChildOptions options = {});
  ~ChildProcess ();
  ChildProcess (const ChildProcess &) = delete;
  ChildProcess &operator= (const ChildProcess &) = delete;

  const std::string &name () const { return name_; }
  pid_t pid () const { return pid_; }
  Clock::time_point started () const { return started_; }

  /* Reads what is pending on standard output without blocking, unless
   * the child has a reader of its own; every byte read in one go gets the
   * same arrival time. */
  void collect ();
  /* Everything read from standard output so far, as text. */
  std::string text () const;
  /* Takes the oldest letter not yet taken, if any. */
  std::optional<Letter> take ();
  size_t pending () const;
  void discard ();

  /* Appends what is pending on standard error to the error text. */
  void collect_errors ();
  const std::string &errors () const { return errors_; }

  bool alive ();
  ProcessCost cost () const;
  /* SIGTERM, then SIGKILL after timeout; returns the wait status. */
  int stop (std::chrono::milliseconds timeout = std::chrono::milliseconds (3000));

private:
  friend void wait_for_output (const std::vector<ChildProcess *> &, Clock::time_point);
  void read_output ();
  void add_output (const char *bytes, size_t size, Clock::time_point when);

  std::string name_;
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1, stop_fd_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  Clock::time_point started_;
  ChildOptions options_;
  /* Under the lock of all children's output. */
  std::string text_, partial_line_;
  std::vector<Letter> letters_;
  size_t next_ = 0;
  std::string errors_;
  std::thread reader_;
};

/* Waits until one of the children's standard output or error has brought
 * something or the deadline passes, then collects from all of them. */
void wait_for_output (const std::vector<ChildProcess *> &children, Clock::time_point deadline);

/* Waits for the next letter of every child; a child with none by the
 * deadline gets nullopt. Throws when a child has ended. */
std::vector<std::optional<Letter>> next_letters (const std::vector<ChildProcess *> &children,
                                                 Clock::time_point deadline);

/* Lets letters that are still under way arrive: returns once no child has
 * written anything for `quiet`. */
void settle (const std::vector<ChildProcess *> &children, Clock::duration quiet);

} // namespace stw::bench
