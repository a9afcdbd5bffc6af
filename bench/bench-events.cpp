/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Event path figures of the real watcher process against three floors, all
 * on the virtual driver: the NSS floor (bench-floor, one thread that only
 * waits in NSS and writes the letter), the design floor (bench-design-floor,
 * the watcher's two threads, event pipe and main loop as the design
 * specifies them, with nothing else) and the lean design floor
 * (bench-design-floor --lean, the same with the record in one write):
 *
 *   bench-events latency      [--wait block|unsupported] [--events N] [--runs R]
 *   bench-events throughput   [--seconds S] [--runs R]
 *   bench-events syscalls     [--events N] [--runs R]
 *   bench-events instructions [--events N]
 *   bench-events idle         [--wait block|unsupported] [--seconds S]
 *   bench-events startup      [--runs R]
 *
 * with --watcher PROGRAM --config FILE (the configuration file that program
 * reads) --floor PROGRAM --design-floor PROGRAM --module DRIVER, and
 * --capture LIBRARY (the syslog capture preload, for start-up without a
 * listener). --logging none|listener runs everything in that logging mode
 * (see logging-mode.h; needs root); without it the programs log as the
 * machine lets them.
 *
 * Every comparison runs in rounds (--runs), the programs in one order in
 * odd rounds and in the reverse order in even ones, so that whatever drifts
 * over a run (the machine's load, the caches) falls on all of them alike;
 * the report takes each round's ratio. Every figure is printed as one JSON
 * line
 *   {"figure": "...", "impl": "watcher"|"floor"|"design-floor"|"lean-floor",
 *    "run": R, "value": V, "unit": "..."[, "logging": "none"|"listener"],
 *    "load": L}
 * where L is the machine's load when the round began; scripts/bench gathers
 * them into the table. --raw FILE appends every single latency as
 * "logging,wait,kind,impl,run,microseconds" for the plot.
 *
 * For diagnosis, --only PROGRAM runs one program alone, --wrapper
 * 'COMMAND ARGUMENTS' (split at blanks, the first a path) runs each program
 * under that command (ltrace, perf record), syscalls --by-name gives each
 * system call's count per event on standard error, instructions --keep DIR
 * keeps callgrind's profiles of the events there, as DIR/PROGRAM.1, and
 * --candidate PROGRAM adds another build of the watcher to every round as
 * "candidate", to measure a change side by side (it must read the same
 * configuration file; the listener's lines per event are then both
 * watchers' together). */
#include "child-process.h"
#include "figures.h"
#include "logging-mode.h"
#include "stats.h"
#include "virtual-slots.h"

#include "support/child-process.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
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
  std::string only;                 /* one program alone, for diagnosis */
  std::vector<std::string> wrapper; /* and a command in front of each, such as strace */
  bool by_name = false;             /* system calls counted one by one too */
  std::string keep;                 /* where callgrind's profiles stay */
  std::string candidate;            /* another build of the watcher, beside it */
};

Options options;
/* Set for a logging mode; its listener, if any, runs while the harness does. */
std::unique_ptr<LoggingMode> logging;

/* The watcher's log line that ends its start-up. */
const char kStartedLine[] = "security token monitor started";

const char *const kPrograms[] = {"watcher", "floor", "design-floor", "lean-floor"};

std::vector<std::string> programs ()
{
  std::vector<std::string> names;
  for (const char *name : kPrograms)
    if (options.only.empty () || options.only == name)
      names.push_back (name);
  if (!options.candidate.empty ())
    names.push_back ("candidate");
  return names;
}

/* The watcher, or another build of it given as the candidate. */
bool is_watcher (const std::string &name)
{
  return name == "watcher" || name == "candidate";
}

/* The programs in the order of a round: reversed in every second one. */
std::vector<std::string> programs_in_round (int run)
{
  std::vector<std::string> names = programs ();
  if (run % 2 == 0)
    std::reverse (names.begin (), names.end ());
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

/* The program's command line; wrapper (valgrind, for one) goes in front. */
std::vector<std::string> command_of (const std::string &name, const std::vector<std::string> &wrapper = {})
{
  std::vector<std::string> argv = wrapper;
  if (name == "watcher")
    argv.push_back (options.watcher);
  else if (name == "candidate")
    argv.push_back (options.candidate);
  else if (name == "floor")
    argv.insert (argv.end (), {options.floor, options.module});
  else if (name == "design-floor")
    argv.insert (argv.end (), {options.design_floor, options.module});
  else
    argv.insert (argv.end (), {options.design_floor, "--lean", options.module});
  return argv;
}

std::unique_ptr<ChildProcess> start (const std::string &name, const VirtualSlots &slots,
                                     std::vector<std::string> env = {}, ChildOptions child = {},
                                     const std::vector<std::string> &wrapper = {})
{
  env.push_back (slots.env ());
  return std::make_unique<ChildProcess> (name, command_of (name, wrapper.empty () ? options.wrapper : wrapper), env,
                                         std::move (child));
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

/* Each thread of pid with the system call it is in, for a diagnosis. */
std::string threads_at (pid_t pid)
{
  std::string text;
  for (const auto &entry : std::filesystem::directory_iterator ("/proc/" + std::to_string (pid) + "/task")) {
    std::ifstream in (entry.path () / "syscall");
    std::string line;
    std::getline (in, line);
    text += " [" + entry.path ().filename ().string () + ": " + line.substr (0, line.find (' ')) + "]";
  }
  return text;
}

void wait_until_idle (ChildProcess &child, size_t threads)
{
  auto deadline = Clock::now () + 30s;
  while (!blocked_in_poll (child.pid (), threads)) {
    if (!child.alive ())
      throw std::runtime_error (child.name () + " ended during start-up: " + child.errors ());
    if (Clock::now () > deadline)
      throw std::runtime_error (child.name () + " did not settle into its wait; its threads and their system calls:" +
                                threads_at (child.pid ()));
    std::this_thread::sleep_for (1ms);
    child.collect_errors ();
  }
}

/* For a process whose threads cannot be told apart by their system calls
 * (one under valgrind): waits until it has used no CPU for `quiet`. */
void wait_until_quiet (ChildProcess &child, Clock::duration quiet)
{
  auto deadline = Clock::now () + 120s;
  double cpu = -1;
  for (;;) {
    std::this_thread::sleep_for (quiet);
    child.collect_errors ();
    if (!child.alive ())
      throw std::runtime_error (child.name () + " ended during start-up: " + child.errors ());
    double now = child.cost ().cpu_seconds;
    if (now == cpu)
      return;
    if (Clock::now () > deadline)
      throw std::runtime_error (child.name () + " did not settle into its wait");
    cpu = now;
  }
}

size_t threads_of (const ChildProcess &child)
{
  /* The watcher and the design floors run a main loop and an event thread;
   * the NSS floor one. */
  return child.name () == "floor" ? 1 : 2;
}

bool polling ()
{
  return options.wait != "block";
}

/* Gets the children to a state where each of their letters answers a
 * change of ours; `started` says when they are ready for the first. */
void warm_up (VirtualSlots &slots, const std::vector<ChildProcess *> &children, bool started = false)
{
  if (!options.wrapper.empty () && !started) {
    /* Its process is the wrapper's: give the program time to start. */
    std::this_thread::sleep_for (3s);
    started = true;
  }
  if (polling ()) {
    /* NSS's polling reports every slot once on its first pass. */
    std::this_thread::sleep_for (1s);
    settle (children, 2500ms);
  } else if (!started) {
    for (auto *c : children)
      wait_until_idle (*c, threads_of (*c));
  }
  for (int i = 0; i < 2; i++) {
    for (bool insert : {true, false}) {
      auto t0 = insert ? slots.insert (1) : slots.remove (1);
      auto got = next_letters (children, t0 + (started ? 60s : 20s));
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

void emit_memory (const std::string &when, const std::string &impl, int run, const ProcessCost &cost)
{
  emit ("memory." + when + ".rss", impl, run, double (cost.rss_kib), "KiB");
  emit ("memory." + when + ".peak", impl, run, double (cost.peak_rss_kib), "KiB");
  emit ("memory." + when + ".anon", impl, run, double (cost.anon_rss_kib), "KiB");
  emit ("memory." + when + ".file", impl, run, double (cost.file_rss_kib), "KiB");
}

/* What the watcher adds to the same change as one floor sees it, free of
 * the driver's share as far as both processes see that share alike. */
struct SameEvent {
  std::map<std::string, std::vector<double>> differences; /* by kind */
  std::vector<std::pair<double, double>> pairs;           /* watcher, floor */
};

/* Event latency: all programs watch the same slot at once; each change is
 * timed to each one's letter, as its own reader read it. */
void run_latency ()
{
  std::mt19937 rng (7);
  std::uniform_int_distribution<int> gap_us (1000, 5000);
  std::uniform_int_distribution<int> phase_ms (0, 999);
  std::ofstream raw = raw_output ();
  const Clock::duration timeout = polling () ? 8s : 5s;
  const std::string mode = options.logging.empty () ? "host" : options.logging;
  ChildOptions timed;
  timed.own_reader = true;

  for (int run = 1; run <= options.runs; run++) {
    note_load ();
    VirtualSlots slots (1, options.wait);
    std::vector<std::unique_ptr<ChildProcess>> owned;
    std::vector<ChildProcess *> children;
    /* The driver of each program sees a change in the order they started
     * in, so that order alternates too. */
    for (const auto &name : programs_in_round (run))
      children.push_back (owned.emplace_back (start (name, slots, {}, timed)).get ());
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
      for (auto *c : children)
        while (c->take ())
          extra[c->name ()]++;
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
      if (!polling ())
        emit_memory ("after_events", impl, run, c->cost ());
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

struct PacedRun {
  int events = 0;
  int errors = 0; /* lost, wrong or doubled letters */
  double seconds = 0;
};

/* Changes the slot as soon as the letter of the previous change has
 * arrived, for `seconds` or for `events` changes, whichever comes first. */
PacedRun pace (VirtualSlots &slots, ChildProcess &child, double seconds, int events, Clock::duration timeout = 5s)
{
  std::vector<ChildProcess *> children{&child};
  PacedRun r;
  auto start = Clock::now ();
  auto end = start + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (seconds));
  while ((Clock::now () < end && r.events < events) || r.events % 2) {
    bool insert = r.events % 2 == 0;
    auto t0 = insert ? slots.insert (1) : slots.remove (1);
    auto got = next_letters (children, t0 + timeout);
    if (!got[0]) {
      r.errors++; /* a lost letter ends the run: nothing paces it any more */
      break;
    }
    r.errors += got[0]->letter != (insert ? 'I' : 'R');
    r.events++;
  }
  r.seconds = std::chrono::duration<double> (Clock::now () - start).count ();
  settle (children, 300ms);
  while (child.take ())
    r.errors++; /* doubled letters */
  return r;
}

/* The CPU the pinned runs use: the harness's last, which the harness then
 * leaves to them. */
int pinned_cpu ()
{
  cpu_set_t cpus;
  if (sched_getaffinity (0, sizeof cpus, &cpus) != 0 || CPU_COUNT (&cpus) < 2)
    throw std::runtime_error ("pinned runs need two CPUs");
  int last = -1;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET (c, &cpus))
      last = c;
  CPU_CLR (last, &cpus);
  if (sched_setaffinity (0, sizeof cpus, &cpus) != 0)
    throw std::runtime_error ("cannot keep the harness off the pinned CPU");
  return last;
}

/* Paced throughput of one process alone, once free to run anywhere and
 * once bound to one CPU with both its threads, where a wake-up of the other
 * thread costs no hand-over between CPUs. */
void run_throughput ()
{
  const int cpu = pinned_cpu ();
  for (int run = 1; run <= options.runs; run++) {
    note_load ();
    for (const bool pinned : {false, true})
      for (const auto &impl : programs_in_round (run)) {
        VirtualSlots slots (1, "block");
        ChildOptions child;
        child.cpu = pinned ? cpu : -1;
        auto process = start (impl, slots, {}, child);
        warm_up (slots, {process.get ()});
        progress (std::string ("throughput ") + (pinned ? "pinned " : "") + impl + " run " + std::to_string (run));
        ProcessCost before = process->cost ();
        PacedRun r = pace (slots, *process, options.seconds, 1 << 30);
        ProcessCost after = process->cost ();
        const std::string prefix = pinned ? "throughput.pinned." : "throughput.";
        const double n = r.events ? r.events : 1;
        emit (prefix + "paced_cycles_per_s", impl, run, r.events / 2.0 / r.seconds, "1/s");
        emit (prefix + "cpu_us_per_event", impl, run, (after.cpu_seconds - before.cpu_seconds) * 1e6 / n, "us");
        emit (prefix + "switches_per_event", impl, run, double (after.switches - before.switches) / n, "count");
        emit (prefix + "lost_or_doubled", impl, run, r.errors, "count");
      }
  }
}

/* A counter of system calls attached to a running process, all of its
 * threads: perf counting the kernel's tracepoint at every system call's
 * entry, enabled and disabled through its control pipes, so that only
 * what happens in between counts. */
class SyscallCounter {
public:
  /* by_name: also each system call on its own. */
  SyscallCounter (pid_t pid, bool by_name)
  {
    char tmpl[] = "/tmp/stw-bench-perf-XXXXXX";
    if (!mkdtemp (tmpl))
      throw std::runtime_error ("cannot make a directory for perf");
    dir_ = tmpl;
    for (const char *fifo : {"/ctl", "/ack"})
      if (mkfifo ((dir_ + fifo).c_str (), 0600) != 0)
        throw std::runtime_error ("cannot make perf's control pipes");
    stw::test::ChildSetup setup;
    setup.null_input = true;
    setup.out_file = dir_ + "/out";
    setup.err_to_out = true;
    const std::string events = std::string ("raw_syscalls:sys_enter") + (by_name ? ",syscalls:sys_enter_*" : "");
    perf_ = stw::test::start_child ({"/usr/bin/perf", "stat", "-x", ",", "-D", "-1", "--control",
                                     "fifo:" + dir_ + "/ctl," + dir_ + "/ack", "-e", events, "-p", std::to_string (pid),
                                     "-o", dir_ + "/counts"},
                                    setup);
    if (perf_ < 0)
      throw std::runtime_error ("cannot start perf");
    /* Each open waits for perf to open the other end. */
    ctl_ = open ((dir_ + "/ctl").c_str (), O_WRONLY | O_CLOEXEC);
    ack_ = open ((dir_ + "/ack").c_str (), O_RDONLY | O_CLOEXEC);
    if (ctl_ < 0 || ack_ < 0)
      throw std::runtime_error ("cannot open perf's control pipes");
  }
  ~SyscallCounter ()
  {
    if (perf_ > 0)
      (void) stw::test::end_child (perf_, 3000ms);
    if (ctl_ >= 0)
      close (ctl_);
    if (ack_ >= 0)
      close (ack_);
    std::error_code ignored;
    std::filesystem::remove_all (dir_, ignored);
  }
  SyscallCounter (const SyscallCounter &) = delete;
  SyscallCounter &operator= (const SyscallCounter &) = delete;

  void enable () { command ("enable\n"); }
  void disable () { command ("disable\n"); }

  /* Ends perf and returns its counts by event ("raw_syscalls:sys_enter"
   * for all of them). */
  std::map<std::string, double> finish ()
  {
    kill (perf_, SIGINT);
    auto status = stw::test::wait_child (perf_);
    perf_ = -1;
    std::ifstream in (dir_ + "/counts");
    std::map<std::string, double> counts;
    for (std::string line; std::getline (in, line);) {
      /* count,unit,event,... */
      size_t first = line.find (','), second = first == std::string::npos ? first : line.find (',', first + 1);
      size_t third = second == std::string::npos ? second : line.find (',', second + 1);
      if (third != std::string::npos && std::isdigit (static_cast<unsigned char> (line[0])))
        counts[line.substr (second + 1, third - second - 1)] = std::strtod (line.c_str (), nullptr);
    }
    if (counts.count ("raw_syscalls:sys_enter"))
      return counts;
    std::ifstream out (dir_ + "/out");
    std::stringstream text;
    text << out.rdbuf ();
    throw std::runtime_error ("perf counted nothing (status " + std::to_string (status.value_or (-1)) +
                              "): " + text.str ());
  }

private:
  void command (const char *text)
  {
    char ack[8] = {};
    if (write (ctl_, text, std::strlen (text)) < 0 || read (ack_, ack, sizeof ack - 1) <= 0 ||
        std::strncmp (ack, "ack", 3) != 0)
      throw std::runtime_error ("perf did not take the command");
  }

  std::string dir_;
  pid_t perf_ = -1;
  int ctl_ = -1, ack_ = -1;
};

/* System calls per event of each program alone, paced as in the
 * throughput runs; with --by-name also each system call's count per event
 * on standard error. */
void run_syscalls ()
{
  for (int run = 1; run <= options.runs; run++) {
    note_load ();
    for (const auto &impl : programs_in_round (run)) {
      VirtualSlots slots (1, "block");
      auto process = start (impl, slots);
      warm_up (slots, {process.get ()});
      progress ("system calls " + impl + " run " + std::to_string (run));
      SyscallCounter counter (process->pid (), options.by_name);
      counter.enable ();
      PacedRun r = pace (slots, *process, 1e9, 2 * options.events);
      counter.disable ();
      const double n = r.events ? r.events : 1;
      auto counts = counter.finish ();
      emit ("syscalls.per_event", impl, run, counts["raw_syscalls:sys_enter"] / n, "count");
      for (const auto &[event, count] : counts)
        if (count > 0 && event != "raw_syscalls:sys_enter")
          std::fprintf (stderr, "bench-events: %s %s %.2f per event\n", impl.c_str (),
                        event.substr (event.rfind ('_') + 1).c_str (), count / n);
      emit ("syscalls.lost_or_doubled", impl, run, r.errors, "count");
    }
  }
}

/* The instructions of one event, counted by callgrind over paced events
 * after the warm-up: the same count on a busy machine as on an idle one.
 * callgrind runs one thread at a time, so the letters come late and the
 * count is all the figure is good for. */
void run_instructions ()
{
  char tmpl[] = "/tmp/stw-bench-callgrind-XXXXXX";
  if (options.keep.empty () && !mkdtemp (tmpl))
    throw std::runtime_error ("cannot make a directory for callgrind");
  const std::string dir = options.keep.empty () ? tmpl : options.keep;
  note_load ();
  for (const auto &impl : programs ()) {
    VirtualSlots slots (1, "block");
    const std::string out = dir + "/" + impl;
    auto process =
      start (impl, slots, {}, {}, {"/usr/bin/valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "-q"});
    wait_until_quiet (*process, 1s);
    warm_up (slots, {process.get ()}, true);
    progress ("instructions " + impl);
    const std::string pid = std::to_string (process->pid ());
    stw::test::ChildSetup quiet;
    quiet.null_input = true;
    quiet.out_file = "/dev/null";
    quiet.err_to_out = true;
    if (stw::test::run_child ({"/usr/bin/callgrind_control", "--zero", pid}, quiet) != 0)
      throw std::runtime_error ("callgrind_control could not zero " + impl + "'s counts");
    PacedRun r = pace (slots, *process, 1e9, 2 * options.events, 60s);
    if (stw::test::run_child ({"/usr/bin/callgrind_control", "--dump", pid}, quiet) != 0)
      throw std::runtime_error ("callgrind_control could not dump " + impl + "'s counts");
    process.reset ();
    /* The dump on request is the first of the file's numbered parts. */
    std::ifstream in (out + ".1");
    double instructions = -1;
    for (std::string line; std::getline (in, line);)
      if (line.rfind ("summary:", 0) == 0 || line.rfind ("totals:", 0) == 0)
        instructions = std::strtod (line.c_str () + line.find (':') + 1, nullptr);
    if (instructions < 0)
      throw std::runtime_error ("callgrind wrote no count for " + impl);
    emit ("instructions.per_event", impl, 1, instructions / (r.events ? r.events : 1), "count");
    emit ("instructions.lost_or_doubled", impl, 1, r.errors, "count");
  }
  if (options.keep.empty ()) {
    std::error_code ignored;
    std::filesystem::remove_all (dir, ignored);
  }
}

/* Idle cost: all programs started and warmed up, then left alone. */
void run_idle ()
{
  note_load ();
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
    if (!polling ())
      emit_memory ("idle", impl, 1, after[k]);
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
 * module are loaded (and, for the design floors, its thread and watch are
 * set up). The watcher's line is taken as the listener receives it, or,
 * with no listener, through the syslog capture preload. */
void run_startup ()
{
  VirtualSlots slots (1, "block");
  std::string capture_file = slots.dir () + "-syslog";
  const bool listener = logging && logging->listening ();
  for (int run = 1; run <= options.runs; run++) {
    note_load ();
    for (const auto &impl : programs_in_round (run)) {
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
        if (!is_watcher (impl)) {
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
  std::fprintf (stderr, "usage: bench-events latency|throughput|syscalls|instructions|idle|startup --watcher P "
                        "--config F --floor P --design-floor P --module M [--capture L] "
                        "[--logging none|listener] [--wait block|unsupported] [--events N] [--runs R] "
                        "[--seconds S] [--raw FILE] [--only watcher|floor|design-floor|lean-floor] "
                        "[--wrapper 'COMMAND ARGUMENTS'] [--by-name] [--keep DIR] [--candidate PROGRAM]\n");
  std::exit (2);
}

std::vector<std::string> words_of (const std::string &text)
{
  std::istringstream in (text);
  std::vector<std::string> words;
  for (std::string w; in >> w;)
    words.push_back (w);
  return words;
}

void parse (int argc, char **argv)
{
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind ("--", 0) != 0 && options.command.empty ()) {
      options.command = a;
      continue;
    }
    if (a == "--by-name") {
      options.by_name = true;
      continue;
    }
    if (i + 1 >= argc)
      usage ();
    std::string v = argv[++i];
    /* One option a line, which the formatter cannot keep. */
    /* clang-format off */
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
    else if (a == "--keep") options.keep = v;
    else if (a == "--candidate") options.candidate = v;
    else if (a == "--wrapper") options.wrapper = words_of (v);
    else usage ();
    /* clang-format on */
  }
  if (options.watcher.empty () || options.config.empty () || options.floor.empty () || options.design_floor.empty () ||
      options.module.empty () || programs ().empty ())
    usage ();
}

} // namespace

int main (int argc, char **argv)
{
  parse (argc, argv);
  try {
    /* Once: a watcher starting while the file is written anew could read
     * it half written. */
    write_watcher_config (options.module);
    if (!options.logging.empty ()) {
      logging = std::make_unique<LoggingMode> (options.logging, kStartedLine);
      figure_logging_mode = options.logging;
    }
    if (options.command == "latency")
      run_latency ();
    else if (options.command == "throughput")
      run_throughput ();
    else if (options.command == "syscalls")
      run_syscalls ();
    else if (options.command == "instructions")
      run_instructions ();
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
