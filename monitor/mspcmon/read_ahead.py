"""Items of an iterable made on a thread of their own, a few ahead of the
one in use: reading the next block of rows (pyarrow, pandas and numpy's
copies let go of the interpreter lock) while the native kernel sums this
one (which lets go of it too).

    for block in read_ahead(source_blocks, depth=1):
        ...

At most `depth` items wait made besides the one in use and the one being
made. An exception of the iterable is raised where the consumer takes the
item it would have been; a consumer that stops early (break, an exception)
stops the thread at its next item.
"""
import queue
import threading

_DONE = object()
# How long the thread waits at a time for room in the queue before it looks
# whether the consumer went away.
_POLL_S = 0.1


class _Failure(object):
    def __init__(self, error):
        self.error = error


def _produce(iterable, items, stop):
    try:
        for item in iterable:
            while not stop.is_set():
                try:
                    items.put(item, timeout=_POLL_S)
                    break
                except queue.Full:
                    continue
            if stop.is_set():
                return
        outcome = _DONE
    except BaseException as error:  # handed to the consumer, raised there
        outcome = _Failure(error)
    while not stop.is_set():
        try:
            items.put(outcome, timeout=_POLL_S)
            return
        except queue.Full:
            continue


def read_ahead(iterable, depth=1):
    """The items of `iterable`, made by a daemon thread up to `depth` ahead."""
    if depth < 1:
        raise ValueError("depth is %r, expected at least 1" % (depth,))
    items = queue.Queue(maxsize=depth)
    stop = threading.Event()
    thread = threading.Thread(target=_produce, args=(iter(iterable), items, stop),
                              name="mspcmon-read-ahead", daemon=True)
    thread.start()
    try:
        while True:
            item = items.get()
            if item is _DONE:
                return
            if isinstance(item, _Failure):
                raise item.error
            yield item
            item = None  # not held while the next one is awaited
    finally:
        stop.set()
