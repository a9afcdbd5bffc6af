/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Where the programs' syslog lines go during an event benchmark.
 *
 * Both modes put the harness and its children in a private mount and
 * network namespace with a /dev of their own: the machine's /dev entries
 * bound in, except any log socket, so nothing the programs log leaves the
 * run and the machine's own files stay as they are.
 *
 *   "none":     nothing at /dev/log, as on a machine without a system
 *               logger: glibc's syslog tries to connect on every call.
 *   "listener": a datagram socket at /dev/log, read by a process of its own
 *               that counts and discards what arrives, as a system logger
 *               would: syslog connects once and sends a datagram per line.
 *               Its receive queue is sized as such loggers size theirs.
 *
 * Needs root; the namespaces end with the harness. */
#pragma once

#include "child-process.h"

#include <atomic>
#include <optional>
#include <string>
#include <sys/types.h>

namespace stw::bench {

class LoggingMode {
public:
  /* Enters the namespaces of mode ("none" or "listener") and, for the
   * listener, starts it; the listener notes when a line holding marker
   * arrives. Throws when the set-up fails. Call it while the process has a
   * single thread. */
  LoggingMode (const std::string &mode, const std::string &marker);
  ~LoggingMode ();
  LoggingMode (const LoggingMode &) = delete;
  LoggingMode &operator= (const LoggingMode &) = delete;

  bool listening () const { return listener_ > 0; }
  /* Datagrams the listener has received so far. */
  unsigned long long datagrams () const;
  /* When the latest line holding the marker arrived, if one did since the
   * last forget_marker. */
  std::optional<Clock::time_point> marker_arrival () const;
  void forget_marker ();

private:
  struct Shared {
    std::atomic<unsigned long long> datagrams{0};
    std::atomic<long long> marker_ns{0}; /* steady clock; 0 for none */
  };

  [[noreturn]] void run_listener (int fd, const std::string &marker);

  Shared *shared_ = nullptr;
  pid_t listener_ = -1;
};

} // namespace stw::bench
