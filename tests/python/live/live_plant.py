"""A small plant for the live monitor's tests: correlated samples of four
points every 10 s, a model trained on them, our history service serving a
store the test appends to, and `python -m mspcmon watch` as a process.

The points: a slow latent signal s and X1 = s, X2 = 2 s, X3 = -s plus
noise, and X4 noise alone; a fault adds an offset of 15 noise deviations to
X4 (with_fault): Q and phi alarm and X4 tops the contributions.
"""
import json
import os
import pathlib
import random
import signal
import sqlite3
import subprocess
import sys
import time

import numpy as np

from repo_paths import REPO
from service_fixture import service_binary

START_MS = 1704067200000  # 2024-01-01 00:00:00
INTERVAL_MS = 10000
POINTS = ["X1", "X2", "X3", "X4"]
PORT = 9000


def samples(count, seed=7, first=0):
    """count x 4 samples of the rows first .. first + count - 1."""
    rng = np.random.default_rng(seed)
    total = first + count + 100
    s = np.cumsum(rng.normal(0.0, 0.3, total))
    s = s - np.convolve(s, np.ones(50) / 50.0, mode="same")  # keep it near 0
    noise = rng.normal(0.0, 0.1, (total, 4))
    x = np.column_stack([s, 2 * s, -s, np.zeros(total)]) + noise
    return x[50 + first:50 + first + count]


def with_fault(x, first, last, offset=1.5):
    """x with `offset` added to X4 on the rows first .. last - 1."""
    x = np.array(x, dtype=float)
    x[first:last, 3] += offset
    return x


def instant(row):
    """The instant (ms) of the plant's row `row`."""
    return START_MS + row * INTERVAL_MS


class FixedClock(object):
    """A clock that stands at `now` (ms) until a test moves it."""

    def __init__(self, now_ms):
        self.now = now_ms

    def now_ms(self):
        return self.now


class FakeHistory(object):
    """Answers from a matrix of rows on the plant's grid; records spans."""

    def __init__(self, x):
        self.x = x
        self.spans = []

    def __call__(self, points, first_ms, last_ms, interval_ms):
        self.spans.append((first_ms, last_ms))
        first = (first_ms - START_MS) // interval_ms
        last = (last_ms - START_MS) // interval_ms
        return self.x[first:last + 1]


def train(path, rows=600, names=None, k=1):
    """Fits a k-component model on normal rows; writes the document (and,
    with `names`, its companion beside it) and returns the model read back
    from it (as the monitor reads it)."""
    import mspcmon

    model = mspcmon.fit(samples(rows, seed=1), k, names=names)
    if names is None:
        pathlib.Path(path).write_text(model.document(), encoding="utf-8")
    else:
        model.save(str(path))
    return mspcmon.from_document(model.document())


class Service(object):
    """Our history service on 127.0.0.X:9000 with a store the test writes
    into (stop() and start() again on the same address)."""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        self.store = self.folder / "plant.sqlite"
        db = sqlite3.connect(str(self.store))
        db.execute("CREATE TABLE samples (point TEXT NOT NULL, time_ms INTEGER NOT NULL,"
                   " value REAL NOT NULL, PRIMARY KEY (point, time_ms)) WITHOUT ROWID")
        db.execute("PRAGMA journal_mode=WAL")
        db.commit()
        db.close()
        self.host = None
        self.process = None

    def append(self, first_row, values, points=POINTS, interval_ms=INTERVAL_MS):
        """Writes rows first_row, first_row + 1, ... (NaN: no sample)."""
        db = sqlite3.connect(str(self.store), timeout=10)
        with db:
            for i, row in enumerate(values):
                t = START_MS + (first_row + i) * interval_ms
                db.executemany("INSERT OR REPLACE INTO samples VALUES (?, ?, ?)",
                               [(p, t, float(v)) for p, v in zip(points, row)
                                if not np.isnan(v)])
        db.close()

    def start(self):
        for _ in range(20):
            host = self.host or "127.0.0.%d" % random.randint(2, 250)
            log = self.folder / ("service-%s.log" % host)
            with open(str(log), "wb") as out:
                self.process = subprocess.Popen(
                    [str(service_binary()), "serve", "--store", str(self.store), "--listen",
                     "%s:%d" % (host, PORT)], stdout=subprocess.DEVNULL, stderr=out)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.process.poll() is None:
                if "listening on" in log.read_text(errors="replace"):
                    self.host = host
                    return self
                time.sleep(0.02)
            self.stop()
            if self.host is not None:  # the same address again: wait and retry
                time.sleep(0.2)
        raise RuntimeError("the history service did not start")

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def settings(folder, document, host, speed, start_row=0, wall_origin=None, **model):
    """Writes watch settings for the plant; returns their path. The clock
    puts the row start_row at the wall time `wall_origin` (default now)."""
    entry = {"name": "plant", "document": str(document), "points": POINTS,
             "interval_ms": INTERVAL_MS, "cycle_s": 0.05, "lateness_s": 0,
             "start": "2024-01-01 00:00:00"}
    entry.update(model)
    content = {"store": str(pathlib.Path(folder) / "live.sqlite"),
               "clock": {"origin": "2024-01-01 00:00:00",
                         "wall_origin": (time.time() if wall_origin is None else wall_origin)
                         - start_row * INTERVAL_MS / 1000.0 / speed,
                         "speed": speed},
               "notify": {"file": str(pathlib.Path(folder) / "events.jsonl")},
               "models": [entry]}
    path = pathlib.Path(folder) / "watch.json"
    path.write_text(json.dumps(content), encoding="utf-8")
    return path


def watch_process(settings_path, host, folder, *extra):
    """Starts `python -m mspcmon watch` against the service at `host`."""
    env = dict(os.environ, MSPCFIT_VOR_IP=host)
    log = open(str(pathlib.Path(folder) / "watch.log"), "ab")
    try:
        return subprocess.Popen([sys.executable, "-m", "mspcmon", "watch", "--settings",
                                 str(settings_path)] + list(extra), env=env, cwd=str(REPO),
                                stdout=log, stderr=log)
    finally:
        log.close()


def committed(folder):
    """(row count, last instant) of the plant in the monitor's store."""
    path = pathlib.Path(folder) / "live.sqlite"
    if not path.exists():
        return 0, None
    db = sqlite3.connect(str(path), timeout=10)
    try:
        return db.execute("SELECT COUNT(*), MAX(t_ms) FROM rows").fetchone()
    except sqlite3.OperationalError:  # not made yet
        return 0, None
    finally:
        db.close()


def wait_for(condition, timeout_s, what):
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("timed out after %.0f s waiting for %s" % (timeout_s, what))


def model_watch(folder, x, lateness_s=0.0, max_rows=10000, retention_days=30.0, points=POINTS,
                fetch=None, interval_ms=INTERVAL_MS, timezone=None, **rule):
    """(ModelWatch, Store, FixedClock, FakeHistory) of the plant's model
    (trained into folder/model.json when missing) on a fake history of `x`,
    its store folder/live.sqlite (a second call on the same folder: a
    restart)."""
    from mspcmon.live import alarms, settings as live_settings, store, watch

    folder = pathlib.Path(folder)
    if not (folder / "model.json").exists():
        train(folder / "model.json")
    live = store.Store(folder / "live.sqlite", retention_days)
    settings = live_settings.ModelSettings(
        "plant", str(folder / "model.json"), points, interval_ms, 1.0, start_ms=START_MS,
        lateness_s=lateness_s, rule=alarms.Rule(**rule), max_rows=max_rows, timezone=timezone)
    clock = FixedClock(START_MS)
    fake = FakeHistory(x)
    return (watch.ModelWatch(settings, live, clock, fetch=fetch or fake), live, clock, fake)


def kept_windows(live, name="plant"):
    """The (start, stop) rows of the stored windows, oldest first."""
    return [((w.first_ms - START_MS) // INTERVAL_MS, (w.last_ms - START_MS) // INTERVAL_MS + 1)
            for w in reversed(live.windows(name))]


def serve_dashboard(store_path, *args, host=None):
    """(the dashboard of the store at `store_path` started by
    dashboard.start(path, address, *args) on a free port of a random loopback
    address, or of `host`; its (host, port))."""
    from mspcmon.live import dashboard

    for _ in range(10):
        address = (host or "127.0.0.%d" % random.randint(2, 250), random.randint(20000, 40000))
        try:
            return dashboard.start(str(store_path), address, *args), address
        except dashboard.DashboardError:
            continue
    raise AssertionError("no free loopback address for the dashboard")
