"""Alarm windows: the stretches of rows in which a model alarms.

The rule, in this order:

1. Rows whose alarm flag is set form runs of consecutive alarm rows.
2. Two runs separated by at most ``merge_gap`` rows without alarm are one
   window; the quiet rows between them belong to it. A fault seldom holds an
   index over its limit at every sample, and one window per fault is easier
   to read than a comb of short ones.
3. A window is kept when it holds at least ``min_rows`` alarm rows: lone
   false alarms, which a 99 % limit gives on about one normal row in a
   hundred, are no windows.

A row whose statistic is NaN (no variable present) never alarms.
"""
import numpy as np

DEFAULT_MIN_ROWS = 5
DEFAULT_MERGE_GAP = 5


def alarm_windows(flags, min_rows=DEFAULT_MIN_ROWS, merge_gap=DEFAULT_MERGE_GAP):
    """The alarm windows of a boolean series.

    Returns a list of (start, stop) row ranges, stop exclusive, in row order;
    every window starts and ends on an alarm row. Cost: O(len(flags)).
    """
    flags = np.asarray(flags, dtype=bool)
    if flags.ndim != 1:
        raise ValueError("flags must be one-dimensional, got shape %r" % (flags.shape,))
    if int(min_rows) != min_rows or min_rows < 1:
        raise ValueError("min_rows must be a whole number >= 1, got %r" % (min_rows,))
    if int(merge_gap) != merge_gap or merge_gap < 0:
        raise ValueError("merge_gap must be a whole number >= 0, got %r" % (merge_gap,))
    rows = np.flatnonzero(flags)
    if rows.size == 0:
        return []
    # A new window starts where the distance to the previous alarm row leaves
    # more than merge_gap quiet rows between them.
    breaks = np.flatnonzero(np.diff(rows) > merge_gap + 1)
    starts = np.concatenate(([0], breaks + 1))
    ends = np.concatenate((breaks, [rows.size - 1]))
    windows = []
    for first, last in zip(starts, ends):
        if last - first + 1 >= min_rows:
            windows.append((int(rows[first]), int(rows[last]) + 1))
    return windows


def top_variables(mean_contributions, names, count=10):
    """The `count` variables with the largest mean contribution, largest
    first, as (name, value) pairs; NaN contributions come last."""
    values = np.asarray(mean_contributions, dtype=float)
    order = np.argsort(np.where(np.isnan(values), -np.inf, values), kind="stable")[::-1]
    return [(names[i], float(values[i])) for i in order[:count]]
