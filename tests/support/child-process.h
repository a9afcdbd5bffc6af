/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Starting, ending and judging child processes: for the tests, the soak
 * runs and the benchmarks alike (no GoogleTest here). */
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace stw::test {

/* How a child starts. It always gets a clean descriptor table (only 0, 1
 * and 2), SIGTERM and SIGPIPE at their defaults and no blocked signals. */
struct ChildSetup {
  std::string dir;         /* working directory; empty: this process's */
  bool null_input = false; /* standard input from /dev/null */
  int in_fd = -1;          /* or from this descriptor; -1: this process's */
  int out_fd = -1;         /* standard output to this descriptor, */
  std::string out_file;    /* or to this file; neither: this process's */
  bool append = false;     /* out_file and err_file: appended to, not emptied */
  bool err_to_out = false; /* standard error where standard output goes, */
  int err_fd = -1;         /* or to this descriptor, */
  std::string err_file;    /* or to this file; none: this process's */
  /* The whole environment; nullopt: this process's. */
  std::optional<std::vector<std::string>> env;
  /* Run in the child with its streams in place, before the exec (a private
   * mount namespace, limits). Async-signal-safe calls only; false ends the
   * child with status 126. */
  std::function<bool ()> in_child;
};

/* Starts argv (argv[0] a path, not looked up in PATH); its pid, or -1
 * with errno set. A program that cannot be run ends with status 127. */
pid_t start_child (const std::vector<std::string> &argv, const ChildSetup &setup = {});

/* Waits for the child, again after an interruption: its wait status, or
 * nullopt when there is none to wait for. */
std::optional<int> wait_child (pid_t pid);

/* start_child and wait_child in one. */
std::optional<int> run_child (const std::vector<std::string> &argv, const ChildSetup &setup = {});

/* SIGTERM, then SIGKILL if it has not ended within timeout; always reaps.
 * The wait status. */
std::optional<int> end_child (pid_t pid, std::chrono::milliseconds timeout);

/* Whether the wait status is a normal exit with this code. */
bool exited_with (std::optional<int> status, int code);
/* "exited with status N", "killed by signal N" or "still running". */
std::string describe_status (std::optional<int> status);

/* The living (not zombie) children of the process. */
std::vector<pid_t> child_pids (pid_t pid);

/* VmRSS of the process (0: this one) in kB, 0 when it cannot be read. */
long resident_kb (pid_t pid = 0);

} // namespace stw::test
