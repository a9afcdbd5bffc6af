/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Soak: insert/remove cycles through the real watcher on the virtual
 * driver, every letter checked, resident memory sampled at the start and
 * at the end. Run by scripts/soak (not part of the test run: it takes
 * minutes). STW_SOAK_CYCLES sets the number of cycles (default 10000).
 *
 * NSS itself keeps memory for every token it sees (its slot keeps what each
 * new token's set-up allocates until the module goes), so the same cycles
 * also run in NSS alone (nss-insert-loop), and the watcher's growth beyond
 * that baseline must stay under 1% of its size. */
#include "support/watcher-process.h"

#include "support/test-support.h"
#include "support/virtual-tokens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/wait.h>

namespace stw::test {
namespace {

/* The baseline's "START WARM END" figures, or nothing. */
std::optional<std::array<long, 3>>
nss_alone (int cycles, int warm_up, const std::string &dir)
{
  std::string out = dir + "/baseline.out";
  ChildSetup setup;
  setup.out_file = out;
  bool ran =
    exited_with (run_child ({STW_NSS_INSERT_LOOP, VirtualTokens::module_path (), VirtualTokens::command_path (),
                             std::to_string (cycles), std::to_string (warm_up)},
                            setup),
                 0);
  std::array<long, 3> figures{};
  std::istringstream in (read_file (out));
  if (!ran || !(in >> figures[0] >> figures[1] >> figures[2]))
    return std::nullopt;
  return figures;
}

int
cycles_wanted ()
{
  const char *text = getenv ("STW_SOAK_CYCLES");
  return text && *text ? atoi (text) : 10000;
}

TEST (soak, EveryLetterArrivesAndMemoryStaysFlat)
{
  const int cycles = cycles_wanted ();
  /* Memory that the first cycles settle (allocator arenas, NSS's slot and
   * session caches) is not growth; it is sampled once they are done. */
  const int warm_up = std::min (100, cycles / 10);

  VirtualTokens tokens (1);
  TempDir dir;
  dir.write ("securitytokens.conf", std::string ("[SecurityTokens]\nDriver=") + VirtualTokens::module_path () + "\n");
  WatcherProcess watcher (dir.path ());
  ASSERT_TRUE (watcher.started ());
  ASSERT_TRUE (watcher.wait_until_ready ()) << watcher.stderr_text ();
  ASSERT_TRUE (watcher.wait_for_log (watcher.monitor_line ("security token monitor started")));

  const long rss_at_start = resident_kb (watcher.pid ());
  long rss_after_warm_up = rss_at_start;
  long letters = 0;
  auto began = std::chrono::steady_clock::now ();
  for (int i = 0; i < cycles; i++)
    {
      if (i == warm_up)
        rss_after_warm_up = resident_kb (watcher.pid ());
      tokens.insert (0, "soak-" + std::to_string (i));
      ASSERT_EQ (watcher.read_output (1), "I") << "cycle " << i;
      tokens.remove (0);
      ASSERT_EQ (watcher.read_output (1), "R") << "cycle " << i;
      letters += 2;
    }
  const long rss_at_end = resident_kb (watcher.pid ());
  double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now () - began).count ();

  watcher.send (SIGTERM);
  auto status = watcher.wait_exit ();
  ASSERT_TRUE (status && WIFEXITED (*status) && WEXITSTATUS (*status) == 0) << describe_status (status);
  EXPECT_EQ (watcher.read_to_end (), std::optional<std::string> ("")) << "letters beyond the cycles";

  printf ("soak: %d cycles, %ld letters checked in %.1f s\n", cycles, letters, seconds);
  printf ("soak: watcher resident memory %ld kB at start, %ld kB after %d warm-up cycles, %ld kB at the end: "
          "%+ld kB, %.2f%% since the warm-up (%.2f%% since the start)\n",
          rss_at_start, rss_after_warm_up, warm_up, rss_at_end, rss_at_end - rss_after_warm_up,
          100.0 * (rss_at_end - rss_after_warm_up) / rss_after_warm_up,
          100.0 * (rss_at_end - rss_at_start) / rss_at_start);

  auto baseline = nss_alone (cycles, warm_up, dir.path ());
  ASSERT_TRUE (baseline) << "the NSS baseline did not run";
  const long nss_growth = (*baseline)[2] - (*baseline)[1];
  printf ("soak: NSS alone, same cycles: %ld kB at start, %ld kB after the warm-up, %ld kB at the end: %+ld kB\n",
          (*baseline)[0], (*baseline)[1], (*baseline)[2], nss_growth);
  const double beyond = 100.0 * (rss_at_end - rss_after_warm_up - nss_growth) / rss_after_warm_up;
  printf ("soak: the watcher's growth beyond NSS's own: %.2f%% of its size\n", beyond);
  EXPECT_LT (beyond, 1.0);
}

} // namespace
} // namespace stw::test
