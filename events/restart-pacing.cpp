/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "restart-pacing.h"

#include <algorithm>
#include <sys/wait.h>

namespace stw::events {

// Chooses between giving up and a growing delay, from how long the run lasted and how it ended;
// any end that is not a setup failure clears the failure count.
RestartPacing::Decision
RestartPacing::after_end (gint64 ran_us, std::optional<int> wait_status)
{
  bool setup_failed = !wait_status || (WIFEXITED (*wait_status) && WEXITSTATUS (*wait_status) == 1);
  setup_failures_ = setup_failed ? setup_failures_ + 1 : 0;
  if (setup_failures_ >= kSetupFailureLimit)
    return {true, 0};

  if (ran_us >= kSteadyRunUs)
    next_delay_s_ = kFirstDelayS;
  // Taken before the doubling, so short runs wait 1, 2, 4, 8, 16, then 30 s.
  Decision decision{false, next_delay_s_};
  next_delay_s_ = std::min (next_delay_s_ * 2, kLongestDelayS);
  return decision;
}

} // namespace stw::events
