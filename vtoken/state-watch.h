/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The inotify watch that wakes a slot-event wait when the shared state
 * changes. */
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vtoken {

/* One inotify instance, made once and kept: closing an instance waits for
 * an RCU grace period, milliseconds that would delay every event, and a
 * descriptor made only when a wait starts could fail at any later wait.
 * It watches the state directory or, while that does not exist, its
 * nearest existing ancestor for the creation of the next component. */
class StateWatch {
public:
  StateWatch () = default;
  StateWatch (const StateWatch &) = delete;
  StateWatch &operator= (const StateWatch &) = delete;
  ~StateWatch ();

  /* Makes the instance unless this process already has one (a forked child
   * makes its own, so as not to take the parent's events). False when it
   * cannot be made. */
  bool open ();
  bool is_open () const;

  /* Watches dir, keeping a watch that still covers it. False when no watch
   * can be placed. */
  bool arm (const std::string &dir);

  int fd () const { return fd_; }

  /* Reads the pending events; true if one may have changed the state. */
  bool changed ();

private:
  void drop_watches ();

  int fd_ = -1;
  pid_t owner_ = 0;
  std::vector<int> watches_;
  std::string dir_; /* watched directly while intact_ */
  bool intact_ = false;
  std::string child_; /* watching an ancestor for this name */
};

} // namespace vtoken
