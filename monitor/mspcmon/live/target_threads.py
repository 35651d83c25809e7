"""One thread per delivery target, apart from the watch loop: the shared
loop of the notification targets (mspcmon.live.notify) and the write-back
targets (mspcmon.live.writeback).

Each thread looks at its target's queue in the store when woken (after a
commit) and every second besides; a look delivers what is pending, in
order, until a failure; a failure is logged and the same item tried again
after 1, 2, 4 ... s, at most a minute, the target's later items waiting
behind it. A slow or dead target thus delays its own items only, and never
the cycles that commit them.
"""
import sqlite3
import threading
import time

FIRST_BACKOFF_S = 1.0
MAX_BACKOFF_S = 60.0
# How often a target looks at the queue when nobody wakes it.
POLL_S = 1.0
# How long stop() waits for a delivery it cancelled to give up.
CANCEL_WAIT_S = 2.0


class DeliveryError(Exception):
    """An item could not be delivered to a target; the message says why."""


class TargetThreads(object):
    """The threads of `targets` (each with `key` and `cancel()`), reading
    the store at `store_path`; `log` takes one line, `label` starts it
    ("notify"). A subclass delivers with look(target, draining_over): True
    when nothing was pending, DeliveryError or sqlite3.Error at the first
    failure. start() them, wake() them after a commit, stop() them at the
    end.

    stop(drain_s) lets each target go on with what is pending for up to
    `drain_s` seconds (a failure ends it at once); what is left is
    delivered at the next start."""

    def __init__(self, store_path, targets, log, label):
        self.store_path = str(store_path)
        self.targets = list(targets)
        self.log = log
        self.label = label
        self._wakes = []
        self._stopping = threading.Event()
        self._drain_until = None
        self._threads = []

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def look(self, target, draining_over):
        raise NotImplementedError

    def start(self):
        if self._threads:
            return
        self._stopping.clear()
        self._drain_until = None
        self._wakes = [threading.Event() for _ in self.targets]
        for target, wake in zip(self.targets, self._wakes):
            thread = threading.Thread(target=self._run, args=(target, wake),
                                      name="%s %s" % (self.label, target.key[:40]), daemon=True)
            self._threads.append(thread)
            thread.start()

    def wake(self):
        """Tells the targets that items may be pending (does not wait)."""
        for wake in self._wakes:
            wake.set()

    def stop(self, drain_s=5.0):
        self._drain_until = time.monotonic() + drain_s
        self._stopping.set()
        self.wake()
        for thread in self._threads:
            thread.join(timeout=max(0.0, self._drain_until - time.monotonic()))
        for target, thread in zip(self.targets, self._threads):
            if thread.is_alive():  # a delivery still under way: done at the next start
                target.cancel()
                thread.join(timeout=CANCEL_WAIT_S)
        self._threads = []

    def _draining_over(self):
        return self._stopping.is_set() and time.monotonic() >= self._drain_until

    def _run(self, target, wake):
        """The thread of `target`: each look delivers what is pending, in
        order, until a failure; then the back-off. A target's finish(), when
        it has one, runs in this thread as it ends."""
        try:
            self._deliver(target, wake)
        finally:
            finish = getattr(target, "finish", None)
            if finish is not None:
                finish()

    def _deliver(self, target, wake):
        backoff_s = 0.0
        while not self._draining_over():
            wake.clear()  # before the read: a wake during it is not lost
            try:
                done_all = self.look(target, self._draining_over)
            except (DeliveryError, sqlite3.Error) as error:
                backoff_s = min(max(backoff_s * 2, FIRST_BACKOFF_S), MAX_BACKOFF_S)
                if isinstance(error, sqlite3.Error):
                    error = "the store %s cannot be read: %s" % (self.store_path, error)
                if self._stopping.is_set():
                    self.log("%s: %s; told at the next start" % (self.label, error))
                    return
                self.log("%s: %s; retrying in %.0f s" % (self.label, error, backoff_s))
                self._stopping.wait(backoff_s)
                continue
            backoff_s = 0.0
            if done_all:
                if self._stopping.is_set():
                    return
                wake.wait(POLL_S)
