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
#include <cstdio>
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
    /* OpenSC loads pcsc-lite's client library itself and unloads it with
     * each re-initialization of the driver; loaded anew at another address,
     * what the old one left behind (tests/sanitizers/lsan.supp) would no
     * longer be named by it. Preloaded, it stays where it is. */
    watcher_ = std::make_unique<WatcherProcess> (dir_.path (), WatcherOptions{.preload = {"libpcsclite.so.1"}});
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

  /* pcscd stopped and started again under the running watcher. A card's
   * connection ends with pcscd, so a card that stays across the restart is
   * a card process of the same identity put in again once it is back. */
  void restart_pcscd ()
  {
    stack_->stop ();
    ASSERT_TRUE (stack_->start ()) << "pcscd did not start again\n" << dump ();
    back_ = std::chrono::steady_clock::now ();
  }

  /* Reads the insertion's letter and reports how long after the daemon's
   * return it came. */
  void expect_insertion_after_restart (const char *what)
  {
    ASSERT_EQ (letters (1), "I") << dump ();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now () - back_);
    std::printf ("%s: \"I\" %lld ms after pcscd was back\n", what, static_cast<long long> (ms.count ()));
    RecordProperty (what, std::to_string (ms.count ()) + " ms");
  }

  std::string dump () const
  {
    std::string text = watcher_ ? watcher_->transcript () : "";
    for (size_t i = 0; i < cards_.size (); i++)
      text += "card " + std::to_string (i) + ":\n" + read_file (dir_.file ("card-" + std::to_string (i) + ".log"));
    return text + (stack_ ? stack_->log_tail () : "");
  }

  TempDir dir_;
  std::chrono::steady_clock::time_point back_;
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

/* The driver's context dies with the daemon; the watcher initializes the
 * driver again and goes on. Each letter is read as it is due, so the
 * stream holds exactly these and no other. */
TEST_F (watcher_pcsc, DaemonRestartWithNoCardThenACardInAndOut)
{
  start_watcher ();
  restart_pcscd ();
  VirtualCard &card = insert (0, kGuidA);
  expect_insertion_after_restart ("card put in after the restart");
  card.remove ();
  ASSERT_EQ (letters (1), "R") << dump ();
  EXPECT_TRUE (watcher_->wait_for_log (watcher_->monitor_line ("security token driver re-initialized"))) << dump ();
}

TEST_F (watcher_pcsc, DaemonRestartWithACardInAcrossIt)
{
  start_watcher ();
  insert (0, kGuidA);
  ASSERT_EQ (letters (1), "I") << dump ();
  /* The token goes with the daemon. */
  stack_->stop ();
  ASSERT_EQ (letters (1), "R") << dump ();
  cards_.clear ();
  ASSERT_TRUE (stack_->start ()) << dump ();
  back_ = std::chrono::steady_clock::now ();
  VirtualCard &card = insert (0, kGuidA);
  expect_insertion_after_restart ("card in across the restart");
  card.remove ();
  ASSERT_EQ (letters (1), "R") << dump ();
}

TEST_F (watcher_pcsc, FiveDaemonRestartsInARow)
{
  start_watcher ();
  for (int i = 0; i < 5 && !HasFailure (); i++)
    {
      SCOPED_TRACE ("restart " + std::to_string (i));
      restart_pcscd ();
      VirtualCard &card = insert (i % 2, i % 2 ? kGuidB : kGuidA);
      expect_insertion_after_restart (("restart " + std::to_string (i)).c_str ());
      card.remove ();
      ASSERT_EQ (letters (1), "R") << dump ();
    }
}

} // namespace
} // namespace stw::test
