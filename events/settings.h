/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What sctoken-events is asked to do: from its command line (options.cpp),
 * else from its configuration files (configuration.cpp). */
#pragma once

#include <string>
#include <vector>

namespace stw::events {

/* A command run for each event of one kind. */
struct ActionCommand {
  std::string text;              /* as the user wrote it, for messages */
  std::vector<std::string> argv; /* split; empty: no action */

  bool empty () const { return argv.empty (); }
};

struct Settings {
  bool quiet = false;
  ActionCommand on_insert;
  ActionCommand on_remove;
};

/* Where the configuration files are. */
struct SettingsPaths {
  std::string user_config;   /* the user's file */
  std::string system_config; /* the file in the system configuration directory */
  std::string watcher;       /* the watcher's path, for --version */
};

enum class SettingsResult {
  run,       /* settings read: go on */
  done,      /* --help or --version answered */
  bad_input, /* explained on standard error */
};

/* Reads the command line and, for the actions it leaves unset, the
 * configuration files. */
SettingsResult read_settings (int argc, char **argv, const SettingsPaths &paths, Settings &ret_settings);

} // namespace stw::events
