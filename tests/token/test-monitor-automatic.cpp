/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The automatic driver road (no configured path), on the test-paths build
 * of the library: NSS database "./nssdb" and default driver
 * "./pkcs11/libcravokpk11.so", relative to the working directory. Each test
 * runs in a child with a scratch working directory of its own. */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "monitor-helpers.h"
#include "support/nss-module.h"
#include "support/test-support.h"
#include "support/virtual-tokens.h"
#include "support/syslog-lines.h"

namespace {

using namespace stw::test;
using stw::GUniquePtr;

// The tests start a monitor made with a null path and check which module it takes, or which error
// and log lines a failed start leaves. The parent fills a scratch directory, and places virtual
// tokens where a test needs them, before the child enters that directory and runs the body. A body
// reports through its exit status: where the start succeeds it calls exit_if_failed and then stops
// the monitor, which is expected to end the process with status 0. An _exit (2) after that marks a
// stop that returned.
const char kDefaultDriver[] = "./pkcs11/libcravokpk11.so";

/* Runs body in a child whose working directory is a fresh one, set up by
 * prepare. */
int
in_scratch_directory (const std::function<void (const TempDir &)> &prepare, const std::function<void ()> &body)
{
  TempDir dir;
  // Runs in the parent before the directory is entered, so prepare must name its files through dir
  // and not relative to the working directory.
  prepare (dir);
  return run_in_child ([&] {
    // Only the child changes directory, so later tests keep the parent's. Status 3 tells a failed
    // chdir apart from the 2 of a stop that returned.
    if (chdir (dir.path ().c_str ()) != 0)
      _exit (3);
    body ();
  });
}

// An ASSERT leaves only this function, so after a failed mkdir the failure is recorded and the
// caller still goes on to start the child.
void
place_default_driver (const TempDir &dir, const std::string &contents)
{
  ASSERT_EQ (mkdir (dir.file ("pkcs11").c_str (), 0700), 0);
  // The name repeats the tail of kDefaultDriver; the two have to change together.
  write_file (dir.file ("pkcs11/libcravokpk11.so"), contents);
}

// Puts path into the spec as it stands, without escaping, so it fits only paths free of quotes and
// backslashes, as kDefaultDriver is.
std::string
spec_line (const std::string &path)
{
  return pid_line ("loading security token driver using spec 'library=\"" + path + "\"' \n");
}

TEST (MonitorAutomatic, NoDriverAnywhere)
{
  int status = in_scratch_directory (
    [] (const TempDir &) {},
    [] {
      MonitorPtr monitor (sc_security_token_monitor_new (nullptr));
      GUniquePtr<GError> error;
      EXPECT_FALSE (sc_security_token_monitor_start (monitor.get (), stw::GErrorOut (error)));
      ASSERT_NE (error, nullptr);
      EXPECT_EQ (error->domain, SC_SECURITY_TOKEN_MONITOR_ERROR);
      EXPECT_EQ (error->code, SC_SECURITY_TOKEN_MONITOR_ERROR_DRIVER);
      EXPECT_STREQ (error->message, "no suitable security token driver could be found");
      EXPECT_EQ (priv_of (monitor.get ())->state, SC_SECURITY_TOKEN_MONITOR_STATE_STOPPED);
      // The log below shows that NSS came up, so these two checks show that the failed start took
      // it down again.
      EXPECT_FALSE (priv_of (monitor.get ())->nss_initialized);
      EXPECT_FALSE (NSS_IsInitialized ());
      // The whole log is compared, so a spec line would fail the test: with no file in the default
      // place, no load is attempted.
      EXPECT_EQ (syslog_lines (), std::vector<std::string> ({
                                    pid_line ("initializing security token monitor \n"),
                                    pid_line ("attempting to load NSS database './nssdb' \n"),
                                    pid_line ("NSS database sucessfully loaded \n"),
                                    pid_line ("attempting to load driver... \n"),
                                    pid_line ("security token monitor could not be completely started \n"),
                                    pid_line ("security token monitor stopped \n"),
                                  }));
    });
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status);
}

TEST (MonitorAutomatic, DefaultDriverFileIsLoaded)
{
  // The token sits in the second of two slots, so the start has to look past the empty slot 0 to
  // find it.
  VirtualTokens tokens (2);
  tokens.insert (1, "alpha");
  int status = in_scratch_directory (
    [] (const TempDir &dir) { place_default_driver (dir, read_file (VirtualTokens::module_path ())); },
    [] {
      MonitorPtr monitor (sc_security_token_monitor_new (nullptr));
      GUniquePtr<GError> error;
      ASSERT_TRUE (sc_security_token_monitor_start (monitor.get (), stw::GErrorOut (error)))
        << (error ? error->message : "");
      EXPECT_TRUE (logged (spec_line (kDefaultDriver)));
      EXPECT_TRUE (loaded_from (monitor.get (), kDefaultDriver));
      EXPECT_TRUE (g_hash_table_contains (priv_of (monitor.get ())->tokens_by_name, "alpha"));
      // Has to come before the stop, which ends the process with status 0 and would hide failed
      // expectations.
      exit_if_failed ();
      sc_security_token_monitor_stop (monitor.get ());
      _exit (2);
    });
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status);
}

TEST (MonitorAutomatic, DefaultDriverFileThatDoesNotLoad)
{
  int status =
    in_scratch_directory ([] (const TempDir &dir) { place_default_driver (dir, "not a library\n"); },
                          [] {
                            MonitorPtr monitor (sc_security_token_monitor_new (nullptr));
                            GUniquePtr<GError> error;
                            EXPECT_FALSE (sc_security_token_monitor_start (monitor.get (), stw::GErrorOut (error)));
                            ASSERT_NE (error, nullptr);
                            EXPECT_EQ (error->code, SC_SECURITY_TOKEN_MONITOR_ERROR_DRIVER);
                            EXPECT_TRUE (logged (spec_line (kDefaultDriver)));
                            EXPECT_TRUE (logged (pid_line ("module found but not loaded?! \n")));
                            std::string path_named =
                              std::string ("security token driver '") + kDefaultDriver + "' could not be loaded";
                            // The log adds the error's text after a dash when there is a separate
                            // text; otherwise the error is the sentence naming the path, and the
                            // log has that sentence alone.
                            EXPECT_TRUE (logged (pid_line (path_named + " - " + error->message + " \n"))
                                         || (error->message == path_named && logged (pid_line (path_named + " \n"))))
                              << error->message;
                            EXPECT_FALSE (NSS_IsInitialized ());
                          });
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status);
}

/* A module already in NSS's list that can hold removable tokens is taken
 * before any file is tried. */
TEST (MonitorAutomatic, LoadedRemovableModuleIsTaken)
{
  VirtualTokens tokens (1);
  tokens.insert (0, "alpha");
  // The file in the default place cannot be loaded, so a start that went on to it would fail.
  int status =
    in_scratch_directory ([] (const TempDir &dir) { place_default_driver (dir, "not a library\n"); },
                          [] {
                            NssModule nss ("./nssdb", VirtualTokens::module_path ());
                            ASSERT_TRUE (nss.loaded ());
                            MonitorPtr monitor (sc_security_token_monitor_new (nullptr));
                            clear_syslog_lines ();
                            ASSERT_TRUE (sc_security_token_monitor_start (monitor.get (), nullptr));
                            // The same pointer, not merely the same library: the monitor took the
                            // module from NSS's list and did not load a second one.
                            EXPECT_EQ (priv_of (monitor.get ())->module.get (), nss.get ());
                            EXPECT_FALSE (logged (spec_line (kDefaultDriver)));
                            EXPECT_TRUE (g_hash_table_contains (priv_of (monitor.get ())->tokens_by_name, "alpha"));
                            exit_if_failed ();
                            sc_security_token_monitor_stop (monitor.get ());
                            _exit (2);
                          });
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status);
}

} // namespace
