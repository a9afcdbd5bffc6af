/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The actions set in the configuration files: section [Actions], keys
 * OnInsert and OnRemove, looked up in the user's file, then in the
 * system's. A key the user's file sets, even to nothing, hides the
 * system's, so that a user can turn off an action the system sets. */
#pragma once

#include <optional>
#include <string>

namespace stw::events {

/* A command as written in a file, with where it came from. */
struct ConfiguredCommand {
  std::string text;
  std::string origin; /* "FILE: KEY", for messages */
};

struct ConfiguredActions {
  std::optional<ConfiguredCommand> on_insert;
  std::optional<ConfiguredCommand> on_remove;
};

/* A missing file sets nothing. A file that exists but cannot be read is
 * bad input: false, with the reason on standard error. */
bool read_configured_actions (const std::string &user_file, const std::string &system_file,
                              ConfiguredActions &ret_actions);

} // namespace stw::events
