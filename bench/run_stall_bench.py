"""How long a stalled history holds the watch loop, on loopback, bounded.

A peer on 127.0.0.X:9000 accepts each connection and then, for HOLD_S
seconds, either says nothing or sends the head and half the body of an
answer; then it closes. Measured in the same run:

- without a bound: one call of mspcfit.get_history_value, the fetch the
  cycle used to wait for on the loop itself: it returns when the peer lets
  go, so it holds the loop (and every other model) for the peer's hold;
- with the bound: one cycle of a model whose fetch_timeout_s is BOUND_S,
  then its next cycle while the held request has not ended (it waits for
  nothing), and the cycles a second model (answered at once) completes in a
  Watcher while the first model's peer holds on.

    python bench/run_stall_bench.py [--hold 3] [--bound 0.3]

Timings vary with the load of the machine; every figure is printed with
the one it is measured against.
"""
import argparse
import os
import tempfile
import time

import numpy as np

import mspcmon
from loopback_peer import LoopbackPeer
from mspcmon.live import alarms, clock as live_clock, settings as live_settings, store, watch

START_MS = 1704067200000
INTERVAL_MS = 10000
POINTS = ["X1", "X2", "X3"]
PORT = 9000


class StalledPeer(LoopbackPeer):
    """Accepts on a free loopback address and holds every connection
    `hold_s` seconds, silent or after half an answer."""

    def __init__(self, hold_s, half):
        self.hold_s = hold_s
        self.half = half
        LoopbackPeer.__init__(self, PORT)

    def serve(self, sock):
        sock.settimeout(self.hold_s)
        sock.recv(65536)
        if self.half:
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 4000\r\n\r\n[[0, 1.5], [1, 2.5], ")
        self.stopping.wait(self.hold_s)


def model(folder):
    path = os.path.join(folder, "model.json")
    rng = np.random.default_rng(1)
    s = rng.normal(size=(500, 1))
    x = np.hstack([s, 2 * s, -s]) + rng.normal(0, 0.1, (500, 3))
    with open(path, "w") as out:
        out.write(mspcmon.fit(x, 1).document())
    return path, x


def model_watch(name, document, live, clock, bound_s, fetch=watch.fetch_history):
    settings = live_settings.ModelSettings(name, document, POINTS, INTERVAL_MS, 0.05,
                                           start_ms=START_MS, lateness_s=0,
                                           rule=alarms.Rule(), fetch_timeout_s=bound_s)
    return watch.ModelWatch(settings, live, clock, fetch=fetch)


def measure(folder, hold_s, bound_s, half):
    import config

    peer = StalledPeer(hold_s, half)
    config._VOR_IP = peer.host
    document, x = model(folder)
    try:
        started = time.perf_counter()
        try:
            watch.fetch_history(POINTS, START_MS, START_MS + 9 * INTERVAL_MS, INTERVAL_MS)
        except Exception:  # the peer closed on it
            pass
        unbounded = time.perf_counter() - started

        live = store.Store(os.path.join(folder, "live-%d.sqlite" % half))
        clock = live_clock.ScaledClock(START_MS, time.time(), 100)  # 10 rows a second
        stalled = model_watch("stalled", document, live, clock, bound_s)
        started = time.perf_counter()
        stalled.cycle()
        first = time.perf_counter() - started
        started = time.perf_counter()
        stalled.due = 0.0
        stalled.cycle()
        again = time.perf_counter() - started

        going = model_watch("going", document, live, clock, 30.0,
                            fetch=lambda points, a, b, step: x[:(b - a) // step + 1])
        going.cycle()
        counted = []
        real = going.cycle
        going.cycle = lambda: counted.append(real())
        watcher = watch.Watcher([stalled, going], live)
        stalled.due = 0.0
        deadline = time.monotonic() + hold_s
        started = time.perf_counter()
        while time.monotonic() < deadline:
            watcher.run(cycles=1, sleep=lambda s: time.sleep(min(s, 0.05)))
        spent = time.perf_counter() - started
    finally:
        peer.stop()
    what = "half an answer, then silent" if half else "silent"
    print("%-28s without a bound the fetch holds the loop %.2f s (the peer's hold %.1f s); "
          "with fetch_timeout_s %.1f: %.3f s, then %.4f s while the request is held: %.0f x "
          "shorter" % (what, unbounded, hold_s, bound_s, first, again, unbounded / first))
    print("%-28s meanwhile another model ran %d cycles in %.2f s (cycle_s 0.05)"
          % ("", len(counted), spent))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--hold", type=float, default=3.0, help="the peer's hold, s (max 10)")
    parser.add_argument("--bound", type=float, default=0.3, help="fetch_timeout_s")
    args = parser.parse_args()
    hold = min(args.hold, 10.0)
    import sys
    sys.stderr = open(os.devnull, "w")  # the watcher's log lines
    with tempfile.TemporaryDirectory() as folder:
        for half in (False, True):
            measure(folder, hold, args.bound, half)


if __name__ == "__main__":
    main()
