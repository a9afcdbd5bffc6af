/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The event thread: the record layout it writes, the series rules that decide "I" and "R" records, and the thread itself
 * on real slot events of the virtual driver. Records are read off a real
 * pipe. */
#include <gtest/gtest.h>

#include <secerr.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

#include "monitor-helpers.h"
#include "support/nss-module.h"
#include "nss-probes.h"
#include "support/test-support.h"
#include "support/virtual-tokens.h"
#include "support/syslog-lines.h"
#include "token/event-record.h"
#include "token/securitytokenmonitor-pacing.h"

namespace {

using namespace stw::test;
using stw::GObjectPtr;
using stw::GUniquePtr;

bool
readable (int fd, int timeout_ms)
{
  struct pollfd p = {fd, POLLIN, 0};
  return poll (&p, 1, timeout_ms) > 0;
}

/* One record as "I name" / "R name"; "" at end of stream, "timeout" when
 * nothing came, "bad ..." when the bytes are no record. */
std::string
read_record (int fd, int timeout_ms = 20000)
{
  struct pollfd p = {fd, POLLIN, 0};
  if (poll (&p, 1, timeout_ms) <= 0)
    return "timeout";
  if (!(p.revents & POLLIN))
    return "";
  ScEventRecord record;
  if (!sc_read_event_record (fd, &record))
    return std::string ("bad record: ") + g_strerror (errno);
  return std::string (1, record.kind) + " " + record.name;
}

/* Every record already in the pipe. */
std::vector<std::string>
pending_records (int fd)
{
  std::vector<std::string> records;
  while (readable (fd, 0))
    records.push_back (read_record (fd));
  return records;
}

class EventThreadTest : public ::testing::Test {
protected:
  void load ()
  {
    nss_ = std::make_unique<NssModule> (nssdb_.path (), VirtualTokens::module_path ());
    ASSERT_TRUE (nss_->loaded ());
  }
  void TearDown () override { nss_.reset (); }
  SECMODModule *module () const { return nss_->get (); }
  int series (unsigned long slot_id) const { return PK11_GetSlotSeries (nss_->slot (slot_id)); }
  /* The event thread on the module, writing into p, whose write end is the
   * thread's from now on. */
  GThread *start_thread (Pipe &p)
  {
    ScEventThreadContext *context = sc_event_thread_context_new (module (), p.write_fd ());
    GThread *thread = g_thread_try_new ("test-event-thread", sc_event_thread_main, context, nullptr);
    if (thread)
      p.fds[1] = -1;
    return thread;
  }

  VirtualTokens tokens_{2};
  TempDir nssdb_;
  std::unique_ptr<NssModule> nss_;
};

TEST_F (EventThreadTest, RecordIsKindLengthNameAndNul)
{
  tokens_.insert (0, "alpha");
  load ();
  GObjectPtr<ScSecurityToken> token (_sc_security_token_new (module (), 0, series (0)));
  Pipe p;
  ScEventThreadContext *context = sc_event_thread_context_new (module (), p.write_fd ());

  clear_syslog_lines ();
  ASSERT_TRUE (sc_send_insertion_event (context, token.get (), nullptr));
  ASSERT_TRUE (sc_send_removal_event (context, token.get (), nullptr));
  std::string bytes (22, '\0');
  ASSERT_EQ (read (p.read_fd (), bytes.data (), 23), 22);
  gint32 length = 6;
  std::string record = std::string (reinterpret_cast<char *> (&length), 4) + std::string ("alpha", 6);
  EXPECT_EQ (bytes, "I" + record + "R" + record);
  EXPECT_EQ (syslog_lines (), std::vector<std::string> ({pid_line ("token 'alpha' inserted! \n"),
                                                          pid_line ("token 'alpha' removed! \n")}));

  /* Nobody reads any more: the write fails with the system's reason. */
  p.close_read ();
  signal (SIGPIPE, SIG_IGN);
  GUniquePtr<GError> error;
  EXPECT_FALSE (sc_send_insertion_event (context, token.get (), stw::GErrorOut (error)));
  signal (SIGPIPE, SIG_DFL);
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->domain, SC_SECURITY_TOKEN_MONITOR_ERROR);
  EXPECT_EQ (error->code, SC_SECURITY_TOKEN_MONITOR_ERROR_EVENT_REPORT);
  EXPECT_STREQ (error->message, g_strerror (EPIPE));
  sc_event_thread_context_free (context);
}

/* The series rules, by direct calls with a seeded table: the event is for
 * slot 0 (token "new"); a known token is the thread's earlier token for
 * that slot, here made on slot 1 (token "old") so that records show which
 * one they name. NSS's series is a 16-bit counter, so 65535 is followed
 * by 0. */
struct SeriesCase {
  const char *what;
  bool present;
  int current;        /* the slot's series now */
  int known;          /* the known token's series; < 0: none known */
  std::vector<std::string> records;
  enum { kNone, kKnown, kFresh } entry_after; /* the slot's entry afterwards */
  const char *log;    /* a line that must have been logged, or nullptr */
  friend void PrintTo (const SeriesCase &c, std::ostream *os) { *os << c.what; }
};

class SeriesRuleTest : public EventThreadTest, public ::testing::WithParamInterface<SeriesCase> {};

TEST_P (SeriesRuleTest, DecidesTheRecords)
{
  const SeriesCase &c = GetParam ();
  tokens_.insert (0, "new");
  tokens_.insert (1, "old");
  load ();
  Pipe p;
  ScEventThreadContext *context = sc_event_thread_context_new (module (), p.write_fd ());

  ScSecurityToken *known = nullptr;
  if (c.known >= 0)
    {
      known = _sc_security_token_new (module (), 1, c.known);
      g_hash_table_replace (context->tokens_by_slot_id, g_memdup2 (&(const gulong &) 0ul, sizeof (gulong)), known);
    }

  clear_syslog_lines ();
  EXPECT_TRUE (sc_handle_slot_event (context, 0, c.current, c.present, nullptr));
  EXPECT_EQ (pending_records (p.read_fd ()), c.records);

  gulong slot_id = 0;
  auto *entry = static_cast<ScSecurityToken *> (g_hash_table_lookup (context->tokens_by_slot_id, &slot_id));
  switch (c.entry_after)
    {
    case SeriesCase::kNone:
      EXPECT_EQ (entry, nullptr);
      break;
    case SeriesCase::kKnown:
      EXPECT_EQ (entry, known) << "the known token stays";
      break;
    case SeriesCase::kFresh:
      ASSERT_NE (entry, nullptr);
      EXPECT_NE (entry, known) << "a fresh token";
      EXPECT_EQ (sc_security_token_get_slot_series (entry), c.current);
      EXPECT_EQ (sc_security_token_get_slot_id (entry), 0u);
      break;
    }
  EXPECT_LE (g_hash_table_size (context->tokens_by_slot_id), 1u);
  if (c.log)
    {
      EXPECT_TRUE (logged (pid_line (c.log))) << c.log;
    }
  sc_event_thread_context_free (context);
}

INSTANTIATE_TEST_SUITE_P (
  Rules, SeriesRuleTest,
  ::testing::Values (
    SeriesCase{"PresentNoneKnown", true, 4, -1, {"I new"}, SeriesCase::kFresh, nullptr},
    /* A driver's or NSS's second report of the token it already gave. */
    SeriesCase{"PresentSameSeries", true, 4, 4, {}, SeriesCase::kKnown,
               "same token still in slot 0 (series 4), nothing sent \n"},
    SeriesCase{"PresentOtherSeries", true, 4, 3, {"R old", "I new"}, SeriesCase::kFresh, nullptr},
    SeriesCase{"AbsentSameSeries", false, 4, 4, {"R old"}, SeriesCase::kNone, nullptr},
    SeriesCase{"AbsentOneBehind", false, 4, 3, {"R old"}, SeriesCase::kNone, nullptr},
    SeriesCase{"AbsentTwoBehind", false, 4, 2, {"R old", "I new", "R new"}, SeriesCase::kNone, nullptr},
    SeriesCase{"AbsentFarBehind", false, 9, 2, {"R old", "I new", "R new"}, SeriesCase::kNone, nullptr},
    SeriesCase{"AbsentNoneKnown", false, 4, -1, {}, SeriesCase::kNone, "got spurious remove event \n"},
    /* Across the wrap: 0 is a series like any other, one step after 65535. */
    SeriesCase{"PresentWrappedNoneKnown", true, 0, -1, {"I new"}, SeriesCase::kFresh, nullptr},
    SeriesCase{"PresentWrappedSameSeries", true, 0, 0, {}, SeriesCase::kKnown,
               "same token still in slot 0 (series 0), nothing sent \n"},
    SeriesCase{"PresentWrappedOtherSeries", true, 0, 65535, {"R old", "I new"}, SeriesCase::kFresh, nullptr},
    SeriesCase{"AbsentWrappedOneBehind", false, 0, 65535, {"R old"}, SeriesCase::kNone, nullptr},
    SeriesCase{"AbsentWrappedSameSeries", false, 0, 0, {"R old"}, SeriesCase::kNone, nullptr},
    SeriesCase{"AbsentWrappedTwoBehind", false, 1, 65535, {"R old", "I new", "R new"}, SeriesCase::kNone,
               nullptr}),
  [] (const auto &info) { return std::string (info.param.what); });

/* The thread on real slot changes, ended by a failing wait. */
TEST_F (EventThreadTest, ThreadReportsRealSlotEventsAndClosesThePipeWhenItEnds)
{
  tokens_.insert (0, "early");
  load ();
  Pipe p;
  clear_syslog_lines ();
  GThread *thread = start_thread (p);
  ASSERT_NE (thread, nullptr);

  /* Present before the thread started and unknown to it: no record. */
  tokens_.remove (0);
  tokens_.insert (1, "one");
  EXPECT_EQ (read_record (p.read_fd ()), "I one");
  /* Replaced without a visible removal: a new series. */
  tokens_.swap (1, "two");
  EXPECT_EQ (read_record (p.read_fd ()), "R one");
  EXPECT_EQ (read_record (p.read_fd ()), "I two");
  tokens_.remove (1);
  EXPECT_EQ (read_record (p.read_fd ()), "R two");
  EXPECT_TRUE (logged (pid_line ("got spurious remove event \n")));

  /* The blocked wait fails as soon as the mode is set, and so does every
   * retry: once the failures have lasted their time, the thread ends. */
  tokens_.mode ({"wait", "error"});
  std::string end = read_record (p.read_fd (), 1000 * (sc_wait_failures_last_at_most_us / G_USEC_PER_SEC + 60));
  EXPECT_EQ (end, "") << "the thread closes its end of the pipe";
  g_thread_join (thread);
  EXPECT_TRUE (logged (pid_line ("could not process token event - "
                                 "encountered unexpected error while waiting for security token events \n")));
}

/* A failed wait leaves its code behind in the thread; the next wait must
 * not start with it, so that a wait that returns no slot and sets no code
 * is not taken for a failure it never had. */
TEST_F (EventThreadTest, EveryWaitStartsWithoutAnError)
{
  load ();
  tokens_.mode ({"wait", "error-once"});
  Pipe p;
  clear_wait_errors ();
  GThread *thread = start_thread (p);
  ASSERT_NE (thread, nullptr);

  tokens_.insert (0, "after-failure");
  EXPECT_EQ (read_record (p.read_fd ()), "I after-failure");
  WaitErrors seen = wait_errors ();
  EXPECT_EQ (seen.at_empty_return, std::vector<int> ({SEC_ERROR_PKCS11_DEVICE_ERROR}));
  ASSERT_GE (seen.at_start.size (), 2u);
  for (int code : seen.at_start)
    EXPECT_EQ (code, 0);

  /* Nobody reads any more: the next record fails and ends the thread. */
  signal (SIGPIPE, SIG_IGN);
  p.close_read ();
  tokens_.remove (0);
  g_thread_join (thread);
  signal (SIGPIPE, SIG_DFL);
}

/* What a wait that returned no slot means, by the code NSS left: 0 and
 * SEC_ERROR_NO_EVENT are a spurious return and the thread waits again; any
 * other code is a failure, retried for a while. */
struct EmptyReturn {
  const char *what;
  int code;
  /* The one line logged, after "[pid] ": its start and its end (NSS's
   * text between them is only there once NSS is initialised). */
  const char *log_start;
  const char *log_end;
  friend void PrintTo (const EmptyReturn &c, std::ostream *os) { *os << c.what; }
};

class EmptyReturnTest : public ::testing::TestWithParam<EmptyReturn> {};

TEST_P (EmptyReturnTest, IsToldByTheCode)
{
  const EmptyReturn &c = GetParam ();
  ScWaitPacing pacing;
  clear_syslog_lines ();
  pacing.before_wait ();
  EXPECT_TRUE (pacing.after_empty_return (c.code)) << "the thread waits again";
  auto lines = syslog_lines ();
  ASSERT_EQ (lines.size (), 1u);
  EXPECT_TRUE (lines[0].starts_with (pid_line (c.log_start))) << lines[0];
  EXPECT_TRUE (lines[0].ends_with (c.log_end)) << lines[0];
}

INSTANTIATE_TEST_SUITE_P (
  Codes, EmptyReturnTest,
  ::testing::Values (EmptyReturn{"NoCode", 0, "spurrious event occurred \n", ""},
                     EmptyReturn{"NoEvent", SEC_ERROR_NO_EVENT, "spurrious event occurred \n", ""},
                     EmptyReturn{"DeviceError", SEC_ERROR_PKCS11_DEVICE_ERROR, "waiting for token events failed - ",
                                 " (-8023), trying again \n"}),
  [] (const auto &info) { return std::string (info.param.what); });

} // namespace
