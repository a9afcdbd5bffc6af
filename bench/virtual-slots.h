/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The virtual driver's slots as the benchmarks drive them: a private state
 * directory, and insertions and removals written straight into it, so the
 * moment of a change is known to the microsecond. */
#pragma once

#include "child-process.h"

#include <string>

namespace vtoken {
struct SlotState;
}

namespace stw::bench {

class VirtualSlots {
public:
  /* A fresh state directory with count slots, ids 1..count, all empty, and
   * the given wait mode ("block" or "unsupported"). */
  VirtualSlots (unsigned long count, const std::string &wait_mode);
  ~VirtualSlots ();
  VirtualSlots (const VirtualSlots &) = delete;
  VirtualSlots &operator= (const VirtualSlots &) = delete;

  const std::string &dir () const { return dir_; }
  /* "VTOKEN_DIR=..." for the children. */
  std::string env () const { return "VTOKEN_DIR=" + dir_; }

  /* Each replaces the slot's state file and returns the time of the
   * change. */
  Clock::time_point insert (unsigned long id);
  Clock::time_point remove (unsigned long id);

private:
  Clock::time_point replace (unsigned long id, const vtoken::SlotState &slot);

  std::string dir_;
  unsigned long insertions_ = 0;
  unsigned long long sequence_ = 0;
};

} // namespace stw::bench
