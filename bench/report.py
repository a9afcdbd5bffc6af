#!/usr/bin/env python3
"""Gathers the benchmark results of one run into one table.

    report.py RESULTS_DIR OUTPUT_PREFIX

RESULTS_DIR holds store.json (Google Benchmark's JSON output), events.jsonl
(the JSON lines of bench-events and bench-realstack) and latency-raw.csv
(single latencies). Writes OUTPUT_PREFIX.csv, OUTPUT_PREFIX.md (the table
as Markdown), OUTPUT_PREFIX.cdf.dat and OUTPUT_PREFIX.ratios.dat for
gnuplot, and prints the table.

Each row pairs the project's figure with a reference measured in the same
run: median over the runs, the spread as min-max of the runs, and the
ratio project/reference of the medians.
"""

import csv
import json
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


class Row:
    def __init__(self, figure, unit, project, reference, ref_name, target, verdict, note=""):
        self.figure = figure
        self.unit = unit
        self.project = project  # list of per-run values
        self.reference = reference  # list, possibly empty
        self.ref_name = ref_name
        self.target = target
        self.verdict = verdict  # "met", "MISSED" or ""
        self.note = note

    def p_median(self):
        return statistics.median(self.project) if self.project else None

    def r_median(self):
        return statistics.median(self.reference) if self.reference else None

    def ratio(self):
        p, r = self.p_median(), self.r_median()
        if p is None or r is None or r == 0:
            return None
        return p / r


def verdict(ok):
    return "met" if ok else "MISSED"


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
            refs = [("gkeyfile", "GKeyFile")] + ([("inih", "inih")] if fig == "load" else [])
            for ref, ref_label in refs:
                rv = times.get(f"store/{fig}/{file}/{ref}", [])
                row = Row(f"store {fig_label}, {file_label}", "us", yx, rv, ref_label, "", "")
                ratio = row.ratio()
                if fig == "load" and ref == "gkeyfile":
                    row.target, ok = "<= 0.5x", ratio is not None and ratio <= 0.5
                elif fig == "load" and ref == "inih":
                    row.target, ok = "<= 1.5x", ratio is not None and ratio <= 1.5
                elif fig in ("lookup1000", "save"):
                    row.target, ok = "<= 1x", ratio is not None and ratio <= 1.0
                else:
                    ok = None
                if ok is not None:
                    row.verdict = verdict(ok)
                rows.append(row)
    return rows


# ---- the event path ----

def load_events(path):
    values = defaultdict(lambda: defaultdict(list))  # figure -> impl -> [values]
    units = {}
    if not os.path.exists(path):
        return values, units
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line.startswith("{"):
                continue
            r = json.loads(line)
            values[r["figure"]][r["impl"]].append(r["value"])
            units[r["figure"]] = r["unit"]
    return values, units


def event_rows(values, units):
    rows = []

    def add(figure, label, project="watcher", ref="floor", target="", check=None, note=""):
        if figure not in values:
            return
        p = values[figure].get(project, [])
        r = values[figure].get(ref, [])
        row = Row(label, units.get(figure, ""), p, r, ref if r else "-", target, "", note)
        if check is not None and p:
            row.verdict = verdict(check(row))
        rows.append(row)

    for wait, road in (("block", "blocking wait"), ("unsupported", "NSS polling")):
        for kind in ("insert", "remove"):
            base = f"latency.{wait}.{kind}"
            if wait == "block":
                add(f"{base}.median", f"latency {kind} median, {road}", target="<= 1.2x",
                    check=lambda r: r.ratio() is not None and r.ratio() <= 1.2)
            else:
                add(f"{base}.median", f"latency {kind} median, {road}")
            add(f"{base}.p99", f"latency {kind} p99, {road}")
            add(f"{base}.max", f"latency {kind} max, {road}")
            add(f"{base}.difference.median", f"latency {kind}, watcher minus floor on the same event, median, {road}", ref="")
            add(f"{base}.difference.p99", f"latency {kind}, watcher minus floor on the same event, p99, {road}", ref="")
        if wait == "block":
            for fig, label in (("events_over_floor_median_plus_5ms", "events slower than floor median + 5 ms"),
                               ("events_over_same_event_floor_plus_5ms", "events slower than floor's same event + 5 ms")):
                add(f"latency.block.{fig}", label, ref="", target="0",
                    check=lambda r: max(r.project) == 0)
        for fig, label in (("wrong_letters", "wrong letters"), ("extra_letters", "extra letters"),
                           ("missed_events", "missed events")):
            add(f"latency.{wait}.{fig}", f"{label}, {road}",
                target="0" if wait == "block" else "",
                check=(lambda r: max(r.project) == 0) if wait == "block" else None)

    add("throughput.paced_cycles_per_s", "throughput, paced cycles per second", target=">= 0.9x",
        check=lambda r: r.ratio() is not None and r.ratio() >= 0.9)
    add("throughput.cpu_us_per_event", "throughput, CPU time per event (all threads)")
    add("throughput.lost_or_doubled", "throughput, letters lost or doubled", target="0",
        check=lambda r: max(r.project) == 0)
    add("idle.block.wakeups", "idle 60 s, wake-ups, blocking wait", target="0",
        check=lambda r: max(r.project) == 0)
    add("idle.block.cpu_ms", "idle 60 s, CPU time, blocking wait")
    add("idle.unsupported.wakeups_per_s", "idle wake-ups per second, NSS polling")
    add("idle.unsupported.cpu_ms", "idle CPU time, NSS polling")
    for when, label in (("idle", "idle"), ("after_events", "after the latency runs")):
        add(f"memory.{when}.peak", f"peak resident memory, {label}", target="<= floor + 1 MiB",
            check=lambda r: r.p_median() <= r.r_median() + 1024)
        add(f"memory.{when}.rss", f"steady resident memory, {label}", target="<= floor + 1 MiB",
            check=lambda r: r.p_median() <= r.r_median() + 1024)
        add(f"memory.{when}.anon", f"anonymous resident memory, {label}")
    add("startup.ms", "start-up to monitor started / module loaded")

    for kind in ("insert", "remove"):
        base = f"realstack.{kind}"
        add(f"{base}.median", f"real stack {kind} median vs floor", target="<= floor + 5 ms",
            check=lambda r: r.p_median() <= r.r_median() + 5000)
        add(f"{base}.median", f"real stack {kind} median vs pcsc_scan", ref="pcsc_scan")
        add(f"{base}.p99", f"real stack {kind} p99")
        add(f"{base}.max", f"real stack {kind} max")
    for kind in ("insert", "remove"):
        add(f"realstack.solo.{kind}.over_pcsc_scan.median",
            f"real stack {kind}, each client alone, after pcsc_scan, median", target="<= floor + 5 ms",
            check=lambda r: r.p_median() <= r.r_median() + 5000)
    add("realstack.missed_events", "real stack missed events", target="0",
        check=lambda r: max(r.project) == 0)
    add("realstack.wrong_letters", "real stack wrong letters", target="0",
        check=lambda r: max(r.project) == 0)
    return rows


CDF_SERIES = [("watcher", "insert"), ("floor", "insert"), ("watcher", "remove"), ("floor", "remove")]


def write_cdf(raw_path, out_path):
    """Latency distributions of the blocking wait, one gnuplot data block
    per series in the order of CDF_SERIES: milliseconds and fraction."""
    series = defaultdict(list)
    if os.path.exists(raw_path):
        with open(raw_path) as f:
            for wait, kind, impl, _run, us in csv.reader(f):
                if wait == "block":
                    series[(impl, kind)].append(float(us) / 1000)
    with open(out_path, "w") as f:
        for key in CDF_SERIES:
            v = sorted(series.get(key, [])) or [0.001]  # keeps the log scale valid
            f.write(f"# {key[0]} {key[1]}\n")
            for i, x in enumerate(v):
                f.write(f"{x:.4f} {(i + 1) / len(v):.5f}\n")
            f.write("\n\n")


def main():
    results, prefix = sys.argv[1], sys.argv[2]
    rows = store_rows(os.path.join(results, "store.json"))
    values, units = load_events(os.path.join(results, "events.jsonl"))
    rows += event_rows(values, units)

    header = ["figure", "unit", "project (median)", "spread", "reference", "reference (median)",
              "ratio", "target", "verdict"]
    table = []
    for r in rows:
        ratio = r.ratio()
        table.append([r.figure, r.unit, fmt(r.p_median()), spread(r.project), r.ref_name,
                      fmt(r.r_median()), fmt(ratio) + "x" if ratio is not None else "-",
                      r.target or "-", r.verdict or "-"])

    with open(prefix + ".csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["figure", "unit", "project_median", "project_min", "project_max", "reference",
                    "reference_median", "ratio", "target", "verdict"])
        for r in rows:
            w.writerow([r.figure, r.unit, r.p_median(), min(r.project, default=""), max(r.project, default=""),
                        r.ref_name, r.r_median(), r.ratio(), r.target, r.verdict])

    with open(prefix + ".md", "w") as f:
        f.write("| " + " | ".join(header) + " |\n")
        f.write("|" + "---|" * len(header) + "\n")
        for t in table:
            f.write("| " + " | ".join(t) + " |\n")

    write_cdf(os.path.join(results, "latency-raw.csv"), prefix + ".cdf.dat")

    # Ratios of the rows that have a reference and a target, for the plot.
    with open(prefix + ".ratios.dat", "w") as f:
        for i, r in enumerate(x for x in rows if x.ratio() is not None and x.target.endswith("x")):
            f.write(f'{i} {r.ratio():.4f} "{r.figure} / {r.ref_name}"\n')

    widths = [max(len(h), *(len(t[i]) for t in table)) if table else len(h) for i, h in enumerate(header)]
    line = "  ".join(h.ljust(widths[i]) for i, h in enumerate(header))
    print(line)
    print("-" * len(line))
    for t in table:
        print("  ".join(c.ljust(widths[i]) for i, c in enumerate(t)))


if __name__ == "__main__":
    main()
