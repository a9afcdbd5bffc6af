/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Event path figures of the real watcher process against two floors, all
 * on the virtual driver: the NSS floor (bench-floor, one thread that only
 * waits in NSS and writes the letter) and the design floor
 * (bench-design-floor, the watcher's two threads, event pipe and main loop
 * with nothing else):
 *
 *   bench-events latency    [--wait block|unsupported] [--events N] [--runs R]
 *   bench-events throughput [--seconds S] [--runs R]
 *   bench-events idle       [--wait block|unsupported] [--seconds S]
 *   bench-events startup    [--runs R]
 *
 * with --watcher PROGRAM --config FILE (the configuration file that program
 * reads) --floor PROGRAM --design-floor PROGRAM --module DRIVER, and
 * --capture LIBRARY (the syslog capture preload, for start-up without a
 * listener). --logging none|listener runs everything in that logging mode
 * (see logging-mode.h; needs root); without it the programs log as the
 * machine lets them.
 *
 * Every figure is printed as one JSON line
 *   {"figure": "...", "impl": "watcher"|"floor"|"design-floor", "run": R,
 *    "value": V, "unit": "..."[, "logging": "none"|"listener"]}
 * which scripts/bench gathers into the table. --raw FILE appends every single
 * latency as "logging,wait,kind,impl,run,microseconds" for the plot. */
#include "child-process.h"
#include "figures.h"
#include "logging-mode.h"
#include "stats.h"
#include "virtual-slots.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace stw::bench;
using namespace std::chrono_literals;

namespace {

struct Options {
  std::string command;
  std::string watcher, config, floor, design_floor, module, capture, raw, logging;
  std::string wait = "block";
  int events = 200;
  int runs = 5;
  double seconds = 5;
  std::string only; /* one program alone, for diagnosis */
};

Options options;
/* Set for a logging mode; its listener, if any, runs while the harness does. */
std::unique_ptr<LoggingMode> logging;

/* The watcher's log line that ends its start-up. */
const char kStartedLine[] = "security token monitor started";

const char *const kPrograms[] = {"watcher", "floor", "design-floor"};

std::vector<std::string> programs ()
{
  std::vector<std::string> names;
  for (const char *name : kPrograms)
    if (options.only.empty () || options.only == name)
      names.push_back (name);
  return names;
}

void progress (const std::string &text)
{
  std::fprintf (stderr, "bench-events: %s\n", text.c_str ());
}

double micros (Clock::duration d)
{
  return std::chrono::duration<double, std::micro> (d).count ();
}

void write_watcher_config (const std::string &driver)
{
  std::ofstream out (options.config, std::ios::trunc);
  out << "# Written by bench-events.\n[SecurityTokens]\nEnabled=true\nDriver=" << driver << "\n";
  if (!out)
    throw std::runtime_error ("cannot write " + options.config);
}

std::unique_ptr<ChildProcess> start_watcher (const VirtualSlots &slots, std::vector<std::string> env = {})
{
  write_watcher_config (options.module);
  env.push_back (slots.env ());
  return std::make_unique<ChildProcess> ("watcher", std::vector<std::string>{options.watcher}, env);
}

std::unique_ptr<ChildProcess> start (const std::string &name, const VirtualSlots &slots,
                                     std::vector<std::string> env = {})
{
  if (name == "watcher")
    return start_watcher (slots, env);
  env.push_back (slots.env ());
  const std::string &program = name == "floor" ? options.floor : options.design_floor;
  return std::make_unique<ChildProcess> (name, std::vector<std::string>{program, options.module}, env);
}

/* True when every one of at least `threads` threads of pid sleeps in poll:
 * then the process has started and is waiting for its next event. */
bool blocked_in_poll (pid_t pid, size_t threads)
{
  std::string task_dir = "/proc/" + std::to_string (pid) + "/task";
  size_t polling = 0, total = 0;
  for (const auto &entry : std::filesystem::directory_iterator (task_dir)) {
    std::ifstream in (entry.path () / "syscall");
    long nr = -1;
    in >> nr;
    total++;
    if (nr == 7 /* poll */ || nr == 271 /* ppoll */)
      polling++;
  }
  return total >= threads && polling == total;
}

void wait_until_idle (ChildProcess &child, size_t threads)
{
  auto deadline = Clock::now () + 30s;
  while (!blocked_in_poll (child.pid (), threads)) {
    if (!child.alive ())
      throw std::runtime_error (child.name () + " ended during start-up: " + child.errors ());
    if (Clock::now () > deadline)
      throw std::runtime_error (child.name () + " did not settle into its wait");
    std::this_thread::sleep_for (1ms);
    child.collect_errors ();
  }
}

size_t threads_of (const ChildProcess &child)
{
  /* The watcher and the design floor run a main loop and an event thread;
   * the NSS floor one. */
  return child.name () == "floor" ? 1 : 2;
}

bool polling () { return options.wait != "block"; }

/* Gets the children to a state where each of their letters answers a
 * change of ours. */
void warm_up (VirtualSlots &slots, const std::vector<ChildProcess *> &children)
{
  if (polling ()) {
    /* NSS's polling reports every slot once on its first pass. */
    std::this_thread::sleep_for (1s);
    settle (children, 2500ms);
  } else {
    for (auto *c : children)
      wait_until_idle (*c, threads_of (*c));
  }
  for (int i = 0; i < 2; i++) {
    for (bool insert : {true, false}) {
      auto t0 = insert ? slots.insert (1) : slots.remove (1);
      auto got = next_letters (children, t0 + 20s);
      for (size_t k = 0; k < children.size (); k++)
        if (!got[k])
          throw std::runtime_error (children[k]->name () + " reported nothing during warm-up");
      settle (children, polling () ? 2500ms : 50ms);
    }
  }
  for (auto *c : children)
    c->discard ();
}

std::ofstream raw_output ()
{
  std::ofstream raw;
  if (!options.raw.empty ())
    raw.open (options.raw, std::ios::app);
  return raw;
}

/* What the watcher adds to the same change as one floor sees it, free of
 * the driver's share as far as both processes see that share alike. */
struct SameEvent {
  std::map<std::string, std::vector<double>> differences; /* by kind */
  std::vector<std::pair<double, double>> pairs;            /* watcher, floor */
};

/* Event latency: all programs watch the same slot at once; each change is
 * timed to each one's letter. */
void run_latency ()
{
  std::mt19937 rng (7);
  std::uniform_int_distribution<int> gap_us (1000, 5000);
  std::uniform_int_distribution<int> phase_ms (0, 999);
  std::ofstream raw = raw_output ();
  const Clock::duration timeout = polling () ? 8s : 5s;
  const std::string mode = options.logging.empty () ? "host" : options.logging;

  for (int run = 1; run <= options.runs; run++) {
    VirtualSlots slots (1, options.wait);
    std::vector<std::unique_ptr<ChildProcess>> owned;
    std::vector<ChildProcess *> children;
    for (const auto &name : programs ())
      children.push_back (owned.emplace_back (start (name, slots)).get ());
    warm_up (slots, children);
    progress ("latency (" + options.wait + ", logging " + mode + ") run " + std::to_string (run));
    unsigned long long datagrams_before = logging ? logging->datagrams () : 0;

    std::map<std::string, std::vector<double>> lat; /* "impl/kind" */
    std::map<std::string, int> wrong, extra, missed;
    std::map<std::string, SameEvent> same; /* by floor */
    for (int e = 0; e < 2 * options.events; e++) {
      bool insert = e % 2 == 0;
      const char *kind = insert ? "insert" : "remove";
      char expected = insert ? 'I' : 'R';
      auto t0 = insert ? slots.insert (1) : slots.remove (1);
      auto got = next_letters (children, t0 + timeout);
      std::map<std::string, double> us; /* of the programs that answered */
      for (size_t k = 0; k < children.size (); k++) {
        const std::string &impl = children[k]->name ();
        if (!got[k]) {
          missed[impl]++;
          continue;
        }
        if (got[k]->letter != expected)
          wrong[impl]++;
        us[impl] = micros (got[k]->when - t0);
        lat[impl + "/" + kind].push_back (us[impl]);
        if (raw)
          raw << mode << "," << options.wait << "," << kind << "," << impl << "," << run << "," << us[impl] << "\n";
      }
      for (const char *floor : {"floor", "design-floor"})
        if (us.count ("watcher") && us.count (floor)) {
          same[floor].pairs.push_back ({us["watcher"], us[floor]});
          same[floor].differences[kind].push_back (us["watcher"] - us[floor]);
        }
      if (polling ()) {
        settle (children, 1500ms);
        /* A random phase against NSS's one-second polling, so the changes
         * sample the whole interval instead of locking onto one point. */
        std::this_thread::sleep_for (std::chrono::milliseconds (phase_ms (rng)));
      } else
        std::this_thread::sleep_for (std::chrono::microseconds (gap_us (rng)));
      for (auto *c : children) {
        c->collect ();
        while (auto l = c->take ())
          extra[c->name ()]++;
      }
    }
    settle (children, polling () ? 1500ms : 300ms);

    std::string prefix = "latency." + options.wait + ".";
    for (auto *c : children) {
      const std::string &impl = c->name ();
      while (c->take ())
        extra[impl]++;
      for (const char *kind : {"insert", "remove"}) {
        const auto &v = lat[impl + "/" + kind];
        emit (prefix + kind + ".median", impl, run, median (v), "us");
        emit (prefix + kind + ".p99", impl, run, percentile (v, 99), "us");
        emit (prefix + kind + ".max", impl, run, maximum (v), "us");
      }
      emit (prefix + "wrong_letters", impl, run, wrong[impl], "count");
      emit (prefix + "extra_letters", impl, run, extra[impl], "count");
      emit (prefix + "missed_events", impl, run, missed[impl], "count");
      if (!polling ()) {
        ProcessCost cost = c->cost ();
        emit ("memory.after_events.rss", impl, run, double (cost.rss_kib), "KiB");
        emit ("memory.after_events.peak", impl, run, double (cost.peak_rss_kib), "KiB");
        emit ("memory.after_events.anon", impl, run, double (cost.anon_rss_kib), "KiB");
      }
    }
    /* Only the watcher logs: the listener's count is its lines. */
    if (logging && logging->listening () && lat.count ("watcher/insert"))
      emit (prefix + "datagrams_per_event", "watcher", run,
            double (logging->datagrams () - datagrams_before) / (2.0 * options.events), "count");
    for (auto &[floor_name, s] : same) {
      const std::string suffix = floor_name == "floor" ? ".difference." : ".difference_design.";
      for (const char *kind : {"insert", "remove"}) {
        emit (prefix + kind + suffix + "median", "watcher", run, median (s.differences[kind]), "us");
        emit (prefix + kind + suffix + "p99", "watcher", run, percentile (s.differences[kind], 99), "us");
      }
    }
    if (!same.count ("floor"))
      continue;
    /* The event-by-event test: no event of the watcher slower than the
     * floor's median plus 5 ms, nor than the floor's own time for it plus
     * 5 ms. */
    const auto &pairs = same["floor"].pairs;
    std::vector<double> floor_all;
    for (const auto &[w, f] : pairs)
      floor_all.push_back (f);
    double floor_median = median (floor_all);
    int over_median = 0, over_pair = 0;
    for (const auto &[w, f] : pairs) {
      over_median += w > floor_median + 5000;
      over_pair += w > f + 5000;
    }
    emit (prefix + "events_over_floor_median_plus_5ms", "watcher", run, over_median, "count");
    emit (prefix + "events_over_same_event_floor_plus_5ms", "watcher", run, over_pair, "count");
  }
}

/* Paced throughput of one process alone: each change as soon as the letter
 * of the previous one has arrived. */
double paced_cycles (VirtualSlots &slots, ChildProcess &child, int &ret_errors, double &ret_cpu_us_per_event)
{
  std::vector<ChildProcess *> children{&child};
  int events = 0, errors = 0;
  ProcessCost before = child.cost ();
  auto start = Clock::now ();
  auto end = start + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (options.seconds));
  while (Clock::now () < end || events % 2) {
    bool insert = events % 2 == 0;
    auto t0 = insert ? slots.insert (1) : slots.remove (1);
    auto got = next_letters (children, t0 + 5s);
    if (!got[0]) {
      errors++; /* a lost letter ends the run: nothing paces it any more */
      break;
    }
    errors += got[0]->letter != (insert ? 'I' : 'R');
    events++;
  }
  double elapsed = std::chrono::duration<double> (Clock::now () - start).count ();
  ProcessCost after = child.cost ();
  ret_cpu_us_per_event = events ? (after.cpu_seconds - before.cpu_seconds) * 1e6 / events : 0;
  settle (children, 300ms);
  while (child.take ())
    errors++; /* doubled letters */
  ret_errors = errors;
  return events / 2.0 / elapsed;
}

void run_throughput ()
{
  for (int run = 1; run <= options.runs; run++) {
    for (const auto &impl : programs ()) {
      VirtualSlots slots (1, "block");
      auto child = start (impl, slots);
      warm_up (slots, {child.get ()});
      progress ("throughput " + impl + " run " + std::to_string (run));
      int errors = 0;
      double cpu = 0;
      double rate = paced_cycles (slots, *child, errors, cpu);
      emit ("throughput.paced_cycles_per_s", impl, run, rate, "1/s");
      emit ("throughput.cpu_us_per_event", impl, run, cpu, "us");
      emit ("throughput.lost_or_doubled", impl, run, errors, "count");
    }
  }
}

/* Idle cost: all programs started and warmed up, then left alone. */
void run_idle ()
{
  VirtualSlots slots (1, options.wait);
  std::vector<std::unique_ptr<ChildProcess>> owned;
  std::vector<ChildProcess *> children;
  for (const auto &name : programs ())
    children.push_back (owned.emplace_back (start (name, slots)).get ());
  warm_up (slots, children);
  std::this_thread::sleep_for (1s);
  progress ("idle (" + options.wait + ") for " + std::to_string (int (options.seconds)) + " s");
  std::vector<ProcessCost> before, after;
  for (auto *c : children)
    before.push_back (c->cost ());
  std::this_thread::sleep_for (std::chrono::duration<double> (options.seconds));
  for (auto *c : children)
    after.push_back (c->cost ());
  std::string prefix = "idle." + options.wait + ".";
  for (size_t k = 0; k < children.size (); k++) {
    const std::string &impl = children[k]->name ();
    double wakeups = double (after[k].switches - before[k].switches);
    emit (prefix + "cpu_ms", impl, 1, (after[k].cpu_seconds - before[k].cpu_seconds) * 1000, "ms");
    emit (prefix + "wakeups", impl, 1, wakeups, "count");
    emit (prefix + "wakeups_per_s", impl, 1, wakeups / options.seconds, "1/s");
    if (!polling ()) {
      emit ("memory.idle.rss", impl, 1, double (after[k].rss_kib), "KiB");
      emit ("memory.idle.peak", impl, 1, double (after[k].peak_rss_kib), "KiB");
      emit ("memory.idle.anon", impl, 1, double (after[k].anon_rss_kib), "KiB");
    }
  }
}

bool file_contains (const std::string &path, const char *text)
{
  std::ifstream in (path);
  std::stringstream ss;
  ss << in.rdbuf ();
  return ss.str ().find (text) != std::string::npos;
}

/* Start-up: from the fork of the process to the watcher's log line that
 * its monitor started, or to a floor's "ready" after NSS and the driver
 * module are loaded (and, for the design floor, its thread and watch are
 * set up). The watcher's line is taken as the listener receives it, or,
 * with no listener, through the syslog capture preload. */
void run_startup ()
{
  VirtualSlots slots (1, "block");
  std::string capture_file = slots.dir () + "-syslog";
  const bool listener = logging && logging->listening ();
  for (int run = 1; run <= options.runs; run++) {
    for (const auto &impl : programs ()) {
      std::vector<std::string> env;
      if (listener)
        logging->forget_marker ();
      else {
        unlink (capture_file.c_str ());
        env = {"LD_PRELOAD=" + options.capture, "STW_SYSLOG_CAPTURE=" + capture_file};
      }
      auto child = start (impl, slots, env);
      auto deadline = child->started () + 30s;
      Clock::time_point done{};
      while (done == Clock::time_point{}) {
        if (impl != "watcher") {
          child->collect_errors ();
          if (child->errors ().find ("ready\n") != std::string::npos)
            done = Clock::now ();
        } else if (!listener) {
          if (file_contains (capture_file, kStartedLine))
            done = Clock::now ();
        } else if (auto arrival = logging->marker_arrival ())
          done = *arrival;
        if (done != Clock::time_point{})
          break;
        if (!child->alive () || Clock::now () > deadline)
          throw std::runtime_error (impl + " did not start: " + child->errors ());
        std::this_thread::sleep_for (100us);
      }
      emit ("startup.ms", impl, run, micros (done - child->started ()) / 1000, "ms");
      child->stop ();
    }
  }
  unlink (capture_file.c_str ());
}

void usage ()
{
  std::fprintf (stderr, "usage: bench-events latency|throughput|idle|startup --watcher P --config F --floor P "
                        "--design-floor P --module M [--capture L] [--logging none|listener] "
                        "[--wait block|unsupported] [--events N] [--runs R] [--seconds S] [--raw FILE] "
                        "[--only watcher|floor|design-floor]\n");
  std::exit (2);
}

void parse (int argc, char **argv)
{
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind ("--", 0) != 0 && options.command.empty ()) {
      options.command = a;
      continue;
    }
    if (i + 1 >= argc)
      usage ();
    std::string v = argv[++i];
    if (a == "--watcher") options.watcher = v;
    else if (a == "--config") options.config = v;
    else if (a == "--floor") options.floor = v;
    else if (a == "--design-floor") options.design_floor = v;
    else if (a == "--module") options.module = v;
    else if (a == "--capture") options.capture = v;
    else if (a == "--raw") options.raw = v;
    else if (a == "--logging") options.logging = v;
    else if (a == "--wait") options.wait = v;
    else if (a == "--events") options.events = std::stoi (v);
    else if (a == "--runs") options.runs = std::stoi (v);
    else if (a == "--seconds") options.seconds = std::stod (v);
    else if (a == "--only") options.only = v;
    else usage ();
  }
  if (options.watcher.empty () || options.config.empty () || options.floor.empty () ||
      options.design_floor.empty () || options.module.empty () || programs ().empty ())
    usage ();
}

} // namespace

int main (int argc, char **argv)
{
  parse (argc, argv);
  try {
    if (!options.logging.empty ()) {
      logging = std::make_unique<LoggingMode> (options.logging, kStartedLine);
      figure_logging_mode = options.logging;
    }
    if (options.command == "latency")
      run_latency ();
    else if (options.command == "throughput")
      run_throughput ();
    else if (options.command == "idle")
      run_idle ();
    else if (options.command == "startup")
      run_startup ();
    else
      usage ();
  } catch (const std::exception &e) {
    std::fprintf (stderr, "bench-events: %s\n", e.what ());
    return 1;
  }
  return 0;
}
