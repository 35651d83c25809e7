"""The rows before a cycle's rows that a model's score needs (its
`history_rows`, mspcmon.kinds: a dynamic model's lags), read back from the
store, so that a watcher scores each instant with its history whether the
instant before came in the same cycle, an earlier one or before a restart.

Only the run of stored instants directly before the cycle's first one, on
the model's grid and on its present points (since_ms), is history: a row
whose history the store does not hold scores as a model scores the first
rows of a matrix (NaN, stored as a gap). Cost: one range read of at most
history_rows rows by primary key.
"""
import numpy as np


def stored_before(store, name, first_ms, interval_ms, count, n, since_ms=None):
    """The samples (a rows x n matrix, oldest first) of the instants before
    first_ms, at most `count`, that the store holds for model `name`
    without a missing instant up to first_ms; None when it holds none."""
    if count <= 0:
        return None
    low = first_ms - count * interval_ms
    if since_ms is not None:
        low = max(low, since_ms)
    kept = []
    expected = first_ms - interval_ms
    for row in reversed(store.rows(name, low, first_ms - interval_ms)):
        if row.t_ms != expected or len(row.x) != n:
            break
        kept.append(row.x)
        expected -= interval_ms
    if not kept:
        return None
    return np.array(kept[::-1], dtype=np.float64)


def with_history(before, matrix):
    """(the rows to score, how many lead them): `matrix` after the stored
    rows `before` (None: none)."""
    if before is None:
        return matrix, 0
    return np.concatenate((before, matrix)), before.shape[0]
