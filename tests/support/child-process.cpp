/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "child-process.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Forks and execs programs with redirected streams and a chosen environment, reaps them, and reads
// facts about processes from /proc. Whatever needs memory is prepared in start_child before the
// fork, so that become has little but system calls left to make before execve. The pid from
// start_child goes to wait_child or end_child, which reap it, and their optional wait status is
// what exited_with and describe_status judge. Setup failures in the child reach the caller as exit
// status 126 or 127, not as an error from start_child.
extern char **environ;

namespace stw::test {

namespace {

int
open_output (const std::string &path, bool append)
{
  return open (path.c_str (), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
}

// The result borrows the strings' own buffers, so they must outlive it unchanged. execve needs the
// closing null: two strings give three entries.
std::vector<char *>
pointers (const std::vector<std::string> &strings)
{
  std::vector<char *> out;
  for (const auto &s : strings)
    out.push_back (const_cast<char *> (s.c_str ()));
  out.push_back (nullptr);
  return out;
}

/* In the forked child: only async-signal-safe calls. */
[[noreturn]] void
become (const std::vector<char *> &argv, char *const *envp, const ChildSetup &setup)
{
  // Files are opened before chdir, so a relative out_file or err_file is resolved in the parent's
  // directory, while a relative argv[0] is resolved in setup.dir.
  int in = setup.null_input ? open ("/dev/null", O_RDONLY) : setup.in_fd;
  int out = setup.out_file.empty () ? setup.out_fd : open_output (setup.out_file, setup.append);
  int err = setup.err_file.empty () ? setup.err_fd : open_output (setup.err_file, setup.append);
  if ((setup.null_input && in < 0) || (!setup.out_file.empty () && out < 0) || (!setup.err_file.empty () && err < 0)
      || (!setup.dir.empty () && chdir (setup.dir.c_str ()) != 0))
    _exit (127);
  if (in >= 0)
    dup2 (in, 0);
  if (out >= 0)
    dup2 (out, 1);
  // Copying descriptor 1 once it is in place makes both streams share one file offset, so neither
  // overwrites the other's output.
  if (setup.err_to_out)
    dup2 (1, 2);
  else if (err >= 0)
    dup2 (err, 2);
  if (setup.in_child && !setup.in_child ())
    _exit (126);
  // Must follow the dup2 calls, whose sources it closes, and in_child, which may still use
  // inherited descriptors.
  close_range (3, ~0U, 0);
  // Ignored signals and the blocked mask survive execve, so both are reset here.
  signal (SIGTERM, SIG_DFL);
  signal (SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset (&none);
  sigprocmask (SIG_SETMASK, &none, nullptr);
  execve (argv[0], argv.data (), envp);
  _exit (127);
}

} // namespace

pid_t
start_child (const std::vector<std::string> &argv, const ChildSetup &setup)
{
  // Built before the fork: allocating in the child could deadlock on a heap lock that another
  // thread held.
  std::vector<char *> args = pointers (argv);
  std::vector<char *> env = setup.env ? pointers (*setup.env) : std::vector<char *>{};
  char *const *envp = setup.env ? env.data () : environ;
  fflush (nullptr);
  pid_t pid = fork ();
  if (pid == 0)
    become (args, envp, setup);
  return pid;
}

std::optional<int>
wait_child (pid_t pid)
{
  int status = 0;
  while (waitpid (pid, &status, 0) < 0)
    if (errno != EINTR)
      return std::nullopt;
  return status;
}

std::optional<int>
run_child (const std::vector<std::string> &argv, const ChildSetup &setup)
{
  pid_t pid = start_child (argv, setup);
  if (pid < 0)
    return std::nullopt;
  return wait_child (pid);
}

std::optional<int>
end_child (pid_t pid, std::chrono::milliseconds timeout)
{
  // kill takes 0 and negative numbers as groups of processes, so the -1 of a failed start must
  // stop here.
  if (pid <= 0)
    return std::nullopt;
  kill (pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now () + timeout;
  while (std::chrono::steady_clock::now () < deadline)
    {
      int status;
      pid_t r = waitpid (pid, &status, WNOHANG);
      if (r == pid)
        return status;
      if (r < 0 && errno != EINTR)
        return std::nullopt;
      std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
  kill (pid, SIGKILL);
  return wait_child (pid);
}

bool
exited_with (std::optional<int> status, int code)
{
  return status && WIFEXITED (*status) && WEXITSTATUS (*status) == code;
}

std::string
describe_status (std::optional<int> status)
{
  if (!status)
    return "still running";
  if (WIFEXITED (*status))
    return "exited with status " + std::to_string (WEXITSTATUS (*status));
  if (WIFSIGNALED (*status))
    return "killed by signal " + std::to_string (WTERMSIG (*status));
  return "wait status " + std::to_string (*status);
}

long
resident_kb (pid_t pid)
{
  std::ifstream status (pid ? "/proc/" + std::to_string (pid) + "/status" : std::string ("/proc/self/status"));
  std::string line;
  // "VmRSS:    5120 kB" gives 5120: strtol skips the blanks after the six-character key and stops
  // at the unit.
  while (std::getline (status, line))
    if (line.rfind ("VmRSS:", 0) == 0)
      return std::strtol (line.c_str () + 6, nullptr, 10);
  return 0;
}

std::vector<pid_t>
child_pids (pid_t pid)
{
  /* The kernel here may lack /proc/PID/task/TID/children: every process's
   * parent, from its stat line (the name, in parentheses, may hold blanks). */
  std::vector<pid_t> children;
  DIR *proc = opendir ("/proc");
  if (!proc)
    return children;
  while (struct dirent *entry = readdir (proc))
    {
      char *end;
      long candidate = std::strtol (entry->d_name, &end, 10);
      if (*end != '\0' || candidate <= 0)
        continue;
      std::ifstream stat ("/proc/" + std::string (entry->d_name) + "/stat");
      std::string line;
      std::getline (stat, line);
      // The last parenthesis ends the name even when the name holds one: "42 (a) b) S 7" leaves "
      // S 7", state S and parent 7. A process that ended since readdir gives an empty line and is
      // skipped.
      size_t close = line.rfind (')');
      if (close == std::string::npos)
        continue;
      char state;
      long parent;
      if (std::sscanf (line.c_str () + close + 1, " %c %ld", &state, &parent) == 2 && parent == pid && state != 'Z')
        children.push_back (static_cast<pid_t> (candidate));
    }
  closedir (proc);
  return children;
}

} // namespace stw::test
