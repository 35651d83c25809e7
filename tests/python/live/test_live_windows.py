"""The windows the tracker keeps cycle by cycle are those of the rule over
the whole series (mspcmon.alarm_windows.alarm_windows), wherever the rows
are cut into cycles: a property checked by cutting a table of alarm
patterns at every row, and by feeding them one row a cycle."""
import numpy as np
import pytest

from mspcmon import alarm_windows
from mspcmon.live import alarms, store

INTERVAL_MS = 1000


class _Loaded(object):
    names = ["A", "B"]


def _pattern(length, *runs):
    """A flag series of `length` rows, alarm on the rows of each (first, last)."""
    flags = [False] * length
    for first, last in runs:
        for row in range(first, last + 1):
            flags[row] = True
    return flags


# (name, flags, min_rows, merge_gap)
PATTERNS = [
    # the issue's case: a short group stored before the cut joins the window after it
    ("stored group joins", _pattern(40, (0, 9), (18, 19), (22, 28)), 5, 5),
    ("two windows far apart", _pattern(60, (2, 12), (40, 50)), 5, 5),
    ("comb of bursts", _pattern(70, (5, 14), (20, 24), (27, 27), (31, 38), (50, 52)), 3, 2),
    ("lone alarms", _pattern(40, (3, 3), (10, 11), (20, 20), (30, 31)), 3, 1),
    ("long then short near", _pattern(60, (0, 24), (33, 34), (37, 39), (52, 55)), 4, 3),
    ("every other row", [i % 2 == 0 for i in range(45)], 5, 1),
    ("short window joined by a long one", _pattern(60, (4, 8), (12, 40)), 5, 2),
    ("three joined in turn", _pattern(80, (0, 5), (10, 19), (27, 50), (58, 59), (61, 70)), 2, 1),
]


def _rows(flags, first, stop):
    return [store.Row(i * INTERVAL_MS, store.SCORED, 1.0, 1.0, 1.0, 1.0, flags[i],
                      [0.0, 0.0], [0.0]) for i in range(first, stop)]


def _live_windows(path, flags, min_rows, merge_gap, cuts):
    """The windows kept when the rows of `flags` come in cycles cut at `cuts`."""
    live = store.Store(path)
    tracker = alarms.Tracker(alarms.Rule(min_rows=min_rows, merge_gap=merge_gap),
                             INTERVAL_MS)
    bounds = [0] + list(cuts) + [len(flags)]
    for first, stop in zip(bounds, bounds[1:]):
        rows = _rows(flags, first, stop)
        if not rows:
            continue
        changed, removed, events = tracker.update(
            live, "m", _Loaded(), rows, np.zeros((len(rows), 2)),
            lambda stored: np.zeros((len(stored), 2)))
        live.commit_cycle("m", rows, changed, events, rows[-1].t_ms, removed,
                          )#)
    found = [(w.first_ms // INTERVAL_MS, w.last_ms // INTERVAL_MS + 1)
             for w in reversed(live.windows("m"))]
    live.close()
    return found


@pytest.mark.parametrize("flags, min_rows, merge_gap",
                         [p[1:] for p in PATTERNS], ids=[p[0] for p in PATTERNS])
def test_live_windows_equal_batch_windows_for_every_cut(tmp_path, flags, min_rows, merge_gap):
    batch = alarm_windows.alarm_windows(flags, min_rows, merge_gap)
    differing = {}
    for cut in range(1, len(flags)):
        live = _live_windows(tmp_path / ("cut%d.sqlite" % cut), flags, min_rows, merge_gap,
                             [cut])
        if live != batch:
            differing[cut] = live
    assert differing == {}, "batch %r" % (batch,)


@pytest.mark.parametrize("flags, min_rows, merge_gap",
                         [p[1:] for p in PATTERNS], ids=[p[0] for p in PATTERNS])
def test_live_windows_equal_batch_windows_one_row_a_cycle(tmp_path, flags, min_rows, merge_gap):
    batch = alarm_windows.alarm_windows(flags, min_rows, merge_gap)
    assert _live_windows(tmp_path / "live.sqlite", flags, min_rows, merge_gap,
                         range(1, len(flags))) == batch


def test_the_issues_case_is_one_window():
    # alarms at rows 0-9, 18-19, 22-28, min_rows 5, merge_gap 5: one window
    assert alarm_windows.alarm_windows(PATTERNS[0][1], 5, 5) == [(0, 29)]
