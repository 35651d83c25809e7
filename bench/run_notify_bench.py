"""How long a dribbling notify URL holds the watch loop, on loopback,
bounded.

A peer on 127.0.0.X:9000 reads each request, sends the status line and then
one header line every EVERY_S seconds, LINES of them, without ever ending
the head; then it closes. A model whose first cycle opens an alarm window
(one event) then runs ROUNDS one-row cycles. Measured in the same run:

- the former inline notification: the loop POSTs each event itself
  (requests, a time-out per read of PER_READ_S, longer than the dribble's
  pace): the round that tells the event lasts as long as the peer dribbles;
- notification apart (notify.Deliveries, deadline DEADLINE_S): the loop only
  wakes the URL's thread; the longest round, and the rounds run while the
  delivery was under way;
- one delivery to the peer: the former POST against notify's, whose
  deadline covers the whole exchange.

    python bench/run_notify_bench.py [--every 0.5] [--lines 10] [--rounds 60]

Timings vary with the load of the machine; every figure is printed with
the one it is measured against.
"""
import argparse
import json
import os
import sqlite3
import tempfile
import time

import numpy as np

import mspcmon
from loopback_peer import LoopbackPeer
from mspcmon.live import notify, settings as live_settings, store, watch

START_MS = 1704067200000
INTERVAL_MS = 10000
POINTS = ["X1", "X2", "X3", "X4"]
PORT = 9000
FAULT_ROWS = 30


class DribblingPeer(LoopbackPeer):
    """Accepts on a free loopback address; every connection gets a status
    line and then `lines` header lines `every_s` apart, never the head's
    end."""

    def __init__(self, every_s, lines):
        self.every_s = every_s
        self.lines = lines
        self.holding = 0
        LoopbackPeer.__init__(self, PORT)

    @property
    def url(self):
        return "http://%s:%d/hook" % (self.host, PORT)

    def serve(self, sock):
        self.holding += 1
        try:
            sock.settimeout(self.every_s * self.lines + 5.0)
            sock.recv(65536)
            sock.sendall(b"HTTP/1.1 200 OK\r\n")
            for line in range(self.lines):
                if self.stopping.wait(self.every_s):
                    return
                sock.sendall(b"X-Dribble: %d\r\n" % line)
        finally:
            self.holding -= 1


class Clock(object):
    def __init__(self, now_ms):
        self.now = now_ms

    def now_ms(self):
        return self.now


def plant(rows, seed=1):
    rng = np.random.default_rng(seed)
    latent = rng.normal(size=(rows, 2))
    x = latent @ rng.normal(size=(2, len(POINTS))) + 0.2 * rng.normal(size=(rows, len(POINTS)))
    return x


def history(x):
    def fetch(points, first_ms, last_ms, interval_ms):
        first = (first_ms - START_MS) // interval_ms
        return x[first:(last_ms - START_MS) // interval_ms + 1]
    return fetch


def a_watch(folder, rounds):
    """A model over rows whose first FAULT_ROWS are faulty; the store."""
    document = os.path.join(folder, "model.json")
    with open(document, "w") as out:
        out.write(mspcmon.fit(plant(2000), 2).document())
    x = plant(FAULT_ROWS + rounds + 10, seed=2)
    x[:FAULT_ROWS, 0] += 25.0
    live = store.Store(os.path.join(folder, "live.sqlite"))
    settings = live_settings.ModelSettings("m", document, POINTS, INTERVAL_MS, 0.01,
                                           start_ms=START_MS, lateness_s=0)
    clock = Clock(START_MS + (FAULT_ROWS - 1) * INTERVAL_MS)
    return watch.ModelWatch(settings, live, clock, fetch=history(x)), live, clock


def former_inline(store_path, url, per_read_s):
    """What the loop did before: POST each pending event itself, then mark
    it notified (a failure logged only)."""
    import requests

    def wake():
        db = sqlite3.connect(store_path)
        try:
            for event_id, body in db.execute(
                    "SELECT id, body FROM events WHERE notified = 0 ORDER BY id").fetchall():
                try:
                    requests.post(url, data=body.encode("utf-8"), timeout=per_read_s,
                                  headers={"Content-Type": "application/json"})
                except requests.RequestException:
                    pass
                with db:
                    db.execute("UPDATE events SET notified = 1 WHERE id = ?", (event_id,))
        finally:
            db.close()
    return wake


def run_rounds(folder, rounds, wake_of, peer):
    """Runs `rounds` rounds; returns (longest round s, rounds run while the
    peer held a delivery, events)."""
    w, live, clock = a_watch(folder, rounds)
    wake, deliveries = wake_of(live.path)
    marks = [time.monotonic()]
    during = [0]

    def sleep(seconds):
        marks.append(time.monotonic())
        during[0] += int(peer.holding > 0)
        clock.now += INTERVAL_MS
        w.due = 0.0

    watcher = watch.Watcher([w], live, wake)
    try:
        watcher.run(cycles=rounds, sleep=sleep)
    finally:
        if deliveries is not None:
            deliveries.stop(drain_s=0.0)
        events = live.events("m", 100)
        live.close()
    gaps = np.diff(marks)
    return float(gaps.max()), during[0], len(events)


def one_delivery(peer, per_read_s, deadline_s):
    import requests

    started = time.monotonic()
    try:
        requests.post(peer.url, data=b"{}", timeout=per_read_s)
    except requests.RequestException:
        pass
    former = time.monotonic() - started
    tell = notify.Notifier(path=os.devnull, url=peer.url, timeout_s=deadline_s)
    started = time.monotonic()
    try:
        tell.tell(tell.targets[-1], {"event": "opened"})
    except notify.DeliveryError:
        pass
    return former, time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--every", type=float, default=0.5, help="seconds between lines")
    parser.add_argument("--lines", type=int, default=10, help="header lines of a dribble")
    parser.add_argument("--rounds", type=int, default=60)
    parser.add_argument("--deadline", type=float, default=1.0,
                        help="notify's deadline of one delivery")
    args = parser.parse_args()
    per_read_s = 4 * args.every  # longer than the pace: never fires
    peer = DribblingPeer(args.every, args.lines)
    quiet = lambda text: None  # noqa: E731  (the retries' log lines)
    try:
        with tempfile.TemporaryDirectory() as folder:
            for part in ("before", "after"):
                os.mkdir(os.path.join(folder, part))
            before = run_rounds(os.path.join(folder, "before"), args.rounds,
                                lambda path: (former_inline(path, peer.url, per_read_s), None),
                                peer)

            def apart(path):
                tell = notify.Notifier(path=os.devnull, url=peer.url, log=quiet,
                                       timeout_s=args.deadline)
                deliveries = notify.Deliveries(path, tell)
                deliveries.start()
                return deliveries.wake, deliveries

            after = run_rounds(os.path.join(folder, "after"), args.rounds, apart, peer)
        former, bounded = one_delivery(peer, per_read_s, args.deadline)
    finally:
        peer.stop()
    dribble_s = args.every * args.lines
    print(json.dumps({"dribble": "%d header lines %.1f s apart (%.1f s)"
                      % (args.lines, args.every, dribble_s)}))
    print("the longest round of %d, with one event told to the dribbling URL:" % args.rounds)
    print("  former inline POST (per-read time-out %.1f s): %8.3f s (events %d)"
          % (per_read_s, before[0], before[2]))
    print("  notification apart (deadline %.1f s):          %8.3f s (events %d); "
          "rounds run while a delivery was held: %d of %d"
          % (args.deadline, after[0], after[2], after[1], args.rounds))
    print("  ratio former / apart: %.0f x" % (before[0] / max(after[0], 1e-6)))
    print("one delivery to the dribbling URL: former %.2f s, notify %.2f s (its deadline)"
          % (former, bounded))


if __name__ == "__main__":
    main()
