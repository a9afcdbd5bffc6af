/* Event path figures of the real watcher process against the floor program,
 * both on the virtual driver:
 *
 *   bench-events latency    [--wait block|unsupported] [--events N] [--runs R]
 *   bench-events throughput [--seconds S] [--runs R]
 *   bench-events idle       [--wait block|unsupported] [--seconds S]
 *   bench-events startup    [--runs R]
 *
 * with --watcher PROGRAM --config FILE (the configuration file that program
 * reads) --floor PROGRAM --module DRIVER, and --capture LIBRARY (the syslog
 * capture preload, for start-up only).
 *
 * Every figure is printed as one JSON line
 *   {"figure": "...", "impl": "watcher"|"floor", "run": R, "value": V, "unit": "..."}
 * which scripts/bench gathers into the table. --raw FILE appends every single
 * latency as "wait,kind,impl,run,microseconds" for the plot. */
#include "child-process.h"
#include "figures.h"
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
  std::string watcher, config, floor, module, capture, raw;
  std::string wait = "block";
  int events = 200;
  int runs = 5;
  double seconds = 5;
  bool watcher_only = false, floor_only = false; /* for diagnosis */
};

Options options;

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

std::unique_ptr<ChildProcess> start_floor (const VirtualSlots &slots, std::vector<std::string> env = {})
{
  env.push_back (slots.env ());
  return std::make_unique<ChildProcess> ("floor", std::vector<std::string>{options.floor, options.module}, env);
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
  /* The watcher runs its main loop and an event thread; the floor one. */
  return child.name () == "watcher" ? 2 : 1;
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

/* Event latency: both processes watch the same slot at once; each change
 * is timed to each one's letter. */
void run_latency ()
{
  std::mt19937 rng (7);
  std::uniform_int_distribution<int> gap_us (1000, 5000);
  std::uniform_int_distribution<int> phase_ms (0, 999);
  std::ofstream raw = raw_output ();
  const Clock::duration timeout = polling () ? 8s : 5s;

  for (int run = 1; run <= options.runs; run++) {
    VirtualSlots slots (1, options.wait);
    std::unique_ptr<ChildProcess> watcher, floor;
    std::vector<ChildProcess *> children;
    if (!options.floor_only)
      children.push_back ((watcher = start_watcher (slots)).get ());
    if (!options.watcher_only)
      children.push_back ((floor = start_floor (slots)).get ());
    warm_up (slots, children);
    progress ("latency (" + options.wait + ") run " + std::to_string (run));

    std::map<std::string, std::vector<double>> lat; /* "impl/kind" */
    std::map<std::string, int> wrong, extra, missed;
    std::vector<std::pair<double, double>> pairs; /* watcher, floor of one event */
    std::map<std::string, std::vector<double>> differences; /* watcher - floor, by kind */
    const bool both = children.size () == 2;
    for (int e = 0; e < 2 * options.events; e++) {
      bool insert = e % 2 == 0;
      const char *kind = insert ? "insert" : "remove";
      char expected = insert ? 'I' : 'R';
      auto t0 = insert ? slots.insert (1) : slots.remove (1);
      auto got = next_letters (children, t0 + timeout);
      double us[2] = {0, 0}; /* in the order of children */
      for (size_t k = 0; k < children.size (); k++) {
        const std::string &impl = children[k]->name ();
        if (!got[k]) {
          missed[impl]++;
          continue;
        }
        if (got[k]->letter != expected)
          wrong[impl]++;
        us[k] = micros (got[k]->when - t0);
        lat[impl + "/" + kind].push_back (us[k]);
        if (raw)
          raw << options.wait << "," << kind << "," << impl << "," << run << "," << us[k] << "\n";
      }
      if (both && got[0] && got[1]) {
        pairs.push_back ({us[0], us[1]});
        differences[kind].push_back (us[0] - us[1]);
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
    if (!both)
      continue;
    /* The event-by-event test: no event of the watcher slower than the
     * floor's median plus 5 ms, nor than the floor's own time for it plus
     * 5 ms. */
    std::vector<double> floor_all;
    for (const auto &[w, f] : pairs)
      floor_all.push_back (f);
    double floor_median = median (floor_all);
    int over_median = 0, over_pair = 0;
    for (const auto &[w, f] : pairs) {
      over_median += w > floor_median + 5000;
      over_pair += w > f + 5000;
    }
    /* What the watcher adds to the same change, free of the driver's share
     * as far as both processes see that share alike. */
    for (const char *kind : {"insert", "remove"}) {
      emit (prefix + kind + ".difference.median", "watcher", run, median (differences[kind]), "us");
      emit (prefix + kind + ".difference.p99", "watcher", run, percentile (differences[kind], 99), "us");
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
    for (const char *impl : {"watcher", "floor"}) {
      if ((options.floor_only && impl[0] == 'w') || (options.watcher_only && impl[0] == 'f'))
        continue;
      VirtualSlots slots (1, "block");
      auto child = std::string (impl) == "watcher" ? start_watcher (slots) : start_floor (slots);
      warm_up (slots, {child.get ()});
      progress (std::string ("throughput ") + impl + " run " + std::to_string (run));
      int errors = 0;
      double cpu = 0;
      double rate = paced_cycles (slots, *child, errors, cpu);
      emit ("throughput.paced_cycles_per_s", impl, run, rate, "1/s");
      emit ("throughput.cpu_us_per_event", impl, run, cpu, "us");
      emit ("throughput.lost_or_doubled", impl, run, errors, "count");
    }
  }
}

/* Idle cost: both processes started and warmed up, then left alone. */
void run_idle ()
{
  VirtualSlots slots (1, options.wait);
  auto watcher = start_watcher (slots);
  auto floor = start_floor (slots);
  std::vector<ChildProcess *> children{watcher.get (), floor.get ()};
  warm_up (slots, children);
  std::this_thread::sleep_for (1s);
  progress ("idle (" + options.wait + ") for " + std::to_string (int (options.seconds)) + " s");
  ProcessCost before[2] = {watcher->cost (), floor->cost ()};
  std::this_thread::sleep_for (std::chrono::duration<double> (options.seconds));
  ProcessCost after[2] = {watcher->cost (), floor->cost ()};
  std::string prefix = "idle." + options.wait + ".";
  for (size_t k = 0; k < 2; k++) {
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
 * its monitor started, or to the floor's "ready" after NSS and the driver
 * module are loaded. Both run with the syslog capture preloaded. */
void run_startup ()
{
  VirtualSlots slots (1, "block");
  std::string capture_file = slots.dir () + "-syslog";
  for (int run = 1; run <= options.runs; run++) {
    for (const char *impl : {"watcher", "floor"}) {
      unlink (capture_file.c_str ());
      std::vector<std::string> env{"LD_PRELOAD=" + options.capture, "STW_SYSLOG_CAPTURE=" + capture_file};
      auto child = std::string (impl) == "watcher" ? start_watcher (slots, env) : start_floor (slots, env);
      auto deadline = child->started () + 30s;
      Clock::time_point done{};
      while (done == Clock::time_point{}) {
        bool ready = std::string (impl) == "watcher"
                       ? file_contains (capture_file, "security token monitor started")
                       : (child->collect_errors (), child->errors ().find ("ready\n") != std::string::npos);
        if (ready)
          done = Clock::now ();
        else if (!child->alive () || Clock::now () > deadline)
          throw std::runtime_error (std::string (impl) + " did not start: " + child->errors ());
        else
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
                        "--module M [--capture L] [--wait block|unsupported] [--events N] [--runs R] "
                        "[--seconds S] [--raw FILE] [--only watcher|floor]\n");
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
    else if (a == "--module") options.module = v;
    else if (a == "--capture") options.capture = v;
    else if (a == "--raw") options.raw = v;
    else if (a == "--wait") options.wait = v;
    else if (a == "--events") options.events = std::stoi (v);
    else if (a == "--runs") options.runs = std::stoi (v);
    else if (a == "--seconds") options.seconds = std::stod (v);
    else if (a == "--only") {
      options.watcher_only = v == "watcher";
      options.floor_only = v == "floor";
    }
    else usage ();
  }
  if (options.watcher.empty () || options.config.empty () || options.floor.empty () || options.module.empty ())
    usage ();
}

} // namespace

int main (int argc, char **argv)
{
  parse (argc, argv);
  try {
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
