/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Helpers for the token monitor tests. */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <sys/stat.h>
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

/* Whether the monitor's module is the file at path: loaded by that path, or,
 * run as root, through the descriptor of the file the monitor checked,
 * which stays open with the module. */
inline ::testing::AssertionResult
loaded_from (ScSecurityTokenMonitor *monitor, const std::string &path)
{
  ScSecurityTokenMonitorPrivate *priv = monitor->priv;
  if (!priv->module)
    return ::testing::AssertionFailure () << "no module";
  std::string loaded = priv->module->dllName;
  if (geteuid () != 0)
    {
      if (loaded == path)
        return ::testing::AssertionSuccess ();
      return ::testing::AssertionFailure () << "loaded " << loaded << ", not " << path;
    }
  struct stat held, named;
  if (!priv->driver_file || fstat (priv->driver_file.get (), &held) != 0 || stat (path.c_str (), &named) != 0)
    return ::testing::AssertionFailure () << "no driver file held for " << path;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return ::testing::AssertionFailure () << "the file held is not " << path;
  std::string through = "/proc/self/fd/" + std::to_string (priv->driver_file.get ());
  if (loaded != through || priv->driver_spec != "library=\"" + through + "\"")
    return ::testing::AssertionFailure ()
           << "loaded " << loaded << " with spec " << priv->driver_spec << ", not " << through;
  return ::testing::AssertionSuccess ();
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
