/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The watcher on a real smart-card stack: pcscd with vpcd's two virtual
 * readers, virtual PIV cards, and OpenSC's PKCS #11 module as the driver.
 * OpenSC gives reader 0 slot id 0 and reader 1 slot id 4. pcscd polls its
 * readers about every 400 ms, so each expected letter may take a few
 * seconds on a loaded machine; the reads wait up to 20 s. */
#include "support/pcsc-stack.h"
#include "support/watcher-process.h"

#include "support/test-support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <sys/wait.h>
#include <thread>

namespace stw::test {
namespace {

const char kGuidA[] = "00112233445566778899aabbccddeeff";
const char kGuidB[] = "0102030405060708090a0b0c0d0e0f10";

class PcscTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    stack_ = std::make_unique<PcscStack> (dir_.path ());
    ASSERT_TRUE (stack_->running ()) << "pcscd did not start; its log:\n" << stack_->log ();
  }

  /* Ends everything in order: cards, then the watcher, then pcscd. */
  void TearDown () override
  {
    cards_.clear ();
    if (watcher_)
      {
        watcher_->send (SIGTERM);
        auto status = watcher_->wait_exit ();
        EXPECT_TRUE (exited_with (status, 0)) << describe_status (status) << "\n" << dump ();
        EXPECT_EQ (watcher_->read_to_end (), std::optional<std::string> ("")) << dump ();
        watcher_.reset ();
      }
    stack_.reset ();
  }

  void start_watcher ()
  {
    dir_.write ("securitytokens.conf", driver_config (opensc_module_path ()));
    watcher_ = std::make_unique<WatcherProcess> (dir_.path ());
    ASSERT_TRUE (watcher_->wait_until_ready ()) << watcher_->stderr_text ();
    ASSERT_TRUE (watcher_->wait_for_log (watcher_->monitor_line ("security token monitor started"))) << dump ();
  }

  VirtualCard &insert (int reader, const char *guid)
  {
    std::string log = dir_.file ("card-" + std::to_string (cards_.size ()) + ".log");
    cards_.push_back (std::make_unique<VirtualCard> (*stack_, reader, guid, log));
    EXPECT_TRUE (cards_.back ()->inserted ()) << cards_.back ()->problem ();
    return *cards_.back ();
  }

  std::string letters (size_t count) { return watcher_->read_output (count); }

  std::string dump () const
  {
    std::string text = watcher_ ? watcher_->transcript () : "";
    for (size_t i = 0; i < cards_.size (); i++)
      text += "card " + std::to_string (i) + ":\n" + read_file (dir_.file ("card-" + std::to_string (i) + ".log"));
    return text + (stack_ ? stack_->log_tail () : "");
  }

  TempDir dir_;
  std::unique_ptr<PcscStack> stack_;
  std::unique_ptr<WatcherProcess> watcher_;
  std::vector<std::unique_ptr<VirtualCard>> cards_;
};

/* The letters of each change on both readers are rows of the table in
 * test-watcher-roads.cpp. */
using watcher_pcsc = PcscTest;

/* A login service may stop the watcher as soon as it has read a letter,
 * while the driver is still busy with the event under the event thread. */
TEST_F (watcher_pcsc, SigtermRightAfterAnEventEndsInOrder)
{
  start_watcher ();
  for (int i = 0; i < 10 && !HasFailure (); i++)
    {
      SCOPED_TRACE ("round " + std::to_string (i));
      VirtualCard &card = insert (0, i % 2 ? kGuidA : kGuidB);
      ASSERT_EQ (letters (1), "I") << dump ();
      card.remove ();
      ASSERT_EQ (letters (1), "R") << dump ();
      watcher_->send (SIGTERM);
      auto status = watcher_->wait_exit ();
      bool orderly = exited_with (status, 0);
      std::string why = describe_status (status) + "\n" + dump ();
      watcher_.reset ();
      cards_.clear ();
      ASSERT_TRUE (orderly) << why;
      start_watcher ();
    }
}

} // namespace
} // namespace stw::test
