/* Monitor start-up on the configured driver road, with real NSS and the
 * virtual driver; and what a started monitor reports until it stops. A
 * started monitor ends the process when it stops, so those tests run in a
 * child process. */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "monitor-helpers.h"
#include "support/test-support.h"
#include "support/virtual-tokens.h"
#include "syslog-lines.h"

namespace {

using namespace stw::test;
using stw::GUniquePtr;

struct Seen {
  std::vector<std::string> events; /* "I name" / "R name" */
};

void
connect_recorder (ScSecurityTokenMonitor *monitor, Seen *seen)
{
  g_signal_connect (monitor, "security-token-inserted", G_CALLBACK (+[] (ScSecurityTokenMonitor *, ScSecurityToken *token, gpointer data) {
                      GUniquePtr<char> name (sc_security_token_get_name (token));
                      static_cast<Seen *> (data)->events.push_back (std::string ("I ") + name.get ());
                    }), seen);
  g_signal_connect (monitor, "security-token-removed", G_CALLBACK (+[] (ScSecurityTokenMonitor *, ScSecurityToken *token, gpointer data) {
                      GUniquePtr<char> name (sc_security_token_get_name (token));
                      static_cast<Seen *> (data)->events.push_back (std::string ("R ") + name.get ());
                    }), seen);
}

TEST (MonitorStart, ConfiguredDriverReportsEventsAndStopEndsTheProcess)
{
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
    EXPECT_EQ (syslog_lines_without_waits (), std::vector<std::string> ({
                                  pid_line ("initializing security token monitor \n"),
                                  pid_line ("attempting to load NSS database '/etc/pki/nssdb' \n"),
                                  pid_line ("NSS database sucessfully loaded \n"),
                                  pid_line ("attempting to load driver... \n"),
                                  pid_line ("loading security token driver using spec '" + spec + "' \n"),
                                  pid_line ("security token monitor started \n"),
                                }));

    /* One entry per distinct name over every slot, empty slots included. */
    ScSecurityToken *alpha =
      static_cast<ScSecurityToken *> (g_hash_table_lookup (priv->tokens_by_name, "alpha"));
    ASSERT_NE (alpha, nullptr);
    EXPECT_EQ (sc_security_token_get_slot_id (alpha), 2u) << "a later slot of the same name replaces";
    EXPECT_EQ (g_hash_table_size (priv->tokens_by_name), 2u);

    clear_syslog_lines ();
    EXPECT_TRUE (sc_security_token_monitor_start (monitor.get (), nullptr));
    EXPECT_EQ (syslog_lines_without_waits (), std::vector<std::string> ({pid_line ("security token monitor already started \n")}));
    EXPECT_EQ (priv->state, SC_SECURITY_TOKEN_MONITOR_STATE_STARTED);

    Seen seen;
    connect_recorder (monitor.get (), &seen);
    tokens.insert (1, "beta");
    ASSERT_TRUE (run_until ([&] { return seen.events.size () >= 1; }));
    EXPECT_EQ (sc_security_token_get_state (
                 static_cast<ScSecurityToken *> (g_hash_table_lookup (priv->tokens_by_name, "beta"))),
               SC_SECURITY_TOKEN_STATE_INSERTED);
    tokens.remove (1);
    ASSERT_TRUE (run_until ([&] { return seen.events.size () >= 2; }));
    EXPECT_EQ (seen.events, std::vector<std::string> ({"I beta", "R beta"}));
    EXPECT_EQ (g_hash_table_lookup (priv->tokens_by_name, "beta"), nullptr);

    exit_if_failed ();
    sc_security_token_monitor_stop (monitor.get ());
    ADD_FAILURE () << "stop returned";
    _exit (2);
  });
  EXPECT_TRUE (exited_with (status, 0)) << describe_status (status);
}

} // namespace
