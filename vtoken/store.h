/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The control command's side of the shared state: one writer at a time (an
 * exclusive lock on DIR/lock), strict reading with messages for people, and
 * whole-file replacement of each slot. */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "state.h"

namespace vtoken {

class Store {
public:
  explicit Store (std::string dir) : dir_ (std::move (dir)) {}
  Store (const Store &) = delete;
  Store &operator= (const Store &) = delete;
  ~Store ();

  const std::string &dir () const { return dir_; }

  /* Creates the directory (mode 0700) if missing. Empty or the reason. */
  std::string create ();
  /* Checks the directory and takes the writer lock. Empty or the reason. */
  std::string lock ();

  /* The layout, or nullopt with ret_error set (missing or malformed). */
  std::optional<Layout> layout (std::string &ret_error) const;
  /* A slot of the layout; a missing file reads as empty, a malformed one
   * as nullopt with ret_error set. */
  std::optional<SlotState> slot (unsigned long id, std::string &ret_error) const;
  /* The objects of a present slot's token, or nullopt when unreadable;
   * the caller cleanses them. */
  std::optional<StoredObjects> objects (const SlotState &slot) const;
  WaitState wait () const;

  std::string write_layout (const Layout &layout) const;
  /* Writes the slot with a sequence number above every slot's so far. */
  std::string write_slot (unsigned long id, SlotState slot) const;
  std::string write_wait (const WaitState &wait) const;
  /* Writes the objects of a token before the slot file that names them. */
  std::string write_objects (uint64_t instance, const StoredObjects &objects) const;
  /* Removes the slot files of ids outside layout. */
  void remove_other_slots (const Layout &layout) const;
  /* Removes the objects files that no slot file names any more. */
  void remove_unused_objects () const;

private:
  uint64_t last_sequence () const;

  std::string dir_;
  int lock_fd_ = -1;
};

} // namespace vtoken
