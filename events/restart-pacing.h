/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* When to start the watcher again after it ended: after 1 s, doubling up
 * to 30 s while it keeps ending, back to 1 s once a run lasted a minute.
 * Status 1 is the watcher's "could not set myself up"; five of those in a
 * row (or five starts that failed) and trying again is pointless. */
#pragma once

#include <glib.h>
#include <optional>

namespace stw::events {

class RestartPacing {
public:
  static constexpr unsigned kFirstDelayS = 1;
  static constexpr unsigned kLongestDelayS = 30;
  static constexpr gint64 kSteadyRunUs = 60 * G_USEC_PER_SEC;
  static constexpr unsigned kSetupFailureLimit = 5;

  struct Decision {
    bool give_up = false;
    unsigned delay_s = 0; /* when not giving up */
  };

  /* The watcher ran for ran_us and ended with this wait status; nullopt:
   * it could not be started at all. */
  Decision after_end (gint64 ran_us, std::optional<int> wait_status);

private:
  unsigned next_delay_s_ = kFirstDelayS;
  unsigned setup_failures_ = 0;
};

} // namespace stw::events
