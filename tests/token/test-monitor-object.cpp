/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The monitor object and its event-pipe watch, in this process: records are
 * written into a real pipe by hand, tokens are made on the virtual driver
 * loaded by NSS. No event thread runs, so stopping does not end the
 * process. */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "monitor-helpers.h"
#include "support/nss-module.h"
#include "support/test-support.h"
#include "support/virtual-tokens.h"
#include "support/syslog-lines.h"
#include "token/event-record.h"

namespace {

using namespace stw::test;
using stw::GObjectPtr;
using stw::GUniquePtr;

using TokenPtr = GObjectPtr<ScSecurityToken>;

// The fixture tests write records into one end of a pipe, and a monitor watching the other end
// turns them into signals, table entries, state changes and log lines. MonitorWatchTest fills the
// monitor's private data itself, in the order module, state, watch, and its handlers copy each
// signal into the fixture's vectors. Signals come out while run_until runs the main context, so a
// test writes first and then runs until the vectors hold what it waits for. The tests ahead of the
// fixture use a bare monitor for path copies, stops without a start and failed preconditions.
std::string
name_of (ScSecurityToken *token)
{
  // The getter hands over a string that is freed here, after its copy into the result. A null name
  // becomes a visible text, since a std::string cannot be built from null.
  GUniquePtr<char> name (sc_security_token_get_name (token));
  return name ? name.get () : "<none>";
}

TEST (MonitorObject, ModulePathIsCopiedInAndOut)
{
  MonitorPtr without (sc_security_token_monitor_new (nullptr));
  EXPECT_EQ (GUniquePtr<char> (sc_security_token_monitor_get_module_path (without.get ())), nullptr);

  MonitorPtr with (sc_security_token_monitor_new ("/opt/driver.so"));
  GUniquePtr<char> first (sc_security_token_monitor_get_module_path (with.get ()));
  EXPECT_STREQ (first.get (), "/opt/driver.so");
  // A different address shows that the caller owns a copy, so freeing it leaves the monitor's
  // string alone.
  EXPECT_NE (first.get (), priv_of (with.get ())->module_path);
  // The first copy is freed before the path is read again through the property, where it must
  // still be intact.
  first.reset ();
  char *property = nullptr;
  g_object_get (with.get (), "module-path", &property, nullptr);
  EXPECT_STREQ (property, "/opt/driver.so");
  g_free (property);
}

TEST (MonitorObject, UnstartedMonitorLogsOnlyItsCreation)
{
  clear_syslog_lines ();
  {
    // The inner block releases the monitor before the log is compared, so the check also covers a
    // release that must log nothing.
    MonitorPtr monitor (sc_security_token_monitor_new (nullptr));
    EXPECT_EQ (priv_of (monitor.get ())->state, SC_SECURITY_TOKEN_MONITOR_STATE_STOPPED);
    sc_security_token_monitor_stop (monitor.get ());
    EXPECT_FALSE (sc_security_token_monitor_stop_now (monitor.get ()));
  }
  EXPECT_EQ (syslog_lines (), std::vector<std::string> ({pid_line ("initializing security token monitor \n")}));
}

TEST (MonitorObject, StopNowRunsOnce)
{
  MonitorPtr monitor (sc_security_token_monitor_new (nullptr));
  // Set by hand to give the first call something to stop. There is no module, watch or thread, so
  // only the state and one log line show the effect; the second call finds STOPPED and adds
  // nothing.
  priv_of (monitor.get ())->state = SC_SECURITY_TOKEN_MONITOR_STATE_STARTING;
  clear_syslog_lines ();
  EXPECT_FALSE (sc_security_token_monitor_stop_now (monitor.get ()));
  EXPECT_FALSE (sc_security_token_monitor_stop_now (monitor.get ()));
  EXPECT_EQ (priv_of (monitor.get ())->state, SC_SECURITY_TOKEN_MONITOR_STATE_STOPPED);
  EXPECT_EQ (syslog_lines (), std::vector<std::string> ({pid_line ("security token monitor stopped \n")}));
}

TEST (MonitorObject, PreconditionsWarnInGLibsCForm)
{
  LogCapture log;
  EXPECT_FALSE (sc_security_token_monitor_start (nullptr, nullptr));
  sc_security_token_monitor_stop (nullptr);
  // This is the text of GLib's g_return macros: the function's name, then the checked expression
  // as written. Renaming either function or the type macro changes these strings.
  EXPECT_EQ (log.texts (G_LOG_LEVEL_CRITICAL),
             std::vector<std::string> ({
               "sc_security_token_monitor_start: assertion 'SC_IS_SECURITY_TOKEN_MONITOR (monitor)' failed",
               "sc_security_token_monitor_stop: assertion 'SC_IS_SECURITY_TOKEN_MONITOR (monitor)' failed",
             }));
}

TEST (MonitorObject, LoginTokenCheckWithoutFlagIsFatal)
{
  // Needs a child because the call is expected to kill its process. WIFSIGNALED is true only for
  // death by a signal, so an ordinary exit with whatever status fails the test.
  int status = run_in_child ([] { sc_security_token_monitor_check_for_login_token ("x", nullptr, nullptr); });
  EXPECT_TRUE (WIFSIGNALED (status)) << describe_status (status);
}

/* A monitor in STARTED state with the virtual driver's module and a watch
 * on a real pipe, as start-up leaves it, but without the event thread. */
class MonitorWatchTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    tokens_.insert (0, "alpha");
    tokens_.insert (1, "beta");
    nss_ = std::make_unique<NssModule> (nssdb_.path (), VirtualTokens::module_path ());
    ASSERT_TRUE (nss_->loaded ());

    monitor_.reset (sc_security_token_monitor_new (nullptr));
    // The monitor gets a reference of its own, since it lets go of its module when it stops while
    // nss_ still holds the fixture's.
    priv ()->module.reset (SECMOD_ReferenceModule (nss_->get ()));
    priv ()->state = SC_SECURITY_TOKEN_MONITOR_STATE_STARTED;
    ASSERT_EQ (pipe (fds_), 0);
    // The read end stays the fixture's to close, which TearDown does once the monitor is gone.
    _sc_security_token_monitor_watch_event_pipe (monitor_.get (), fds_[0]);
    ASSERT_NE (priv ()->event_watch, nullptr);

    g_signal_connect (monitor_.get (), "security-token-inserted", G_CALLBACK (on_token), this);
    g_signal_connect (monitor_.get (), "security-token-removed", G_CALLBACK (on_token), this);
    g_signal_connect (monitor_.get (), "error", G_CALLBACK (on_error), this);
    // Drops what set-up logged, so that tests can compare the whole log with what their records
    // caused.
    clear_syslog_lines ();
  }

  void TearDown () override
  {
    // The monitor goes first, so that its watch is gone before the watched descriptor is closed
    // and its module reference before nss_ ends. The pointer is already empty here if a test let
    // go of the monitor itself.
    monitor_.reset ();
    close (fds_[0]);
    close_write_end ();
    nss_.reset ();
  }

  // Goes through monitor_ on each call, so it must not be used after a test has reset that
  // pointer.
  ScSecurityTokenMonitorPrivate *priv () { return priv_of (monitor_.get ()); }

  // The tests write at most a few dozen bytes at a time, which the pipe takes in one write, so a
  // short count is a failure and not something to continue from.
  void write_raw (const void *bytes, size_t count) { ASSERT_EQ (write (fds_[1], bytes, count), (ssize_t) count); }
  void write_record (char kind, const std::string &name)
  {
    std::string record = sc_encode_event_record (kind, name);
    write_raw (record.data (), record.size ());
  }
  // Can be called twice: a test may hang up itself and TearDown calls it again. Without the -1,
  // the second close could hit an unrelated descriptor that had been given the same number.
  void close_write_end ()
  {
    if (fds_[1] >= 0)
      close (fds_[1]);
    fds_[1] = -1;
  }

  // One signal as the handler saw it. Table membership and state are recorded during the emission
  // because both can change before the test looks at them.
  struct Event {
    std::string what; /* "I name", "R name" */
    bool in_table;    /* the name was in tokens_by_name during the signal */
    ScSecurityTokenState state;
  };

  static void on_token (ScSecurityTokenMonitor *monitor, ScSecurityToken *token, MonitorWatchTest *self)
  {
    // Both token signals share this handler, so the name of the signal being emitted decides
    // between "I" and "R".
    GSignalInvocationHint *hint = g_signal_get_invocation_hint (monitor);
    bool inserted = std::string (g_signal_name (hint->signal_id)) == "security-token-inserted";
    std::string name = name_of (token);
    // The comparison with FALSE turns GLib's integer boolean into a bool; inside the braces an int
    // would be a narrowing conversion and would not compile.
    self->events_.push_back ({(inserted ? "I " : "R ") + name,
                              g_hash_table_contains (priv_of (monitor)->tokens_by_name, name.c_str ()) != FALSE,
                              sc_security_token_get_state (token)});
    // Called after the event is stored, so a hook that stops or releases the monitor does not lose
    // it.
    if (self->on_event_)
      self->on_event_ ();
  }
  static void on_error (ScSecurityTokenMonitor *, GError *error, MonitorWatchTest *self)
  {
    // An error of a foreign domain is stored as -1, so comparing the codes checks the domain as
    // well.
    self->errors_.push_back (error->domain == SC_SECURITY_TOKEN_MONITOR_ERROR ? error->code : -1);
    self->error_messages_.push_back (error->message);
    if (self->on_error_)
      self->on_error_ ();
  }

  void expect_stopped_by_error ()
  {
    // The watch stops the monitor in the same dispatch that emits "error", so the checks below
    // need no second wait. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE (run_until ([&] { return !errors_.empty (); }));
    EXPECT_EQ (errors_, std::vector<int> ({SC_SECURITY_TOKEN_MONITOR_ERROR_EVENT_SOURCE}));
    EXPECT_EQ (priv ()->state, SC_SECURITY_TOKEN_MONITOR_STATE_STOPPED);
    EXPECT_EQ (priv ()->event_watch, nullptr);
    EXPECT_EQ (priv ()->module, nullptr);
    EXPECT_TRUE (logged (pid_line ("security token monitor stopped \n")));
  }

  // Members are destroyed in reverse order, so the tokens and the database directory outlast the
  // module and the monitor that use them.
  VirtualTokens tokens_{2};
  TempDir nssdb_;
  std::unique_ptr<NssModule> nss_;
  MonitorPtr monitor_;
  // -1 marks an end that is not open; close_write_end relies on it, also when set-up stopped
  // before the pipe was made.
  int fds_[2] = {-1, -1};
  std::vector<Event> events_;
  std::vector<int> errors_;
  std::vector<std::string> error_messages_;
  // Optional hooks that let a test act from inside a signal; empty ones are skipped.
  std::function<void ()> on_event_;
  std::function<void ()> on_error_;
};

TEST_F (MonitorWatchTest, TableIsUpdatedBeforeInsertionAndAfterRemoval)
{
  write_record ('I', "alpha");
  ASSERT_TRUE (run_until ([&] { return events_.size () == 1; }));
  EXPECT_TRUE (g_hash_table_contains (priv ()->tokens_by_name, "alpha"));
  // Written only after the table was inspected. With both records in the pipe at once, the entry
  // could be gone again before the test looked.
  write_record ('R', "alpha");
  ASSERT_TRUE (run_until ([&] { return events_.size () == 2; }));

  /* The default handlers run first: connected handlers see the new state. */
  ASSERT_EQ (events_.size (), 2u);
  EXPECT_EQ (events_[0].what, "I alpha");
  EXPECT_TRUE (events_[0].in_table);
  EXPECT_EQ (events_[0].state, SC_SECURITY_TOKEN_STATE_INSERTED);
  EXPECT_EQ (events_[1].what, "R alpha");
  // During the removal signal the token is already marked removed but still has its table entry;
  // the entry is dropped after the handlers, as the lookup below shows.
  EXPECT_TRUE (events_[1].in_table);
  EXPECT_EQ (events_[1].state, SC_SECURITY_TOKEN_STATE_REMOVED);
  EXPECT_FALSE (g_hash_table_contains (priv ()->tokens_by_name, "alpha"));

  EXPECT_EQ (syslog_lines (), std::vector<std::string> ({
                                pid_line ("informing security token of its insertion \n"),
                                pid_line ("done \n"),
                                pid_line ("informing security token of its removal \n"),
                                pid_line ("done \n"),
                              }));
  EXPECT_EQ (priv ()->state, SC_SECURITY_TOKEN_MONITOR_STATE_STARTED);
  EXPECT_NE (priv ()->event_watch, nullptr);
}

TEST_F (MonitorWatchTest, InsertionOfAKnownNameReplacesTheEntry)
{
  write_record ('I', "beta");
  write_record ('I', "beta");
  // Two records give two signals, but the table is keyed by name and ends with one entry.
  ASSERT_TRUE (run_until ([&] { return events_.size () == 2; }));
  EXPECT_EQ (g_hash_table_size (priv ()->tokens_by_name), 1u);
}

TEST_F (MonitorWatchTest, RemovalOfAnUnknownNameIsStillAnnounced)
{
  // No slot and no table entry has this name, so the token in the signal cannot come from the
  // table. The record itself is well formed, which is why the monitor keeps running.
  write_record ('R', "gamma");
  ASSERT_TRUE (run_until ([&] { return events_.size () == 1; }));
  EXPECT_EQ (events_[0].what, "R gamma");
  EXPECT_EQ (events_[0].state, SC_SECURITY_TOKEN_STATE_REMOVED);
  EXPECT_TRUE (logged (pid_line ("got removal event of unknown token! \n")));
  EXPECT_EQ (priv ()->state, SC_SECURITY_TOKEN_MONITOR_STATE_STARTED);
  EXPECT_NE (priv ()->event_watch, nullptr);
}

// One malformed input; its name becomes the test's name and its bytes go into the pipe unchanged.
// Hanging up afterwards is needed where the bytes stop short of a record, since on an open pipe
// the rest could still arrive. The cases listed below all keep the default message.
struct BrokenRecord {
  const char *what;
  std::string bytes;
  bool then_hang_up;
  std::string message = "Bad message"; /* of the error, and in the log line */
  friend void PrintTo (const BrokenRecord &c, std::ostream *os) { *os << c.what; }
};

class MonitorBrokenRecordTest : public MonitorWatchTest, public ::testing::WithParamInterface<BrokenRecord> {};

TEST_P (MonitorBrokenRecordTest, StopsTheMonitorWithAnEventSourceError)
{
  const BrokenRecord &c = GetParam ();
  write_raw (c.bytes.data (), c.bytes.size ());
  if (c.then_hang_up)
    close_write_end ();
  expect_stopped_by_error ();
  // A bad record is refused as a whole: no signal goes out and no name reaches the table.
  EXPECT_TRUE (events_.empty ());
  EXPECT_EQ (g_hash_table_size (priv ()->tokens_by_name), 0u);
  EXPECT_EQ (error_messages_, std::vector<std::string> ({c.message}));
  EXPECT_TRUE (logged (pid_line ("could not read token event - " + c.message + " \n")));
}

// Joins a header claiming length to name as given, neither adding a NUL nor checking that the two
// agree. That makes mismatches possible: CutShort claims 6 bytes and supplies 2.
std::string
record_bytes (char kind, gint32 length, const std::string &name)
{
  return sc_encode_event_record_header (kind, length) + name;
}

// The length counts the closing NUL, so "alpha" takes 6. UnknownKind takes that NUL from the
// literal and is wrong only in its kind, while NameWithoutNul claims and supplies 5 bytes that end
// in a letter. NulInsideTheName needs its explicit 5, because the string would otherwise end at
// the embedded NUL.
INSTANTIATE_TEST_SUITE_P (
  Records, MonitorBrokenRecordTest,
  ::testing::Values (BrokenRecord{"UnknownKind", record_bytes ('X', 6, std::string ("alpha", 6)), false},
                     BrokenRecord{"ZeroLength", record_bytes ('I', 0, ""), false},
                     BrokenRecord{"NegativeLength", record_bytes ('I', -5, ""), false},
                     BrokenRecord{"NameWithoutNul", record_bytes ('I', 5, "alpha"), false},
                     BrokenRecord{"LengthBeyondAnyName", sc_encode_event_record ('I', std::string (33, 'x')), false},
                     BrokenRecord{"NulInsideTheName", sc_encode_event_record ('R', std::string ("al\0ha", 5)), false},
                     BrokenRecord{"CutShort", record_bytes ('I', 6, "al"), true}, BrokenRecord{"OnlyAKind", "I", true}),
  [] (const auto &info) { return std::string (info.param.what); });

TEST_F (MonitorWatchTest, HangUpIsReportedOncePendingRecordsAreRead)
{
  write_record ('I', "alpha");
  write_record ('I', "beta");
  // Both records and the hang-up are in place before the watch first runs, so it meets readable
  // data and a closed pipe together and has to read the data first.
  close_write_end ();
  expect_stopped_by_error ();
  ASSERT_EQ (events_.size (), 2u);
  EXPECT_EQ (events_[0].what, "I alpha");
  EXPECT_EQ (events_[1].what, "I beta");
  // A pipe that closes between records gives this text; one that closes inside a record gives "Bad
  // message", as the cut-short cases show.
  EXPECT_EQ (error_messages_, std::vector<std::string> ({"received error or hang up from event source"}));
  EXPECT_TRUE (logged (pid_line ("received hangup on event socket, stopping monitor... \n")));
}

TEST_F (MonitorWatchTest, StopFromAHandlerWaitsForTheIdleAndKeepsTheMonitorAlive)
{
  bool finalized = false;
  // The weak reference reports the object's end without holding it, which monitor_ cannot do, as
  // the handler empties it.
  g_object_weak_ref (
    G_OBJECT (monitor_.get ()), [] (gpointer data, GObject *) { *static_cast<bool *> (data) = true; }, &finalized);
  ScSecurityTokenMonitorState state_in_handler = SC_SECURITY_TOKEN_MONITOR_STATE_STOPPED;
  on_event_ = [&] {
    sc_security_token_monitor_stop (monitor_.get ());
    // Has to be read before the reset below, because priv () goes through monitor_.
    state_in_handler = priv ()->state;
    /* The caller lets go while the stop is pending. */
    monitor_.reset ();
  };

  write_record ('I', "alpha");
  // After the handler only the pending stop keeps the monitor, so its end shows that the stop ran
  // and then let go.
  ASSERT_TRUE (run_until ([&] { return finalized; }));
  EXPECT_EQ (state_in_handler, SC_SECURITY_TOKEN_MONITOR_STATE_STOPPING);
  auto lines = syslog_lines ();
  EXPECT_EQ (std::count (lines.begin (), lines.end (), pid_line ("security token monitor stopped \n")), 1);
  EXPECT_TRUE (errors_.empty ());
}

/* "error" is emitted as the other signals are: a stop asked for by its
 * handler waits for the idle, and the watch's own stop comes first. */
TEST_F (MonitorWatchTest, StopFromAnErrorHandlerIsDeferredToo)
{
  // Starts as STOPPED, so finding STOPPING later also proves that the handler ran.
  ScSecurityTokenMonitorState state_in_handler = SC_SECURITY_TOKEN_MONITOR_STATE_STOPPED;
  bool watch_in_handler = false;
  on_error_ = [&] {
    sc_security_token_monitor_stop (monitor_.get ());
    state_in_handler = priv ()->state;
    watch_in_handler = priv ()->event_watch != nullptr;
  };

  close_write_end ();
  expect_stopped_by_error ();
  EXPECT_EQ (state_in_handler, SC_SECURITY_TOKEN_MONITOR_STATE_STOPPING);
  EXPECT_TRUE (watch_in_handler) << "the watch outlives the handler's stop";
  /* The idle's stop finds the monitor stopped. */
  while (g_main_context_iteration (nullptr, FALSE))
    ;
  auto lines = syslog_lines ();
  // The handler's stop and the watch's own stop both took place, yet only one of them logged.
  EXPECT_EQ (std::count (lines.begin (), lines.end (), pid_line ("security token monitor stopped \n")), 1);
}

TEST_F (MonitorWatchTest, LoginTokenIsLookedUpInTheTable)
{
  // The test run's own environment may hold the variable, so it is cleared to get the case without
  // a name.
  g_unsetenv ("PKCS11_LOGIN_TOKEN_NAME");
  EXPECT_FALSE (sc_security_token_monitor_has_login_token (monitor_.get ()));
  g_setenv ("PKCS11_LOGIN_TOKEN_NAME", "beta", TRUE);
  EXPECT_FALSE (sc_security_token_monitor_has_login_token (monitor_.get ())) << "empty table";

  write_record ('I', "alpha");
  write_record ('I', "beta");
  ASSERT_TRUE (run_until ([&] { return events_.size () == 2; }));
  EXPECT_TRUE (sc_security_token_monitor_has_login_token (monitor_.get ()));
  // A name that is set but has no table entry gives the same answer as no name at all.
  g_setenv ("PKCS11_LOGIN_TOKEN_NAME", "gamma", TRUE);
  EXPECT_FALSE (sc_security_token_monitor_has_login_token (monitor_.get ()));
  // This also leaves the variable unset for the tests that follow in this process.
  g_unsetenv ("PKCS11_LOGIN_TOKEN_NAME");
  EXPECT_FALSE (sc_security_token_monitor_has_login_token (monitor_.get ()));
}

} // namespace
