/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* When sctoken-events starts its watcher again, and when it gives up. */
#include "restart-pacing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace stw::events {
namespace {

// Feeds RestartPacing scripted sequences of watcher ends and checks each answer, a delay in
// seconds or giving up. Each PacingCase is one sequence, which the parameterized test plays in
// order through a single RestartPacing, so an expected value can depend on the ends before it. Run
// times and wait statuses are plain numbers from the table, so no watcher has to run.
constexpr int kGiveUp = -1;

/* One end of the watcher: how long it ran, its wait status (nullopt: it
 * could not be started), and the delay before the next start in seconds
 * or kGiveUp. */
struct End {
  int ran_s;
  std::optional<int> wait_status;
  int expected;
};

// A wait status holds the exit code in its second byte, so exit_status (1) is 256.
constexpr int
exit_status (int code)
{
  return code << 8;
}
constexpr int
killed_by (int signal_number)
{
  return signal_number;
}

struct PacingCase {
  const char *name;
  std::vector<End> ends;
};

void
PrintTo (const PacingCase &c, std::ostream *os)
{
  *os << c.name;
}

// Delays double until 32 would follow 16, where 30 is the cap. A run of 59 s keeps the delay at
// 30, one of 60 s brings it back to 1. In AnotherEndBreaksTheRow the signal restarts the count of
// failures but not the delay, so giving up takes five more.
const PacingCase kPacingCases[] = {
  {"DoublesUpTo30",
   {{0, exit_status (0), 1},
    {2, exit_status (0), 2},
    {0, killed_by (9), 4},
    {5, exit_status (0), 8},
    {0, exit_status (0), 16},
    {0, exit_status (0), 30},
    {59, exit_status (0), 30}}},
  {"AMinuteOfRunningStartsAgainAt1",
   {{0, exit_status (0), 1},
    {0, exit_status (0), 2},
    {0, exit_status (0), 4},
    {60, exit_status (0), 1},
    {0, exit_status (0), 2},
    {3600, killed_by (9), 1}}},
  {"FiveSetupFailuresGiveUp",
   {{0, exit_status (1), 1},
    {0, exit_status (1), 2},
    {0, exit_status (1), 4},
    {0, exit_status (1), 8},
    {0, exit_status (1), kGiveUp}}},
  {"AnotherEndBreaksTheRow",
   {{0, exit_status (1), 1},
    {0, exit_status (1), 2},
    {0, exit_status (1), 4},
    {0, exit_status (1), 8},
    {0, killed_by (15), 16},
    {0, exit_status (1), 30},
    {0, exit_status (1), 30},
    {0, exit_status (1), 30},
    {0, exit_status (1), 30},
    {0, exit_status (1), kGiveUp}}},
  {"FailedStartsCountAsSetupFailures",
   {{0, std::nullopt, 1},
    {0, exit_status (1), 2},
    {0, std::nullopt, 4},
    {0, std::nullopt, 8},
    {0, exit_status (1), kGiveUp}}},
  {"OtherStatusesNeverGiveUp",
   {{0, exit_status (2), 1},
    {0, killed_by (9), 2},
    {0, exit_status (2), 4},
    {0, killed_by (6), 8},
    {0, exit_status (0), 16},
    {0, exit_status (2), 30}}},
};

class restart_pacing : public ::testing::TestWithParam<PacingCase> {};

TEST_P (restart_pacing, DelaysAndGivingUp)
{
  RestartPacing pacing;
  int n = 0;
  for (const End &end : GetParam ().ends)
    {
      SCOPED_TRACE ("end " + std::to_string (++n));
      // Widened before the multiplication: 3600 s is 3,600,000,000 µs, more than a 32-bit int
      // holds.
      auto decision = pacing.after_end (gint64 (end.ran_s) * G_USEC_PER_SEC, end.wait_status);
      if (end.expected == kGiveUp)
        EXPECT_TRUE (decision.give_up);
      else
        {
          EXPECT_FALSE (decision.give_up);
          EXPECT_EQ (decision.delay_s, unsigned (end.expected));
        }
    }
}

INSTANTIATE_TEST_SUITE_P (cases, restart_pacing, ::testing::ValuesIn (kPacingCases),
                          [] (const auto &info) { return std::string (info.param.name); });

} // namespace
} // namespace stw::events
