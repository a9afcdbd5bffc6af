#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Gathers the benchmark results of one run into one table.

    report.py RESULTS_DIR OUTPUT_PREFIX

RESULTS_DIR holds store.json (Google Benchmark's JSON output), events.jsonl
(the JSON lines of bench-events and bench-realstack) and latency-raw.csv
(single latencies). Writes OUTPUT_PREFIX.csv, OUTPUT_PREFIX.md (the table
as Markdown), and for gnuplot OUTPUT_PREFIX.cdf.dat with OUTPUT_PREFIX.cdf.gp
(the latency distributions and the commands that plot them) and
OUTPUT_PREFIX.ratios.dat; and prints the table.

Each row pairs the project's figure with up to two references measured in
the same run (for the event path: the NSS floor and the design floor, in
each logging mode): median over the runs, the spread as min-max of the
runs, and for each reference its median and the ratio project/reference.
"""

import csv
import json
import math
import os
import statistics
import sys
from collections import defaultdict


def spread(values):
    if len(values) < 2:
        return "-"
    return f"{fmt(min(values))}-{fmt(max(values))}"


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


def median(values):
    return statistics.median(values) if values else None


class Row:
    def __init__(self, figure, unit, project, refs, logging="", target="", check=None, plot=False):
        self.figure = figure
        self.unit = unit
        self.logging = logging
        self.project = project  # list of per-run values
        self.refs = refs  # [(name, list of per-run values)], at most two
        self.target = target
        self.verdict = ""  # "met", "MISSED" or ""
        self.plot = plot  # a ratio target: the row goes into the plot
        if check is not None and project:
            self.verdict = "met" if check(self) else "MISSED"

    def p_median(self):
        return median(self.project)

    def r_median(self, i):
        return median(self.refs[i][1]) if i < len(self.refs) else None

    def ratio(self, i):
        p, r = self.p_median(), self.r_median(i)
        if p is None or r is None or r == 0:
            return None
        return p / r

    def ref_median(self, name):
        return next((median(v) for n, v in self.refs if n == name), None)

    def ratio_to(self, name):
        p, r = self.p_median(), self.ref_median(name)
        if p is None or r is None or r == 0:
            return None
        return p / r

    def within(self, name, limit):
        ratio = self.ratio_to(name)
        return ratio is not None and ratio <= limit

    def at_most_above(self, name, amount):
        r = self.ref_median(name)
        return r is not None and self.p_median() <= r + amount


# ---- the configuration store ----

STORE_FILES = [("realistic60", "60-line file"), ("large5000", "5000 lines, 50 sections"),
               ("escaped", "long escaped values")]
STORE_FIGURES = [("load", "load"), ("lookup1000", "1000 lookups"), ("set100", "set 100 new keys"),
                 ("save", "save")]


def store_rows(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        data = json.load(f)
    times = defaultdict(list)
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        name = b["run_name"].removesuffix("/manual_time")
        times[name].append(b["real_time"])
    rows = []
    for fig, fig_label in STORE_FIGURES:
        for file, file_label in STORE_FILES:
            yx = times.get(f"store/{fig}/{file}/yx", [])
            refs = [("GKeyFile", times.get(f"store/{fig}/{file}/gkeyfile", []))]
            label = f"store {fig_label}, {file_label}"
            if fig == "load":
                refs.append(("inih", times.get(f"store/{fig}/{file}/inih", [])))
                rows.append(Row(label, "us", yx, refs, target="<= 0.5x GKeyFile, <= 1.5x inih",
                                check=lambda r: r.within("GKeyFile", 0.5) and r.within("inih", 1.5), plot=True))
            elif fig == "save":
                # A durable save cannot go below writing the text, fsync and
                # rename: that floor, against GKeyFile too, shows how much of
                # a save the disk takes.
                floor = times.get(f"store/{fig}/{file}/durable-replace", [])
                rows.append(Row(label, "us", yx, refs + [("durable replace", floor)],
                                target="<= 0.5x GKeyFile", check=lambda r: r.within("GKeyFile", 0.5), plot=True))
                rows.append(Row(f"durable replace (write, fsync, rename), {file_label}", "us", floor, refs))
            elif fig == "lookup1000":
                rows.append(Row(label, "us", yx, refs, target="<= 1x GKeyFile",
                                check=lambda r: r.within("GKeyFile", 1.0), plot=True))
            else:
                rows.append(Row(label, "us", yx, refs))
    return rows


# ---- the event path ----

FLOORS = [("floor", "NSS floor"), ("design-floor", "design floor")]
# The logging modes in the order of the table; "" is the machine's own.
LOGGING = [("none", "no listener"), ("listener", "listener"), ("", "-")]


def load_events(path):
    values = defaultdict(lambda: defaultdict(list))  # (logging, figure) -> impl -> [values]
    units = {}
    if not os.path.exists(path):
        return values, units
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line.startswith("{"):
                continue
            r = json.loads(line)
            values[(r.get("logging", ""), r["figure"])][r["impl"]].append(r["value"])
            units[r["figure"]] = r["unit"]
    return values, units


def none_above_zero(row):
    return max(row.project) == 0


def event_rows(values, units):
    rows = []

    def add(figure, label, refs=FLOORS, **kw):
        """One row per logging mode the figure was measured in."""
        for mode, mode_label in LOGGING:
            v = values.get((mode, figure))
            if v is None:
                continue
            ref_values = [(name, v.get(impl, [])) for impl, name in refs if v.get(impl)]
            rows.append(Row(label, units.get(figure, ""), v.get("watcher", []), ref_values,
                            logging=mode_label, **kw))

    for wait, road in (("block", "blocking wait"), ("unsupported", "NSS polling")):
        for kind in ("insert", "remove"):
            base = f"latency.{wait}.{kind}"
            if wait == "block":
                add(f"{base}.median", f"latency {kind} median, {road}", target="<= 1.1x design floor",
                    check=lambda r: r.within("design floor", 1.1), plot=True)
            else:
                add(f"{base}.median", f"latency {kind} median, {road}")
            add(f"{base}.p99", f"latency {kind} p99, {road}")
            add(f"{base}.max", f"latency {kind} max, {road}")
            for suffix, floor in (("difference", "NSS floor"), ("difference_design", "design floor")):
                for stat in ("median", "p99"):
                    add(f"{base}.{suffix}.{stat}",
                        f"latency {kind}, watcher minus {floor} on the same event, {stat}, {road}", refs=[])
        if wait == "block":
            for fig, label in (("events_over_floor_median_plus_5ms", "events slower than NSS floor median + 5 ms"),
                               ("events_over_same_event_floor_plus_5ms",
                                "events slower than NSS floor's same event + 5 ms")):
                add(f"latency.block.{fig}", label, refs=[], target="0", check=none_above_zero)
        for fig, label in (("wrong_letters", "wrong letters"), ("extra_letters", "extra letters"),
                           ("missed_events", "missed events")):
            add(f"latency.{wait}.{fig}", f"{label}, {road}",
                target="0" if wait == "block" else "",
                check=none_above_zero if wait == "block" else None)
    add("latency.block.datagrams_per_event", "syslog lines per event (datagrams at the listener)", refs=[])

    add("throughput.paced_cycles_per_s", "throughput, paced cycles per second", target=">= 0.9x NSS floor",
        check=lambda r: (r.ratio_to("NSS floor") or 0) >= 0.9, plot=True)
    add("throughput.cpu_us_per_event", "throughput, CPU time per event (all threads)",
        target="<= 1.5x NSS floor", check=lambda r: r.within("NSS floor", 1.5), plot=True)
    add("throughput.lost_or_doubled", "throughput, letters lost or doubled", target="0",
        check=none_above_zero)
    add("idle.block.wakeups", "idle, wake-ups, blocking wait", target="0", check=none_above_zero)
    add("idle.block.cpu_ms", "idle, CPU time, blocking wait")
    add("idle.unsupported.wakeups_per_s", "idle wake-ups per second, NSS polling")
    add("idle.unsupported.cpu_ms", "idle CPU time, NSS polling")

    for when, label in (("idle", "idle"), ("after_events", "after the latency runs")):
        add(f"memory.{when}.peak", f"peak resident memory, {label}", target="<= design floor + 0.5 MiB",
            check=lambda r: r.at_most_above("design floor", 512))
        add(f"memory.{when}.rss", f"steady resident memory, {label}", target="<= design floor + 0.5 MiB",
            check=lambda r: r.at_most_above("design floor", 512))
        add(f"memory.{when}.anon", f"anonymous resident memory, {label}")
    add("startup.ms", "start-up to monitor started / module loaded")

    real = [("floor", "NSS floor"), ("pcsc_scan", "pcsc_scan")]
    for kind in ("insert", "remove"):
        base = f"realstack.{kind}"
        add(f"{base}.median", f"real stack {kind} median", refs=real, target="<= NSS floor + 5 ms",
            check=lambda r: r.at_most_above("NSS floor", 5000))
        add(f"{base}.p99", f"real stack {kind} p99", refs=real[:1])
        add(f"{base}.max", f"real stack {kind} max", refs=real[:1])
    for kind in ("insert", "remove"):
        add(f"realstack.solo.{kind}.over_pcsc_scan.median",
            f"real stack {kind}, each client alone, after pcsc_scan, median", refs=real[:1],
            target="<= NSS floor + 5 ms", check=lambda r: r.at_most_above("NSS floor", 5000))
    add("realstack.missed_events", "real stack missed events", refs=real[:1], target="0", check=none_above_zero)
    add("realstack.wrong_letters", "real stack wrong letters", refs=real[:1], target="0", check=none_above_zero)
    return rows


# ---- the plot's data ----

CDF_IMPLS = [("watcher", "watcher", 1), ("floor", "NSS floor", 3), ("design-floor", "design floor", 2)]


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


def write_ratios(rows, path):
    """Rows with a ratio target: their ratios to the first and the second
    reference (NaN where there is none)."""
    with open(path, "w") as f:
        for i, r in enumerate(x for x in rows if x.plot and x.ratio(0) is not None):
            second = r.ratio(1)
            label = r.figure + (f" ({r.logging})" if r.logging and r.logging != "-" else "")
            f.write(f'{i} {r.ratio(0):.4f} {second if second is not None else math.nan:.4f} "{label}"\n')


def main():
    results, prefix = sys.argv[1], sys.argv[2]
    rows = store_rows(os.path.join(results, "store.json"))
    values, units = load_events(os.path.join(results, "events.jsonl"))
    rows += event_rows(values, units)

    header = ["figure", "logging", "unit", "project (median)", "spread",
              "reference", "median", "ratio", "second reference", "median", "ratio", "target", "verdict"]
    table = []
    for r in rows:
        cells = [r.figure, r.logging or "-", r.unit, fmt(r.p_median()), spread(r.project)]
        for i in range(2):
            ratio = r.ratio(i)
            cells += [r.refs[i][0] if i < len(r.refs) else "-", fmt(r.r_median(i)),
                      fmt(ratio) + "x" if ratio is not None else "-"]
        cells += [r.target or "-", r.verdict or "-"]
        table.append(cells)

    with open(prefix + ".csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["figure", "logging", "unit", "project_median", "project_min", "project_max",
                    "reference", "reference_median", "ratio",
                    "second_reference", "second_reference_median", "second_ratio", "target", "verdict"])
        for r in rows:
            cells = [r.figure, r.logging, r.unit, r.p_median(), min(r.project, default=""),
                     max(r.project, default="")]
            for i in range(2):
                cells += [r.refs[i][0] if i < len(r.refs) else "", r.r_median(i), r.ratio(i)]
            w.writerow(cells + [r.target, r.verdict])

    with open(prefix + ".md", "w") as f:
        f.write("| " + " | ".join(header) + " |\n")
        f.write("|" + "---|" * len(header) + "\n")
        for t in table:
            f.write("| " + " | ".join(t) + " |\n")

    write_cdf(os.path.join(results, "latency-raw.csv"), prefix)
    write_ratios(rows, prefix + ".ratios.dat")

    widths = [max(len(h), *(len(t[i]) for t in table)) if table else len(h) for i, h in enumerate(header)]
    line = "  ".join(h.ljust(widths[i]) for i, h in enumerate(header))
    print(line)
    print("-" * len(line))
    for t in table:
        print("  ".join(c.ljust(widths[i]) for i, c in enumerate(t)))


if __name__ == "__main__":
    main()
