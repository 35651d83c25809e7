"""What looking for late samples costs the live monitor per cycle, in-process
on a history that answers at once: one model of 50 points, one row a 10 s
cycle, against the same cycle with the revision off (revision_rows 0),
measured in the same run:

- idle: nothing provisional;
- down: a day of provisional rows (one point's feed down since), our
  service telling where the point's samples end: nothing is fetched, one
  indexed read a point;
- asked: the same day on a history that does not tell: the oldest
  revision_rows instants (1,000) of that point are asked again and found
  still missing, after 1, 2, 4 ... 32 skipped cycles;
- revision: 30 minutes (180 rows) of the point's samples delivered: the
  one cycle that scores them again and brings windows and alarms up to date.

    python bench/run_revision_bench.py [--cycles 200]
"""
import argparse
import os
import tempfile
import time

import numpy as np

import mspcmon
from mspcmon.live import settings as live_settings, store, watch

START_MS = 1704067200000
INTERVAL_MS = 10000
POINTS = 50
DAY_ROWS = 8640


class Clock(object):
    def __init__(self, now_ms):
        self.now = now_ms

    def now_ms(self):
        return self.now


class History(object):
    """Samples of a plant by point; the last point's samples are missing
    from row `down` on (None: never) until they are `delivered`."""

    def __init__(self, x, names):
        self.x = x
        self.column = {n: i for i, n in enumerate(names)}
        self.down = None
        self.delivered = False

    def __call__(self, points, first_ms, last_ms, _interval):
        first = (first_ms - START_MS) // INTERVAL_MS
        last = (last_ms - START_MS) // INTERVAL_MS
        out = np.array(self.x[first:last + 1][:, [self.column[p] for p in points]])
        if self.down is not None and not self.delivered and \
                points[-1] == "P%03d" % (POINTS - 1):
            out[np.arange(first, last + 1) >= self.down, -1] = np.nan
        return out

    def last_stored(self, points, end_ms):
        last = "P%03d" % (POINTS - 1)
        return [START_MS + (self.down - 1) * INTERVAL_MS
                if p == last and self.down is not None and not self.delivered else end_ms
                for p in points]


def plant(rows, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(rows, 5)) @ rng.normal(size=(5, POINTS)) + \
        0.3 * rng.normal(size=(rows, POINTS))


def model_watch(folder, name, x, revision_rows, tells):
    document = os.path.join(folder, "model.json")
    if not os.path.exists(document):
        with open(document, "w") as out:
            out.write(mspcmon.fit(x[-2000:], 5).document())
    names = ["P%03d" % j for j in range(POINTS)]
    live = store.Store(os.path.join(folder, name + ".sqlite"))
    settings = live_settings.ModelSettings(name, document, names, INTERVAL_MS, 10.0,
                                           start_ms=START_MS, lateness_s=0,
                                           revision_rows=revision_rows)
    clock = Clock(START_MS)
    feed = History(x, names)
    w = watch.ModelWatch(settings, live, clock, fetch=feed)
    if tells:
        w.last_stored = feed.last_stored
    return w, clock, feed


def one_cycle(w, clock):
    """Wall seconds of one one-row cycle of `w`."""
    clock.now += INTERVAL_MS
    began = time.perf_counter()
    w.cycle()
    return time.perf_counter() - began


def paired(off, on, cycles):
    """(the mean cycle without revision, with it, in s; the longest with
    it): their cycles taken in turn, so that the machine's load weighs on
    both alike."""
    times = [(one_cycle(*off), one_cycle(*on)) for _ in range(cycles)]
    return float(np.mean([t for t, _ in times])), float(np.mean([t for _, t in times])), \
        max(t for _, t in times)


def prepared(folder, name, x, revision_rows, tells, down):
    """A model a day into its rows (the last point down for the last
    `down` rows of it, or never)."""
    w, clock, feed = model_watch(folder, name, x, revision_rows, tells)
    if down:
        feed.down = DAY_ROWS - down + 1
    clock.now = START_MS + DAY_ROWS * INTERVAL_MS
    w.cycle()
    return w, clock, feed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=200)
    args = parser.parse_args()
    x = plant(DAY_ROWS + args.cycles * 2 + 2400, 2)
    with tempfile.TemporaryDirectory() as folder:
        for name, tells, down, what in (
                ("idle", True, 0, "nothing provisional"),
                ("down", True, DAY_ROWS, "a day of rows provisional, the feed still down, "
                                         "our service telling"),
                ("asked", False, DAY_ROWS, "the same on a history that does not tell: "
                                           "1,000 instants asked again, then less often")):
            off = prepared(folder, name + "-off", x, 0, tells, down)[:2]
            on = prepared(folder, name, x, 1000, tells, down)[:2]
            base, cost, longest = paired(off, on, args.cycles)
            print("%-8s %s: %.3f ms a one-row cycle of %d points (mean of %d), %.2f times the "
                  "cycle without revision (%.3f ms); the longest %.3f ms"
                  % (name, what, 1000 * cost, POINTS, args.cycles, cost / base, 1000 * base,
                     1000 * longest))
        off = prepared(folder, "revision-off", x, 0, True, 180)[:2]
        w, clock, feed = prepared(folder, "revision", x, 1000, True, 180)
        base = float(np.mean([one_cycle(*off) for _ in range(args.cycles)]))
        feed.delivered = True
        cost = one_cycle(w, clock)
        print("revision %d rows (30 min) of one point delivered late: the cycle that scores "
              "them again and brings windows and alarms up to date: %.1f ms, %.0f times the "
              "cycle without revision (%.3f ms)" % (w.reviser.revised, 1000 * cost, cost / base,
                                                     1000 * base))


if __name__ == "__main__":
    main()
