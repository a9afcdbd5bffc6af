/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "virtual-slots.h"

#include "common/replace-file.h"
#include "vtoken/state.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace stw::bench {

namespace {

void check (const std::string &why)
{
  if (!why.empty ())
    throw std::runtime_error (why);
}

/* Where the state lives: memory, as the driver's default directory under
 * /run is, so that replacing a file costs no disk work. */
std::string state_parent ()
{
  std::error_code ec;
  if (std::filesystem::is_directory ("/dev/shm", ec) && access ("/dev/shm", W_OK) == 0)
    return "/dev/shm";
  return std::filesystem::temp_directory_path ();
}

} // namespace

VirtualSlots::VirtualSlots (unsigned long count, const std::string &wait_mode)
{
  std::string tmpl = state_parent () + "/stw-bench-vtoken-XXXXXX";
  if (!mkdtemp (tmpl.data ()))
    throw std::runtime_error ("cannot make the state directory");
  dir_ = tmpl;
  check (vtoken::write_state_file (dir_ + "/slots", vtoken::format_layout ({1, count})));
  auto mode = vtoken::wait_mode_from_name (wait_mode);
  if (!mode)
    throw std::runtime_error ("unknown wait mode " + wait_mode);
  check (vtoken::write_state_file (dir_ + "/wait", vtoken::format_wait ({*mode, 0})));
}

VirtualSlots::~VirtualSlots ()
{
  std::error_code ignored;
  std::filesystem::remove_all (dir_, ignored);
}

/* Replaces a slot's state file the way the control command does, a new
 * file renamed over the old one, and takes the time right before the
 * rename: the rename is the change the driver sees. Taken after it, the
 * time could fall behind the letter, since the rename returns only after
 * it has released the replaced file. */
Clock::time_point VirtualSlots::replace (unsigned long id, const vtoken::SlotState &slot)
{
  std::string path = dir_ + "/" + vtoken::slot_file_name (id);
  stw::ReplacementFile file (AT_FDCWD, path, 0600);
  if (!file.made () || !file.fill (vtoken::format_slot (slot), false))
    throw std::runtime_error ("cannot write a file next to " + path + ": " + std::strerror (errno));
  Clock::time_point changed = Clock::now ();
  if (!file.rename_over ())
    throw std::runtime_error ("cannot replace " + path + ": " + std::strerror (errno));
  return changed;
}

/* The harness is the only writer, so its own counter orders the changes. */
Clock::time_point VirtualSlots::insert (unsigned long id)
{
  vtoken::SlotState slot;
  slot.present = true;
  slot.label = "bench token " + std::to_string (++insertions_ % 1000);
  slot.serial = std::to_string (insertions_);
  slot.instance = vtoken::random_id ();
  slot.sequence = ++sequence_;
  return replace (id, slot);
}

Clock::time_point VirtualSlots::remove (unsigned long id)
{
  vtoken::SlotState slot;
  slot.sequence = ++sequence_;
  return replace (id, slot);
}

} // namespace stw::bench
