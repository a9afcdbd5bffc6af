/* The benchmark programs still run: each one briefly, checking only that it
 * ends well and reports its figures. Speed is never asserted here. */
#include "support/test-support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

TEST (BenchSmoke, StoreBenchmarkLoadsEveryFileWithEveryReader)
{
  stw::test::TempDir dir;
  int status = 0;
  std::string out = run_in (dir.path (), std::string (STW_BENCH_STORE) +
                                           " --benchmark_filter=store/load/ --benchmark_min_time=0.0001"
                                           " --benchmark_format=json 2>/dev/null",
                            status);
  EXPECT_EQ (status, 0);
  EXPECT_EQ (out.find ("\"error_occurred\": true"), std::string::npos) << out;
  for (const char *name : {"realistic60/yx", "large5000/gkeyfile", "escaped/inih"})
    EXPECT_NE (out.find (std::string ("store/load/") + name), std::string::npos) << name;
}

TEST (BenchSmoke, EventHarnessTimesWatcherAndFloorOnEveryEvent)
{
  /* The test variant of the watcher reads securitytokens.conf in its
   * working directory, which the harness writes. */
  stw::test::TempDir dir;
  int status = 0;
  std::string out = run_in (dir.path (), std::string (STW_BENCH_EVENTS) + " latency --events 3 --runs 1" +
                                           " --watcher " + STW_WATCHER_TEST_BINARY +
                                           " --config securitytokens.conf --floor " + STW_BENCH_FLOOR +
                                           " --module " + STW_VTOKEN_MODULE + " 2>/dev/null",
                            status);
  EXPECT_EQ (status, 0) << out;
  for (const char *impl : {"watcher", "floor"}) {
    std::string missed = std::string ("{\"figure\": \"latency.block.missed_events\", \"impl\": \"") + impl +
                         "\", \"run\": 1, \"value\": 0,";
    EXPECT_NE (out.find (missed), std::string::npos) << impl << "\n" << out;
  }
}

} // namespace
