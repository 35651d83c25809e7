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
4. Going from the first window to the last, two windows are one when
   there are fewer rows between them than in each (the window built
   so far, first to last alarm row, and the next one); a false alarm
   between them belongs to it. A fault that lets its index dip under the
   limit now and then (the random variation of a cooling-water
   temperature, say) gives bursts of tens of alarm rows 10 to 20 rows
   apart: one episode, one window. A short stretch of false alarms far
   from a long window stays apart, and so do two faults a long quiet time
   apart.

A row whose statistic is NaN (no variable present) never alarms.

What explains a window (:func:`explain`): the reconstruction-based
contributions (RBC) of the window's index, averaged over two sets of rows.
The onset, the window's first ``onset_rows`` alarm rows, names the headline
variable: a fault shows first in the variables it acts on, and spreads
through the control loops to others that then dominate a long window's
mean. The mean over all the window's rows stays beside it.
"""
import numpy as np

DEFAULT_MIN_ROWS = 5
# Another index alarms on "far more" rows than the windows' index when its
# share of alarm rows is at least this many points higher and this many
# times as high: then the windows (and their headline) show only part of
# what the model detects (a calibrated phi under a Q that alarms on nearly
# every row of a fault, say).
HIDDEN_POINTS = 10.0
HIDDEN_RATIO = 1.25
DEFAULT_MERGE_GAP = 5
DEFAULT_ONSET_ROWS = 10
# The contributions of a window are taken in blocks of this many rows, so
# that a long window needs no window-sized RBC matrix.
_BLOCK_ROWS = 4096
# The per-row contributions kept for a window's heat map: at most this many
# columns, each the mean over consecutive rows.
HEAT_COLUMNS = 240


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
    # A new group starts where the distance to the previous alarm row leaves
    # more than merge_gap quiet rows between them.
    breaks = np.flatnonzero(np.diff(rows) > merge_gap + 1)
    starts = np.concatenate(([0], breaks + 1))
    ends = np.concatenate((breaks, [rows.size - 1]))
    kept = [(int(rows[first]), int(rows[last]) + 1) for first, last in zip(starts, ends)
            if last - first + 1 >= min_rows]
    return _joined(kept)


def _joined(kept):
    """The windows `kept` (in row order) joined across every stretch of rows
    shorter than the window before it (as joined so far) and the next."""
    joined = []
    for start, stop in kept:
        if joined:
            first, last = joined[-1]
            if start - last < min(last - first, stop - start):
                joined[-1] = (first, stop)
                continue
        joined.append((start, stop))
    return joined


def largest_first(values):
    """The indices of `values` from the largest to the smallest, NaN last,
    ties in index order."""
    values = np.asarray(values, dtype=float)
    return np.argsort(np.where(np.isnan(values), -np.inf, values), kind="stable")[::-1]


def top_variables(mean_contributions, names, count=10):
    """The `count` variables with the largest mean contribution, largest
    first, as (name, value) pairs; NaN contributions come last."""
    values = np.asarray(mean_contributions, dtype=float)
    return [(names[i], float(values[i])) for i in largest_first(values)[:count]]


class Window(object):
    """An alarm window and what explains it.

    start, stop: its rows (stop exclusive); alarm_rows: its alarm-row count;
    onset: the row numbers of its first alarm rows (at most onset_rows);
    onset_contributions, mean_contributions: the mean RBC of every variable
    over the onset and over all its rows (NaN for a variable with none);
    onset_top, top: (name, value) pairs, largest first, of the onset and of
    the mean; onset_indices: the onset's variables, largest first;
    headline: the onset's top variable; heat: a variables x columns matrix
    of mean RBC over consecutive rows, heat_edges its columns' row bounds
    (len(heat_edges) = columns + 1).
    """

    def __init__(self, start, stop, alarm_rows, onset, onset_contributions,
                 mean_contributions, names, heat, heat_edges, count=10):
        self.start = start
        self.stop = stop
        self.alarm_rows = alarm_rows
        self.onset = onset
        self.onset_contributions = onset_contributions
        self.mean_contributions = mean_contributions
        self.onset_top = top_variables(onset_contributions, names, count)
        self.top = top_variables(mean_contributions, names, count)
        self.onset_indices = largest_first(onset_contributions)[:count]
        self.headline = self.onset_top[0][0] if self.onset_top else None
        self.heat = heat
        self.heat_edges = heat_edges


def onset_rows_of(flags, start, stop, count):
    """The row numbers of the first `count` alarm rows in [start, stop)."""
    if int(count) != count or count < 1:
        raise ValueError("onset_rows must be a whole number >= 1, got %r" % (count,))
    return start + np.flatnonzero(np.asarray(flags[start:stop], dtype=bool))[:int(count)]


def column_sums(values):
    """Per-column sums and counts of the finite values of a rows x columns
    matrix (NaN: no RBC). The batch windows sum blocks of rows, the live
    windows one row at a time; both keep these two and take column_means."""
    present = np.isfinite(values)
    return np.where(present, values, 0.0).sum(axis=0), present.sum(axis=0)


def column_means(sums, counts):
    """sums / counts per column, NaN where a column has no value."""
    sums = np.asarray(sums, dtype=float)
    counts = np.asarray(counts, dtype=float)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(counts > 0, sums / np.maximum(counts, 1), np.nan)


def explain_window(model, matrix, start, stop, flags, names, index, level,
                   onset_rows=DEFAULT_ONSET_ROWS):
    """The Window of rows [start, stop) of `matrix`, alarm flags `flags`
    (over all rows), explained by the RBC of `index` at `level`; the RBC is
    taken on the window's rows only, in blocks. A variable's mean is taken
    over the rows where it has an RBC (a missing sample has none)."""
    n = matrix.shape[1]
    onset = onset_rows_of(flags, start, stop, onset_rows)
    onset_rbc = np.asarray(model.contributions(matrix[onset], index=index, method="rbc",
                                               level=level), dtype=float)
    columns = min(HEAT_COLUMNS, stop - start)
    edges = np.linspace(start, stop, columns + 1).round().astype(int)
    heat_sums = np.zeros((columns, n))
    heat_counts = np.zeros((columns, n))
    column_of = np.searchsorted(edges, np.arange(start, stop), side="right") - 1
    sums, counts = np.zeros(n), np.zeros(n)
    for first in range(start, stop, _BLOCK_ROWS):
        last = min(first + _BLOCK_ROWS, stop)
        rbc = np.asarray(model.contributions(matrix[first:last], index=index, method="rbc",
                                             level=level), dtype=float)
        block_sums, block_counts = column_sums(rbc)
        sums += block_sums
        counts += block_counts
        # The block's rows fall into consecutive heat columns: sum each run.
        where = column_of[first - start:last - start]
        runs = np.concatenate(([0], np.flatnonzero(np.diff(where)) + 1))
        present = np.isfinite(rbc)
        heat_sums[where[runs]] += np.add.reduceat(np.where(present, rbc, 0.0), runs, axis=0)
        heat_counts[where[runs]] += np.add.reduceat(present.astype(float), runs, axis=0)
    return Window(start, stop, int(np.count_nonzero(flags[start:stop])), onset,
                  column_means(*column_sums(onset_rbc)), column_means(sums, counts), names,
                  column_means(heat_sums, heat_counts).T, edges)


def explain(model, matrix, found, flags, names, index, level,
            onset_rows=DEFAULT_ONSET_ROWS):
    """The Window of every (start, stop) range of `found` (explain_window)."""
    return [explain_window(model, matrix, start, stop, flags, names, index, level,
                           onset_rows) for start, stop in found]


def hidden_detection(alarms, index):
    """[(other index, its share of alarm rows, the share of `index`)] for
    each index that alarms on far more rows than `index` (HIDDEN_POINTS and
    HIDDEN_RATIO); shares in %, over all rows."""
    shares = dict((name, 100.0 * float(np.mean(flags)) if len(flags) else 0.0)
                  for name, flags in alarms.items())
    own = shares[index]
    return [(name, share, own) for name, share in sorted(shares.items())
            if name != index and share >= own + HIDDEN_POINTS and share >= HIDDEN_RATIO * own]


def hidden_detection_text(hidden, index):
    """The line saying what the windows' index hides (None when nothing)."""
    if not hidden:
        return None
    others = " and ".join("%s alarms on %.1f %% of the rows" % (name, share)
                          for name, share, _ in hidden)
    return ("%s, far more than %s (%.1f %%), whose alarms make the windows: the windows show "
            "part of what the model detects; --index %s makes them of %s's alarms"
            % (others, index, hidden[0][2], hidden[0][0], hidden[0][0]))
