"""How the leak tests measure: the interpreter's own count of references
(a debug build) or of allocated blocks, over RUNS measured runs of CALLS
calls after WARMUPS runs, and the resident memory growth over them."""
import gc
import os
import sys

import pytest

WARMUPS = 3
RUNS = 4
CALLS = 30
RSS_BOUND = 8 * 2**20


def counter():
    if hasattr(sys, "gettotalrefcount"):
        return "total refcount", sys.gettotalrefcount
    if sys.getallocatedblocks() == 0:
        # PYTHONMALLOC=malloc (the sanitizer run): the interpreter counts nothing.
        pytest.skip("no allocation counter: the interpreter's allocator is off")
    return "allocated blocks", sys.getallocatedblocks


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def leaks(deltas, calls=CALLS):
    """True when every measured run of `calls` calls grew by one block a call."""
    return all(delta >= calls for delta in deltas)


def measure(call, calls=CALLS):
    """Deltas of the counter over RUNS measured runs of `calls` calls after
    WARMUPS runs, and the RSS growth over the measured runs."""
    name, count = counter()

    def run():
        for _ in range(calls):
            try:
                call()
            except Exception:  # the failure paths raise on purpose
                pass

    for _ in range(WARMUPS):
        run()
    deltas = []
    gc.collect()
    rss_before = rss_bytes()
    for _ in range(RUNS):
        gc.collect()
        before = count()
        run()
        gc.collect()
        deltas.append(count() - before)
    return name, deltas, rss_bytes() - rss_before
