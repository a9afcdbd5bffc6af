/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Helpers for the token monitor tests. */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/glib-ptr.h"
#include "support/child-process.h"
#include "token/securitytokenmonitor-private.h"

namespace stw::test {

using MonitorPtr = GObjectPtr<ScSecurityTokenMonitor>;

inline ScSecurityTokenMonitorPrivate *
priv_of (ScSecurityTokenMonitor *monitor)
{
  return monitor->priv;
}

/* Runs the default main context until done() holds; false after a generous
 * timeout. */
inline bool
run_until (const std::function<bool ()> &done, std::chrono::seconds timeout = std::chrono::seconds (20))
{
  auto deadline = std::chrono::steady_clock::now () + timeout;
  while (!done ())
    {
      if (std::chrono::steady_clock::now () > deadline)
        return false;
      if (!g_main_context_iteration (nullptr, FALSE))
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
  return true;
}

/* In a child: leave with status 1 when a check has failed so far, so that
 * an exit(0) further on cannot hide it. */
inline void
exit_if_failed ()
{
  if (::testing::Test::HasFailure ())
    {
      fflush (nullptr);
      _exit (1);
    }
}

/* Names of the monitor's token table. */
inline std::vector<std::string>
table_names (ScSecurityTokenMonitor *monitor)
{
  std::vector<std::string> names;
  GHashTableIter iter;
  gpointer key;
  g_hash_table_iter_init (&iter, monitor->priv->tokens_by_name);
  while (g_hash_table_iter_next (&iter, &key, nullptr))
    names.push_back (static_cast<const char *> (key));
  std::sort (names.begin (), names.end ());
  return names;
}

} // namespace stw::test
