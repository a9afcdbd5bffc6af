/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "child-process.h"

#include "support/child-process.h"

#include <cerrno>
#include <mutex>
#include <sched.h>
#include <sys/eventfd.h>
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

// Runs a program with its output and errors on pipes and turns what it prints into timed letters
// that the harness takes one by one. Output comes in either through a thread per child, which
// stamps each read as it returns, or through collect when the harness polls. Both paths end in
// add_output under one shared lock, and take, pending and discard work on a cursor over the stored
// letters. next_letters and settle loop over wait_for_output, which sleeps in ppoll until
// something arrives or the deadline passes.
extern char **environ;

namespace stw::bench {

namespace {

void make_pipe (int fds[2])
{
  // Close-on-exec keeps these ends out of other programs started later; a write end held elsewhere
  // would keep the reader from seeing end of file.
  if (pipe2 (fds, O_CLOEXEC) != 0)
    throw std::runtime_error (std::string ("pipe: ") + std::strerror (errno));
}

// An inherited entry is dropped when extra names the same key, so with A=1 inherited and A=2 in
// extra the child gets A=2 only.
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

// A missing field counts as 0; strtol skips the blanks after the colon and stops at the unit.
long status_field_kib (const std::string &status, const char *field)
{
  size_t at = status.find (field);
  if (at == std::string::npos)
    return 0;
  return std::strtol (status.c_str () + at + std::strlen (field), nullptr, 10);
}

// A path that cannot be opened gives an empty string, which the callers turn into zeros, as for a
// thread that has just ended.
std::string slurp (const std::string &path)
{
  std::ifstream in (path);
  std::stringstream ss;
  ss << in.rdbuf ();
  return ss.str ();
}

} // namespace

/* What the children's own readers have read, under one lock; each read
 * also makes the arrival descriptor readable, so that the harness waits
 * for every child in one ppoll. */
std::mutex output_lock;
int arrival_fd = -1;

int arrival_descriptor ()
{
  // Made once, at the first child, and shared by all of them; non-blocking so that emptying it
  // with nothing pending returns at once.
  static const int fd = [] {
    int made = eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (made < 0)
      throw std::runtime_error (std::string ("eventfd: ") + std::strerror (errno));
    return made;
  }();
  return fd;
}

ChildProcess::ChildProcess (std::string name, const std::vector<std::string> &argv, const std::vector<std::string> &env,
                            ChildOptions options)
  : name_ (std::move (name)), options_ (std::move (options))
{
  arrival_fd = arrival_descriptor ();
  int out[2], err[2];
  make_pipe (out);
  make_pipe (err);
  stw::test::ChildSetup setup;
  setup.null_input = true;
  setup.out_fd = out[1];
  setup.err_fd = err[1];
  setup.env = merged_environment (env);
  cpu_set_t cpus;
  CPU_ZERO (&cpus);
  if (options_.cpu >= 0) {
    CPU_SET (options_.cpu, &cpus);
    // The lambda holds cpus by reference, so the set has to stay in scope until start_child has
    // returned.
    setup.in_child = [&cpus] { return sched_setaffinity (0, sizeof cpus, &cpus) == 0; };
  }

  started_ = Clock::now ();
  pid_ = stw::test::start_child (argv, setup);
  if (pid_ < 0)
    throw std::runtime_error ("cannot start " + argv[0] + ": " + std::strerror (errno));
  // The parent must drop its write ends, or reading the pipes would not reach end of file when the
  // child exits.
  close (out[1]);
  close (err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  fcntl (err_fd_, F_SETFL, O_NONBLOCK);
  if (!options_.own_reader) {
    fcntl (out_fd_, F_SETFL, O_NONBLOCK);
    return;
  }
  stop_fd_ = eventfd (0, EFD_CLOEXEC);
  if (stop_fd_ < 0)
    throw std::runtime_error (std::string ("eventfd: ") + std::strerror (errno));
  // Started last, since the thread uses out_fd_ and stop_fd_ from its first poll.
  reader_ = std::thread (&ChildProcess::read_output, this);
}

ChildProcess::~ChildProcess ()
{
  if (!reaped_)
    (void) stop ();
  if (reader_.joinable ()) {
    const uint64_t one = 1;
    (void) !write (stop_fd_, &one, sizeof one);
    // The thread has to be gone before its descriptors are closed, or it could poll a number
    // already reused.
    reader_.join ();
    close (stop_fd_);
  }
  close (out_fd_);
  close (err_fd_);
}

// The caller holds output_lock. Without a filter each byte is a letter; with one, each complete
// line gives at most one letter, stamped with the read that brought its newline. "Card ins"
// followed by "erted\n" is thus timed at the second read.
void ChildProcess::add_output (const char *bytes, size_t size, Clock::time_point when)
{
  text_.append (bytes, size);
  if (!options_.filter) {
    for (size_t i = 0; i < size; i++)
      letters_.push_back ({bytes[i], when});
    return;
  }
  partial_line_.append (bytes, size);
  for (size_t end; (end = partial_line_.find ('\n')) != std::string::npos;) {
    if (char letter = options_.filter (partial_line_.substr (0, end)))
      letters_.push_back ({letter, when});
    partial_line_.erase (0, end + 1);
  }
}

/* The reader's thread: each read's time is taken as it returns. */
void ChildProcess::read_output ()
{
  char buf[256];
  for (;;) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll (fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    // A stop request wins over output still in the pipe, which is then left unread.
    if (fds[1].revents)
      return;
    ssize_t n = read (out_fd_, buf, sizeof buf);
    Clock::time_point now = Clock::now ();
    if (n < 0 && errno == EINTR)
      continue;
    if (n > 0) {
      // Letters are stored before the descriptor is written, so a harness woken by it finds them.
      std::lock_guard<std::mutex> hold (output_lock);
      add_output (buf, size_t (n), now);
    }
    /* The end of the output is news too. */
    const uint64_t one = 1;
    (void) !write (arrival_fd, &one, sizeof one);
    if (n <= 0)
      return;
  }
}

void ChildProcess::collect ()
{
  if (options_.own_reader)
    return;
  char buf[256];
  for (;;) {
    ssize_t n = read (out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    // Here the time is when the harness got round to reading, not when a thread saw the output.
    Clock::time_point now = Clock::now ();
    std::lock_guard<std::mutex> hold (output_lock);
    add_output (buf, size_t (n), now);
  }
}

std::string ChildProcess::text () const
{
  std::lock_guard<std::mutex> hold (output_lock);
  return text_;
}

std::optional<Letter> ChildProcess::take ()
{
  std::lock_guard<std::mutex> hold (output_lock);
  if (next_ >= letters_.size ())
    return std::nullopt;
  return letters_[next_++];
}

size_t ChildProcess::pending () const
{
  std::lock_guard<std::mutex> hold (output_lock);
  return letters_.size () - next_;
}

// Moves the cursor only; text() still returns the whole output.
void ChildProcess::discard ()
{
  std::lock_guard<std::mutex> hold (output_lock);
  next_ = letters_.size ();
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
  // The exit status is kept for stop(), because a reaped process cannot be waited for again.
  pid_t r = waitpid (pid_, &status_, WNOHANG);
  if (r == pid_)
    reaped_ = true;
  return !reaped_;
}

ProcessCost ChildProcess::cost () const
{
  ProcessCost cost;
  std::string status = slurp ("/proc/" + std::to_string (pid_) + "/status");
  cost.rss_kib = status_field_kib (status, "VmRSS:");
  cost.peak_rss_kib = status_field_kib (status, "VmHWM:");
  cost.anon_rss_kib = status_field_kib (status, "RssAnon:");
  cost.file_rss_kib = status_field_kib (status, "RssFile:");

  /* Time on a CPU and context switches are counted per thread; the
   * scheduler's count is in nanoseconds, where the process's times are in
   * ticks. */
  std::string task_dir = "/proc/" + std::to_string (pid_) + "/task";
  if (DIR *d = opendir (task_dir.c_str ())) {
    while (struct dirent *e = readdir (d)) {
      if (e->d_name[0] == '.')
        continue;
      std::string dir = task_dir + "/" + e->d_name;
      // The first number in schedstat is the time on a CPU: 2500000000 becomes 2.5 seconds.
      cost.cpu_seconds += double (std::strtoull (slurp (dir + "/schedstat").c_str (), nullptr, 10)) / 1e9;
      std::string ts = slurp (dir + "/status");
      // This name is also the tail of the nonvoluntary one; the search finds the right line
      // because the kernel prints the voluntary count first.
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
  reaped_ = true;
  return status_;
}

void wait_for_output (const std::vector<ChildProcess *> &children, Clock::time_point deadline)
{
  std::vector<pollfd> fds{{arrival_fd, POLLIN, 0}};
  for (auto *c : children) {
    if (!c->options_.own_reader)
      fds.push_back ({c->out_fd_, POLLIN, 0});
    fds.push_back ({c->err_fd_, POLLIN, 0});
  }
  // With 1.5 s left this is 1500000 µs, split into 1 s and 500000000 ns; a deadline already past
  // leaves ts at zero, so ppoll only looks and returns.
  auto left = std::chrono::duration_cast<std::chrono::microseconds> (deadline - Clock::now ());
  timespec ts{};
  if (left.count () > 0) {
    ts.tv_sec = time_t (left.count () / 1000000);
    ts.tv_nsec = long (left.count () % 1000000) * 1000;
  }
  (void) ppoll (fds.data (), fds.size (), &ts, nullptr);
  /* Emptied before the letters are looked at: a letter read after this
   * makes the next wait return at once. */
  uint64_t count;
  (void) !read (arrival_fd, &count, sizeof count);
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
      // A child that has answered is not asked again, so its further letters stay queued for the
      // next call.
      if (!got[i])
        got[i] = children[i]->take ();
      all = all && got[i];
    }
    // Tested after the letters are taken, so even a deadline already past collects what is queued.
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
    // Nothing is taken in this loop, so the sums only grow: 2 before and 3 after means another
    // round.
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
