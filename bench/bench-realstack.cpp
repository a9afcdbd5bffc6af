/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The real smart-card stack: a virtual card inserted and removed through
 * pcscd, vpcd and OpenSC's PKCS #11 module, seen at once by the watcher, the
 * floor and pcsc_scan.
 *
 *   bench-realstack --watcher PROGRAM --config FILE --floor PROGRAM
 *                   --card SCRIPT [--events N] [--runs R] [--solo-runs S] [--solo-events M]
 *
 * An insertion is timed from the card's "connected" (vpcd has accepted it),
 * a removal from the end of the card's process (its connection is closed).
 * After the R runs with all three, S runs each of the watcher alone and of
 * the floor alone with pcsc_scan.
 * Prints the JSON lines of bench-events; with no usable stack (packages
 * missing, not root, another pcscd on this host) it says why on standard
 * error and prints nothing. It takes the host's pcscd lock, as the tests on
 * the stack do, for its whole run. */
#include "child-process.h"
#include "figures.h"
#include "support/pcsc-stack.h"
#include "stats.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace stw::bench;
using namespace std::chrono_literals;

namespace {

const char kPcscScan[] = "/usr/bin/pcsc_scan";
const char kStdbuf[] = "/usr/bin/stdbuf";
const char kPython[] = "/usr/bin/python3";

struct Options {
  std::string watcher, config, floor, card;
  int events = 100;
  int runs = 2;
  int solo_runs = 0;
  int solo_events = 0; /* 0: as many as --events */
} options;

/* pcscd in the foreground with its own reader configuration, without its
 * debug lines, which would cost it time. */
class Pcscd {
public:
  explicit Pcscd (const std::string &dir) : stack_ (dir, false)
  {
    if (!stack_.running ())
      throw std::runtime_error ("pcscd did not start: " + stack_.log_tail ());
  }
  int port () const { return stack_.port (0); }

private:
  stw::test::PcscStack stack_;
};

std::string random_guid (std::mt19937 &rng)
{
  static const char hex[] = "0123456789ABCDEF";
  std::string guid;
  for (int i = 0; i < 32; i++)
    guid += hex[rng () % 16];
  return guid;
}

/* Inserts a card into reader 0; returns it with the time vpcd took it. */
std::unique_ptr<ChildProcess> insert_card (const Pcscd &pcscd, std::mt19937 &rng, Clock::time_point &ret_when)
{
  /* The card's own log would fill a pipe nobody drains while it is in. */
  auto card = std::make_unique<ChildProcess> (
    "card",
    std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", kPython, options.card, "--port",
                             std::to_string (pcscd.port ()), "--guid", random_guid (rng)},
    std::vector<std::string>{});
  auto deadline = Clock::now () + 20s;
  while (card->text ().find ("connected") == std::string::npos) {
    if (!card->alive () || Clock::now () > deadline)
      throw std::runtime_error ("the virtual card did not connect: " + card->errors ());
    wait_for_output ({card.get ()}, Clock::now () + 50ms);
  }
  ret_when = card->take ()->when;
  return card;
}

Clock::time_point remove_card (std::unique_ptr<ChildProcess> &card)
{
  (void) card->stop ();
  Clock::time_point when = Clock::now ();
  card.reset ();
  return when;
}

char pcsc_scan_letter (const std::string &line)
{
  if (line.find ("Card inserted") != std::string::npos)
    return 'I';
  if (line.find ("Card removed") != std::string::npos)
    return 'R';
  return 0;
}

/* One run with the given NSS clients (watcher, floor or both) and
 * pcsc_scan watching at once. With one client only, its figures are also
 * given against pcsc_scan's for the same events, under "realstack.solo". */
void run (int run_index, std::mt19937 &rng, bool with_watcher, bool with_floor)
{
  std::string dir = std::filesystem::temp_directory_path () / ("stw-bench-pcsc-" + std::to_string (getpid ()));
  std::filesystem::create_directories (dir);
  Pcscd pcscd (dir);

  std::ofstream (options.config, std::ios::trunc)
    << "# Written by bench-realstack.\n[SecurityTokens]\nEnabled=true\nDriver=" << stw::test::opensc_module_path ()
    << "\n";
  /* Every client's letters timed at its own read. */
  ChildOptions timed;
  timed.own_reader = true;
  std::unique_ptr<ChildProcess> watcher, floor;
  std::vector<ChildProcess *> readers;
  if (with_watcher)
    readers.push_back ((watcher = std::make_unique<ChildProcess> ("watcher", std::vector<std::string>{options.watcher},
                                                                  std::vector<std::string>{}, timed))
                         .get ());
  if (with_floor)
    readers.push_back ((floor = std::make_unique<ChildProcess> (
                          "floor", std::vector<std::string>{options.floor, stw::test::opensc_module_path ()},
                          std::vector<std::string>{}, timed))
                         .get ());
  ChildOptions scan_options = timed;
  scan_options.filter = pcsc_scan_letter;
  ChildProcess scan ("pcsc_scan", {kStdbuf, "-oL", kPcscScan, "-n"}, {}, scan_options);
  readers.push_back (&scan);
  std::vector<ChildProcess *> all = readers;
  const bool solo = readers.size () == 2;

  /* Start-up reports and two warm-up cycles, which also let OpenSC settle. */
  settle (all, 3s);
  for (int i = 0; i < 2; i++) {
    Clock::time_point t0;
    auto card = insert_card (pcscd, rng, t0);
    (void) next_letters (readers, t0 + 20s);
    settle (all, 500ms);
    t0 = remove_card (card);
    (void) next_letters (readers, t0 + 20s);
    settle (all, 500ms);
  }
  for (auto *r : readers)
    r->discard ();
  std::string who;
  for (auto *r : readers)
    who += (who.empty () ? "" : ", ") + r->name ();
  std::fprintf (stderr, "bench-realstack: run %d (%s), %d cycles\n", run_index, who.c_str (), options.events);

  std::map<std::string, std::vector<double>> lat, over_scan; /* by "impl/kind", by kind */
  std::map<std::string, int> missed, wrong;
  std::uniform_int_distribution<int> gap_ms (50, 250);
  std::unique_ptr<ChildProcess> card;
  for (int e = 0; e < 2 * options.events; e++) {
    bool insert = e % 2 == 0;
    Clock::time_point t0;
    if (insert)
      card = insert_card (pcscd, rng, t0);
    else
      t0 = remove_card (card);
    auto got = next_letters (readers, t0 + 10s);
    for (size_t k = 0; k < readers.size (); k++) {
      const std::string &impl = readers[k]->name ();
      if (!got[k]) {
        missed[impl]++;
        continue;
      }
      wrong[impl] += got[k]->letter != (insert ? 'I' : 'R');
      lat[impl + (insert ? "/insert" : "/remove")].push_back (
        std::chrono::duration<double, std::micro> (got[k]->when - t0).count ());
    }
    if (solo && got[0] && got[1])
      over_scan[insert ? "insert" : "remove"].push_back (
        std::chrono::duration<double, std::micro> (got[0]->when - got[1]->when).count ());
    /* pcsc_scan also reports the card going in use; the next change waits
     * until every reader is quiet. */
    settle (all, std::chrono::milliseconds (gap_ms (rng)));
    for (auto *r : readers)
      r->discard ();
  }
  if (solo) {
    /* Alone, the client is compared with pcsc_scan on the same events. */
    for (const char *kind : {"insert", "remove"})
      emit (std::string ("realstack.solo.") + kind + ".over_pcsc_scan.median", readers[0]->name (), run_index,
            median (over_scan[kind]), "us");
    emit ("realstack.solo.missed_events", readers[0]->name (), run_index, missed[readers[0]->name ()], "count");
    std::error_code ignored;
    std::filesystem::remove_all (dir, ignored);
    return;
  }
  for (auto *r : readers) {
    const std::string &impl = r->name ();
    for (const char *kind : {"insert", "remove"}) {
      const auto &v = lat[impl + "/" + kind];
      emit (std::string ("realstack.") + kind + ".median", impl, run_index, median (v), "us");
      emit (std::string ("realstack.") + kind + ".p99", impl, run_index, percentile (v, 99), "us");
      emit (std::string ("realstack.") + kind + ".max", impl, run_index, maximum (v), "us");
    }
    emit ("realstack.missed_events", impl, run_index, missed[impl], "count");
    emit ("realstack.wrong_letters", impl, run_index, wrong[impl], "count");
  }
  std::error_code ignored;
  std::filesystem::remove_all (dir, ignored);
}

} // namespace

int main (int argc, char **argv)
{
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--watcher")
      options.watcher = v;
    else if (a == "--config")
      options.config = v;
    else if (a == "--floor")
      options.floor = v;
    else if (a == "--card")
      options.card = v;
    else if (a == "--events")
      options.events = std::stoi (v);
    else if (a == "--runs")
      options.runs = std::stoi (v);
    else if (a == "--solo-runs")
      options.solo_runs = std::stoi (v);
    else if (a == "--solo-events")
      options.solo_events = std::stoi (v);
    else {
      std::fprintf (stderr, "bench-realstack: unknown option %s\n", a.c_str ());
      return 2;
    }
  }
  if (options.watcher.empty () || options.config.empty () || options.floor.empty () || options.card.empty ()) {
    std::fprintf (stderr, "usage: bench-realstack --watcher P --config F --floor P --card SCRIPT "
                          "[--events N] [--runs R] [--solo-runs S] [--solo-events M]\n");
    return 2;
  }
  std::string why = stw::test::pcsc_stack_unavailable ({{kPcscScan, "pcsc-tools"}, {kStdbuf, "coreutils"}});
  if (!why.empty ()) {
    std::fprintf (stderr, "bench-realstack: skipped: %s\n", why.c_str ());
    return 0;
  }
  std::mt19937 rng (11);
  try {
    for (int r = 1; r <= options.runs; r++)
      run (r, rng, true, true);
    /* Each NSS client alone, so that neither waits for the other's use of
     * the card. */
    if (options.solo_events > 0)
      options.events = options.solo_events;
    for (int r = 1; r <= options.solo_runs; r++) {
      run (r, rng, true, false);
      run (r, rng, false, true);
    }
  } catch (const std::exception &e) {
    std::fprintf (stderr, "bench-realstack: %s\n", e.what ());
    return 1;
  }
  return 0;
}
