/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "watcher-process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "child-process.h"
#include "test-support.h"

// A watcher program is started as a child with a controlled environment, and tests observe it from
// outside through its syslog capture file, its standard output pipe, its stderr file and /proc.
// The constructor prepares everything before the fork, and the waiting methods then poll against a
// deadline on the steady clock. pid_ and reaped_ decide whether the process may still be signalled
// or waited for, and the destructor kills what is left. Log checks read the capture file anew, so
// they also work after the watcher has ended.
extern char **environ;

namespace stw::test {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll () takes a negative timeout as no limit at all.
int
remaining_ms (Clock::time_point deadline)
{
  auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now ()).count ();
  return left > 0 ? static_cast<int> (left) : 0;
}

void
pause_briefly ()
{
  std::this_thread::sleep_for (std::chrono::milliseconds (5));
}

bool
has_sanitizer_report (const std::string &text)
{
  return text.find ("Sanitizer") != std::string::npos || text.find ("runtime error:") != std::string::npos;
}

/* Whether the FUSE server pid has mounted its file system on target, within
 * a generous timeout. */
bool
fuse_mounted (const char *target, pid_t server)
{
  // 2000 tries of 10 ms each make about 20 s, plus the time of the calls.
  for (int tries = 0; tries < 2000; tries++)
    {
      struct statfs fs;
      if (statfs (target, &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC)
        return true;
      // waitpid gives 0 only while the server runs; otherwise it has ended, or cannot be waited
      // for, and no mount will come.
      if (waitpid (server, nullptr, WNOHANG) != 0)
        return false;
      usleep (10000);
    }
  return false;
}

} // namespace

std::string
driver_config (const std::string &driver)
{
  return "[SecurityTokens]\nEnabled=true\nDriver=" + driver + "\n";
}

WatcherProcess::WatcherProcess (const std::string &dir, const WatcherOptions &options) : dir_ (dir)
{
  std::vector<std::string> argv_strings;
  const std::string pid_file = dir_ + "/watcher.pid";
  // The watcher can be run below another program: STW_ODD_PARENT, its own arguments, for an orphan
  // --orphan and the pid file, then "--" and the watcher's command line.
  if (!options.parent.empty () || options.orphan)
    {
      argv_strings = {STW_ODD_PARENT};
      argv_strings.insert (argv_strings.end (), options.parent.begin (), options.parent.end ());
      if (options.orphan)
        {
          argv_strings.insert (argv_strings.end (), {"--orphan", pid_file});
          /* The watcher is handed to this process once its parent dies. */
          prctl (PR_SET_CHILD_SUBREAPER, 1);
        }
      argv_strings.push_back ("--");
    }
  argv_strings.push_back (options.program.empty () ? STW_WATCHER_TEST_BINARY : options.program);
  argv_strings.insert (argv_strings.end (), options.args.begin (), options.args.end ());

  std::vector<std::string> env_strings;
  // The capture library comes first, then the libraries of the options, then what this process
  // itself had in LD_PRELOAD, so that an inherited preload is kept.
  std::string preload = STW_SYSLOG_CAPTURE_LIBRARY;
  for (const auto &library : options.preload)
    preload += " " + library;
  for (char **e = environ; *e; e++)
    {
      if (strncmp (*e, "LD_PRELOAD=", 11) == 0)
        preload += std::string (" ") + (*e + 11);
      else if (strncmp (*e, "STW_SYSLOG_CAPTURE=", 19) != 0 && strncmp (*e, "STW_SYSLOG_SOCKET=", 18) != 0)
        env_strings.push_back (*e);
    }
  env_strings.push_back ("LD_PRELOAD=" + preload);
  env_strings.push_back ("STW_SYSLOG_CAPTURE=" + dir_ + "/syslog.log");
  if (!options.log_socket.empty ())
    env_strings.push_back ("STW_SYSLOG_SOCKET=" + options.log_socket);
  // These entries come last, so one that names a variable set above replaces it. The compared
  // prefix includes the '=': "A=1" removes "A=0" but leaves "AB=0" alone.
  for (const auto &entry : options.env)
    {
      /* Replacing the inherited value: a second entry of one name would be
       * seen by some and not by others. */
      std::string name = entry.substr (0, entry.find ('=') + 1);
      std::erase_if (env_strings, [&] (const std::string &e) { return e.starts_with (name); });
      env_strings.push_back (entry);
    }

  std::string err_path = dir_ + "/watcher.stderr";

  int fds[2];
  // Close-on-exec keeps the pipe's original descriptors out of the executed programs; a stray
  // write end there would hold back the end of file that read_to_end () waits for.
  if (pipe2 (fds, O_CLOEXEC) != 0)
    {
      ADD_FAILURE () << "pipe2: " << strerror (errno);
      return;
    }

  ChildSetup setup;
  setup.dir = dir_;
  setup.null_input = true;
  setup.out_fd = fds[1];
  setup.err_file = err_path;
  setup.env = std::move (env_strings);
  const std::vector<BindMount> &binds = options.bind_mounts;
  const std::optional<rlim_t> max_files = options.max_files;
  /* Made before the fork: the child only execs them. */
  std::vector<std::vector<const char *>> fuse_argvs;
  // The pointers refer to strings in options, which outlives the start of the child.
  for (const auto &bind : binds)
    fuse_argvs.push_back ({"bindfs", "-f", bind.source.c_str (), bind.target.c_str (), nullptr});
  setup.in_child = [&binds, &fuse_argvs, max_files] {
    if (!binds.empty ())
      {
        static const char failed[] = "cannot set up the private mount namespace\n";
        // The mounts are made private first, so that the binds below stay in the watcher's
        // namespace and do not reach the machine's.
        bool ok = unshare (CLONE_NEWNS) == 0 && mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        for (size_t i = 0; i < binds.size () && ok; i++)
          if (!binds[i].fuse)
            ok = mount (binds[i].source.c_str (), binds[i].target.c_str (), nullptr, MS_BIND, nullptr) == 0;
          else
            {
              /* The server stays in the foreground, with nothing of the
               * watcher's open, and ends when the watcher does. */
              pid_t pid = fork ();
              if (pid == 0)
                {
                  int null = open ("/dev/null", O_RDWR);
                  // The signal is bound to the death of the forking process, and the setting
                  // survives the exec of bindfs.
                  prctl (PR_SET_PDEATHSIG, SIGTERM);
                  // Without this the server would keep the watcher's standard output open, and the
                  // reader would see no end of file while the server lives.
                  if (null < 0 || dup2 (null, 0) < 0 || dup2 (null, 1) < 0 || dup2 (null, 2) < 0)
                    _exit (127);
                  execvp ("bindfs", const_cast<char *const *> (fuse_argvs[i].data ()));
                  _exit (127);
                }
              // Going on before the mount is there would let the watcher see the bare directory
              // below it.
              ok = pid > 0 && fuse_mounted (binds[i].target.c_str (), pid);
            }
        if (!ok)
          {
            (void) !write (2, failed, sizeof failed - 1);
            return false;
          }
      }
    if (max_files)
      {
        // The soft limit is the wanted one and the hard limit lies 64 above it: 20 gives 20 and
        // 84, which leaves the watcher room to raise its own limit.
        struct rlimit limit = {*max_files, *max_files + 64};
        setrlimit (RLIMIT_NOFILE, &limit);
      }
    return true;
  };
  pid_ = start_child (argv_strings, setup);
  // This process must give up its write end, or its own copy would keep the pipe from ever
  // reaching end of file.
  close (fds[1]);
  if (pid_ < 0)
    {
      ADD_FAILURE () << "cannot start the watcher: " << strerror (errno);
      close (fds[0]);
      return;
    }
  out_fd_ = fds[0];
  // A read after poll () then returns EAGAIN rather than blocking past the deadline if nothing is
  // there.
  fcntl (out_fd_, F_SETFL, O_NONBLOCK);

  if (options.orphan)
    {
      // The started process is only the parent here; the watcher's own pid has to come from the
      // file, which is polled until it has contents.
      parent_pid_ = pid_;
      pid_ = -1;
      auto deadline = Clock::now () + std::chrono::milliseconds (kWatcherTimeoutMs);
      do
        {
          std::string text = read_file (pid_file);
          if (!text.empty ())
            {
              pid_ = static_cast<pid_t> (std::stol (text));
              break;
            }
          pause_briefly ();
        }
      while (remaining_ms (deadline) > 0);
      if (pid_ <= 0)
        ADD_FAILURE () << "the watcher's parent gave no pid";
    }
}

WatcherProcess::~WatcherProcess ()
{
  // The parent goes first: the orphaned watcher then passes to this process as the subreaper, and
  // only then can waitpid collect it.
  kill_parent ();
  // A reaped pid may already belong to another process, so it is not signalled again.
  if (pid_ > 0 && !reaped_)
    {
      kill (pid_, SIGKILL);
      int status;
      while (waitpid (pid_, &status, 0) < 0 && errno == EINTR)
        ;
    }
  if (out_fd_ >= 0)
    close (out_fd_);
  // Read only after the kill and wait, so that a report written late is included.
  std::string err = stderr_text ();
  if (has_sanitizer_report (err))
    ADD_FAILURE () << "the watcher reported a sanitizer error:\n" << err;
}

bool
WatcherProcess::wait_until_ready (int timeout_ms)
{
  // Signal n is bit n - 1 in the kernel's masks: SIGTERM (15) is 0x4000 and SIGPIPE (13) is
  // 0x1000, together 0x5000. The watcher counts as ready once it has handlers for both.
  const unsigned long long wanted = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGPIPE - 1));
  auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
  std::string path = "/proc/" + std::to_string (pid_) + "/status";
  do
    {
      std::ifstream in (path);
      std::string line;
      while (std::getline (in, line))
        if (line.rfind ("SigCgt:", 0) == 0)
          {
            // The seven characters of "SigCgt:" are cut off, and stoull skips the tab before the
            // hexadecimal digits. A mask of 0x5002 passes, 0x4002 does not.
            unsigned long long caught = std::stoull (line.substr (7), nullptr, 16);
            if ((caught & wanted) == wanted)
              return true;
          }
      pause_briefly ();
    }
  while (remaining_ms (deadline) > 0);
  return false;
}

std::vector<SyslogRecord>
WatcherProcess::records () const
{
  return read_syslog_records (dir_ + "/syslog.log");
}

std::string
WatcherProcess::monitor_line (const std::string &text) const
{
  // For pid 42 and the text "x" this gives "[42] x \n", with the space before the newline that
  // monitor lines carry.
  return "[" + std::to_string (pid_) + "] " + text + " \n";
}

std::string
expected_message (const WatcherProcess &watcher, const ExpectedLine &line, const Placeholders &placeholders)
{
  std::string text = line.text;
  // Each name is replaced until none is left, searching from the start each time, so a value must
  // not contain its own name. Later placeholders also apply to values put in by earlier ones.
  for (const auto &[name, value] : placeholders)
    for (size_t p; (p = text.find (name)) != std::string::npos;)
      text.replace (p, name.size (), value);
  return line.monitor ? watcher.monitor_line (text) : text;
}

void
expect_lines_in_order (const WatcherProcess &watcher, const std::vector<ExpectedLine> &lines,
                       const Placeholders &placeholders, const std::function<std::string ()> &dump)
{
  // One snapshot serves for all lines, so wait for the last expected message before calling this.
  const auto records = watcher.records ();
  size_t at = 0;
  for (const auto &line : lines)
    {
      const std::string want = expected_message (watcher, line, placeholders);
      // Other records in between are skipped. Once a line is not found, at stays at the end and
      // all later lines fail too.
      while (at < records.size () && records[at].message != want)
        at++;
      EXPECT_LT (at, records.size ()) << "missing, or out of order: " << want << "\n" << dump ();
    }
}

std::string
WatcherProcess::monitor_prefix () const
{
  return "[" + std::to_string (pid_) + "] ";
}

std::vector<std::string>
WatcherProcess::entry_lines () const
{
  std::vector<std::string> lines;
  // Monitor lines start with "[PID]"; whatever does not start with a bracket is kept.
  for (const auto &r : records ())
    if (r.message.rfind ("[", 0) != 0)
      lines.push_back (r.message);
  return lines;
}

bool
WatcherProcess::wait_for_log (const std::string &message, int timeout_ms) const
{
  auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
  do
    {
      // The whole message must match, trailing newline included. The check comes before the clock
      // is looked at, so even a timeout of 0 looks once.
      for (const auto &r : records ())
        if (r.message == message)
          return true;
      pause_briefly ();
    }
  while (remaining_ms (deadline) > 0);
  return false;
}

std::string
WatcherProcess::read_output (size_t count, int timeout_ms)
{
  std::string got;
  auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
  while (out_fd_ >= 0 && got.size () < count)
    {
      struct pollfd p = {out_fd_, POLLIN, 0};
      int n = poll (&p, 1, remaining_ms (deadline));
      if (n < 0 && errno == EINTR)
        continue;
      // A timeout ends the reading as end of file does; the caller tells by the length that less
      // than count came.
      if (n <= 0)
        break;
      char buf[256];
      // Asks for no more than is still missing, so that later output stays in the pipe for the
      // next call.
      ssize_t r = read (out_fd_, buf, std::min (sizeof buf, count - got.size ()));
      if (r < 0 && (errno == EINTR || errno == EAGAIN))
        continue;
      if (r <= 0)
        break;
      got.append (buf, static_cast<size_t> (r));
    }
  return got;
}

std::optional<std::string>
WatcherProcess::read_to_end (int timeout_ms)
{
  std::string got;
  auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
  while (out_fd_ >= 0)
    {
      struct pollfd p = {out_fd_, POLLIN, 0};
      int n = poll (&p, 1, remaining_ms (deadline));
      if (n < 0 && errno == EINTR)
        continue;
      // No value means the end was not seen in time, and what was read until then is dropped; an
      // empty string means the end came with no output.
      if (n <= 0)
        return std::nullopt;
      char buf[256];
      ssize_t r = read (out_fd_, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN))
        continue;
      if (r <= 0)
        return got;
      got.append (buf, static_cast<size_t> (r));
    }
  return std::nullopt;
}

bool
WatcherProcess::output_within (int timeout_ms)
{
  std::string got = read_output (1, timeout_ms);
  // Looking for output consumes a byte, which is kept here rather than lost.
  stray_ += got;
  return !got.empty ();
}

void
WatcherProcess::close_output ()
{
  if (out_fd_ >= 0)
    close (out_fd_);
  // From here on read_output () returns an empty string and read_to_end () no value. With no
  // reader left, the watcher's next write raises SIGPIPE or fails with EPIPE.
  out_fd_ = -1;
}

void
WatcherProcess::send (int signal_number) const
{
  if (pid_ > 0 && !reaped_)
    kill (pid_, signal_number);
}

void
WatcherProcess::kill_parent ()
{
  // Does nothing without a separate parent or when called again, so a test may call it before the
  // destructor does.
  if (parent_pid_ <= 0)
    return;
  kill (parent_pid_, SIGKILL);
  int status;
  while (waitpid (parent_pid_, &status, 0) < 0 && errno == EINTR)
    ;
  parent_pid_ = -1;
}

std::vector<std::pair<int, std::string>>
WatcherProcess::descriptors () const
{
  std::vector<std::pair<int, std::string>> out;
  std::string dir = "/proc/" + std::to_string (pid_) + "/fd";
  std::error_code ec;
  // With an error code instead of exceptions, a process that is gone gives an empty list.
  for (const auto &entry : std::filesystem::directory_iterator (dir, ec))
    {
      auto target = std::filesystem::read_symlink (entry.path (), ec);
      // A descriptor closed between the listing and the reading of its link is left out.
      if (!ec)
        out.emplace_back (std::stoi (entry.path ().filename ().string ()), target.string ());
    }
  // Ordered by descriptor number, which open_event_pipe () relies on to find the lowest pipe.
  std::sort (out.begin (), out.end ());
  return out;
}

/* The event pipe is the first pipe the watcher makes (the shutdown pipe
 * comes after the monitor's start), so its ends bear the lowest numbers
 * above the standard descriptors. */
int
WatcherProcess::open_event_pipe () const
{
  std::string inode;
  // Both ends of a pipe have the same link text, such as "pipe:[812]", so the first one found
  // identifies its partner too.
  for (const auto &[fd, target] : descriptors ())
    if (fd > 2 && target.starts_with ("pipe:") && inode.empty ())
      inode = target;
  for (const auto &[fd, target] : descriptors ())
    {
      if (fd <= 2 || target != inode)
        continue;
      std::string proc = "/proc/" + std::to_string (pid_) + "/";
      std::string info = read_file (proc + "fdinfo/" + std::to_string (fd));
      size_t at = info.find ("flags:");
      // The flags are octal: 02000001 is close-on-exec plus access mode 1, O_WRONLY, so this is
      // the write end. Opening it through /proc gives a new descriptor for the same pipe, which
      // the caller must close; while it is open, the pipe's reader sees no end of file.
      if (at != std::string::npos && (std::stoi (info.substr (at + 6), nullptr, 8) & O_ACCMODE) == O_WRONLY)
        return open ((proc + "fd/" + std::to_string (fd)).c_str (), O_WRONLY | O_CLOEXEC);
    }
  return -1;
}

std::optional<int>
WatcherProcess::wait_exit (int timeout_ms)
{
  // The status is handed out once: after a successful wait, further calls return no value.
  if (pid_ <= 0 || reaped_)
    return std::nullopt;
  auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
  do
    {
      int status = 0;
      pid_t r = waitpid (pid_, &status, WNOHANG);
      if (r == pid_)
        {
          // Keeps send () and the destructor away from a pid the kernel may now give to another
          // process.
          reaped_ = true;
          return status;
        }
      // An error other than an interruption, such as ECHILD, will not go away by waiting.
      if (r < 0 && errno != EINTR)
        return std::nullopt;
      pause_briefly ();
    }
  while (remaining_ms (deadline) > 0);
  return std::nullopt;
}

std::string
WatcherProcess::stderr_text () const
{
  return read_file (dir_ + "/watcher.stderr");
}

std::string
WatcherProcess::transcript () const
{
  std::string text = "watcher log:\n";
  // Entries without a newline get one, so that each record stands on its own line.
  for (const auto &r : records ())
    text += "  " + r.message + (r.message.ends_with ("\n") ? "" : "\n");
  return text + "watcher stderr:\n" + stderr_text ();
}

} // namespace stw::test
