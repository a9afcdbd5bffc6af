/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A system logger for tests: a datagram socket at a path of the test's
 * that reads at once, slowly, or not at all (no GoogleTest here). */
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace stw::test {

class LogListener {
public:
  enum class Pace {
    reads,   /* every datagram as it comes */
    slow,    /* one datagram each 50 ms */
    stalled, /* none */
  };

  /* Binds a socket at path (a stale one there is replaced). With full, its
   * queue is filled to the brim first, with datagrams of its own that it
   * reads first and keeps no copy of, so that the next sender finds it
   * full whatever queue length the kernel gives. Throws
   * std::runtime_error. */
  LogListener (const std::string &path, Pace pace, bool full = false);
  ~LogListener ();
  LogListener (const LogListener &) = delete;
  LogListener &operator= (const LogListener &) = delete;

  const std::string &path () const { return path_; }
  void set_pace (Pace pace);
  /* Called on the listener's thread after each datagram of a sender. */
  void on_datagram (std::function<void ()> callback);
  /* The senders' datagrams read so far, in order. */
  std::vector<std::string> datagrams () const;
  /* Waits until count datagrams have been read; false when timeout_ms ran
   * out first. */
  bool wait_for (size_t count, int timeout_ms) const;

private:
  void run ();

  std::string path_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  Pace pace_;
  bool stopping_ = false;
  size_t fill_left_ = 0;
  std::vector<std::string> datagrams_;
  std::function<void ()> callback_;
  std::thread thread_;
};

} // namespace stw::test
