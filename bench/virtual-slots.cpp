#include "virtual-slots.h"

#include "vtoken/state.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace stw::bench {

namespace {

void check (const std::string &why)
{
  if (!why.empty ())
    throw std::runtime_error (why);
}

} // namespace

VirtualSlots::VirtualSlots (unsigned long count, const std::string &wait_mode)
{
  std::string tmpl = std::filesystem::temp_directory_path () / "stw-bench-vtoken-XXXXXX";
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

/* The harness is the only writer, so its own counter orders the changes. */
Clock::time_point VirtualSlots::insert (unsigned long id)
{
  vtoken::SlotState slot;
  slot.present = true;
  slot.label = "bench token " + std::to_string (++insertions_ % 1000);
  slot.serial = std::to_string (insertions_);
  slot.instance = vtoken::random_id ();
  slot.sequence = ++sequence_;
  check (vtoken::write_state_file (dir_ + "/" + vtoken::slot_file_name (id), vtoken::format_slot (slot)));
  return Clock::now ();
}

Clock::time_point VirtualSlots::remove (unsigned long id)
{
  vtoken::SlotState slot;
  slot.sequence = ++sequence_;
  check (vtoken::write_state_file (dir_ + "/" + vtoken::slot_file_name (id), vtoken::format_slot (slot)));
  return Clock::now ();
}

} // namespace stw::bench
