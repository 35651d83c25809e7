"""The lagged matrix of a dynamic model: each row of the plant's matrix
beside copies of the rows before it.

With lags L_j per variable (L = max L_j), the lagged row of instant t is

    [x_t (every variable), x_{t-1} (the variables with L_j >= 1), ...,
     x_{t-L} (the variables with L_j >= L)]

the blocks in that order and, within a block, the variables in the plant's
column order. The first L rows of a matrix have no lagged row (their
history lies before the matrix). Cost: one copy of the m - L rows.
"""
import numbers

import numpy as np


def checked_lags(lags, n):
    """`lags` as a tuple of n lags (a non-negative int, or one per
    variable); ValueError naming the bad one."""
    if isinstance(lags, numbers.Integral) and not isinstance(lags, bool):
        lags = [int(lags)] * n
    try:
        if isinstance(lags, (str, bytes)):
            raise TypeError(lags)
        lags = list(lags)
    except TypeError:
        raise ValueError("lags is %r, expected a number of lags (an int >= 0) or one per "
                         "variable" % (lags,))
    if len(lags) != n:
        raise ValueError("lags holds %d values, expected %d (one per variable) or one int"
                         % (len(lags), n))
    for position, lag in enumerate(lags):
        if (not isinstance(lag, numbers.Integral) or isinstance(lag, bool)) or lag < 0:
            raise ValueError("lags: variable %d has %r, expected an int >= 0" % (position, lag))
    return tuple(int(lag) for lag in lags)


def plain_lags(lags):
    """The lags as written: one int when every variable has the same."""
    return lags[0] if lags and len(set(lags)) == 1 else list(lags)


def lagged_columns(lags):
    """(variable, lag) of each lagged column, in the lagged matrix's order."""
    return [(j, lag) for lag in range(max(lags, default=0) + 1)
            for j, most in enumerate(lags) if most >= lag]


def lagged_names(names, lags):
    """The names of the lagged columns: a variable's own name at lag 0,
    "name[t-l]" at lag l; None without names."""
    if names is None:
        return None
    return tuple(names[j] if lag == 0 else "%s[t-%d]" % (names[j], lag)
                 for j, lag in lagged_columns(lags))


def lagged_matrix(rows, lags):
    """The (m - L) x sum(L_j + 1) lagged matrix of the m x n float matrix
    `rows` (L = max lags): row i is instant L + i with its history. An
    empty matrix when m <= L."""
    m = rows.shape[0]
    history = max(lags, default=0)
    columns = lagged_columns(lags)
    out = np.empty((max(m - history, 0), len(columns)), dtype=np.float64)
    if m <= history:
        return out
    for position, (j, lag) in enumerate(columns):
        out[:, position] = rows[history - lag:m - lag, j]
    return out
