"""Benchmarks of the live monitor, in-process on a history that answers
at once (so the figures leave the history's own fetch time out):

- cycle: the work of one model's cycle from the answer to the commit (rows,
  windows, events): the latency from a sample's arrival to its row and event
  is at most one cycle plus the fetch plus this;
- scale: 100 models x 50 points at a 10 s cycle: CPU seconds per round of
  100 cycles over the 10 s the round may take (the share of one core);
- catch-up: one day of 1-minute data for 10 models after an outage;
- soak: resident memory over 10,000 one-row cycles of one model;
- fetch: with --service BINARY, the fetch of one row of 50 points from our
  history service through mspcfit.get_history_value (the monitor's fetch),
  wall and CPU time of the monitor's process: what the scale figure leaves
  out; and the questions of where the points' samples end (stored-period).

    python bench/run_live_bench.py [--quick] [--service build/dev/services/mspcfit-service]
    python bench/run_live_bench.py --runs 3 --service build/dev/services/mspcfit-service \
        --doc docs/live.md

Timings vary with the load of the machine; each figure is printed with
what it is measured against. --runs N repeats the whole set N times, each
in a process of its own (the resident memory is the process's); --doc writes
the range of each figure over the runs into the document's block
"live-bench" (scripts/docblocks.py), with the date and the load average.
"""
import argparse
import datetime
import json
import os
import pathlib
import random
import sqlite3
import subprocess
import sys
import tempfile
import time

import numpy as np

import mspcmon
from mspcmon.live import settings as live_settings, store, watch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "scripts"))
import docblocks  # noqa: E402

START_MS = 1704067200000
DOC_BLOCK = "live-bench"


class Clock(object):
    def __init__(self, now_ms):
        self.now = now_ms

    def now_ms(self):
        return self.now


def plant(rows, points, seed):
    rng = np.random.default_rng(seed)
    latent = rng.normal(size=(rows, 5))
    mixing = rng.normal(size=(5, points))
    return latent @ mixing + 0.3 * rng.normal(size=(rows, points))


def history(x, interval_ms):
    def fetch(points, first_ms, last_ms, _interval):
        first = (first_ms - START_MS) // interval_ms % (len(x) - 2000)
        count = (last_ms - first_ms) // interval_ms + 1
        return x[first:first + count]
    return fetch


def rss_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2.0 ** 20


def watches(folder, count, points, interval_ms, x, clock):
    document = os.path.join(folder, "model.json")
    with open(document, "w") as out:
        out.write(mspcmon.fit(x[:2000], 5).document())
    live = store.Store(os.path.join(folder, "live-%d.sqlite" % count))
    names = ["P%03d" % j for j in range(points)]
    made = []
    for i in range(count):
        settings = live_settings.ModelSettings("m%03d" % i, document, names, interval_ms, 10.0,
                                       start_ms=START_MS, lateness_s=0)
        made.append(watch.ModelWatch(settings, live, clock, fetch=history(x, interval_ms)))
    return made, live


def bench_scale(folder, rounds):
    x = plant(20000, 50, 1)
    clock = Clock(START_MS)
    models, _ = watches(folder, 100, 50, 10000, x, clock)
    for m in models:
        m.cycle()
    cpu = time.process_time()
    wall = time.perf_counter()
    for r in range(rounds):
        clock.now += 10000
        for m in models:
            m.cycle()
    cpu = (time.process_time() - cpu) / rounds
    wall = (time.perf_counter() - wall) / rounds
    print("scale    100 models x 50 points, 10 s cycle: %.3f CPU s (%.3f wall s) a round of "
          "100 cycles: %.1f %% of one core" % (cpu, wall, 100.0 * cpu / 10.0))
    print("cycle    one model, one row, answer to commit: %.2f ms" % (1000.0 * wall / 100))
    return {"cycle_ms": 1000.0 * wall / 100, "scale_core_pct": 100.0 * cpu / 10.0}


def bench_catch_up(folder):
    x = plant(4000, 50, 2)
    clock = Clock(START_MS)
    models, _ = watches(folder, 10, 50, 60000, x, clock)
    clock.now = START_MS + 86400000 - 60000
    wall = time.perf_counter()
    rows = sum(m.cycle() for m in models)
    wall = time.perf_counter() - wall
    print("catch-up 10 models x 1 day of 1-min data (%d rows): %.2f s, against 10 s allowed"
          % (rows, wall))
    return {"catch_up_s": wall, "catch_up_rows": rows}


def bench_soak(folder, cycles):
    x = plant(20000, 50, 3)
    clock = Clock(START_MS)
    models, _ = watches(folder, 1, 50, 1000, x, clock)
    marks = []
    for c in range(cycles):
        clock.now += 1000
        models[0].cycle()
        if c in (cycles // 10, cycles // 2, cycles - 1):
            marks.append(rss_mib())
    print("soak     %d one-row cycles: resident %.1f MiB at 10 %%, %.1f MiB at 50 %%, "
          "%.1f MiB at the end" % ((cycles,) + tuple(marks)))
    return {"soak_cycles": cycles, "rss_10_mib": marks[0], "rss_50_mib": marks[1],
            "rss_end_mib": marks[2]}


def bench_fetch(folder, binary, count):
    """One row of 50 points from our service, `count` times."""
    import config

    from mspcmon.live import watch as live_watch

    path = os.path.join(folder, "plant.sqlite")
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE samples (point TEXT NOT NULL, time_ms INTEGER NOT NULL,"
               " value REAL NOT NULL, PRIMARY KEY (point, time_ms)) WITHOUT ROWID")
    x = plant(2000, 50, 4)
    with db:
        db.executemany("INSERT INTO samples VALUES (?, ?, ?)",
                       [("P%03d" % j, START_MS + i * 10000, float(x[i, j]))
                        for i in range(2000) for j in range(50)])
    db.close()
    host = "127.0.0.%d" % random.randint(2, 250)
    log = os.path.join(folder, "service.log")
    with open(log, "wb") as out:
        service = subprocess.Popen([binary, "serve", "--store", path, "--listen",
                                    "%s:9000" % host], stderr=out)
    try:
        for _ in range(200):
            if "listening on" in open(log).read() or service.poll() is not None:
                break
            time.sleep(0.05)
        config._VOR_IP = host
        points = ["P%03d" % j for j in range(50)]
        wall, cpu = _per_call(count, lambda instant: live_watch.fetch_history(
            points, instant, instant, 10000))
        last_wall, last_cpu = _per_call(count, lambda instant: live_watch.last_stored_instants(
            points, instant))
    finally:
        service.terminate()
        service.wait(timeout=10)
    print("fetch    one row of 50 points from our service: %.1f ms wall, %.1f ms CPU of the "
          "monitor; 100 such models at a 10 s cycle: %.1f %% of one core for fetching"
          % (1000 * wall, 1000 * cpu, 100.0 * 100 * cpu / 10.0))
    print("last     where the samples of 50 points end (stored-period, asked when a point is "
          "not known to reach the span): %.1f ms wall, %.1f ms CPU (%.1f x the fetch's CPU)"
          % (1000 * last_wall, 1000 * last_cpu, last_cpu / cpu))
    return {"fetch_wall_ms": 1000 * wall, "fetch_cpu_ms": 1000 * cpu,
            "fetch_core_pct": 100.0 * 100 * cpu / 10.0, "last_wall_ms": 1000 * last_wall,
            "last_cpu_ms": 1000 * last_cpu, "last_share": last_cpu / cpu}


def _per_call(count, call):
    """(wall, CPU) seconds a call of call(instant) over `count` instants."""
    cpu, wall = time.process_time(), time.perf_counter()
    for i in range(count):
        call(START_MS + i * 10000)
    return (time.perf_counter() - wall) / count, (time.process_time() - cpu) / count


def one_run(args):
    """The figures of one run of the set, by name."""
    figures = {}
    with tempfile.TemporaryDirectory(prefix="live-bench-") as folder:
        figures.update(bench_scale(folder, 5 if args.quick else 30))
        figures.update(bench_catch_up(folder))
        figures.update(bench_soak(folder, 1000 if args.quick else 10000))
        if args.service:
            figures.update(bench_fetch(folder, args.service, 10 if args.quick else 50))
    return figures


def run_apart(args):
    """One run of the set in a process of its own: its figures; its lines
    are printed as they stand."""
    command = [sys.executable, os.path.abspath(__file__), "--figures-json"]
    command += ["--quick"] if args.quick else []
    command += ["--service", args.service] if args.service else []
    done = subprocess.run(command, stdout=subprocess.PIPE, universal_newlines=True, check=True)
    lines = done.stdout.splitlines()
    print("\n".join(lines[:-1]))
    return json.loads(lines[-1])


def span(runs, key, form):
    """The range of the figure `key` over the runs."""
    return docblocks.quoted_range([run[key] for run in runs], form)


def table(runs, service, day, loads):
    """The markdown table of the ranges over the runs, after a line that
    says how they were made."""
    lines = ["%s of `python bench/run_live_bench.py%s` on %s%s:" % (
        "One run" if len(runs) == 1 else "Over %d runs" % len(runs),
        " --service %s" % service if service else "", day, docblocks.machine_note(loads)), "", "| what | figure |", "| --- | --- |",
        "| one model's cycle of one row of 50 points, answer to commit | %s ms |"
        % span(runs, "cycle_ms", "%.2g"),
        "| 100 models × 50 points at a 10 s cycle, the monitor's own work | %s %% of one core |"
        % span(runs, "scale_core_pct", "%.2g")]
    if service:
        lines += [
            "| the same, fetching one row of 50 points through `get_history_value` from our "
            "service | %s ms wall, %s ms CPU a model: %s %% of one core |"
            % (span(runs, "fetch_wall_ms", "%.0f"), span(runs, "fetch_cpu_ms", "%.0f"),
               span(runs, "fetch_core_pct", "%.0f")),
            "| where the samples of 50 points end, asked of our service (`stored-period`, one "
            "request a point; only of points not known to reach the span's end) | %s ms wall, "
            "%s ms CPU: %s times the fetch's CPU |"
            % (span(runs, "last_wall_ms", "%.0f"), span(runs, "last_cpu_ms", "%.0f"),
               span(runs, "last_share", "%.2f"))]
    lines += [
        "| catch-up of one day of 1-minute data for 10 models (%s rows), the history's fetch "
        "left out | %s s |" % ("{:,}".format(runs[0]["catch_up_rows"]),
                               span(runs, "catch_up_s", "%.2g")),
        "| resident memory over {:,} one-row cycles | %s MiB at 10 %%, %s MiB at 50 %%, %s MiB "
        "at the end |".format(runs[0]["soak_cycles"])
        % (span(runs, "rss_10_mib", "%.1f"), span(runs, "rss_50_mib", "%.1f"),
           span(runs, "rss_end_mib", "%.1f"))]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds and cycles")
    parser.add_argument("--service", metavar="BINARY",
                        help="our history service, to measure the fetch too")
    parser.add_argument("--runs", type=int, default=1, help="how many times to run the set")
    parser.add_argument("--doc", type=pathlib.Path,
                        help="write the table of the runs' ranges into this document's block %r"
                        % DOC_BLOCK)
    parser.add_argument("--figures-json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1, got %d" % args.runs)
    if args.figures_json:  # one run of run_apart
        print(json.dumps(one_run(args)))
        return
    if args.runs == 1 and not args.doc:
        one_run(args)
        return
    runs, loads = [], []
    for _ in range(args.runs):
        runs.append(run_apart(args))
        loads.append(docblocks.load_average())
    text = table(runs, args.service, datetime.date.today().isoformat(), loads)
    print()
    print(text)
    if args.doc:
        docblocks.write(args.doc, DOC_BLOCK, text)


if __name__ == "__main__":
    main()
