#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Gathers the benchmark results of one run into one table.

    report.py RESULTS_DIR OUTPUT_PREFIX

RESULTS_DIR holds store.jsonl (the JSON lines of bench-store), events.jsonl
(those of bench-events and bench-realstack) and latency-raw.csv (single
latencies). Writes OUTPUT_PREFIX.csv (every comparison of every row),
OUTPUT_PREFIX.md (the tables as Markdown), and for gnuplot
OUTPUT_PREFIX.cdf.dat with OUTPUT_PREFIX.cdf.gp (the latency distributions
and the commands that plot them) and OUTPUT_PREFIX.ratios.dat; and prints
the tables.

Every figure is measured in rounds, each program once per round, so a
comparison is made round by round: the project's figure over the
reference's in the same round (or the difference, for a target of the form
"reference + amount"). A row gives the project's median over the rounds,
each reference's median, and the median of the per-round ratios with their
spread (lowest-highest), never a ratio of medians; and the machine's load
(one-minute average) at the start of the rounds.
"""

import csv
import json
import math
import os
import re
import statistics
import sys
from collections import defaultdict


def fmt(v):
    if v is None:
        return "-"
    if v == 0:
        return "0"
    a = abs(v)
    if a >= 100:
        return f"{v:.0f}"
    if a >= 10:
        return f"{v:.1f}"
    if a >= 1:
        return f"{v:.2f}"
    return f"{v:.3f}"


def signed(v):
    return ("+" if v >= 0 else "") + fmt(v)


def median(values):
    return statistics.median(values) if values else None


class Figure:
    """One figure of every program in one logging mode: values by program
    and round, and the loads of the rounds."""

    def __init__(self, unit):
        self.unit = unit
        self.by_impl = defaultdict(dict)  # impl -> run -> value
        self.loads = []


def load_lines(paths):
    figures = {}  # (logging, figure) -> Figure
    for path in paths:
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for line in f:
                line = line.strip()
                if not line.startswith("{"):
                    continue
                r = json.loads(line)
                key = (r.get("logging", ""), r["figure"])
                fig = figures.setdefault(key, Figure(r["unit"]))
                fig.by_impl[r["impl"]][r["run"]] = r["value"]
                if "load" in r:
                    fig.loads.append(r["load"])
    return figures


class Comparison:
    """The project against one reference, round by round."""

    def __init__(self, name, project, reference, difference):
        self.name = name
        self.reference = reference  # run -> value
        self.difference = difference
        per_round = []
        for run, p in project.items():
            r = reference.get(run)
            if r is None:
                continue
            if difference:
                per_round.append(p - r)
            elif r != 0:
                per_round.append(p / r)
        self.per_round = per_round

    def ref_median(self):
        return median(list(self.reference.values()))

    def value(self):
        return median(self.per_round)

    def cell(self):
        v = self.value()
        if v is None:
            return "-"
        if self.difference:
            text = signed(v)
            if len(self.per_round) > 1:
                text += f" ({signed(min(self.per_round))} to {signed(max(self.per_round))})"
            return text
        text = fmt(v) + "x"
        if len(self.per_round) > 1:
            text += f" ({fmt(min(self.per_round))}-{fmt(max(self.per_round))})"
        return text


class Row:
    """A project figure against the references of its table.

    target: None, or (reference name, "<=" | ">=", limit) for a ratio, or
    (reference name, "+<=", amount) for a difference, or ("", "0", None) for
    a count that must stay at zero."""

    def __init__(self, label, fig, logging, project_impl, refs, target=None, plot=False, difference=False):
        self.label = label
        self.logging = logging
        self.unit = fig.unit
        self.project = fig.by_impl.get(project_impl, {})
        self.loads = fig.loads
        self.plot = plot
        self.target = target
        self.comparisons = []
        # A target of the form "reference + amount" compares by differences.
        difference = difference or bool(target and target[1] == "+<=")
        for name, impl in refs:
            if impl in fig.by_impl:
                self.comparisons.append(Comparison(name, self.project, fig.by_impl[impl], difference))
        self.verdict = self.judge()

    def values(self):
        return list(self.project.values())

    def comparison(self, name):
        return next((c for c in self.comparisons if c.name == name), None)

    def target_text(self):
        if not self.target:
            return "-"
        name, op, limit = self.target
        if op == "0":
            return "0"
        if op == "+<=":
            return f"<= {name} + {fmt(limit)}"
        return f"{op} {fmt(limit)}x {name}"

    def judge(self):
        if not self.target or not self.project:
            return ""
        name, op, limit = self.target
        if op == "0":
            return "met" if max(self.values()) == 0 else "MISSED"
        c = self.comparison(name)
        if c is None or c.value() is None:
            return ""
        v = c.value()
        ok = v >= limit if op == ">=" else v <= limit
        return "met" if ok else "MISSED"

    def load_text(self):
        if not self.loads:
            return "-"
        lo, hi = min(self.loads), max(self.loads)
        return fmt(lo) if lo == hi else f"{fmt(lo)}-{fmt(hi)}"


class Table:
    def __init__(self, title, project_label, refs):
        self.title = title
        self.project_label = project_label
        self.refs = refs  # [(name, impl)]
        self.rows = []


# ---- the configuration store ----

STORE_FILES = [("realistic60", "60-line file"),
               ("large5000", "5000 lines, 50 sections (below the 5001-line limit)"),
               ("escaped", "long escaped values")]
STORE_REFS = [("GKeyFile", "gkeyfile"), ("inih", "inih"), ("durable replace", "durable-replace"),
              ("durable replace, directory too", "durable-replace-dir")]


def store_table(figures):
    t = Table("Configuration store (microseconds)", "store", STORE_REFS)

    def add(figure, label, target=None, plot=False):
        for file, file_label in STORE_FILES:
            fig = figures.get(("", f"store.{figure}.{file}"))
            if fig:
                t.rows.append(Row(f"{label}, {file_label}", fig, "", "yx", STORE_REFS, target, plot))

    add("load_read", "load and read every key", ("GKeyFile", "<=", 0.5), plot=True)
    add("load", "load alone")
    add("lookup1000", "1000 lookups", ("GKeyFile", "<=", 1.0), plot=True)
    add("set100", "set 100 new keys")
    add("save", "save, the file flushed", ("durable replace", "<=", 1.1), plot=True)
    add("save_dir", "save and flush the directory", ("durable replace, directory too", "<=", 1.1))
    add("save_memory", "save in memory (tmpfs: no disk to wait for)")
    return t


# ---- the event path ----

FLOORS = [("NSS floor", "floor"), ("design floor", "design-floor"), ("lean design floor", "lean-floor")]
LOGGING = [("none", "no listener"), ("listener", "listener"), ("", "-")]


def event_table(figures):
    t = Table("Event path on the virtual driver", "watcher", FLOORS)

    def add(figure, label, target=None, plot=False, refs=FLOORS, difference=False):
        for mode, mode_label in LOGGING:
            fig = figures.get((mode, figure))
            if fig:
                t.rows.append(Row(label, fig, mode_label, "watcher", refs, target, plot, difference))

    zero = ("", "0", None)
    for kind in ("insert", "remove"):
        base = f"latency.block.{kind}"
        add(f"{base}.median", f"latency {kind}, median (us)", ("design floor", "<=", 1.1), plot=True)
        add(f"{base}.p99", f"latency {kind}, p99 (us)")
        add(f"{base}.difference_design.median",
            f"latency {kind}, watcher minus design floor on the same event, median (us)", refs=[])
    add("latency.block.events_over_same_event_floor_plus_5ms",
        "events later than the NSS floor's same event + 5 ms", zero, refs=[])
    add("latency.block.events_over_floor_median_plus_5ms", "events later than the NSS floor's median + 5 ms",
        zero, refs=[])
    for fig, label in (("wrong_letters", "wrong letters"), ("extra_letters", "extra letters"),
                       ("missed_events", "missed events")):
        add(f"latency.block.{fig}", label, zero)
    add("latency.block.datagrams_per_event", "syslog lines per event (datagrams at the listener)", refs=[])
    for kind in ("insert", "remove"):
        add(f"latency.unsupported.{kind}.median", f"latency {kind} with NSS polling, median (us)")
    add("latency.unsupported.missed_events", "missed events with NSS polling", zero)

    add("throughput.paced_cycles_per_s", "paced cycles per second")
    add("throughput.pinned.paced_cycles_per_s", "paced cycles per second, pinned to one CPU",
        ("NSS floor", ">=", 0.9), plot=True)
    add("throughput.cpu_us_per_event", "CPU time per event (us, all threads)", ("design floor", "<=", 1.25),
        plot=True)
    add("throughput.pinned.cpu_us_per_event", "CPU time per event, pinned (us)")
    add("instructions.per_event", "instructions per event (callgrind)")
    add("syscalls.per_event", "system calls per event", ("design floor", "+<=", 10))
    add("throughput.switches_per_event", "context switches per event")
    add("throughput.pinned.switches_per_event", "context switches per event, pinned")
    for fig in ("throughput.lost_or_doubled", "throughput.pinned.lost_or_doubled", "syscalls.lost_or_doubled",
                "instructions.lost_or_doubled"):
        add(fig, "letters lost or doubled, " + fig.split(".lost")[0].replace(".", " "), zero)

    add("idle.block.wakeups", "idle wake-ups in 30 s, blocking wait", zero)
    add("idle.block.cpu_ms", "idle CPU time, blocking wait (ms)")
    add("idle.unsupported.wakeups_per_s", "idle wake-ups per second, NSS polling")

    add("memory.after_events.anon", "anonymous resident memory after the latency runs (KiB)",
        ("design floor", "+<=", 256))
    add("memory.after_events.file", "file pages resident (shared libraries) after the latency runs (KiB)",
        difference=True)
    add("memory.after_events.rss", "resident memory after the latency runs (KiB)", difference=True)
    add("memory.after_events.peak", "peak resident memory (KiB)", difference=True)
    add("memory.idle.anon", "anonymous resident memory, idle (KiB)", ("design floor", "+<=", 256))
    add("startup.ms", "start-up to monitor started / module loaded (ms)")
    return t


REAL = [("NSS floor", "floor"), ("pcsc_scan", "pcsc_scan")]


def realstack_table(figures):
    t = Table("Real smart-card stack (pcscd, vpcd, OpenSC)", "watcher", REAL)

    def add(figure, label, target=None, refs=REAL):
        fig = figures.get(("", figure))
        if fig:
            t.rows.append(Row(label, fig, "", "watcher", refs, target))

    for kind in ("insert", "remove"):
        add(f"realstack.{kind}.median", f"{kind}, median (us)", ("NSS floor", "+<=", 5000))
        add(f"realstack.{kind}.p99", f"{kind}, p99 (us)", refs=REAL[:1])
        add(f"realstack.solo.{kind}.over_pcsc_scan.median",
            f"{kind}, each client alone, after pcsc_scan, median (us)", ("NSS floor", "+<=", 5000),
            refs=REAL[:1])
    add("realstack.missed_events", "missed events", ("", "0", None), refs=REAL[:1])
    add("realstack.wrong_letters", "wrong letters", ("", "0", None), refs=REAL[:1])
    return t


# ---- output ----

def table_cells(t):
    header = ["figure", "logging", "unit", t.project_label]
    for name, _ in t.refs:
        header += [name, "ratio or difference"]
    header += ["load", "target", "verdict"]
    body = []
    for r in t.rows:
        cells = [r.label, r.logging or "-", r.unit, fmt(median(r.values()))]
        for name, _ in t.refs:
            c = r.comparison(name)
            cells += [fmt(c.ref_median()), c.cell()] if c else ["-", "-"]
        cells += [r.load_text(), r.target_text(), r.verdict or "-"]
        body.append(cells)
    # Reference columns that no row uses are left out.
    keep = [i for i in range(len(header)) if i < 4 or i >= len(header) - 3 or any(b[i] != "-" for b in body)]
    return [header[i] for i in keep], [[b[i] for i in keep] for b in body]


def write_markdown(tables, path):
    with open(path, "w") as f:
        for t in tables:
            if not t.rows:
                continue
            header, body = table_cells(t)
            f.write(f"### {t.title}\n\n")
            f.write("| " + " | ".join(header) + " |\n")
            f.write("|" + "---|" * len(header) + "\n")
            for b in body:
                f.write("| " + " | ".join(b) + " |\n")
            f.write("\n")


def write_csv(tables, path):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["table", "figure", "logging", "unit", "rounds", "project_median", "project_min", "project_max",
                    "reference", "reference_median", "comparison", "comparison_median", "comparison_min",
                    "comparison_max", "load_min", "load_max", "target", "verdict"])
        for t in tables:
            for r in t.rows:
                v = r.values()
                base = [t.title, r.label, r.logging, r.unit, len(v), median(v), min(v, default=""),
                        max(v, default="")]
                tail = [min(r.loads, default=""), max(r.loads, default=""), r.target_text(), r.verdict]
                if not r.comparisons:
                    w.writerow(base + ["", "", "", "", "", ""] + tail)
                for c in r.comparisons:
                    w.writerow(base + [c.name, c.ref_median(), "difference" if c.difference else "ratio",
                                       c.value(), min(c.per_round, default=""), max(c.per_round, default="")]
                               + tail)


def print_tables(tables):
    for t in tables:
        if not t.rows:
            continue
        header, body = table_cells(t)
        widths = [max(len(h), *(len(b[i]) for b in body)) for i, h in enumerate(header)]
        print(t.title)
        line = "  ".join(h.ljust(widths[i]) for i, h in enumerate(header))
        print(line)
        print("-" * len(line))
        for b in body:
            print("  ".join(c.ljust(widths[i]) for i, c in enumerate(b)))
        print()


# ---- the plot's data ----

CDF_IMPLS = [("watcher", "watcher", 1), ("floor", "NSS floor", 3), ("design-floor", "design floor", 2),
             ("lean-floor", "lean design floor", 4)]


def write_cdf(raw_path, prefix):
    """Latency distributions of the blocking wait: one gnuplot data block
    per series (milliseconds and fraction), and in PREFIX.cdf.gp the
    macros cdf_insert and cdf_remove that plot them."""
    series = defaultdict(list)
    if os.path.exists(raw_path):
        with open(raw_path) as f:
            for logging, wait, kind, impl, _run, us in csv.reader(f):
                if wait == "block":
                    series[(kind, logging, impl)].append(float(us) / 1000)
    modes = [("none", "no listener", 1), ("listener", "listener", 2), ("host", "", 1)]
    plots = {}
    index = 0
    with open(prefix + ".cdf.dat", "w") as f:
        for kind in ("insert", "remove"):
            parts = []
            for mode, mode_label, dash in modes:
                for impl, impl_label, color in CDF_IMPLS:
                    v = sorted(series.get((kind, mode, impl), []))
                    if not v:
                        continue
                    f.write(f"# {kind} {mode} {impl}\n")
                    for i, x in enumerate(v):
                        f.write(f"{x:.4f} {(i + 1) / len(v):.5f}\n")
                    f.write("\n\n")
                    title = impl_label + (f", {mode_label}" if mode_label else "")
                    parts.append(f"'{prefix}.cdf.dat' index {index} using 1:2 with steps lw 2 "
                                 f"lc {color} dt {dash} title '{title}'")
                    index += 1
            # A point off the plot keeps an empty panel (and its log scale) valid.
            plots[kind] = "plot " + (", ".join(parts) if parts else "'+' using (1):(NaN) notitle")
    with open(prefix + ".cdf.gp", "w") as f:
        for kind, command in plots.items():
            f.write(f'cdf_{kind} = "{command}"\n')


def write_ratios(tables, path):
    """Rows with a ratio target: the median of their per-round ratios to
    the target's reference, its spread and the target."""
    with open(path, "w") as f:
        i = 0
        for t in tables:
            for r in t.rows:
                if not r.plot or not r.target:
                    continue
                c = r.comparison(r.target[0])
                if c is None or c.value() is None:
                    continue
                label = f"{r.label} ({r.logging}) / {c.name}" if r.logging not in ("", "-") else \
                    f"{r.label} / {c.name}"
                # Short enough for the plot: no units, no notes in parentheses.
                label = re.sub(r" \((us|us, all threads)\)", "", label)
                label = label.replace(" (below the 5001-line limit)", "").replace('"', "'")
                f.write(f'{i} {c.value():.4f} {min(c.per_round):.4f} {max(c.per_round):.4f} '
                        f'{r.target[2]:.4f} "{label}"\n')
                i += 1
        if i == 0:
            f.write(f"0 {math.nan} {math.nan} {math.nan} {math.nan} \"none\"\n")


def main():
    results, prefix = sys.argv[1], sys.argv[2]
    figures = load_lines([os.path.join(results, "store.jsonl"), os.path.join(results, "events.jsonl")])
    tables = [store_table(figures), event_table(figures), realstack_table(figures)]
    write_markdown(tables, prefix + ".md")
    write_csv(tables, prefix + ".csv")
    write_cdf(os.path.join(results, "latency-raw.csv"), prefix)
    write_ratios(tables, prefix + ".ratios.dat")
    print_tables(tables)


if __name__ == "__main__":
    main()
