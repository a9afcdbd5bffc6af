/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The slot series wraps: NSS counts the tokens it sees in a slot in 16 bits,
 * from 1 for an empty slot at load, so the 65 535th insertion into one slot
 * has series 0 and the next ones start again from 1. Through the real
 * watcher on the virtual driver, 65 537 insertions and removals in one slot
 * each give their letter, checked one by one. Each change is written
 * straight into the driver's state (as the control command would, without
 * starting a process for it) once the letter of the one before has come.
 * Run by scripts/soak (it takes more than a minute), not by ctest. */
#include "support/watcher-process.h"

#include "support/test-support.h"
#include "support/virtual-tokens.h"
#include "vtoken/state.h"

#include <gtest/gtest.h>

#include <csignal>

namespace stw::test {
namespace {

constexpr int kCycles = 65537;

/* The end of the transcript: the whole log of the run is long. */
std::string
tail (const std::string &text)
{
  return text.size () > 4000 ? "..." + text.substr (text.size () - 4000) : text;
}

/* Slot 0 of the virtual driver, changed by replacing its state file. */
class FastSlot {
public:
  explicit FastSlot (const std::string &dir) : path_ (dir + "/" + vtoken::slot_file_name (0)) {}

  std::string insert ()
  {
    vtoken::SlotState slot;
    slot.present = true;
    slot.label = "wrap " + std::to_string (++insertions_ % 100);
    slot.serial = std::to_string (insertions_);
    slot.instance = vtoken::random_id ();
    slot.sequence = ++sequence_;
    return vtoken::write_state_file (path_, vtoken::format_slot (slot));
  }

  std::string remove ()
  {
    vtoken::SlotState slot;
    slot.sequence = ++sequence_;
    return vtoken::write_state_file (path_, vtoken::format_slot (slot));
  }

private:
  std::string path_;
  unsigned long insertions_ = 0;
  /* Above every sequence the control command wrote while setting up. */
  uint64_t sequence_ = 1000000;
};

TEST (watcher_series_wrap, EveryLetterOf65537InsertionsAndRemovalsInOneSlot)
{
  VirtualTokens tokens (1); /* sets VTOKEN_DIR before the watcher inherits it */
  TempDir dir;
  dir.write ("securitytokens.conf", driver_config (VirtualTokens::module_path ()));
  WatcherProcess watcher (dir.path ());
  ASSERT_TRUE (watcher.wait_until_ready ()) << watcher.transcript ();
  ASSERT_TRUE (watcher.wait_for_log (watcher.monitor_line ("security token monitor started"))) << watcher.transcript ();

  FastSlot slot (tokens.dir ());
  for (int i = 1; i <= kCycles; i++)
    {
      ASSERT_EQ (slot.insert (), "");
      ASSERT_EQ (watcher.read_output (1), "I") << "insertion " << i << "\n" << tail (watcher.transcript ());
      ASSERT_EQ (slot.remove (), "");
      ASSERT_EQ (watcher.read_output (1), "R") << "removal " << i << "\n" << tail (watcher.transcript ());
    }

  watcher.send (SIGTERM);
  auto status = watcher.wait_exit ();
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status);
  EXPECT_EQ (watcher.read_to_end (), std::optional<std::string> (""));
}

} // namespace
} // namespace stw::test
