/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Monitor start-up on the configured driver road, with real NSS and the
 * virtual driver; and what a started monitor reports until it stops. A
 * started monitor ends the process when it stops, so those tests run in a
 * child process. */
#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "monitor-helpers.h"
#include "support/test-support.h"
#include "support/virtual-tokens.h"
#include "support/nss-module.h"
#include "nss-probes.h"
#include "support/syslog-lines.h"

namespace {

using namespace stw::test;
using stw::GUniquePtr;

// These tests take sc_security_token_monitor_start through its successes and failures and check
// the error, log, table and private state it leaves. A start that succeeds happens in a child,
// which watches signals through connect_recorder or handlers of its own while the virtual tokens
// change, and turns its failures into an exit status before a stop ends it. A start that fails is
// checked with expect_stopped_cleanly. Where the parent needs to know what happened inside a call
// that never returned, the child writes to a pipe and read_report collects the text.
struct Seen {
  std::vector<std::string> events; /* "I name" / "R name" */
};

/* Everything a child wrote into the pipe, once the child has ended. */
std::string
read_report (int fds[2])
{
  // The caller's own write end has to go first: read reports the end of a pipe only when no write
  // end is left open, and the loop below would otherwise block.
  close (fds[1]);
  std::string said;
  char buffer[4096];
  // Nobody reads while the child runs, so its whole report has to fit in the pipe's buffer. A read
  // error ends the loop just as the end of the data does.
  for (ssize_t n; (n = read (fds[0], buffer, sizeof buffer)) > 0;)
    said.append (buffer, n);
  // Both ends are closed now, so the caller must not use or close the pair again.
  close (fds[0]);
  return said;
}

/* This process's descriptors of pipes. */
size_t
open_pipe_ends ()
{
  size_t count = 0;
  // Without a readable /proc the count is 0; the function reports no error of its own.
  if (DIR *dir = opendir ("/proc/self/fd"))
    {
      while (struct dirent *entry = readdir (dir))
        {
          // readlink writes no closing NUL. The zeroed buffer, with one byte held back from the
          // call, supplies it.
          char target[64] = "";
          std::string path = std::string ("/proc/self/fd/") + entry->d_name;
          // Linux shows a pipe's descriptor as a link to "pipe:" and an inode number. The entries
          // "." and ".." are not links, so readlink fails on them and they are not counted.
          if (readlink (path.c_str (), target, sizeof target - 1) > 0 && std::string (target).starts_with ("pipe:"))
            count++;
        }
      closedir (dir);
    }
  return count;
}

void
connect_recorder (ScSecurityTokenMonitor *monitor, Seen *seen)
{
  // The unary plus turns the lambda into a plain function pointer, as G_CALLBACK needs. Such a
  // lambda captures nothing, so seen travels as the data pointer and has to live as long as
  // signals can arrive.
  g_signal_connect (monitor, "security-token-inserted",
                    G_CALLBACK (+[] (ScSecurityTokenMonitor *, ScSecurityToken *token, gpointer data) {
                      GUniquePtr<char> name (sc_security_token_get_name (token));
                      static_cast<Seen *> (data)->events.push_back (std::string ("I ") + name.get ());
                    }),
                    seen);
  g_signal_connect (monitor, "security-token-removed",
                    G_CALLBACK (+[] (ScSecurityTokenMonitor *, ScSecurityToken *token, gpointer data) {
                      GUniquePtr<char> name (sc_security_token_get_name (token));
                      static_cast<Seen *> (data)->events.push_back (std::string ("R ") + name.get ());
                    }),
                    seen);
}

TEST (MonitorStart, ConfiguredDriverReportsEventsAndStopEndsTheProcess)
{
  // Slots 0 and 2 hold tokens of the same name and slot 1 is empty, which covers duplicates and an
  // empty slot in a single start.
  VirtualTokens tokens (3);
  tokens.insert (0, "alpha");
  tokens.insert (2, "alpha");

  int status = run_in_child ([&] {
    MonitorPtr monitor (sc_security_token_monitor_new (VirtualTokens::module_path ()));
    GUniquePtr<GError> error;
    ASSERT_TRUE (sc_security_token_monitor_start (monitor.get (), stw::GErrorOut (error)))
      << (error ? error->message : "");
    ScSecurityTokenMonitorPrivate *priv = priv_of (monitor.get ());
    EXPECT_EQ (priv->state, SC_SECURITY_TOKEN_MONITOR_STATE_STARTED);
    EXPECT_TRUE (priv->nss_initialized);
    ASSERT_NE (priv->module, nullptr);
    EXPECT_TRUE (priv->module->loaded);
    EXPECT_NE (priv->event_thread, nullptr);
    EXPECT_NE (priv->event_watch, nullptr);

    std::string spec = std::string ("library=\"") + VirtualTokens::module_path () + "\"";
    // The event thread logs its waiting lines at moments of its own, so they are left out to make
    // an exact comparison possible.
    EXPECT_EQ (syslog_lines_without_waits (), std::vector<std::string> ({
                                                pid_line ("initializing security token monitor \n"),
                                                pid_line ("attempting to load NSS database '/etc/pki/nssdb' \n"),
                                                pid_line ("NSS database sucessfully loaded \n"),
                                                pid_line ("attempting to load driver... \n"),
                                                pid_line ("loading security token driver using spec '" + spec + "' \n"),
                                                pid_line ("security token monitor started \n"),
                                              }));

    /* One entry per distinct name over every slot, empty slots included. */
    ScSecurityToken *alpha = static_cast<ScSecurityToken *> (g_hash_table_lookup (priv->tokens_by_name, "alpha"));
    ASSERT_NE (alpha, nullptr);
    EXPECT_EQ (sc_security_token_get_slot_id (alpha), 2u) << "a later slot of the same name replaces";
    // Three slots give two entries: the two "alpha" tokens share one, and the empty slot 1 has the
    // other.
    EXPECT_EQ (g_hash_table_size (priv->tokens_by_name), 2u);

    clear_syslog_lines ();
    // A second start succeeds without doing anything: one log line, and the state stays as it was.
    EXPECT_TRUE (sc_security_token_monitor_start (monitor.get (), nullptr));
    EXPECT_EQ (syslog_lines_without_waits (),
               std::vector<std::string> ({pid_line ("security token monitor already started \n")}));
    EXPECT_EQ (priv->state, SC_SECURITY_TOKEN_MONITOR_STATE_STARTED);

    Seen seen;
    // Connected after the start, so the recorder holds only what happens from here on.
    connect_recorder (monitor.get (), &seen);
    tokens.insert (1, "beta");
    // The signals come from the watch on the main context, so nothing reaches seen unless
    // run_until lets that context run.
    ASSERT_TRUE (run_until ([&] { return seen.events.size () >= 1; }));
    EXPECT_EQ (
      sc_security_token_get_state (static_cast<ScSecurityToken *> (g_hash_table_lookup (priv->tokens_by_name, "beta"))),
      SC_SECURITY_TOKEN_STATE_INSERTED);
    // Each change waits for the event of the one before it. Otherwise the token could be gone
    // before its insertion was noticed, and the order below would not be certain.
    tokens.remove (1);
    ASSERT_TRUE (run_until ([&] { return seen.events.size () >= 2; }));
    EXPECT_EQ (seen.events, std::vector<std::string> ({"I beta", "R beta"}));
    EXPECT_EQ (g_hash_table_lookup (priv->tokens_by_name, "beta"), nullptr);

    /* The tokens present at start are known to the event thread too: their
     * removal is reported. */
    tokens.remove (0);
    ASSERT_TRUE (run_until ([&] { return seen.events.size () >= 3; }));
    // Both "alpha" tokens are announced although they shared one table entry. The first removal
    // takes the entry out, and the second is reported without it.
    tokens.remove (2);
    ASSERT_TRUE (run_until ([&] { return seen.events.size () >= 4; }));
    EXPECT_EQ (seen.events, std::vector<std::string> ({"I beta", "R beta", "R alpha", "R alpha"}));

    // The stop ends the process with status 0, so earlier failures have to become the exit status
    // before it is called.
    exit_if_failed ();
    sc_security_token_monitor_stop (monitor.get ());
    ADD_FAILURE () << "stop returned";
    _exit (2);
  });
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status);
}

TEST (MonitorStart, ModuleSpecEscapesQuoteAndBackslash)
{
  // Each quote and each backslash gains a backslash, so /a"b becomes /a\"b inside the quoted
  // value. The last path would close the value early and add a parameter of its own; with its
  // quotes escaped it remains one library name.
  const std::pair<const char *, const char *> cases[] = {
    {"/usr/lib/pkcs11/driver.so", "library=\"/usr/lib/pkcs11/driver.so\""},
    {"", "library=\"\""},
    {"/a\"b", "library=\"/a\\\"b\""},
    {"/a\\b", "library=\"/a\\\\b\""},
    {"/x\" parameters=\"y", "library=\"/x\\\" parameters=\\\"y\""},
  };
  // The std::string on the right makes this a comparison of contents, not of pointers, and the
  // GUniquePtr frees the spec built for each case.
  for (const auto &[path, spec] : cases)
    EXPECT_EQ (GUniquePtr<char> (_sc_security_token_monitor_build_module_spec (path)).get (), std::string (spec))
      << path;
}

/* Every failure leaves the monitor stopped with NSS shut down, and holds
 * no driver file open. */
void
expect_stopped_cleanly (ScSecurityTokenMonitor *monitor)
{
  // The monitor object must still be alive here: a failed start empties these fields but does not
  // release the object.
  ScSecurityTokenMonitorPrivate *priv = priv_of (monitor);
  EXPECT_EQ (priv->state, SC_SECURITY_TOKEN_MONITOR_STATE_STOPPED);
  EXPECT_EQ (priv->module, nullptr);
  EXPECT_FALSE (priv->driver_file);
  EXPECT_EQ (priv->driver_spec, "");
  EXPECT_FALSE (priv->nss_initialized);
  EXPECT_EQ (priv->event_thread, nullptr);
  EXPECT_EQ (priv->event_watch, nullptr);
  EXPECT_EQ (g_hash_table_size (priv->tokens_by_name), 0u);
  // Asks NSS itself and not only the monitor's flag, so a flag cleared without a shutdown would be
  // noticed.
  EXPECT_FALSE (NSS_IsInitialized ());
}

// One driver path that cannot work. A path starting with DIR is replaced by a file made in the
// test's own directory, and whether refused is empty decides which of the two expected logs
// applies.
struct BadDriver {
  const char *what;
  std::string path;
  bool as_another_user; /* or as root, as the tests run */
  std::string refused;  /* why a root monitor refuses it without trying; empty: NSS fails to load it */
  friend void PrintTo (const BadDriver &c, std::ostream *os) { *os << c.what; }
};

class MonitorBadDriverTest : public ::testing::TestWithParam<BadDriver> {};

TEST_P (MonitorBadDriverTest, FailsWithTheDriverCode)
{
  const BadDriver &c = GetParam ();
  TempDir dir;
  std::string path = c.path;
  // For "DIR/libfake.so", dropping four characters leaves "libfake.so", which is written to the
  // scratch directory. The change goes to a copy because the parameter is const.
  if (path.find ("DIR") == 0)
    path = dir.write (path.substr (4), "not a shared library\n");
  // The child may run as another user, who needs search permission on the directory to reach the
  // file in it.
  chmod (dir.path ().c_str (), 0755);

  int status = run_in_child ([&] {
    if (c.as_another_user)
      {
        // The group has to change first, since after setuid the process no longer has the
        // privilege to change it. This happens in the child, so the parent keeps its own identity
        // for the remaining cases.
        ASSERT_TRUE (setgid (65534) == 0 && setuid (65534) == 0) << strerror (errno);
      }
    // Cleared before the monitor is made, because its creation line is part of the expected log.
    clear_syslog_lines ();
    MonitorPtr monitor (sc_security_token_monitor_new (path.c_str ()));
    GUniquePtr<GError> error;
    EXPECT_FALSE (sc_security_token_monitor_start (monitor.get (), stw::GErrorOut (error)));
    ASSERT_NE (error, nullptr);
    EXPECT_EQ (error->domain, SC_SECURITY_TOKEN_MONITOR_ERROR);
    EXPECT_EQ (error->code, SC_SECURITY_TOKEN_MONITOR_ERROR_DRIVER);
    expect_stopped_cleanly (monitor.get ());

    std::vector<std::string> lines = {
      pid_line ("initializing security token monitor \n"),
      pid_line ("attempting to load NSS database '/etc/pki/nssdb' \n"),
      pid_line ("NSS database sucessfully loaded \n"),
      pid_line ("attempting to load driver... \n"),
    };
    std::string message = error->message;
    if (!c.refused.empty ())
      {
        EXPECT_EQ (message, "security token driver '" + path + "' is not trusted: " + c.refused);
        // A refusal comes before anything is handed to NSS, so this line takes the place of the
        // spec line and the two failure lines of the other branch.
        lines.push_back (pid_line ("security token driver '" + path + "' is not loaded: " + c.refused + " \n"));
      }
    else
      {
        /* With NSPR's text the message is that text; without, it names the
         * path. Either way the file is named as configured, also when NSS
         * was handed its descriptor. */
        EXPECT_EQ (message.find ("/proc/self/fd"), std::string::npos) << message;
        std::string could_not = message == "security token driver '" + path + "' could not be loaded"
                                  ? "security token driver '" + path + "' could not be loaded \n"
                                  : "security token driver '" + path + "' could not be loaded - " + message + " \n";
        // The path goes in unescaped, which is right only because none of these cases contains a
        // quote or a backslash.
        lines.push_back (pid_line ("loading security token driver using spec 'library=\"" + path + "\"' \n"));
        lines.push_back (pid_line ("module found but not loaded?! \n"));
        lines.push_back (pid_line (could_not));
      }
    lines.push_back (pid_line ("security token monitor could not be completely started \n"));
    lines.push_back (pid_line ("security token monitor stopped \n"));
    EXPECT_EQ (syslog_lines (), lines);
    exit_if_failed ();
    _exit (0);
  });
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status);
}

/* Root refuses what it cannot check; another user lets NSS try. */
INSTANTIATE_TEST_SUITE_P (
  Paths, MonitorBadDriverTest,
  ::testing::Values (BadDriver{"Missing", "/nonexistent/libnothing.so", false, "'/nonexistent' does not exist"},
                     BadDriver{"MissingAsAnotherUser", "/nonexistent/libnothing.so", true, ""},
                     BadDriver{"Empty", "", false, "its path is empty"}, BadDriver{"EmptyAsAnotherUser", "", true, ""},
                     BadDriver{"NotALibrary", "DIR/libfake.so", false, ""},
                     BadDriver{"NotALibraryAsAnotherUser", "DIR/libfake.so", true, ""}),
  [] (const auto &info) { return std::string (info.param.what); });

TEST (MonitorStart, InitializedNssIsNotInitializedAgain)
{
  TempDir nssdb;
  ASSERT_EQ (NSS_Initialize (nssdb.path ().c_str (), "", "", "secmod.db", 191), SECSuccess);
  MonitorPtr monitor (sc_security_token_monitor_new ("/nonexistent/libnothing.so"));
  // With this flag set, the start skips initialisation and treats the shutdown as its own task.
  // The missing database line shows the first and the final check the second.
  priv_of (monitor.get ())->nss_initialized = TRUE;
  clear_syslog_lines ();
  // This start fails before there is an event thread, so the test can run in the test process
  // itself and leaves NSS down for those that follow.
  EXPECT_FALSE (sc_security_token_monitor_start (monitor.get (), nullptr));
  EXPECT_FALSE (logged (pid_line ("attempting to load NSS database '/etc/pki/nssdb' \n")));
  EXPECT_TRUE (logged (pid_line ("attempting to load driver... \n")));
  /* The monitor owned that initialisation, so its stop shut NSS down. */
  expect_stopped_cleanly (monitor.get ());
}

TEST (MonitorStart, PathIsTakenExactlyAsWritten)
{
  TempDir dir;
  // After C++ unescaping the directory is named we"ird\dir, with one quote and one backslash: the
  // two characters that the spec has to escape.
  std::string odd_dir = dir.file ("we\"ird\\dir");
  ASSERT_EQ (mkdir (odd_dir.c_str (), 0700), 0);
  std::string path = odd_dir + "/libdriver.so";
  write_file (path, read_file (VirtualTokens::module_path ()));
  VirtualTokens tokens (1);
  tokens.insert (0, "alpha");

  int status = run_in_child ([&] {
    MonitorPtr monitor (sc_security_token_monitor_new (path.c_str ()));
    GUniquePtr<GError> error;
    ASSERT_TRUE (sc_security_token_monitor_start (monitor.get (), stw::GErrorOut (error)))
      << (error ? error->message : "");
    // The driver is identified by the raw path, while the log line below has the escaped form.
    // Together they show that escaping affects the spec and not the file that is opened.
    EXPECT_TRUE (loaded_from (monitor.get (), path));
    EXPECT_TRUE (g_hash_table_contains (priv_of (monitor.get ())->tokens_by_name, "alpha"));
    // Written out by hand and not built with the function under test, so a mistake there cannot
    // hide itself. Only the odd directory name is escaped; the scratch path is expected to need
    // nothing.
    std::string escaped = dir.path () + "/we\\\"ird\\\\dir/libdriver.so";
    EXPECT_TRUE (logged (pid_line ("loading security token driver using spec 'library=\"" + escaped + "\"' \n")));
    exit_if_failed ();
    sc_security_token_monitor_stop (monitor.get ());
    _exit (2);
  });
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status);
}

TEST (MonitorStart, HeldModuleSkipsTheDriverSearch)
{
  VirtualTokens tokens (1);
  tokens.insert (0, "alpha");
  int status = run_in_child ([&] {
    TempDir nssdb;
    NssModule nss (nssdb.path (), VirtualTokens::module_path ());
    ASSERT_TRUE (nss.loaded ());
    // This path could not be loaded, so a successful start shows that the held module was enough.
    MonitorPtr monitor (sc_security_token_monitor_new ("/nonexistent/libnothing.so"));
    // The monitor releases the module it holds, and nss keeps a reference too, so the monitor is
    // given one of its own.
    priv_of (monitor.get ())->module.reset (SECMOD_ReferenceModule (nss.get ()));
    priv_of (monitor.get ())->nss_initialized = TRUE;
    clear_syslog_lines ();
    ASSERT_TRUE (sc_security_token_monitor_start (monitor.get (), nullptr));
    EXPECT_EQ (priv_of (monitor.get ())->module.get (), nss.get ());
    EXPECT_EQ (table_names (monitor.get ()), std::vector<std::string> ({"alpha"}));
    // A single line means that neither the database step nor the driver step ran: a module already
    // held leads straight to the event source.
    EXPECT_EQ (syslog_lines_without_waits (),
               std::vector<std::string> ({pid_line ("security token monitor started \n")}));
    exit_if_failed ();
    /* Releasing a started monitor ends the process too. */
    monitor.reset ();
    _exit (2);
  });
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status);
}

TEST (MonitorStart, NoDescriptorForThePipeIsAnEventSourceError)
{
  VirtualTokens tokens (1);
  int status = run_in_child ([&] {
    TempDir nssdb;
    ASSERT_EQ (NSS_Initialize (nssdb.path ().c_str (), "", "", "secmod.db", 191), SECSuccess);
    // The module is loaded by hand here so that its only reference can pass to the monitor, which
    // then releases it before shutting NSS down.
    std::string spec = module_spec (VirtualTokens::module_path ());
    SECMODModule *module = SECMOD_LoadUserModule (spec.data (), nullptr, PR_FALSE);
    ASSERT_TRUE (module && module->loaded);
    MonitorPtr monitor (sc_security_token_monitor_new (nullptr));
    priv_of (monitor.get ())->module.reset (module); /* the monitor's reference now */
    priv_of (monitor.get ())->nss_initialized = TRUE;

    /* Use up every descriptor. */
    struct rlimit limit = {64, 64};
    // Whatever opens files, the database and the driver above all, has to be done before this
    // line. The low limit also keeps the loop below short.
    ASSERT_EQ (setrlimit (RLIMIT_NOFILE, &limit), 0);
    std::vector<int> taken;
    // dup returns -1 once the limit is reached, which ends the loop with no descriptor left for
    // the start to make a pipe from.
    for (int fd; (fd = dup (0)) >= 0;)
      taken.push_back (fd);

    GUniquePtr<GError> error;
    EXPECT_FALSE (sc_security_token_monitor_start (monitor.get (), stw::GErrorOut (error)));
    // Given back before the checks, so that nothing after the start runs short of descriptors.
    for (int fd : taken)
      close (fd);
    ASSERT_NE (error, nullptr);
    EXPECT_EQ (error->code, SC_SECURITY_TOKEN_MONITOR_ERROR_EVENT_SOURCE);
    EXPECT_EQ (std::string (error->message),
               std::string ("could not watch for incoming token events - ") + g_strerror (EMFILE));
    expect_stopped_cleanly (monitor.get ());
  });
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status);
}

/* How a caller ends a started monitor. */
struct StartedStop {
  const char *what;
  // Takes the owning pointer by reference, because one of the cases ends the monitor by resetting
  // it.
  void (*end) (MonitorPtr &monitor);
  friend void PrintTo (const StartedStop &c, std::ostream *os) { *os << c.what; }
};

class MonitorStartedStopTest : public ::testing::TestWithParam<StartedStop> {};

/* Nothing stops the event thread, so the process ends inside the call,
 * before the module is released, NSS is shut down or the stop is logged:
 * each of them would pull the driver out from under the waiting thread. */
TEST_P (MonitorStartedStopTest, EndsTheProcessBeforeItTearsAnythingDown)
{
  VirtualTokens tokens (1);
  int report[2];
  ASSERT_EQ (pipe (report), 0);
  int status = run_in_child ([&] {
    // The child only writes. The parent closes its own write end in read_report and then sees the
    // end of the data when the child is gone.
    close (report[0]);
    // The child ends inside a call, so its log lines have to reach the parent while they are being
    // written.
    mirror_syslog_lines_to (report[1]);
    MonitorPtr monitor (sc_security_token_monitor_new (VirtualTokens::module_path ()));
    ASSERT_TRUE (sc_security_token_monitor_start (monitor.get (), nullptr));
    exit_if_failed ();
    // Turned on only now, after the start, so the report covers teardown from this point on.
    report_nss_teardown_to (report[1]);
    (void) !write (report[1], "stopping\n", 9);
    // The mark written just before this call splits the report: whatever follows it happened while
    // the monitor was being ended.
    GetParam ().end (monitor);
    _exit (2);
  });
  std::string said = read_report (report);
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status) << "\n" << said;
  size_t stopping = said.find ("stopping\n");
  ASSERT_NE (stopping, std::string::npos) << said;
  // This shows that log lines do reach the report. Without it, the absence of a stop line below
  // would prove nothing.
  EXPECT_NE (said.find ("] security token monitor started \n"), std::string::npos) << said;
  std::string after = said.substr (stopping);
  for (const char *torn_down : {"SECMOD_DestroyModule\n", "NSS_Shutdown\n", "] security token monitor stopped \n"})
    EXPECT_EQ (after.find (torn_down), std::string::npos) << torn_down << " after the stop began:\n" << after;
}

INSTANTIATE_TEST_SUITE_P (
  Calls, MonitorStartedStopTest,
  ::testing::Values (StartedStop{"Stop", [] (MonitorPtr &monitor) { sc_security_token_monitor_stop (monitor.get ()); }},
                     StartedStop{"StopNow",
                                 [] (MonitorPtr &monitor) { sc_security_token_monitor_stop_now (monitor.get ()); }},
                     StartedStop{"Release", [] (MonitorPtr &monitor) { monitor.reset (); }}),
  [] (const auto &info) { return std::string (info.param.what); });

/* A token inserted after the module was loaded is first seen by NSS at the
 * start, which raises the slot's series: the event thread knows it with
 * the series NSS gives it then, so the driver's report of that insertion
 * gives nothing, and its removal "R". */
TEST (MonitorStart, TokenInsertedBeforeTheStartIsKnownWithTheSeriesOfItsFirstSighting)
{
  VirtualTokens tokens (1);
  int status = run_in_child ([&] {
    TempDir nssdb;
    NssModule nss (nssdb.path (), VirtualTokens::module_path ());
    ASSERT_TRUE (nss.loaded ());
    // Inserted after the module was loaded with an empty slot and before the start, so the start
    // is the first to look at this token.
    tokens.insert (0, "late");
    MonitorPtr monitor (sc_security_token_monitor_new ("/nonexistent/libnothing.so"));
    priv_of (monitor.get ())->module.reset (SECMOD_ReferenceModule (nss.get ()));
    priv_of (monitor.get ())->nss_initialized = TRUE;
    clear_syslog_lines ();
    ASSERT_TRUE (sc_security_token_monitor_start (monitor.get (), nullptr));
    Seen seen;
    connect_recorder (monitor.get (), &seen);

    /* The thread has handled the driver's report once it waits again. */
    const std::string wait = pid_line ("waiting for token event \n");
    // The first waiting line comes before the driver's report is taken and the second after it was
    // handled. More than two are accepted, because only the handling of the first report matters.
    ASSERT_TRUE (run_until ([&] {
      auto lines = syslog_lines ();
      return std::count (lines.begin (), lines.end (), wait) >= 2;
    }));
    tokens.remove (0);
    // The swap follows without a wait, and the slot must still give both events in order: the old
    // token's removal, then the new one's insertion.
    tokens.insert (0, "next");
    ASSERT_TRUE (run_until ([&] { return seen.events.size () >= 2; }));
    EXPECT_EQ (seen.events, std::vector<std::string> ({"R late", "I next"}));
    exit_if_failed ();
    sc_security_token_monitor_stop (monitor.get ());
    _exit (2);
  });
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status);
}

// One way for NSS initialisation to fail. With a text, that text becomes the whole error message
// and the log adds it after a dash; without one, the general sentence stands alone in both.
struct NssFailure {
  const char *what;
  std::string text; /* NSPR's error text; empty: none */
  std::string message;
  std::vector<std::string> lines; /* between the attempt and the end of the start */
  friend void PrintTo (const NssFailure &c, std::ostream *os) { *os << c.what; }
};

class MonitorNssFailureTest : public ::testing::TestWithParam<NssFailure> {};

TEST_P (MonitorNssFailureTest, FailsWithTheNssCode)
{
  const NssFailure &c = GetParam ();
  VirtualTokens tokens (1);
  clear_syslog_lines ();
  MonitorPtr monitor (sc_security_token_monitor_new (VirtualTokens::module_path ()));
  int teardown[2];
  ASSERT_EQ (pipe (teardown), 0);
  report_nss_teardown_to (teardown[1]);
  // The failure is in force only around the start. It is switched off right afterwards, so that
  // later tests in this process get a working NSS.
  inject_nss_initialize_failure (c.text);
  GUniquePtr<GError> error;
  EXPECT_FALSE (sc_security_token_monitor_start (monitor.get (), stw::GErrorOut (error)));
  inject_nss_initialize_failure (std::nullopt);
  // Reporting has to end before read_report closes the pipe, or a later teardown would write to a
  // descriptor that is closed or belongs to something else.
  report_nss_teardown_to (-1);
  /* NSS is not the monitor's to shut down: it never came up. */
  EXPECT_EQ (read_report (teardown), "");
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->domain, SC_SECURITY_TOKEN_MONITOR_ERROR);
  EXPECT_EQ (error->code, SC_SECURITY_TOKEN_MONITOR_ERROR_NSS);
  EXPECT_EQ (std::string (error->message), c.message);
  expect_stopped_cleanly (monitor.get ());

  // The expected log is put together in three parts: the fixed beginning, the case's own lines,
  // and the fixed end of a failed start.
  std::vector<std::string> expected = {pid_line ("initializing security token monitor \n"),
                                       pid_line ("attempting to load NSS database '/etc/pki/nssdb' \n")};
  for (const auto &line : c.lines)
    expected.push_back (pid_line (line));
  expected.push_back (pid_line ("NSS database couldn't be sucessfully loaded \n"));
  expected.push_back (pid_line ("security token monitor could not be completely started \n"));
  expected.push_back (pid_line ("security token monitor stopped \n"));
  EXPECT_EQ (syslog_lines (), expected);
}

INSTANTIATE_TEST_SUITE_P (
  Failures, MonitorNssFailureTest,
  ::testing::Values (NssFailure{"WithNsprText",
                                "the database went away",
                                "the database went away",
                                {"NSS security system could not be initialized - the database went away \n"}},
                     NssFailure{"WithoutText",
                                "",
                                "NSS security system could not be initialized",
                                {"NSS security system could not be initialized \n"}}),
  [] (const auto &info) { return std::string (info.param.what); });

TEST (MonitorStart, NoThreadIsAnEventSourceErrorAndClosesThePipe)
{
  VirtualTokens tokens (1);
  int status = run_in_child ([&] {
    /* No new thread can have its stack. */
    pthread_attr_t attr;
    ASSERT_EQ (pthread_attr_init (&attr), 0);
    // 2 to the power of 50 bytes is a pebibyte, more stack than can be mapped, so creating a
    // thread fails with EAGAIN, the error expected below.
    ASSERT_EQ (pthread_attr_setstacksize (&attr, size_t (1) << 50), 0);
    // Changes the process-wide default, which reaches threads created inside the library without
    // attributes of their own. That is why it is done in a child.
    ASSERT_EQ (pthread_setattr_default_np (&attr), 0);
    pthread_attr_destroy (&attr);

    MonitorPtr monitor (sc_security_token_monitor_new (VirtualTokens::module_path ()));
    clear_syslog_lines ();
    // Taken just before the start, so that pipes the child already had open do not count against
    // the monitor.
    const size_t pipe_ends = open_pipe_ends ();
    GUniquePtr<GError> error;
    EXPECT_FALSE (sc_security_token_monitor_start (monitor.get (), stw::GErrorOut (error)));
    ASSERT_NE (error, nullptr);
    EXPECT_EQ (error->domain, SC_SECURITY_TOKEN_MONITOR_ERROR);
    EXPECT_EQ (error->code, SC_SECURITY_TOKEN_MONITOR_ERROR_EVENT_SOURCE);
    EXPECT_EQ (std::string (error->message),
               std::string ("could not watch for incoming token events - ") + g_strerror (EAGAIN));
    expect_stopped_cleanly (monitor.get ());
    EXPECT_EQ (open_pipe_ends (), pipe_ends) << "the event pipe is closed again";
    auto lines = syslog_lines ();
    // The comparison below steps back two lines from the end, which is valid only if there are at
    // least two.
    ASSERT_GE (lines.size (), 2u);
    // Only the end of the log is compared; the database and driver lines before it are not this
    // test's concern.
    EXPECT_EQ (std::vector<std::string> (lines.end () - 2, lines.end ()),
               std::vector<std::string> ({pid_line ("security token monitor could not be completely started \n"),
                                          pid_line ("security token monitor stopped \n")}));
  });
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status);
}

/* When the event thread ends on its own, the monitor hears of it, says so
 * with "error", and stops; the parent sees the end of the process. */
TEST (MonitorStart, EventThreadsOwnEndIsReported)
{
  VirtualTokens tokens (2);
  int report[2];
  ASSERT_EQ (pipe (report), 0);

  int status = run_in_child ([&] {
    close (report[0]);
    MonitorPtr monitor (sc_security_token_monitor_new (VirtualTokens::module_path ()));
    ASSERT_TRUE (sc_security_token_monitor_start (monitor.get (), nullptr));
    // Static, so that say can use it without a capture.
    static int report_fd;
    report_fd = report[1];
    // Writes straight to the pipe without buffering, since the process ends abruptly and buffered
    // text could be lost.
    auto say = [] (const std::string &text) { (void) !write (report_fd, text.c_str (), text.size ()); };
    g_signal_connect (monitor.get (), "security-token-inserted",
                      G_CALLBACK (+[] (ScSecurityTokenMonitor *, ScSecurityToken *token, gpointer data) {
                        GUniquePtr<char> name (sc_security_token_get_name (token));
                        (*static_cast<decltype (say) *> (data)) (std::string ("I ") + name.get () + ";");
                      }),
                      &say);
    // The handlers get say as their data pointer, so it has to stay in scope for as long as the
    // monitor can emit.
    g_signal_connect (
      monitor.get (), "error", G_CALLBACK (+[] (ScSecurityTokenMonitor *, GError *error, gpointer data) {
        (*static_cast<decltype (say) *> (data)) ("error " + std::to_string (error->code) + " " + error->message + ";");
      }),
      &say);

    bool seen = false;
    g_signal_connect (monitor.get (), "security-token-inserted",
                      G_CALLBACK (+[] (ScSecurityTokenMonitor *, ScSecurityToken *, gpointer data) {
                        *static_cast<bool *> (data) = true;
                      }),
                      &seen);
    tokens.insert (1, "beta");
    // Waits until the thread has delivered one event normally, so that the failure set up next
    // meets a thread known to work.
    ASSERT_TRUE (run_until ([&] { return seen; }));
    /* The next wait fails and ends the thread; an event wakes a wait that
     * already blocks. */
    tokens.mode ({"wait", "error"});
    tokens.insert (0, "gamma");
    // The process is about to end from inside the main loop, so this is the last place to report
    // failures.
    exit_if_failed ();
    // The condition is never true: the loop runs until the monitor's own stop ends the process.
    // The 60 seconds only bound a hang, after which status 2 fails the test.
    run_until ([] { return false; }, std::chrono::seconds (60));
    _exit (2);
  });
  std::string said = read_report (report);
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status);
  /* Whether "gamma" was still reported depends on where the thread was. */
  if (said.find ("I gamma;") != std::string::npos)
    said.erase (said.find ("I gamma;"), 8);
  EXPECT_EQ (said, "I beta;error 3 received error or hang up from event source;");
}

} // namespace
