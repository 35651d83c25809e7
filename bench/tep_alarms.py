#!/usr/bin/env python3
"""The Tennessee Eastman replay of the live monitor's alarms: the test sets
of IDV 4, 6 and 11 and the normal d00_te, each on its own store, followed
row by row through the watch cycle (a simulated clock moved on one 3-minute
sample a cycle) and what is told counted: the "opened" alarms with their
onset's top variables, the other told events, and the window events the
store keeps for the record (every one of which was told before the alarm
layer).

    .venv/bin/python bench/tep_alarms.py --service build/dev/services/mspcfit-service
    .venv/bin/python bench/tep_alarms.py            # the samples from memory

With --service each set is written into a store of our history service,
which the cycle fetches through mspcfit.get_history_value as in the plant
(and asks where the points' samples end); without it, from memory (the
tests' fake history). The model: k = 11 fitted on d00.dat, its limits
calibrated on d00_te, phi at 99 %, the window rule and the alarm settings at
their defaults (or --off-delay-s, --reactivate-s). Takes mspcmon from the
environment (pip install . first).
"""
import argparse
import collections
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
from mspcmon.live import alarm_states, alarms, settings as live_settings, store, watch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import tep_figures  # noqa: E402

START_MS = 1704067200000  # 2024-01-01 00:00:00
INTERVAL_MS = 180000
SETS = (("d04_te", "IDV 4", "XMV(10)"), ("d06_te", "IDV 6", "XMV(3) / XMEAS(1)"),
        ("d11_te", "IDV 11", "XMV(10) / XMEAS(9)"), ("d00_te", "normal", "-"))


class Clock(object):
    def __init__(self, now_ms):
        self.now = now_ms

    def now_ms(self):
        return self.now


class Memory(object):
    """The set's rows on the grid, as the history would answer them."""

    def __init__(self, x):
        self.x = x

    def __call__(self, points, first_ms, last_ms, interval_ms):
        return self.x[(first_ms - START_MS) // interval_ms:(last_ms - START_MS) // interval_ms
                      + 1]


class Service(object):
    """Our history service on a loopback address, serving `x` under `names`."""

    def __init__(self, binary, folder, names, x):
        path = os.path.join(folder, "plant.sqlite")
        db = sqlite3.connect(path)
        db.execute("CREATE TABLE samples (point TEXT NOT NULL, time_ms INTEGER NOT NULL,"
                   " value REAL NOT NULL, PRIMARY KEY (point, time_ms)) WITHOUT ROWID")
        with db:
            db.executemany("INSERT INTO samples VALUES (?, ?, ?)",
                           [(name, START_MS + i * INTERVAL_MS, float(x[i, j]))
                            for i in range(x.shape[0]) for j, name in enumerate(names)])
        db.close()
        self.host = "127.0.0.%d" % random.randint(2, 250)
        log = os.path.join(folder, "service.log")
        with open(log, "wb") as out:
            self.process = subprocess.Popen([binary, "serve", "--store", path, "--listen",
                                             "%s:9000" % self.host], stderr=out)
        for _ in range(200):
            if "listening on" in open(log).read() or self.process.poll() is not None:
                break
            time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def replay(folder, document, x, rule, binary):
    """(told events, window event kinds) of one set followed row by row."""
    names = tep_figures.NAMES
    live = store.Store(os.path.join(folder, "live.sqlite"))
    settings = live_settings.ModelSettings(
        "tep", document, names, INTERVAL_MS, 1.0, start_ms=START_MS, lateness_s=0,
        rule=alarms.Rule(), alarm_rule=rule)
    clock = Clock(START_MS)
    service = None
    if binary:
        import config

        service = Service(binary, folder, names, x)
        config._VOR_IP = service.host
        model = watch.ModelWatch(settings, live, clock)
    else:
        model = watch.ModelWatch(settings, live, clock, fetch=Memory(x))
    try:
        for row in range(x.shape[0]):
            clock.now = START_MS + row * INTERVAL_MS
            if model.cycle() != 1:
                raise SystemExit("tep_alarms: row %d was not scored (see the log)" % row)
    finally:
        if service is not None:
            service.stop()
    told = [body for _, _, body in reversed(live.events("tep", 100000))]
    windows = [kind for kind, _, _ in live.window_events("tep", 100000)]
    live.close()
    return told, windows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--service", metavar="BINARY", help="our history service")
    parser.add_argument("--data", type=pathlib.Path, default=tep_figures.DEFAULT_DATA)
    parser.add_argument("--off-delay-s", type=float, default=alarm_states.DEFAULT_OFF_DELAY_S)
    parser.add_argument("--reactivate-s", type=float,
                        default=alarm_states.DEFAULT_REACTIVATE_S)
    args = parser.parse_args(argv)
    if not (args.data / "d00.dat").is_file():
        sys.stderr.write("no TEP data in %s\n" % args.data)
        return 1
    rule = alarm_states.AlarmRule(off_delay_s=args.off_delay_s,
                                  reactivate_s=args.reactivate_s)
    normal = tep_figures.load(args.data, "d00_te")
    model = mspcmon.fit(tep_figures.load(args.data, "d00"), 11,
                        names=tep_figures.NAMES).calibrate(normal)
    with tempfile.TemporaryDirectory(prefix="tep-alarms-") as folder:
        model.save(os.path.join(folder, "model.json"))  # read back, as the monitor reads it
        read = mspcmon.load(os.path.join(folder, "model.json"))
        false_rows = int(np.sum(read.alarms(normal, level="99")["phi"]))
    print("k = 11 on d00, phi 99 %% limits calibrated on d00_te (%d of its 960 rows over "
          "them, read back); windows min_rows 5, merge_gap 5; alarms off_delay_s %g, reactivate_s %g; "
          "history: %s" % (false_rows, args.off_delay_s, args.reactivate_s,
                           "our service" if args.service else "from memory"))
    print()
    print("| set | root variable | alarms opened | onset top (1st, 2nd, 3rd) | told events "
          "| window events (recorded, were told) | wall s |")
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for name, label, root in SETS:
        with tempfile.TemporaryDirectory(prefix="tep-alarms-") as folder:
            document = os.path.join(folder, "model.json")
            model.save(document)
            wall = time.perf_counter()
            told, windows = replay(folder, document, tep_figures.load(args.data, name), rule,
                                   args.service)
            wall = time.perf_counter() - wall
        opened = [b for b in told if b["event"] == "opened"]
        tops = "; ".join("%d: %s" % (b["alarm"], ", ".join(b["top"][:3])) for b in opened)
        kinds = collections.Counter(b["event"] for b in told)
        print("| %s (%s) | %s | %d | %s | %s | %d | %.1f |" % (
            label, name, root, len(opened), tops or "-",
            ", ".join("%s %d" % kv for kv in sorted(kinds.items())) or "none", len(windows),
            wall))
    return 0


if __name__ == "__main__":
    sys.exit(main())
