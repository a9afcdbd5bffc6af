/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "child-process.h"

#include "support/child-process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts programs for measurement and records when their output arrives. The constructor connects
// a child to two pipes, collect and collect_errors drain them without blocking, and take hands out
// letters in order of arrival by moving a cursor. The free functions serve several children at
// once: next_letters and settle both loop over wait_for_output, which polls and then drains every
// pipe. Cost has to be read before the child is reaped, because its /proc entries vanish with it
// and the counters would come out as zero.
extern char **environ;

namespace stw::bench {

namespace {

// Close-on-exec keeps these ends out of programs started later. An inherited write end would hold
// the pipe open after its own child had ended.
void make_pipe (int fds[2])
{
  if (pipe2 (fds, O_CLOEXEC) != 0)
    throw std::runtime_error (std::string ("pipe: ") + std::strerror (errno));
}

// Drops an inherited entry when extra names the same variable, so the program never sees both:
// HOME=/root from the harness and HOME=/tmp in extra leave only HOME=/tmp.
std::vector<std::string> merged_environment (const std::vector<std::string> &extra)
{
  std::vector<std::string> env;
  for (char **e = environ; *e; e++) {
    std::string entry = *e;
    std::string key = entry.substr (0, entry.find ('='));
    bool overridden = false;
    for (const auto &x : extra)
      overridden = overridden || x.substr (0, x.find ('=')) == key;
    if (!overridden)
      env.push_back (entry);
  }
  env.insert (env.end (), extra.begin (), extra.end ());
  return env;
}

// Takes the first place where field occurs, so the name has to include its colon. strtol skips the
// blanks and stops at the unit: "VmRSS: 1234 kB" gives 1234. A missing field gives 0.
long status_field_kib (const std::string &status, const char *field)
{
  size_t at = status.find (field);
  if (at == std::string::npos)
    return 0;
  return std::strtol (status.c_str () + at + std::strlen (field), nullptr, 10);
}

// A file that cannot be opened gives an empty string, which is how a process or thread that has
// just gone ends up counted as zero.
std::string slurp (const std::string &path)
{
  std::ifstream in (path);
  std::stringstream ss;
  ss << in.rdbuf ();
  return ss.str ();
}

} // namespace

ChildProcess::ChildProcess (std::string name, const std::vector<std::string> &argv,
                            const std::vector<std::string> &env)
  : name_ (std::move (name))
{
  int out[2], err[2];
  make_pipe (out);
  make_pipe (err);
  stw::test::ChildSetup setup;
  setup.null_input = true;
  setup.out_fd = out[1];
  setup.err_fd = err[1];
  setup.env = merged_environment (env);

  started_ = Clock::now ();
  pid_ = stw::test::start_child (argv, setup);
  if (pid_ < 0)
    throw std::runtime_error ("cannot start " + argv[0] + ": " + std::strerror (errno));
  // With the parent's copies of the write ends closed, reads can reach end of file once the
  // child's side is closed.
  close (out[1]);
  close (err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  // The drain loops read until nothing is left, so a blocking descriptor would hang them. Only the
  // read ends change; the child's writes still block on a full pipe.
  fcntl (out_fd_, F_SETFL, O_NONBLOCK);
  fcntl (err_fd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess ()
{
  // The child is ended before the read ends close, as a running writer would otherwise get
  // SIGPIPE.
  if (!reaped_)
    (void) stop ();
  if (out_fd_ >= 0)
    close (out_fd_);
  if (err_fd_ >= 0)
    close (err_fd_);
}

void ChildProcess::collect ()
{
  char buf[256];
  for (;;) {
    ssize_t n = read (out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    // End of file and EAGAIN both mean that there is nothing more to read now.
    if (n <= 0)
      return;
    Clock::time_point now = Clock::now ();
    text_.append (buf, size_t (n));
    if (!filter_) {
      for (ssize_t i = 0; i < n; i++)
        letters_.push_back ({buf[i], now});
      continue;
    }
    partial_line_.append (buf, size_t (n));
    // A line may be split over several reads: with "x" held back, reading "ab\ncd" passes "xab" to
    // the filter and keeps "cd". The letter gets the time of the read that brought the newline.
    for (size_t end; (end = partial_line_.find ('\n')) != std::string::npos;) {
      if (char letter = filter_ (partial_line_.substr (0, end)))
        letters_.push_back ({letter, now});
      partial_line_.erase (0, end + 1);
    }
  }
}

std::optional<Letter> ChildProcess::take ()
{
  if (next_ >= letters_.size ())
    return std::nullopt;
  return letters_[next_++];
}

void ChildProcess::collect_errors ()
{
  char buf[512];
  for (;;) {
    ssize_t n = read (err_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    errors_.append (buf, size_t (n));
  }
}

bool ChildProcess::alive ()
{
  if (reaped_)
    return false;
  // WNOHANG makes this return 0 while the child runs. Once it has ended, this call reaps it and
  // keeps its status for stop to return.
  pid_t r = waitpid (pid_, &status_, WNOHANG);
  if (r == pid_)
    reaped_ = true;
  return !reaped_;
}

ProcessCost ChildProcess::cost () const
{
  ProcessCost cost;
  std::string stat = slurp ("/proc/" + std::to_string (pid_) + "/stat");
  /* Fields after the command name, which is in parentheses and may hold
   * spaces: utime and stime are the 14th and 15th fields. */
  size_t close_paren = stat.rfind (')');
  if (close_paren != std::string::npos) {
    // Skipping the parenthesis and the blank puts the state, field 3, first, which is why the
    // count starts at 3.
    std::istringstream rest (stat.substr (close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; i++) {
      if (i == 14)
        utime = std::strtoull (field.c_str (), nullptr, 10);
      if (i == 15)
        stime = std::strtoull (field.c_str (), nullptr, 10);
    }
    // The times are in clock ticks: 250 ticks at 100 per second are 2.5 seconds.
    cost.cpu_seconds = double (utime + stime) / double (sysconf (_SC_CLK_TCK));
  }
  std::string status = slurp ("/proc/" + std::to_string (pid_) + "/status");
  cost.rss_kib = status_field_kib (status, "VmRSS:");
  cost.peak_rss_kib = status_field_kib (status, "VmHWM:");
  cost.anon_rss_kib = status_field_kib (status, "RssAnon:");

  /* Context switches are counted per thread. */
  std::string task_dir = "/proc/" + std::to_string (pid_) + "/task";
  if (DIR *d = opendir (task_dir.c_str ())) {
    while (struct dirent *e = readdir (d)) {
      if (e->d_name[0] == '.')
        continue;
      std::string ts = slurp (task_dir + "/" + e->d_name + "/status");
      // This name is also the tail of the nonvoluntary one, so the search relies on the kernel
      // printing the voluntary line first.
      cost.switches += (unsigned long long) status_field_kib (ts, "voluntary_ctxt_switches:");
      cost.switches += (unsigned long long) status_field_kib (ts, "nonvoluntary_ctxt_switches:");
    }
    closedir (d);
  }
  return cost;
}

int ChildProcess::stop (std::chrono::milliseconds timeout)
{
  if (reaped_)
    return status_;
  status_ = stw::test::end_child (pid_, timeout).value_or (status_);
  // Set whatever end_child returned, so that no later call signals a pid the kernel may have given
  // to another process.
  reaped_ = true;
  return status_;
}

void wait_for_output (const std::vector<ChildProcess *> &children, Clock::time_point deadline)
{
  std::vector<pollfd> fds;
  for (auto *c : children) {
    fds.push_back ({c->stdout_fd (), POLLIN, 0});
    fds.push_back ({c->stderr_fd (), POLLIN, 0});
  }
  auto left = std::chrono::duration_cast<std::chrono::microseconds> (deadline - Clock::now ());
  timespec ts{};
  // A deadline already passed leaves ts at zero, and ppoll then only checks without waiting.
  // 1500000 microseconds become 1 s and 500000000 ns.
  if (left.count () > 0) {
    ts.tv_sec = time_t (left.count () / 1000000);
    ts.tv_nsec = long (left.count () % 1000000) * 1000;
  }
  (void) ppoll (fds.data (), fds.size (), &ts, nullptr);
  for (auto *c : children) {
    c->collect ();
    c->collect_errors ();
  }
}

/* Waits for the next letter of every child; a child with none by the
 * deadline gets nullopt. */
std::vector<std::optional<Letter>> next_letters (const std::vector<ChildProcess *> &children,
                                                 Clock::time_point deadline)
{
  std::vector<std::optional<Letter>> got (children.size ());
  for (;;) {
    bool all = true;
    for (size_t i = 0; i < children.size (); i++) {
      // A child that has delivered is not asked again, so its further letters stay pending for the
      // next call.
      if (!got[i])
        got[i] = children[i]->take ();
      all = all && got[i];
    }
    // Tested after the take pass, so letters collected by the last wait still count even when the
    // deadline has passed.
    if (all || Clock::now () >= deadline)
      return got;
    for (auto *c : children)
      if (!c->alive ())
        throw std::runtime_error (c->name () + " ended: " + c->errors ());
    wait_for_output (children, deadline);
  }
}

/* Lets letters that are still under way arrive: returns once no child has
 * written anything for `quiet`. */
void settle (const std::vector<ChildProcess *> &children, Clock::duration quiet)
{
  for (;;) {
    // Nothing is taken between the two sums, so a difference means new letters, and the wait
    // starts again with the full quiet time.
    size_t before = 0, after = 0;
    for (auto *c : children)
      before += c->pending ();
    wait_for_output (children, Clock::now () + quiet);
    for (auto *c : children)
      after += c->pending ();
    if (after == before)
      return;
  }
}

} // namespace stw::bench
