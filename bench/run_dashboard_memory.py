"""Peak memory of one dashboard request of a control chart's rows, a day
against a week of stored rows, on a synthetic store (a 50-point model,
8 days of rows every INTERVAL_S seconds, 1 % of them alarm rows), bounded.

Measured in the same run, as the Python heap's peak (tracemalloc) while
the answer is made and encoded as the dashboard sends it:

- the former read: every row of the period with its samples and scores
  (Store.rows), thinned afterwards to every n-th row and the alarm rows;
- the query's thinning (dashboard.rows_view: Store.chart_rows): the
  grid's every step-th instant and the alarm rows, without the samples.

    python bench/run_dashboard_memory.py [--interval-s 10] [--points 50]

A week of 1 s rows is ten times the rows of the default 10 s: the former
read grows with the rows, the query's does not.
"""
import argparse
import json
import math
import os
import sqlite3
import tempfile
import time
import tracemalloc

from mspcmon.live import dashboard, store

START_MS = 1704067200000
DAY_MS = 86400000


def build(path, points, interval_ms, days):
    """The store: `days` days of rows of one model, every 100th an alarm."""
    live = store.Store(path)
    live.set_model("m", {"interval_ms": interval_ms, "names": ["P%02d" % j for j in range(points)],
                         "level": "99", "index": "phi", "limits": None})
    live.close()
    x = json.dumps([round(0.1 * j + 0.123456789, 9) for j in range(points)])
    scores = json.dumps([0.5, -1.25, 2.0, 0.75, -0.5])
    count = days * DAY_MS // interval_ms
    db = sqlite3.connect(path)
    with db:
        db.executemany("INSERT INTO rows VALUES ('m', ?, 0, 1.5, 2.5, 0.5, 0.4, ?, ?, ?)",
                       ((START_MS + i * interval_ms, int(i % 100 == 7), x, scores)
                        for i in range(count)))
        db.execute("INSERT OR REPLACE INTO progress VALUES ('m', ?)",
                   (START_MS + (count - 1) * interval_ms,))
    db.close()
    return count


def former(db, meta, period, end_ms, most=20000):
    """What the dashboard did before: read every row, then thin."""
    rows = db.rows("m", end_ms - dashboard._PERIODS_MS[period], end_ms)
    if len(rows) > most:
        step = int(math.ceil(len(rows) / float(most)))
        rows = [r for i, r in enumerate(rows) if i % step == 0 or r.alarm]
    level = meta.get("level", "99")
    return {"t": [r.t_ms for r in rows], "T2": [r.t2 for r in rows], "Q": [r.q for r in rows],
            "phi": [r.phi99 if level == "99" else r.phi95 for r in rows],
            "status": [store.STATUS_NAMES[r.status] for r in rows],
            "alarm": [r.alarm for r in rows]}


def query(db, meta, period, end_ms):
    return dashboard.rows_view(db, "m", meta, period, end_ms)


def measure(view, path, period):
    """(peak MiB of the Python heap, rows answered, seconds)."""
    db = store.Store(path, read_only=True)
    try:
        meta = db.models()["m"]
        end_ms = db.last_instant("m")
        tracemalloc.start()
        started = time.perf_counter()
        answer = view(db, meta, period, end_ms)
        body = json.dumps(dashboard._clean(answer), ensure_ascii=False, allow_nan=False,
                          separators=(",", ":")).encode("utf-8")
        seconds = time.perf_counter() - started
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        del body
        return peak / 2.0 ** 20, len(answer["t"]), seconds
    finally:
        db.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--interval-s", type=float, default=10.0)
    parser.add_argument("--points", type=int, default=50)
    args = parser.parse_args()
    interval_ms = int(args.interval_s * 1000)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "live.sqlite")
        started = time.perf_counter()
        count = build(path, args.points, interval_ms, 8)
        print("store: %d rows of %d points every %.0f s (%.0f MiB), built in %.1f s"
              % (count, args.points, args.interval_s, os.path.getsize(path) / 2.0 ** 20,
                 time.perf_counter() - started))
        found = {}
        for name, view in (("former read", former), ("query's thinning", query)):
            for period in ("day", "week"):
                found[name, period] = measure(view, path, period)
                peak, rows, seconds = found[name, period]
                print("  %-17s %-4s: peak %8.1f MiB, %6d rows answered, %6.2f s"
                      % (name, period, peak, rows, seconds))
        for name in ("former read", "query's thinning"):
            print("  %-17s week / day: %.2f x" % (name, found[name, "week"][0] /
                                                   found[name, "day"][0]))
        print("  a week, former / query: %.1f x"
              % (found["former read", "week"][0] / found["query's thinning", "week"][0]))


if __name__ == "__main__":
    main()
