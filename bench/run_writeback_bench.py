"""What write-back costs the watch loop, on loopback, bounded.

A model scores ROUNDS cycles of ROWS_PER_CYCLE rows each (a fake history),
measured in the same run:

- without write-back (the baseline);
- with a write-back target that is down (nothing listens at its address):
  each row is queued by the store's trigger in the cycle's transaction, and
  the target's thread fails and backs off meanwhile;
- with a write-back target that takes every row (our history service on
  127.0.0.X:9000, its import route), its thread writing while the loop
  scores.

Printed: each loop's seconds, its ratio to the baseline, and the longest
round; for the live target, how long after the last commit its queue was
empty.

    python bench/run_writeback_bench.py [--rounds 200] [--rows 10]

Timings vary with the load of the machine; every figure is printed with
the one it is measured against.
"""
import argparse
import os
import pathlib
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

import numpy as np

import mspcmon
from mspcmon.live import settings as live_settings, store, watch, writeback, writeback_settings

START_MS = 1704067200000
INTERVAL_MS = 10000
POINTS = ["X1", "X2", "X3", "X4"]
REPO = pathlib.Path(__file__).resolve().parents[1]
SERVICE = os.environ.get("MSPCFIT_SERVICE_BIN",
                         str(REPO / "build/dev/services/mspcfit-service"))


class Clock(object):
    def __init__(self, now_ms):
        self.now = now_ms

    def now_ms(self):
        return self.now


def plant(rows, seed=1):
    rng = np.random.default_rng(seed)
    latent = rng.normal(size=(rows, 2))
    return latent @ rng.normal(size=(2, len(POINTS))) + 0.2 * rng.normal(size=(rows,
                                                                               len(POINTS)))


def history(x):
    def fetch(points, first_ms, last_ms, interval_ms):
        first = (first_ms - START_MS) // interval_ms
        return x[first:(last_ms - START_MS) // interval_ms + 1]
    return fetch


def loop(folder, document, rounds, rows, target):
    """(seconds, longest round, drained after s or None) of the loop."""
    live = store.Store(os.path.join(folder, "live.sqlite"))
    settings = live_settings.ModelSettings("m", document, POINTS, INTERVAL_MS, 0.01,
                                           start_ms=START_MS, lateness_s=0)
    if target is not None:
        settings.writeback = writeback_settings.parse({"service": {"address": target, "timeout_s": 2}},
                                             folder, "m", "model m")
    clock = Clock(START_MS)
    model_watch = watch.ModelWatch(settings, live, clock,
                                   fetch=history(plant(rounds * rows + 10, seed=2)))
    writebacks = writeback.Writebacks(live.path, [model_watch], lambda line: None)
    writebacks.configure()
    writebacks.start()
    longest = 0.0
    start = time.perf_counter()
    for i in range(rounds):
        clock.now = START_MS + ((i + 1) * rows - 1) * INTERVAL_MS
        began = time.perf_counter()
        model_watch.cycle()
        writebacks.wake()
        longest = max(longest, time.perf_counter() - began)
    total = time.perf_counter() - start
    drained = None
    if target is not None and not target.endswith(":9"):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            db = sqlite3.connect(live.path, timeout=10)
            left = db.execute("SELECT COUNT(*) FROM writeback_queue").fetchone()[0]
            db.close()
            if left == 0:
                drained = time.perf_counter() - start - total
                break
            time.sleep(0.01)
    writebacks.stop(drain_s=0.5)
    live.close()
    return total, longest, drained


def start_service(folder):
    store_path = os.path.join(folder, "target.sqlite")
    db = sqlite3.connect(store_path)
    db.execute("CREATE TABLE samples (point TEXT NOT NULL, time_ms INTEGER NOT NULL,"
               " value REAL NOT NULL, PRIMARY KEY (point, time_ms)) WITHOUT ROWID")
    db.commit()
    db.close()
    for _ in range(20):
        host = "127.0.0.%d" % random.randint(2, 250)
        log = os.path.join(folder, "service.log")
        with open(log, "wb") as out:
            process = subprocess.Popen([SERVICE, "serve", "--store", store_path, "--listen",
                                        "%s:9000" % host], stderr=out)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and process.poll() is None:
            with open(log, "rb") as seen:
                if b"listening on" in seen.read():
                    return host, process
            time.sleep(0.02)
        if process.poll() is None:
            process.kill()
        process.wait()
    raise SystemExit("run_writeback_bench: the service did not start")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--rows", type=int, default=10, help="rows a cycle")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory() as folder:
        document = os.path.join(folder, "model.json")
        with open(document, "w") as out:
            out.write(mspcmon.fit(plant(2000), 2).document())
        host, service = start_service(folder)
        try:
            runs = []
            for name, target in (("no write-back", None), ("target down", "127.0.0.1:9"),
                                 ("our service", "%s:9000" % host)):
                run_folder = os.path.join(folder, name.replace(" ", "_"))
                os.mkdir(run_folder)
                runs.append((name,) + loop(run_folder, document, args.rounds, args.rows, target))
        finally:
            service.send_signal(signal.SIGTERM)
            service.wait(timeout=10)
    base = runs[0][1]
    print("%d rounds of %d rows" % (args.rounds, args.rows))
    for name, total, longest, drained in runs:
        print("%-14s %.3f s (%.2f x the loop without write-back), longest round %.1f ms%s" % (
            name, total, total / base, longest * 1000,
            "" if drained is None else ", queue empty %.3f s after the last commit" % drained))
    return 0


if __name__ == "__main__":
    sys.exit(main())
