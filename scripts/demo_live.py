"""The live demo: the simulated reactor runs on a fast clock and appends its
samples to our history service's store while the service serves it; a model
trained on its first day watches it through `python -m mspcmon watch`, with
the checks of each sensor on its own beside it (the stuck TI-202 is told as
"TI-202 frozen"), and the dashboard shows the stuck TI-202 and the AI-301
drift as windows open.

    python scripts/demo_live.py [--speed 600] [--listen 127.0.0.1:8050]

At --speed 600 ten simulated minutes pass in a wall second: the stuck
sensor comes 6 s after the start, the drift some 3 minutes after, the end of
the fourth day after some 7 minutes. Needs the built service
(scripts/demo_live.sh builds it) and the live requirements.
"""
import argparse
import json
import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import time

import numpy as np

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "services" / "demo"))
import simulate  # noqa: E402

from mspcmon.live.clock import parse, stamp  # noqa: E402

INTERVAL_MS = 60000
# Trained on the first day, fed from an hour before the stuck sensor on.
TRAIN_SPAN = "2024-01-01 00:00:00,2024-01-02 04:59:00"
LIVE_FROM = "2024-01-02 05:00:00"
COMPONENTS = 4
LATENESS_S = 120
# Wall seconds before the plant's clock reaches LIVE_FROM: the monitor comes up
# and the feeder starts meanwhile, so that no instant is due before its samples
# could be written (it would be a gap: the monitor takes a sample not stored
# after the allowance as missing).
STARTUP_S = 3.0
_EPOCH = simulate.START.replace(year=1970, month=1, day=1)


def _ms(moment):
    return int((moment - _EPOCH).total_seconds() * 1000)


def _rows(stamps, measured):
    """(time_ms, point, value) of every sample; AI-301 once a minute."""
    analyser = simulate.ANALYSER_EVERY
    out = []
    for i, moment in enumerate(stamps):
        t = _ms(moment)
        for point in simulate.POINTS:
            if point == "AI-301" and i % analyser:
                continue
            out.append((t, point, float(measured[point][i])))
    return out


def _write(db, rows):
    with db:
        db.executemany("INSERT OR REPLACE INTO samples (point, time_ms, value) VALUES (?, ?, ?)",
                       [(p, t, v) for t, p, v in rows])


def _store(path, rows):
    for stale in (path, path.with_name(path.name + "-wal"), path.with_name(path.name + "-shm")):
        if stale.exists():
            stale.unlink()
    db = sqlite3.connect(str(path))
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE samples (point TEXT NOT NULL, time_ms INTEGER NOT NULL,"
               " value REAL NOT NULL, PRIMARY KEY (point, time_ms)) WITHOUT ROWID")
    _write(db, rows)
    return db


def _wait_listening(process, log, what):
    for _ in range(200):
        if process.poll() is not None:
            raise SystemExit("demo_live: %s did not start:\n%s" % (what, log.read_text()))
        if "listening on" in log.read_text() or "dashboard on" in log.read_text():
            return
        time.sleep(0.05)
    raise SystemExit("demo_live: %s did not start in 10 s" % what)


class Latency(object):
    """The wall time from a sample's write into the history to its row's
    commit in the monitor's store, per fed batch (polled every 50 ms)."""

    def __init__(self, store):
        self.store = store
        self.pending = []  # (instant, wall time written)
        self.seen = []
        self.last = None

    def written(self, instant):
        self.pending.append((instant, time.time()))

    def poll(self):
        if not self.store.exists():
            return
        db = sqlite3.connect(str(self.store), timeout=10)
        try:
            found = db.execute("SELECT MAX(last_ms) FROM progress").fetchone()
        except sqlite3.OperationalError:
            return
        finally:
            db.close()
        self.last = found[0] if found else None
        now = time.time()
        while self.pending and self.last is not None and self.pending[0][0] <= self.last:
            self.seen.append(now - self.pending.pop(0)[1])

    def reached(self, instant):
        return self.last is not None and self.last >= instant

    def summary(self, speed):
        if not self.seen:
            return "latency          no row committed"
        seen = np.sort(self.seen)
        return ("latency          write into the history to the row committed: median %.2f s, "
                "95 %% %.2f s, max %.2f s wall over %d batches (the lateness allowance of %d "
                "simulated s is %.2f s wall, the cycle 1 s)"
                % (np.median(seen), seen[int(0.95 * (len(seen) - 1))], seen[-1], len(seen),
                   LATENESS_S, LATENESS_S / speed))


def screenshot(listen, path):
    """The dashboard in headless Chromium with its newest window opened."""
    from selenium import webdriver
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--window-size=1400,1900"):
        options.add_argument(argument)
    driver = webdriver.Chrome(options=options,
                              service=webdriver.ChromeService("/usr/bin/chromedriver"))
    try:
        driver.get("http://%s/" % listen)
        WebDriverWait(driver, 30).until(lambda d: d.find_elements(By.CSS_SELECTOR,
                                                                  "tr.window-row"))
        driver.find_element(By.CSS_SELECTOR, 'button.period[data-period="week"]').click()
        time.sleep(1)
        driver.find_element(By.CSS_SELECTOR, "tr.window-row").click()
        WebDriverWait(driver, 30).until(lambda d: d.find_elements(
            By.CSS_SELECTOR, "#contributions .barlayer .trace"))
        time.sleep(1)
        driver.save_screenshot(path)
    finally:
        driver.quit()
    print("screenshot       %s" % path)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--speed", type=float, default=600.0,
                        help="simulated seconds per wall second (default: 600)")
    parser.add_argument("--listen", default="127.0.0.1:8050", help="the dashboard's address")
    parser.add_argument("--history-host", default="127.0.0.1",
                        help="the loopback address of the history service (port 9000)")
    parser.add_argument("--service", default=str(REPO / "build/dev/services/mspcfit-service"))
    parser.add_argument("--out", default=str(REPO / "build/demo_live"))
    parser.add_argument("--until", default="2024-01-04 23:59:00",
                        help="the simulated instant to stop at")
    parser.add_argument("--opcua", metavar="ENDPOINT",
                        help="also write the results back to the OPC UA server at ENDPOINT "
                             "(opc.tcp://...), to the nodes ns=2;s=reactor.T2, reactor.Q, "
                             "reactor.phi, reactor.alarm and reactor.top")
    parser.add_argument("--screenshot", metavar="PNG",
                        help="at the end, save the dashboard with its newest window opened "
                             "(headless Chromium)")
    args = parser.parse_args(argv)
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    stamps, measured = simulate.simulate(simulate.DAYS, simulate.SEED)
    rows = _rows(stamps, measured)
    live_from, until = parse(LIVE_FROM), parse(args.until)
    history = [r for r in rows if r[0] < live_from]
    future = [r for r in rows if live_from <= r[0] <= until]
    db = _store(out / "plant.sqlite", history)
    for stale in ("live.sqlite", "live.sqlite-wal", "live.sqlite-shm", "model.companion.json",
                  "model.sensors.json"):
        if (out / stale).exists():
            (out / stale).unlink()

    service_log = out / "service.log"
    with open(str(service_log), "wb") as log:
        service = subprocess.Popen([args.service, "serve", "--store", str(out / "plant.sqlite"),
                                    "--listen", "%s:9000" % args.history_host], stderr=log)
    children = [service]
    try:
        _wait_listening(service, service_log, "the history service")
        env = dict(os.environ, MSPCFIT_VOR_IP=args.history_host)
        # Trained through mspcfit.main; the document and its companion (the
        # point names) written together.
        subprocess.run(
            [sys.executable, "-c",
             "import json, sys, mspcmon; mspcmon.train(json.loads(sys.argv[1]), sys.argv[2])",
             json.dumps({"Train_Data": {"points": ",".join(simulate.POINTS), "time": TRAIN_SPAN,
                                        "interval": INTERVAL_MS},
                         "Hyper_para": {"percent": COMPONENTS}}), str(out / "model.json")],
            env=env, check=True)
        # The checks of each sensor on its own, learned from the same day and
        # kept beside the document: the monitor runs them each cycle and
        # names the stuck TI-202 "TI-202 frozen".
        subprocess.run(
            [sys.executable, "-m", "mspcmon", "sensors", "--document", str(out / "model.json"),
             "--points", ",".join(simulate.POINTS), "--time", TRAIN_SPAN,
             "--interval", str(INTERVAL_MS)], env=env, check=True, stdout=subprocess.DEVNULL)
        settings = {
            "store": "live.sqlite", "lateness_s": LATENESS_S,
            "clock": {"origin": LIVE_FROM, "wall_origin": time.time() + STARTUP_S,
                      "speed": args.speed,
                      # past the last sample by the lateness allowance
                      "until": stamp(until + LATENESS_S * 1000)},
            "notify": {"file": "-"},
            "models": [{"name": "reactor", "document": "model.json", "interval_ms": INTERVAL_MS,
                        "cycle_s": 1, "start": LIVE_FROM,
                        # T2, Q, phi, the alarm code and the top variable as
                        # points reactor.T2 ... of the demo's own service
                        "writeback": {"service": {"address": "%s:9000" % args.history_host}}}]}
        if args.opcua:
            settings["models"][0]["writeback"]["opcua"] = {
                "endpoint": args.opcua,
                "nodes": {v: "ns=2;s=reactor.%s" % v for v in ("T2", "Q", "phi", "alarm", "top")}}
        (out / "watch.json").write_text(json.dumps(settings, indent=1), encoding="utf-8")
        wall_origin = settings["clock"]["wall_origin"]
        watch_log = out / "watch.log"
        with open(str(watch_log), "wb") as log:
            watcher = subprocess.Popen([sys.executable, "-m", "mspcmon", "watch", "--settings",
                                        str(out / "watch.json"), "--listen", args.listen],
                                       env=env, stderr=log)
        children.append(watcher)
        _wait_listening(watcher, watch_log, "the monitor")
        print("dashboard        http://%s/" % args.listen)
        print("plant clock      %s on, %g x; stuck TI-202 from 2024-01-02 06:00, AI-301 "
              "drift from 2024-01-03 12:00" % (LIVE_FROM, args.speed))
        sys.stdout.flush()
        fed = 0
        latency = Latency(out / "live.sqlite")
        while fed < len(future) or not latency.reached(future[-1][0]):
            now = live_from + int((time.time() - wall_origin) * args.speed * 1000)
            end = fed
            while end < len(future) and future[end][0] <= now:
                end += 1
            if end > fed:
                _write(db, future[fed:end])
                latency.written(future[end - 1][0])
                fed = end
            if watcher.poll() is not None:
                raise SystemExit("demo_live: the monitor stopped; see %s" % watch_log)
            latency.poll()
            time.sleep(0.05)
        print(latency.summary(args.speed))
        if args.screenshot:
            screenshot(args.listen, args.screenshot)
    except KeyboardInterrupt:
        pass
    finally:
        for child in reversed(children):
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
                try:
                    child.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    child.kill()
        db.close()
    print("events           %s" % (out / "watch.log"))
    return 0


if __name__ == "__main__":
    np.seterr(all="ignore")
    sys.exit(main())
