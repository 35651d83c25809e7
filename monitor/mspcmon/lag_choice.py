"""How many lags a dynamic model takes when none are given.

The rule: fit the static model (min(k, n) components, at least one) on the
training matrix and take the partial autocorrelation of each of its score
series at lags 1, 2, ...; the number of lags is the last lag before the
first at which every score's partial autocorrelation lies inside the 95 %
band of a series without autocorrelation, +-1.96 / sqrt(m) (m rows), and
at most `max_lags` and the most that leave at least ROWS_PER_COLUMN rows
of the lagged matrix per lagged column, (L + 1) n <= (m - L) / 3, so that
the covariance of the lagged columns stays well estimated (on the
Tennessee Eastman normal run, 500 rows of 52 variables, that is 2 lags
where the scores' partial autocorrelation alone would take 4). A first-order autoregressive score t_i = a t_{i-1} + e
has partial autocorrelation a at lag 1 and 0 beyond, so it gives one lag
when |a| > 1.96 / sqrt(m); white scores give none.

The partial autocorrelation is the Durbin-Levinson recursion on the
sample autocorrelation r_l = sum_i t_i t_{i+l} / sum_i t_i^2 of the
centred series. Cost: one static fit and O(k m max_lags).
"""
import collections
import math
import warnings

import numpy as np

from mspcmon.warning_types import MissingStatisticWarning

DEFAULT_MAX_LAGS = 5
# The fewest rows of the lagged matrix per lagged column the rule leaves.
ROWS_PER_COLUMN = 3
# The two-sided 95 % quantile of the standard normal.
_Z95 = 1.959963984540054

LagChoice = collections.namedtuple("LagChoice", ("lags", "band", "pacf", "max_lags"))
LagChoice.__doc__ = """The chosen number of lags, the band +-band that a
partial autocorrelation had to fall inside, the partial autocorrelations
(one row per score, one column per lag 1..max_lags) and the cap."""


def partial_autocorrelation(series, most):
    """The partial autocorrelation of the 1-D `series` at lags 1..most."""
    x = np.asarray(series, dtype=np.float64)
    x = x - x.mean()
    power = float(np.dot(x, x))
    if power == 0.0:
        return np.zeros(most)
    r = np.array([float(np.dot(x[:-lag], x[lag:])) / power for lag in range(1, most + 1)])
    pacf = np.empty(most)
    previous = np.empty(0)
    for order in range(1, most + 1):
        head = r[:order - 1]
        denominator = 1.0 - float(np.dot(previous, head))
        value = (r[order - 1] - float(np.dot(previous, head[::-1]))) / denominator \
            if denominator > 0 else 0.0
        previous = np.concatenate((previous - value * previous[::-1], [value]))
        pacf[order - 1] = value
    return pacf


def choose_lags(X, k, max_lags=DEFAULT_MAX_LAGS):
    """The LagChoice of the m x n training matrix X (complete rows) for a
    dynamic model of k components: the rule of this module."""
    import mspcmon

    if not isinstance(max_lags, int) or max_lags < 0:
        raise ValueError("max_lags is %r, expected an int >= 0" % (max_lags,))
    rows = np.asarray(X, dtype=np.float64)
    m, n = rows.shape
    most = min(max_lags, m - 2)
    while most > 0 and (most + 1) * n * ROWS_PER_COLUMN > m - most:
        most -= 1
    if most <= 0:
        return LagChoice(0, float("nan"), np.zeros((0, 0)), max_lags)
    with warnings.catch_warnings():  # k = n: the static model serves for its scores alone
        warnings.simplefilter("ignore", MissingStatisticWarning)
        static = mspcmon.fit(rows, min(max(int(k), 1), n))
    scores = static.component_scores(rows)
    pacf = np.array([partial_autocorrelation(scores[:, a], most)
                     for a in range(scores.shape[1])]).reshape(-1, most)
    band = _Z95 / math.sqrt(m)
    inside = np.all(np.abs(pacf) <= band, axis=0)
    first_inside = np.flatnonzero(inside)
    lags = int(first_inside[0]) if first_inside.size else most
    return LagChoice(lags, band, pacf, max_lags)
