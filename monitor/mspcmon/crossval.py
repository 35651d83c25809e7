"""Choosing the component count: the explained variance of each component
and the cross-validated prediction error (PRESS)."""
import operator

import numpy as np

from mspcmon import _core

CHOOSE_K_RULE = ("the k of the smallest cross-validated PRESS among k = 1 .. n - 1 "
                 "(the smallest such k on a tie)")
EXPLAINED_RULE = ("the fewest components whose cumulative explained variance reaches "
                  "%g %% of the total")


def _checked_share(explained):
    """`explained` as a share in (0, 1]; ValueError naming it otherwise."""
    if isinstance(explained, bool) or not isinstance(explained, (int, float, np.floating)):
        raise ValueError("choose_k: explained is %r, expected a share of the variance above 0 "
                         "and at most 1 (0.9 for 90 %%)" % (explained,))
    share = float(explained)
    if not 0.0 < share <= 1.0:
        raise ValueError("choose_k: explained is %r, expected a share of the variance above 0 "
                         "and at most 1 (0.9 for 90 %%)" % (explained,))
    return share


def _fewest_reaching(cumulative, share):
    """The fewest components (1-based) whose cumulative share reaches
    `share`; the last component's share is 1 up to rounding, so it is read
    as 1."""
    reached = np.flatnonzero(cumulative >= share - 1e-12)
    return int(reached[0]) + 1 if reached.size else cumulative.shape[0]


def _fold_press(train, test, fold, folds, first, last):
    """PRESS per k = 0 .. n - 1 of the rows `test` under a model fitted on
    `train`: each variable of each test row is predicted from the row's
    other variables by projection on the first k loadings, whose error is
    e_j / (1 - h_j) with e the residual of the full row and h_j the
    variable's leverage sum_a P_ja^2 (the Sherman-Morrison form of leaving
    variable j out of the projection)."""
    n = train.shape[1]
    try:
        fitted = _core.fit(train, n)
    except (ValueError, np.linalg.LinAlgError) as error:
        # A column constant outside one block, say: name the block; the
        # fit's own type of error stays (both take one message).
        raise type(error)("choose_k: with fold %d of %d (rows %d to %d) held out, the "
                          "other rows cannot be fitted: %s; choose another number of folds"
                          % (fold, folds, first, last - 1, str(error).replace("fit: ", "")))
    if fitted is None:
        raise ValueError("choose_k: a fold has fewer variables than expected")
    mean = np.frombuffer(fitted[2], dtype=np.float64)
    std = np.frombuffer(fitted[3], dtype=np.float64)
    vectors = np.frombuffer(fitted[5], dtype=np.float64).reshape(n, n)
    residual = (test - mean) / std
    leverage = np.zeros(n)
    press = np.empty(n)
    for k in range(n):
        if k > 0:
            p = vectors[:, k - 1]
            residual = residual - np.outer(residual @ p, p)
            leverage = leverage + p ** 2
        with np.errstate(divide="ignore", invalid="ignore"):
            press[k] = float(((residual / (1.0 - leverage)) ** 2).sum())
    return press


def choose_k(X, folds=7, explained=None):
    """A table to choose the component count of a model of X, and a
    suggestion.

    Returns {"table": [{"k", "explained", "cumulative", "press"} for k =
    1 .. n], "suggested_k": int, "rule": text}. "explained" is the share of
    the variance (of the standardised variables) of component k and
    "cumulative" that of components 1 .. k, both from the fit on all rows.
    "press" is the cross-validated prediction error sum of squares: the rows
    are cut into `folds` contiguous blocks (contiguous because plant samples
    are autocorrelated: scattered folds would predict a sample from its
    neighbours); for each block a model is fitted on the other rows, and
    every variable of every held-out row is predicted from that row's other
    variables through the k components (element-wise, so that PRESS does
    not fall for every added component as a row-wise residual would). It is
    summed over the blocks, in standardised units; k = n has none (None).

    Rule: suggested_k is the k of the smallest PRESS among k = 1 .. n - 1
    (the smallest such k on a tie). With `explained` (a share above 0 and
    at most 1, as 0.9), suggested_k is instead the fewest components whose
    cumulative explained variance reaches that share; PRESS is in the table
    all the same.

    A block whose other rows cannot be fitted (a column constant there
    though it varies in X) is refused with the fit's type of error, naming
    choose_k, the fold and its rows (0-based, inclusive): PRESS summed over
    blocks fitted on different variables would not compare.
    """
    share_wanted = None if explained is None else _checked_share(explained)
    fitted = _core.fit(X, 0)
    if fitted is None:  # k = 0 never exceeds n
        raise ValueError("choose_k: X has no columns")
    eigenvalues = np.frombuffer(fitted[4], dtype=np.float64)
    rows = np.ascontiguousarray(np.asarray(X, dtype=np.float64))
    m, n = rows.shape
    folds = operator.index(folds)
    if folds < 2 or m < 2 * folds:
        raise ValueError("choose_k: folds = %d needs 2 to m / 2 (m = %d rows)" % (folds, m))
    bounds = np.linspace(0, m, folds + 1).astype(int)
    press = np.zeros(n)
    for fold, (first, last) in enumerate(zip(bounds[:-1], bounds[1:]), 1):
        train = np.concatenate([rows[:first], rows[last:]])
        press += _fold_press(train, rows[first:last], fold, folds, int(first), int(last))
    share = eigenvalues / eigenvalues.sum()
    cumulative = np.cumsum(share)
    table = []
    for k in range(1, n + 1):
        table.append({"k": k, "explained": float(share[k - 1]),
                      "cumulative": float(cumulative[k - 1]),
                      "press": float(press[k]) if k < n else None})
    if share_wanted is not None:
        return {"table": table, "suggested_k": _fewest_reaching(cumulative, share_wanted),
                "rule": EXPLAINED_RULE % (share_wanted * 100)}
    candidates = press[1:n]
    suggested = int(np.argmin(candidates)) + 1 if candidates.size else n
    return {"table": table, "suggested_k": suggested, "rule": CHOOSE_K_RULE}
