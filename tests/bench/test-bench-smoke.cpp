/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The benchmark programs still run: each one briefly, checking only that it
 * ends well and reports its figures. Speed is never asserted here. */
#include "support/test-support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

/* Runs a shell command line in dir; its standard output, and the exit
 * status in ret_status. */
std::string run_in (const std::string &dir, const std::string &command, int &ret_status)
{
  std::string line = "cd '" + dir + "' && " + command;
  FILE *p = popen (line.c_str (), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread (buf, 1, sizeof buf, p)) > 0)
    out.append (buf, n);
  ret_status = p ? pclose (p) : -1;
  return out;
}

/* The value of the harness's line for figure and impl in run 1, if any. */
std::optional<double> figure_value (const std::string &out, const std::string &figure, const std::string &impl)
{
  std::string start = "{\"figure\": \"" + figure + "\", \"impl\": \"" + impl + "\", \"run\": 1, \"value\": ";
  size_t at = out.find (start);
  if (at == std::string::npos)
    return std::nullopt;
  return std::strtod (out.c_str () + at + start.size (), nullptr);
}

/* The store harness checks each reader's result (every key found) and
 * ends with an error when one falls short. */
TEST (BenchSmoke, StoreBenchmarkReadsEveryFileWholeWithEveryReader)
{
  stw::test::TempDir dir;
  int status = 0;
  std::string out =
    run_in (dir.path (), std::string (STW_BENCH_STORE) + " --runs 1 --min-time 0 --only load_read 2>&1", status);
  EXPECT_EQ (status, 0) << out;
  for (const char *file : {"realistic60", "large5000", "escaped"})
    for (const char *impl : {"yx", "gkeyfile", "inih"})
      EXPECT_GT (figure_value (out, std::string ("store.load_read.") + file, impl).value_or (0), 0)
        << file << " " << impl << "\n"
        << out;
}

const char *const kPrograms[] = {"watcher", "floor", "design-floor", "lean-floor"};

/* Runs the event harness on the test variant of the watcher, which reads
 * securitytokens.conf in its working directory, the one the harness
 * writes. */
std::string run_events (const stw::test::TempDir &dir, const std::string &arguments, int &ret_status)
{
  return run_in (dir.path (),
                 std::string (STW_BENCH_EVENTS) + " " + arguments + " --watcher " + STW_WATCHER_TEST_BINARY +
                   " --config securitytokens.conf --floor " + STW_BENCH_FLOOR + " --design-floor " +
                   STW_BENCH_DESIGN_FLOOR + " --module " + STW_VTOKEN_MODULE + " --capture " +
                   STW_SYSLOG_CAPTURE_LIBRARY + " 2>/dev/null",
                 ret_status);
}

TEST (BenchSmoke, EventHarnessTimesWatcherAndTheFloorsOnEveryEvent)
{
  stw::test::TempDir dir;
  int status = 0;
  std::string out = run_events (dir, "latency --events 3 --runs 1", status);
  EXPECT_EQ (status, 0) << out;
  for (const char *impl : kPrograms)
    EXPECT_EQ (figure_value (out, "latency.block.missed_events", impl), 0.0) << impl << "\n" << out;
  EXPECT_TRUE (figure_value (out, "latency.block.insert.difference_design.median", "watcher")) << out;
}

/* Both logging modes: the programs run in the private /dev, every event
 * reaches all three, the watcher's lines reach the listener, and start-up
 * ends for all three (the watcher's through the listener or the capture). */
class BenchSmokeLogging : public testing::TestWithParam<const char *> {};

TEST_P (BenchSmokeLogging, EventHarnessRunsInLoggingMode)
{
  ASSERT_EQ (geteuid (), 0u) << "the logging modes need root for their private namespaces";
  const std::string mode = GetParam ();
  stw::test::TempDir dir;
  int status = 0;
  std::string out = run_events (dir, "latency --events 3 --runs 1 --logging " + mode, status);
  EXPECT_EQ (status, 0) << out;
  for (const char *impl : kPrograms)
    EXPECT_EQ (figure_value (out, "latency.block.missed_events", impl), 0.0) << impl << "\n" << out;
  EXPECT_NE (out.find ("\"logging\": \"" + mode + "\", \"load\": "), std::string::npos) << out;
  auto datagrams = figure_value (out, "latency.block.datagrams_per_event", "watcher");
  if (mode == "listener")
    EXPECT_GT (datagrams.value_or (0), 0) << out;
  else
    EXPECT_FALSE (datagrams) << out;

  out = run_events (dir, "startup --runs 1 --logging " + mode, status);
  EXPECT_EQ (status, 0) << out;
  for (const char *impl : kPrograms)
    EXPECT_GT (figure_value (out, "startup.ms", impl).value_or (0), 0) << impl << "\n" << out;
}

/* The paced figures, each program alone: free and pinned, with perf
 * counting the system calls, and under callgrind (the watcher only: the
 * slowest to settle there). */
TEST_P (BenchSmokeLogging, PacedFiguresOfEveryProgram)
{
  ASSERT_EQ (geteuid (), 0u) << "the logging modes need root for their private namespaces";
  const std::string mode = GetParam ();
  stw::test::TempDir dir;
  int status = 0;
  std::string out = run_events (dir, "throughput --seconds 0.2 --runs 1 --logging " + mode, status);
  EXPECT_EQ (status, 0) << out;
  for (const char *impl : kPrograms)
    for (const char *figure : {"throughput.paced_cycles_per_s", "throughput.pinned.paced_cycles_per_s"})
      EXPECT_GT (figure_value (out, figure, impl).value_or (0), 0) << figure << " " << impl << "\n" << out;

  out = run_events (dir, "syscalls --events 4 --runs 1 --logging " + mode, status);
  EXPECT_EQ (status, 0) << out;
  for (const char *impl : kPrograms) {
    EXPECT_GT (figure_value (out, "syscalls.per_event", impl).value_or (0), 0) << impl << "\n" << out;
    EXPECT_EQ (figure_value (out, "syscalls.lost_or_doubled", impl), 0.0) << impl << "\n" << out;
  }

  out = run_events (dir, "instructions --events 2 --only watcher --logging " + mode, status);
  EXPECT_EQ (status, 0) << out;
  EXPECT_GT (figure_value (out, "instructions.per_event", "watcher").value_or (0), 1000) << out;
}

INSTANTIATE_TEST_SUITE_P (Modes, BenchSmokeLogging, testing::Values ("none", "listener"),
                          [] (const testing::TestParamInfo<const char *> &info) { return std::string (info.param); });

} // namespace
