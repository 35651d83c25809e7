"""The pass of the sensor checks over the rows, a block at a time: the
state each check carries from one row to the next (the last present
reading, the current run of equal and of nearly equal readings, the EWMA,
the two CUSUMs) is kept between blocks, so that a matrix checked in blocks
gives exactly the flags of one pass, and memory stays a few blocks of
p x BLOCK_ROWS whatever the rows.

Within a block the variables are the rows of a p x b array (each variable's
samples contiguous), and every step is a numpy pass along them: the last
present sample by a running maximum of indices, runs by cumulative counts,
the EWMA by scipy.signal.lfilter, the CUSUM by the identity C_i = S_i -
min(0, min_{t<=i} S_t), S the running sum of the steps from the carried C.
"""
import numpy as np

# Rows per block: 65536 x 50 variables is some 26 MB per temporary.
BLOCK_ROWS = 65536


def last_present(Y):
    """p x m: per variable the column of the last present (non-NaN) cell of
    Y at or before each column, -1 before the first."""
    columns = np.arange(Y.shape[1])
    return np.maximum.accumulate(np.where(np.isnan(Y), -1, columns), axis=1)


def previous_and_held(block, carry, first):
    """(previous, held) of a p x b block: each cell's previous present
    reading (NaN when none) and the cell held at the last present reading
    (`first` before any); `carry` holds each variable's last present reading
    before the block (NaN: none yet)."""
    Y = np.hstack([carry.reshape(-1, 1), block])
    last = last_present(Y)
    taken = np.take_along_axis(Y, np.maximum(last, 0), axis=1)
    taken[last < 0] = np.nan
    previous, held = taken[:, :-1], taken[:, 1:]
    held = np.where(np.isnan(held), first.reshape(-1, 1), held)
    return previous, held


def runs(same, present, carry_length, carry_start, offset):
    """(length, start, next carry) of the runs of a p x b block: per cell
    how many present readings in a row, this one included, have been `same`
    as their predecessor (a run of r equal readings has length r) as of
    that cell, and the row (offset + column) where the run began; a missing
    cell neither breaks nor extends a run. carry_length and carry_start are
    the run at the end of the previous block (0 and -1 before any)."""
    breaks = present & ~same
    count = np.cumsum(present, axis=1)
    columns = np.arange(same.shape[1])
    last_break = np.maximum.accumulate(np.where(breaks, columns, -1), axis=1)
    at_break = np.take_along_axis(count, np.maximum(last_break, 0), axis=1)
    none = last_break < 0
    length = np.where(none, carry_length.reshape(-1, 1) + count, count - at_break + 1)
    start = np.where(none, carry_start.reshape(-1, 1), offset + last_break)
    return length, start, (length[:, -1].copy(), start[:, -1].copy())


def lindley(steps, carry):
    """max(0, C_{i-1} + steps_i) along each row of `steps`, from C_0 =
    carry; returns (C, next carry)."""
    total = carry.reshape(-1, 1) + np.cumsum(steps, axis=1)
    result = total - np.minimum(np.minimum.accumulate(total, axis=1), 0.0)
    return result, result[:, -1].copy()


class Scan(object):
    """The carried state of one pass of the checks over p variables."""

    def __init__(self, p):
        self.offset = 0
        self.last = np.full(p, np.nan)
        self.exact = (np.zeros(p, dtype=np.int64), np.full(p, -1, dtype=np.int64))
        self.near = (np.zeros(p, dtype=np.int64), np.full(p, -1, dtype=np.int64))
        self.ewma = np.zeros(p)
        self.upper = np.zeros(p)
        self.lower = np.zeros(p)


def scan_block(scan, block, limits, settings, varying):
    """The flags of a p x b block (a dict of p x b booleans), the run start
    of frozen and stuck cells, and the EWMA (in its std) and CUSUM of each
    cell; advances `scan`."""
    from scipy.signal import lfilter

    present = ~np.isnan(block)
    previous, held = previous_and_held(block, scan.last, limits["mean"])
    column = lambda key: limits[key].reshape(-1, 1)  # noqa: E731
    with np.errstate(invalid="ignore"):
        change = np.abs(block - previous)
        exact = change == 0
        near = change <= column("resolution")
        rate = change > column("rate_limit")
        out_of_range = (block < column("low")) | (block > column("high"))
    exact_length, exact_start, scan.exact = runs(exact, present, scan.exact[0], scan.exact[1],
                                                 scan.offset)
    near_length, near_start, scan.near = runs(near, present, scan.near[0], scan.near[1],
                                              scan.offset)
    keep = varying.reshape(-1, 1) & present
    frozen = (exact_length >= column("frozen_rows")) & keep
    stuck = (near_length >= column("stuck_rows")) & keep & ~frozen
    run_start = np.where(frozen, exact_start, np.where(stuck, near_start, -1))

    std = np.where(varying, limits["std"], 1.0).reshape(-1, 1)
    u = (held - column("mean")) / std
    u[~varying] = 0.0
    lam = settings.ewma_lambda
    rho = np.clip(limits["rho"], 0.0, 0.99)
    kept = (1.0 - lam) * rho
    ewma_sd = np.sqrt(lam / (2.0 - lam) * (1.0 + kept) / (1.0 - kept)).reshape(-1, 1)
    ewma, _ = lfilter([lam], [1.0, -(1.0 - lam)], u, axis=1,
                          zi=((1.0 - lam) * scan.ewma).reshape(-1, 1))
    scan.ewma = ewma[:, -1].copy()
    ewma = ewma / ewma_sd
    v = u / np.sqrt((1.0 + rho) / (1.0 - rho)).reshape(-1, 1)
    upper, scan.upper = lindley(v - settings.cusum_k, scan.upper)
    lower, scan.lower = lindley(-v - settings.cusum_k, scan.lower)
    cusum = np.maximum(upper, lower)

    seen = present.any(axis=1)
    final = np.take_along_axis(block, np.maximum(last_present(block)[:, -1:], 0), axis=1)[:, 0]
    scan.last = np.where(seen, final, scan.last)
    scan.offset += block.shape[1]
    flags = {
        "frozen": frozen, "stuck": stuck,
        "rate": rate & present & varying.reshape(-1, 1),
        "range": out_of_range & present,
        "ewma": (np.abs(ewma) > settings.ewma_L) & present,
        "cusum": (cusum > settings.cusum_h) & present,
    }
    return flags, run_start, ewma, cusum
