"""Fitting on data with gaps: the missing values of a training matrix
completed by trimmed score regression (TSR) under the model being fitted,
iterated until the completion settles.

Each iteration takes the covariance S of the completed matrix, standardised
by the present values' mean and standard deviation, and its k leading
eigenvectors P, and re-estimates every missing value from the present
values of its row: with o, g a row's present and missing variables,

    z_g = S_go P_o (P_o^T S_oo P_o)^+ P_o^T z_o

(Folch-Fortuny, Arteaga and Ferrer, 2015: the TSR method of model building;
the pseudo-inverse where a row has fewer present values than components).
The start is the column means of the present values. It stops when no
missing value moved by more than `tolerance` standard deviations of its
variable between two iterations, or after `max_iterations` with a
FitConvergenceWarning. The model is then the plain native fit of the
completed matrix (``mspcfit.pca`` on it), limits and all, so its document
is a plain document; how it was completed goes into the companion (see
record()).

Cost per iteration, in numpy: O(m n^2) for S, O(n^3) for its
eigenvectors and O(c k^2 + c^2 k + k^3) for a row with c gaps (see
_tsr_missing), in blocks of rows grouped by c.
"""
import collections
import json
import warnings

import numpy as np

from mspcmon import _core
from mspcmon.warning_types import FitConvergenceWarning

METHODS = ("em",)
DEFAULT_TOLERANCE = 1e-6
DEFAULT_MAX_ITERATIONS = 500
# A column missing on more than this share of its rows is refused: its
# completion would come from the model more than from the data.
DEFAULT_MAX_MISSING_SHARE = 0.5
# Rows completed per numpy step (a block x n x k temporary of doubles).
_BLOCK_ROWS = 2048

NativeFit = collections.namedtuple(
    "NativeFit", "document rows mean std eigenvalues loadings cov limits")


def native_fit(X, k):
    """The native fit of X with k components as arrays (None for k > n):
    the same checks and errors as ``mspcfit.pca``."""
    return fit_arrays(_core.fit(X, k))


def fit_arrays(fitted):
    """The tuple a native fit returns (_core.fit, or the merged sums of
    row blocks) as a NativeFit of arrays; None stays None (k > n)."""
    if fitted is None:
        return None
    document, rows, mean, std, eigenvalues, loadings, cov, limits = fitted
    mean = np.frombuffer(mean, dtype=np.float64).copy()
    n = mean.shape[0]
    return NativeFit(document, rows, mean, np.frombuffer(std, dtype=np.float64).copy(),
                     np.frombuffer(eigenvalues, dtype=np.float64).copy(),
                     np.frombuffer(loadings, dtype=np.float64).reshape(n, -1).copy(),
                     np.frombuffer(cov, dtype=np.float64).reshape(n, n).copy(), limits)


def checked_method(missing):
    """`missing` checked: None (gaps refused, as the plain fit) or "em"."""
    if missing is not None and (not isinstance(missing, str) or missing not in METHODS):
        raise ValueError("fit: missing is %r, expected None (a gap is refused) or %s"
                         % (missing, ", ".join(repr(m) for m in METHODS)))
    return missing


def gap_matrix(X):
    """X as a float64 matrix when it is one with at least one NaN, else None
    (the plain fit then takes X as given, with its own conversion and
    errors)."""
    try:
        rows = np.array(X, dtype=np.float64)
    except (TypeError, ValueError):
        return None
    if rows.ndim != 2 or not np.isnan(rows).any():
        return None
    return rows


def _label(j, names):
    return "%r (column %d)" % (names[j], j) if names is not None else "column %d" % j


def _listed(items, most=10):
    items = list(items)
    text = ", ".join(str(i) for i in items[:most])
    return text + (", ..." if len(items) > most else "")


def check_gaps(missing, names, max_missing_share):
    """Refuses rows or columns with no value present and columns missing on
    more than `max_missing_share` of their rows, naming them."""
    m, n = missing.shape
    empty_rows = np.flatnonzero(missing.all(axis=1))
    if empty_rows.size:
        raise ValueError("fit: X has %d rows with no value present (rows %s, from 0): a row "
                         "entirely missing says nothing of the process; drop it"
                         % (empty_rows.size, _listed(empty_rows)))
    empty_columns = np.flatnonzero(missing.all(axis=0))
    if empty_columns.size:
        raise ValueError("fit: X has no value of %s: a variable entirely missing cannot "
                         "be fitted" % _listed(_label(j, names) for j in empty_columns))
    share = missing.mean(axis=0)
    over = np.flatnonzero(share > max_missing_share)
    if over.size:
        raise ValueError("fit: %s missing on more than %g %% of the rows (%s), the most a "
                         "fit with gaps accepts (max_missing_share = %r)"
                         % (_listed(_label(j, names) for j in over),
                            100.0 * max_missing_share,
                            _listed("%.1f %%" % (100.0 * share[j]) for j in over),
                            max_missing_share))


def _checked_settings(tolerance, max_iterations, max_missing_share):
    if not (isinstance(tolerance, (int, float)) and tolerance > 0):
        raise ValueError("fit: tolerance is %r, expected a positive number (standard "
                         "deviations)" % (tolerance,))
    if isinstance(max_iterations, bool) or not isinstance(max_iterations, int) \
            or max_iterations < 1:
        raise ValueError("fit: max_iterations is %r, expected a whole number of at least 1"
                         % (max_iterations,))
    if not (isinstance(max_missing_share, (int, float)) and 0 <= max_missing_share < 1):
        raise ValueError("fit: max_missing_share is %r, expected a share from 0 to below 1"
                         % (max_missing_share,))


def _tsr_missing(z, gaps, loadings, cov, spread, core):
    """The TSR estimates z_g of the c missing variables of each row of z
    (standardised, 0 where missing); gaps: each row's c missing columns.

    Written through the missing variables only, which are few: with W the
    present variables' selector, P_o^T S_oo P_o = P^T S P - P_g^T (S P)_g
    - (S P)_g^T P_g + P_g^T S_gg P_g and (S P_o)_g = (S P)_g - S_gg P_g,
    so a row costs O(c k^2 + c^2 k + k^3) rather than O(n^2 k)."""
    p_g = loadings[gaps]  # rows x c x k
    sp_g = spread[gaps]  # (S P)_g
    s_gg = cov[gaps[:, :, None], gaps[:, None, :]]  # rows x c x c
    p_t = p_g.transpose(0, 2, 1)
    cross = np.matmul(p_t, sp_g)
    gram = core[None] - cross - cross.transpose(0, 2, 1) + np.matmul(p_t, np.matmul(s_gg, p_g))
    right = np.matmul(z, loadings)[:, :, None]  # P_o^T z_o: z is 0 where missing
    try:
        solved = np.linalg.solve(gram, right)
    except np.linalg.LinAlgError:  # a row with fewer present values than components
        solved = np.matmul(np.linalg.pinv(gram), right)
    return (np.matmul(sp_g, solved) - np.matmul(s_gg, np.matmul(p_g, solved)))[:, :, 0]


def _components(z, k):
    """(the covariance S of the rows z, its k leading eigenvectors)."""
    cov = np.cov(z, rowvar=False, ddof=1)
    _, vectors = np.linalg.eigh(cov)
    return cov, np.ascontiguousarray(vectors[:, ::-1][:, :k])


class _GapLayout(object):
    """The rows with gaps grouped by their count of missing values, so that
    each group's missing columns form a rectangular index array."""

    def __init__(self, missing):
        counts = missing.sum(axis=1)
        self.groups = []
        for count in np.unique(counts[counts > 0]):
            rows = np.flatnonzero(counts == count)
            columns = np.nonzero(missing[rows])[1].reshape(rows.size, count)
            for start in range(0, rows.size, _BLOCK_ROWS):
                self.groups.append((rows[start:start + _BLOCK_ROWS],
                                    columns[start:start + _BLOCK_ROWS]))
        self.positions = (np.concatenate([rows.repeat(cols.shape[1])
                                          for rows, cols in self.groups]),
                          np.concatenate([cols.ravel() for _, cols in self.groups]))


def _estimates(z, layout, cov, loadings):
    """The new estimates of the missing values of the standardised matrix z
    (0 where missing), in the order of layout.positions."""
    if loadings.shape[1] == 0:
        return np.zeros(layout.positions[0].size)  # no component: the mean
    spread = np.matmul(cov, loadings)
    core = np.matmul(loadings.T, spread)
    out = []
    for rows, columns in layout.groups:
        block = z[rows]
        block[np.arange(rows.size)[:, None], columns] = 0.0
        out.append(_tsr_missing(block, columns, loadings, cov, spread, core).ravel())
    return np.concatenate(out)


def complete(rows, k, names=None, tolerance=DEFAULT_TOLERANCE,
             max_iterations=DEFAULT_MAX_ITERATIONS,
             max_missing_share=DEFAULT_MAX_MISSING_SHARE):
    """(the completed matrix, the record of how) for the float64 matrix
    `rows` with NaN for missing values; None for k > n. Refuses what
    check_gaps refuses and whatever the plain fit refuses of the matrix
    filled with its column means (an infinite value, a constant column,
    too few rows), with its message.

    The iterations standardise with the mean and standard deviation of the
    present values, held fixed: the completed values, drawn towards the
    model, would shrink a standard deviation taken over them (on the
    Tennessee Eastman run d00 holding them fixed brings the subspace 1 to 7
    degrees closer to the complete data's; bench/gaps_bench.py)."""
    _checked_settings(tolerance, max_iterations, max_missing_share)
    missing = np.isnan(rows)
    check_gaps(missing, names, max_missing_share)
    filled = rows.copy()
    mean = np.nanmean(rows, axis=0)
    filled[missing] = np.take(mean, np.nonzero(missing)[1])
    if native_fit(filled, k) is None:  # the plain fit's checks and messages
        return None
    std = np.nanstd(rows, axis=0, ddof=1)
    z = (filled - mean) / std
    layout = _GapLayout(missing)
    positions = layout.positions
    change = float("inf")
    iterations = 0
    while iterations < max_iterations:
        cov, loadings = _components(z, k)
        new = _estimates(z, layout, cov, loadings)
        iterations += 1
        change = float(np.max(np.abs(new - z[positions])))
        z[positions] = new
        if change <= tolerance:
            break
    converged = change <= tolerance
    if not converged:
        warnings.warn(FitConvergenceWarning(
            "fit: the completion of the gaps did not settle in %d iterations: the last "
            "moved a missing value by %.3g standard deviations, more than the tolerance %g; "
            "the model is that of the matrix as completed so far (raise max_iterations or "
            "the tolerance)" % (iterations, change, tolerance)), stacklevel=3)
    filled[positions] = mean[positions[1]] + std[positions[1]] * z[positions]
    return filled, record(missing, iterations, tolerance, max_iterations, change, converged)


def record(missing, iterations, tolerance, max_iterations, change, converged):
    """What the companion keeps of a fit with gaps."""
    content = collections.OrderedDict()
    content["missing"] = "em"
    content["completion"] = "trimmed score regression"
    content["missing_values"] = int(missing.sum())
    content["missing_share"] = float(missing.mean())
    content["rows_with_gaps"] = int(missing.any(axis=1).sum())
    content["iterations"] = iterations
    content["max_iterations"] = max_iterations
    content["tolerance"] = float(tolerance)
    content["last_change"] = change
    content["converged"] = bool(converged)
    return content



def describe(fitting):
    """A fitting record (record()) in one line, for the command line and
    the report; a record from another writer is shown as it stands."""
    try:
        return ("%d values missing (%.1f %%) completed by %s in %d iterations%s "
                "(tolerance %g standard deviations)"
                % (fitting["missing_values"], 100.0 * fitting["missing_share"],
                   fitting["completion"], fitting["iterations"],
                   "" if fitting["converged"] else ", not settled", fitting["tolerance"]))
    except (KeyError, TypeError, ValueError):
        return json.dumps(fitting, default=str)
