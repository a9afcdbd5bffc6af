/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The event thread: the record layout it writes, the series rules that
 * decide "I" and "R" records, the recovery of a broken event source, the
 * pacing of its waits, and the thread itself on real slot events of the
 * virtual driver. Records are read off a real pipe. */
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
  EXPECT_EQ (syslog_lines (), std::vector<std::string> (
                                {pid_line ("token 'alpha' inserted! \n"), pid_line ("token 'alpha' removed! \n")}));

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
  int current; /* the slot's series now */
  int known;   /* the known token's series; < 0: none known */
  std::vector<std::string> records;
  enum { kNone, kKnown, kFresh } entry_after; /* the slot's entry afterwards */
  const char *log;                            /* a line that must have been logged, or nullptr */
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
    case SeriesCase::kNone: EXPECT_EQ (entry, nullptr); break;
    case SeriesCase::kKnown: EXPECT_EQ (entry, known) << "the known token stays"; break;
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
    SeriesCase{"PresentSameSeries",
               true,
               4,
               4,
               {},
               SeriesCase::kKnown,
               "same token still in slot 0 (series 4), nothing sent \n"},
    SeriesCase{"PresentOtherSeries", true, 4, 3, {"R old", "I new"}, SeriesCase::kFresh, nullptr},
    SeriesCase{"AbsentSameSeries", false, 4, 4, {"R old"}, SeriesCase::kNone, nullptr},
    SeriesCase{"AbsentOneBehind", false, 4, 3, {"R old"}, SeriesCase::kNone, nullptr},
    SeriesCase{"AbsentTwoBehind", false, 4, 2, {"R old", "I new", "R new"}, SeriesCase::kNone, nullptr},
    SeriesCase{"AbsentFarBehind", false, 9, 2, {"R old", "I new", "R new"}, SeriesCase::kNone, nullptr},
    SeriesCase{"AbsentNoneKnown", false, 4, -1, {}, SeriesCase::kNone, "got spurious remove event \n"},
    /* Across the wrap: 0 is a series like any other, one step after 65535. */
    SeriesCase{"PresentWrappedNoneKnown", true, 0, -1, {"I new"}, SeriesCase::kFresh, nullptr},
    SeriesCase{"PresentWrappedSameSeries",
               true,
               0,
               0,
               {},
               SeriesCase::kKnown,
               "same token still in slot 0 (series 0), nothing sent \n"},
    SeriesCase{"PresentWrappedOtherSeries", true, 0, 65535, {"R old", "I new"}, SeriesCase::kFresh, nullptr},
    SeriesCase{"AbsentWrappedOneBehind", false, 0, 65535, {"R old"}, SeriesCase::kNone, nullptr},
    SeriesCase{"AbsentWrappedSameSeries", false, 0, 0, {"R old"}, SeriesCase::kNone, nullptr},
    SeriesCase{"AbsentWrappedTwoBehind", false, 1, 65535, {"R old", "I new", "R new"}, SeriesCase::kNone, nullptr}),
  [] (const auto &info) { return std::string (info.param.what); });

/* What the thread's table becomes after the driver is re-initialized in
 * place, on the real module: before, slot 0 holds "alpha" (serial A) and
 * slot 1 is empty, both known to the thread as it would know them; between
 * the two, the slots change while nobody waits. A driver that comes back
 * without its slots (as one whose reader daemon is away) is played by the
 * driver finding another, empty state directory when it starts again. */
struct ReconcileCase {
  const char *what;
  std::vector<std::vector<std::string>> changes; /* vtoken commands */
  bool slots_gone;
  std::vector<std::string> records;
  std::vector<std::string> table_after; /* "slot name" of each entry, by slot */
  friend void PrintTo (const ReconcileCase &c, std::ostream *os) { *os << c.what; }
};

class ReconcileTest : public EventThreadTest, public ::testing::WithParamInterface<ReconcileCase> {};

TEST_P (ReconcileTest, SendsOneRecordPerChange)
{
  const ReconcileCase &c = GetParam ();
  ASSERT_EQ (tokens_.run ({"insert", "0", "alpha", "--serial", "A"}), 0);
  load ();
  Pipe p;
  ScEventThreadContext *context = sc_event_thread_context_new (module (), p.write_fd ());
  g_hash_table_replace (context->tokens_by_slot_id, g_memdup2 (&(const gulong &) 0ul, sizeof (gulong)),
                        sc_event_thread_token_new (module (), nss_->slot (0), series (0)));
  for (const auto &command : c.changes)
    ASSERT_EQ (tokens_.run (command), 0);
  TempDir elsewhere;
  const std::string dir = tokens_.dir ();
  if (c.slots_gone)
    {
      ASSERT_EQ (setenv ("VTOKEN_DIR", elsewhere.path ().c_str (), 1), 0);
    }

  ScRecovery recovery;
  ASSERT_TRUE (sc_recover_event_source (context, &recovery, nullptr));
  GUniquePtr<char> why (recovery.why);
  EXPECT_EQ (recovery.works, !c.slots_gone) << why.get ();
  if (c.slots_gone)
    {
      EXPECT_STREQ (why.get (), "the driver shows fewer slots than before");
    }
  EXPECT_EQ (pending_records (p.read_fd ()), c.records);
  EXPECT_EQ (recovery.changes, c.records.size ());

  std::vector<std::string> table;
  for (gulong slot_id : {0ul, 1ul})
    if (auto *token = static_cast<ScSecurityToken *> (g_hash_table_lookup (context->tokens_by_slot_id, &slot_id)))
      {
        GUniquePtr<char> name (sc_security_token_get_name (token));
        table.push_back (std::to_string (slot_id) + " " + name.get ());
        /* The series NSS gives now, so that the next event is judged by it. */
        EXPECT_EQ (sc_security_token_get_slot_series (token), series (slot_id)) << table.back ();
      }
  EXPECT_EQ (table, c.table_after);

  if (c.slots_gone)
    {
      /* Back: the token is found again, within NSS's second of keeping an
       * answer it had. */
      ASSERT_EQ (setenv ("VTOKEN_DIR", dir.c_str (), 1), 0);
      ASSERT_TRUE (sc_recover_event_source (context, &recovery, nullptr));
      g_free (recovery.why);
      EXPECT_TRUE (recovery.works);
      EXPECT_EQ (pending_records (p.read_fd ()), std::vector<std::string> ({"I alpha"}));
    }
  sc_event_thread_context_free (context);
}

INSTANTIATE_TEST_SUITE_P (
  Cases, ReconcileTest,
  ::testing::Values (
    /* NSS's series has moved on: only name and serial tell. */
    ReconcileCase{"SameTokenSendsNothing", {}, false, {}, {"0 alpha"}},
    ReconcileCase{
      "SameNameOtherSerial", {{"swap", "0", "alpha", "--serial", "B"}}, false, {"R alpha", "I alpha"}, {"0 alpha"}},
    ReconcileCase{
      "SameSerialOtherName", {{"swap", "0", "omega", "--serial", "A"}}, false, {"R alpha", "I omega"}, {"0 omega"}},
    ReconcileCase{"Removed", {{"remove", "0"}}, false, {"R alpha"}, {}},
    ReconcileCase{"InsertedBeside", {{"insert", "1", "beta"}}, false, {"I beta"}, {"0 alpha", "1 beta"}},
    ReconcileCase{"RemovedAndInsertedElsewhere",
                  {{"remove", "0"}, {"insert", "1", "alpha", "--serial", "A"}},
                  false,
                  {"R alpha", "I alpha"},
                  {"1 alpha"}},
    ReconcileCase{"SlotsGoneShowNoToken", {}, true, {"R alpha"}, {}}),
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

/* The pacing of waits that return no slot, on a clock of the test's own:
 * what the thread does next and what it says, step by step. A wait is
 * "at once" when it came back within a second. */
struct TestClock : ScPacingClock {
  TestClock () : ScPacingClock{now_of, sleep_of} {}
  static gint64 now_of (ScPacingClock *clock) { return static_cast<TestClock *> (clock)->now_; }
  static void sleep_of (ScPacingClock *clock, gint64 us)
  {
    auto *self = static_cast<TestClock *> (clock);
    self->now_ += us;
    self->slept_ += us;
    self->longest_sleep_ = MAX (self->longest_sleep_, us);
  }
  gint64 now_ = 1000 * G_USEC_PER_SEC, slept_ = 0, longest_sleep_ = 0;
};

/* One thing that happens to the pacing. */
struct PacingInput {
  enum { kEvent, kEmpty, kReinitialized } kind;
  int code = 0;          /* kEmpty: NSS's code */
  gint64 blocked_us = 0; /* kEmpty, kEvent: how long the wait took */
  bool works = true;     /* kReinitialized */
  bool changes = false;  /* kReinitialized: tokens came or went */
};
PacingInput
at_once (int code)
{
  return {PacingInput::kEmpty, code, 0};
}
PacingInput
after_blocking (int code, gint64 seconds)
{
  return {PacingInput::kEmpty, code, seconds * G_USEC_PER_SEC};
}
PacingInput
event ()
{
  return {PacingInput::kEvent};
}
PacingInput
reinitialized (bool changes = false)
{
  return {PacingInput::kReinitialized, 0, 0, true, changes};
}
PacingInput
not_reinitialized ()
{
  return {PacingInput::kReinitialized, 0, 0, false};
}

ScWaitStep
feed (ScWaitPacing &pacing, TestClock &clock, const PacingInput &in)
{
  switch (in.kind)
    {
    case PacingInput::kEvent:
      pacing.before_wait ();
      clock.now_ += in.blocked_us;
      pacing.after_event ();
      return ScWaitStep::wait;
    case PacingInput::kEmpty:
      pacing.before_wait ();
      clock.now_ += in.blocked_us;
      return pacing.after_empty_return (in.code);
    case PacingInput::kReinitialized: return pacing.after_reinitialization (in.works, in.changes, "no slots");
    }
  return ScWaitStep::give_up;
}

const char kFailed[] = "waiting for token events failed - ";
const char kReinitializing[] = "re-initializing the security token driver \n";
const char kReinitialized[] = "security token driver re-initialized \n";
const char kNotReinitialized[] = "security token driver could not be re-initialized - no slots, trying again \n";
const char kSpurious[] = "spurrious event occurred \n";
const char kSlowingDown[] = "the driver's wait keeps returning at once, slowing down \n";
const char kWorksAgain[] = "waiting for token events works again \n";

struct PacingStep {
  PacingInput in;
  ScWaitStep next;
  std::vector<std::string> lines; /* after "[pid] "; kFailed: the start of the line */
};

struct PacingCase {
  const char *what;
  std::vector<PacingStep> steps;
  friend void PrintTo (const PacingCase &c, std::ostream *os) { *os << c.what; }
};

class PacingTest : public ::testing::TestWithParam<PacingCase> {};

TEST_P (PacingTest, DecidesAndSays)
{
  TestClock clock;
  ScWaitPacing pacing (clock);
  int n = 0;
  for (const PacingStep &step : GetParam ().steps)
    {
      SCOPED_TRACE ("step " + std::to_string (n++));
      clear_syslog_lines ();
      EXPECT_EQ (static_cast<int> (feed (pacing, clock, step.in)), static_cast<int> (step.next));
      auto lines = syslog_lines ();
      ASSERT_EQ (lines.size (), step.lines.size ()) << ::testing::PrintToString (lines);
      for (size_t i = 0; i < lines.size (); i++)
        if (step.lines[i] == kFailed)
          EXPECT_TRUE (lines[i].starts_with (pid_line (kFailed)) && lines[i].ends_with (", trying again \n"))
            << lines[i];
        else
          EXPECT_EQ (lines[i], pid_line (step.lines[i]));
    }
}

constexpr int kDeviceError = SEC_ERROR_PKCS11_DEVICE_ERROR;
const ScWaitStep kWait = ScWaitStep::wait, kReinitialize = ScWaitStep::reinitialize;

INSTANTIATE_TEST_SUITE_P (
  Episodes, PacingTest,
  ::testing::Values (PacingCase{"NoCodeIsSpurious", {{at_once (0), kWait, {kSpurious}}}},
                     PacingCase{"NoEventIsSpurious", {{at_once (SEC_ERROR_NO_EVENT), kWait, {kSpurious}}}},
                     PacingCase{"AFailureReinitializesAtOnce",
                                {{at_once (kDeviceError), kReinitialize, {kFailed, kReinitializing}},
                                 {reinitialized (), kWait, {kReinitialized}},
                                 {event (), kWait, {kWorksAgain}}}},
                     PacingCase{"SpuriousReturnsInARowReinitializeAndSlowDown",
                                {{at_once (0), kWait, {kSpurious}},
                                 {at_once (0), kWait, {kSpurious}},
                                 {at_once (0), kWait, {kSpurious}},
                                 {at_once (0), kReinitialize, {kSlowingDown, kReinitializing}},
                                 {reinitialized (), kWait, {kReinitialized}},
                                 /* Each said once an episode. */
                                 {at_once (0), kReinitialize, {}},
                                 {reinitialized (), kWait, {}}}},
                     /* A wait that blocked worked: two single failures are two episodes. */
                     PacingCase{
                       "TwoSingleFailuresFarApart",
                       {{at_once (kDeviceError), kReinitialize, {kFailed, kReinitializing}},
                        {reinitialized (), kWait, {kReinitialized}},
                        {after_blocking (kDeviceError, 32), kReinitialize, {kWorksAgain, kFailed, kReinitializing}},
                        {reinitialized (), kWait, {kReinitialized}}}},
                     PacingCase{"ABlockedSpuriousReturnEndsTheEpisode",
                                {{at_once (kDeviceError), kReinitialize, {kFailed, kReinitializing}},
                                 {reinitialized (), kWait, {kReinitialized}},
                                 {after_blocking (0, 2), kWait, {kWorksAgain, kSpurious}},
                                 {at_once (kDeviceError), kReinitialize, {kFailed, kReinitializing}}}},
                     PacingCase{"ReinitializationTriedUntilItWorks",
                                {{at_once (kDeviceError), kReinitialize, {kFailed, kReinitializing}},
                                 {not_reinitialized (), kReinitialize, {kNotReinitialized}},
                                 {not_reinitialized (), kReinitialize, {}},
                                 {not_reinitialized (), kReinitialize, {kSlowingDown}},
                                 {reinitialized (), kWait, {kReinitialized}}}},
                     /* Tokens found by the re-initialization are as good as an event. */
                     PacingCase{"ReinitializationThatFindsTokensStartsAfresh",
                                {{at_once (kDeviceError), kReinitialize, {kFailed, kReinitializing}},
                                 {not_reinitialized (), kReinitialize, {kNotReinitialized}},
                                 {reinitialized (true), kWait, {kReinitialized, kWorksAgain}},
                                 {at_once (0), kWait, {kSpurious}},
                                 {at_once (kDeviceError), kReinitialize, {kFailed, kReinitializing}}}}),
  [] (const auto &info) { return std::string (info.param.what); });

/* How long an episode may last, in the thread's own loop. */
struct Budget {
  const char *what;
  PacingInput wait;         /* what each wait gives */
  PacingInput reinitialize; /* what each re-initialization gives */
  bool gives_up;
  friend void PrintTo (const Budget &c, std::ostream *os) { *os << c.what; }
};

class PacingBudgetTest : public ::testing::TestWithParam<Budget> {};

TEST_P (PacingBudgetTest, EndsOnlyFailuresThatLast)
{
  const Budget &c = GetParam ();
  TestClock clock;
  ScWaitPacing pacing (clock);
  const gint64 start = clock.now_;
  const gint64 limit = 10 * sc_wait_failures_last_at_most_us;
  ScWaitStep step = feed (pacing, clock, c.wait);
  int waits = 1;
  while (step != ScWaitStep::give_up && clock.now_ - start < limit)
    {
      step = step == ScWaitStep::reinitialize ? feed (pacing, clock, c.reinitialize) : feed (pacing, clock, c.wait);
      waits += step == ScWaitStep::wait;
    }
  const gint64 lasted = clock.now_ - start;
  if (c.gives_up)
    {
      EXPECT_EQ (static_cast<int> (step), static_cast<int> (ScWaitStep::give_up));
      EXPECT_GE (lasted, sc_wait_failures_last_at_most_us);
      EXPECT_LE (lasted, sc_wait_failures_last_at_most_us + G_USEC_PER_SEC);
    }
  else
    EXPECT_GE (lasted, limit) << "the thread went on";
  /* Never a busy loop, never asleep for long. */
  EXPECT_LE (clock.longest_sleep_, G_USEC_PER_SEC);
  EXPECT_LE (waits, 12 + 2 * lasted / G_USEC_PER_SEC);
}

INSTANTIATE_TEST_SUITE_P (Episodes, PacingBudgetTest,
                          ::testing::Values (Budget{"FailingWaits", at_once (kDeviceError), reinitialized (), true},
                                             Budget{"FailingReinitializations", at_once (kDeviceError),
                                                    not_reinitialized (), true},
                                             Budget{"SpuriousReturnsGoOnForEver", at_once (0), reinitialized (), false},
                                             Budget{"SpuriousReturnsAndAReinitializationThatWorksNoMore", at_once (0),
                                                    not_reinitialized (), true}),
                          [] (const auto &info) { return std::string (info.param.what); });

} // namespace
