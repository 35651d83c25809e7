"""mspcmon.read_ahead: the items of an iterable made on a thread of their
own, at most a few ahead, in order, with the iterable's exception raised
where its item would have been."""
import threading
import time

import pytest

from mspcmon.read_ahead import read_ahead


def _threads_named(name):
    return [t for t in threading.enumerate() if t.name == name and t.is_alive()]


def _wait_for(condition, seconds=5.0):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


def test_items_come_in_order_and_all():
    assert list(read_ahead(iter(range(1000)), depth=2)) == list(range(1000))
    assert list(read_ahead([])) == []


@pytest.mark.parametrize("depth", [1, 3])
def test_the_thread_makes_at_most_depth_items_ahead_of_the_one_in_use(depth):
    made = []

    def items():
        for i in range(20):
            made.append(i)
            yield i

    for i in read_ahead(items(), depth=depth):
        time.sleep(0.02)  # time for the thread to run ahead as far as it may
        # Waiting: depth items; one more being made (taken from the iterable).
        assert len(made) <= i + 1 + depth + 1


def test_an_error_of_the_iterable_is_raised_where_its_item_would_be():
    def items():
        yield 1
        yield 2
        raise KeyError("the third")

    got = []
    with pytest.raises(KeyError, match="the third"):
        for item in read_ahead(items()):
            got.append(item)
    assert got == [1, 2]


def test_a_consumer_that_stops_early_stops_the_thread():
    def endless():
        i = 0
        while True:
            yield i
            i += 1

    before = set(_threads_named("mspcmon-read-ahead"))
    reader = read_ahead(endless(), depth=1)
    assert next(reader) == 0
    assert len(set(_threads_named("mspcmon-read-ahead")) - before) == 1
    reader.close()
    assert _wait_for(lambda: not set(_threads_named("mspcmon-read-ahead")) - before)


def test_depth_below_one_is_refused():
    with pytest.raises(ValueError, match="depth is 0, expected at least 1"):
        list(read_ahead([1], depth=0))
