"""A principal-component monitoring model applied to new data.

A :class:`Model` comes from :func:`fit` (the native fit of ``mspcfit.pca``, in
full precision) or from :func:`from_document` (a document written by
``mspcfit.pca``, ``main`` or ``clearmain``, rounded as written). It scores
rows, says which rows alarm and which variables drive an alarm, measures its
false-alarm rates and can recalibrate its limits on held-out normal data.

Every statistic is taken in standardised units, z = (x - mean) / std:
t = P^T z (the k scores), T2 = sum_a t_a^2 / lambda_a, Q = |z - P t|^2 and
the combined index phi_level = Q / Q_limit + T2 / T2_limit, whose limit is
the document's "Kesi" at that level.

The numeric work is native (``mspcmon._core``); this module checks the
arguments, allocates the outputs and arranges the calls.
"""
import collections.abc
import json
import math
import operator

import numpy as np

from mspcmon import _core

LEVELS = ("95", "99")
INDICES = ("T2", "Q", "phi")

# The document members that a model needs, and the limit members per index
# and level.
_LIMIT_MEMBERS = {
    "Q": {"95": "QCUL_95", "99": "QCUL_99"},
    "T2": {"95": "T2CUL_95", "99": "T2CUL_99"},
    "phi": {"95": "Kesi_95", "99": "Kesi_99"},
}

# What a limits file says it is.
LIMITS_KIND = "mspcmon.limits"

# The estimator of calibrated limits, as a limits file names it.
LIMITS_ESTIMATOR = "order statistic of rank ceil(level * (m + 1))"


def _no_limit(value):
    """A document's limit as a float, NaN for "no limit" (-1 or NaN)."""
    return float("nan") if value is None or math.isnan(value) or value == -1 else float(value)


def _limits_mapping(limits):
    """The public form of limits: None where there is no limit."""
    return {index: {level: (None if math.isnan(value) else value)
                    for level, value in per_level.items()}
            for index, per_level in limits.items()}


def _read_only(array):
    view = array.view()
    view.flags.writeable = False
    return view


class Model(object):
    """A fitted or read monitoring model. Build it with :func:`fit` or
    :func:`from_document`; its attributes are read-only.

    Attributes:
        k: the number of retained components.
        n_variables: the number of variables (columns) it expects.
        mean, std: the standardisation (n values each).
        loadings: the n x k loading matrix P.
        eigenvalues: the k retained eigenvalues (largest first).
        limits: {"T2": {"95": .., "99": ..}, "Q": .., "phi": ..}; None where
            the model has no limit (a document's -1 or NaN).
    """

    def __init__(self, mean, std, loadings, eigenvalues, cov, limits, document_text,
                 training_rows=None, calibration=None):
        self._mean = np.ascontiguousarray(mean, dtype=np.float64)
        self._std = np.ascontiguousarray(std, dtype=np.float64)
        self._loadings = np.ascontiguousarray(loadings, dtype=np.float64)
        self._eigenvalues = np.ascontiguousarray(eigenvalues, dtype=np.float64)
        self._cov = np.ascontiguousarray(cov, dtype=np.float64)
        # index -> level -> float, NaN for "no limit"
        self._limits = {index: {level: float(limits[index][level]) for level in LEVELS}
                        for index in INDICES}
        self._document_text = document_text
        self._training_rows = training_rows
        self._calibration = calibration  # None, or what calibrate() recorded
        self._native = (self.n_variables, self.k, self._mean, self._std, self._loadings,
                        self._eigenvalues, self._cov,
                        self._limits["Q"]["95"], self._limits["Q"]["99"],
                        self._limits["T2"]["95"], self._limits["T2"]["99"])

    # -- attributes ---------------------------------------------------------

    @property
    def k(self):
        return self._loadings.shape[1]

    @property
    def n_variables(self):
        return self._loadings.shape[0]

    @property
    def mean(self):
        return _read_only(self._mean)

    @property
    def std(self):
        return _read_only(self._std)

    @property
    def loadings(self):
        return _read_only(self._loadings)

    @property
    def eigenvalues(self):
        return _read_only(self._eigenvalues)

    @property
    def limits(self):
        return _limits_mapping(self._limits)

    @property
    def calibrated(self):
        """True when the limits were set from held-out data by calibrate()."""
        return self._calibration is not None

    def document(self):
        """The model document: for a fitted model exactly the text that
        ``mspcfit.pca(X, k)`` returns; for a read one the document it was
        read from. Calibrated limits are never written into it (see
        limits_json)."""
        return self._document_text

    def __repr__(self):
        return "<mspcmon.Model: %d variables, k = %d%s>" % (
            self.n_variables, self.k, ", calibrated limits" if self.calibrated else "")

    # -- applying the model -------------------------------------------------

    def _rows(self, X):
        """X as a C-contiguous float64 m x n matrix (NaN allowed: missing)."""
        try:
            rows = np.asarray(X, dtype=np.float64)
        except (TypeError, ValueError) as error:
            raise ValueError("X must be a matrix of numbers (NaN for a missing value): %s"
                             % error)
        if rows.ndim == 1 and rows.shape[0] == self.n_variables:
            rows = rows.reshape(1, -1)
        if rows.ndim != 2:
            raise ValueError("X has %d dimensions, expected a matrix of rows of %d variables"
                             % (rows.ndim, self.n_variables))
        if rows.shape[1] != self.n_variables:
            raise ValueError("X has %d columns, expected %d (one per variable of the model)"
                             % (rows.shape[1], self.n_variables))
        return np.ascontiguousarray(rows)

    def score(self, X):
        """The monitoring statistics of every row of the m x n matrix X.

        Returns a dict of m-value arrays: "T2", "Q", "phi95", "phi99"
        (float64) and "estimated" (bool). A row with NaN in some variables
        is scored from the variables present by trimmed score regression
        (the scores regressed on the present variables' trimmed scores with
        the model's covariance; Q then covers the present variables) and is
        flagged in "estimated"; a row with no variable present gives NaN.
        An infinite value is refused (ValueError naming it).

        X is read in place when it is a C-ordered float64 array (anything
        else is converted once); the statistics are computed natively in
        blocks of rows without an m x n temporary and without the
        interpreter lock, on config._THREADS threads like the fit.
        """
        rows = self._rows(X)
        m = rows.shape[0]
        out = {name: np.empty(m, dtype=np.float64) for name in ("T2", "Q", "phi95", "phi99")}
        estimated = np.empty(m, dtype=np.uint8)
        _core.score(self._native, rows, m, out["T2"], out["Q"], out["phi95"], out["phi99"],
                    estimated)
        out["estimated"] = estimated.view(np.bool_)
        return out

    def _level(self, level):
        level = str(level)
        if level not in LEVELS:
            raise ValueError("level is %r, expected '95' or '99'" % (level,))
        return level

    def alarms(self, X, level="99"):
        """Boolean arrays "T2", "Q", "phi": the rows whose statistic exceeds
        the model's limit at `level` ("95" or "99"). No limit: no alarm; a
        row that cannot be scored (NaN) does not alarm."""
        level = self._level(level)
        stats = self.score(X)
        return self._alarms_of(stats, level)

    def _alarms_of(self, stats, level):
        with np.errstate(invalid="ignore"):
            return {
                "T2": stats["T2"] > self._limits["T2"][level],
                "Q": stats["Q"] > self._limits["Q"][level],
                "phi": stats["phi" + level] > self._limits["phi"][level],
            }

    def contributions(self, X, index="Q", method="rbc", level="99"):
        """The m x n contributions of each variable to `index` ("Q", "T2" or
        "phi") for every row of X.

        method="rbc": reconstruction-based, RBC_i = (M z)_i^2 / M_ii with M
        the index's quadratic form (Q: I - P P^T; T2: P Lambda^-1 P^T; phi:
        (I - P P^T) / Q_limit + P Lambda^-1 P^T / T2_limit at `level`):
        the drop of the index when variable i is reconstructed along its own
        direction. method="classical": the squared elements of M^(1/2) z,
        which add up to the index (e_i^2 for Q, the complete decomposition
        for T2). A variable that the model explains fully (M_ii = 0) has a
        NaN RBC; in rows with gaps the missing variables are NaN.

        These identities take the loadings as orthonormal, as a fitted
        model's are; a model read from a document has loadings rounded to
        three decimals, and its classical T2 and phi contributions add up
        to the index to about that rounding.
        """
        if index not in INDICES:
            raise ValueError("index is %r, expected 'Q', 'T2' or 'phi'" % (index,))
        if method not in ("rbc", "classical"):
            raise ValueError("method is %r, expected 'rbc' or 'classical'" % (method,))
        level = self._level(level)
        if index == "phi" and (math.isnan(self._limits["Q"][level])
                               or math.isnan(self._limits["T2"][level])):
            raise ValueError("the model has no Q or T2 limit at %s %%, which the combined "
                             "index needs" % level)
        rows = self._rows(X)
        out = np.empty(rows.shape, dtype=np.float64)
        _core.contributions(self._native, rows, rows.shape[0], index, method, level, out)
        return out

    # -- limits ---------------------------------------------------------------

    def false_alarm_rate(self, X_normal):
        """The share of the rows of X_normal (normal operation) over each
        limit: {"T2": {"95": share, "99": share}, "Q": .., "phi": ..}. Rows
        that cannot be scored are left out; no limit gives NaN."""
        stats = self.score(X_normal)
        scored = ~np.isnan(stats["Q"])
        count = int(scored.sum())
        rates = {index: {} for index in INDICES}
        for level in LEVELS:
            over = self._alarms_of(stats, level)
            for index in INDICES:
                if count == 0 or math.isnan(self._limits[index][level]):
                    rates[index][level] = float("nan")
                else:
                    rates[index][level] = float(over[index][scored].sum()) / count
        return rates

    def calibrate(self, X_normal):
        """A model whose limits at both levels are set from held-out normal
        data X_normal; everything else, the document included, stays.

        Estimator: for level p and the m scored rows, the limit is the order
        statistic of rank r = ceil(p (m + 1)) of the statistic over X_normal.
        For exchangeable rows a further normal row exceeds it with
        probability at most 1 - p whatever the distribution of the
        statistic; the plain empirical quantile (rank ceil(p m)) falls short
        of that by up to 1 / m. No distribution is assumed: the document's
        limits assume normal, independent samples, which plant data are not.
        It needs m + 1 >= 1 / (1 - p) rows (99 for the 99 % limit) and
        refuses fewer. The combined index is weighed with the calibrated Q
        and T2 limits of its level before its own limit is taken.
        """
        stats = self.score(X_normal)
        scored = ~np.isnan(stats["Q"])
        q = np.sort(stats["Q"][scored])
        t2 = np.sort(stats["T2"][scored])
        m = q.shape[0]
        limits = {index: {} for index in INDICES}
        for level in LEVELS:
            rank = _calibration_rank(float(level) / 100.0, m)
            limits["Q"][level] = float(q[rank - 1])
            limits["T2"][level] = float(t2[rank - 1])
            phi = np.sort(stats["Q"][scored] / limits["Q"][level]
                          + stats["T2"][scored] / limits["T2"][level])
            limits["phi"][level] = float(phi[rank - 1])
        calibration = {"rows": m, "estimator": LIMITS_ESTIMATOR}
        return Model(self._mean, self._std, self._loadings, self._eigenvalues, self._cov,
                     limits, self._document_text, self._training_rows, calibration)

    def limits_json(self):
        """The model's limits as a small JSON text, separate from the
        document: {"kind": "mspcmon.limits", "n_variables", "k",
        "calibration_rows", "estimator", "T2": {"95", "99"}, "Q", "phi"}.
        from_document(doc, limits=text) reads it back."""
        content = collections.OrderedDict()
        content["kind"] = LIMITS_KIND
        content["n_variables"] = self.n_variables
        content["k"] = self.k
        content["calibration_rows"] = self._calibration["rows"] if self.calibrated else None
        content["estimator"] = self._calibration["estimator"] if self.calibrated else None
        for index in INDICES:
            content[index] = collections.OrderedDict(
                (level, None if math.isnan(self._limits[index][level])
                 else self._limits[index][level]) for level in LEVELS)
        return json.dumps(content)

    def write_limits(self, path):
        """Writes limits_json() to the file `path`."""
        with open(path, "w") as handle:
            handle.write(self.limits_json())


def _calibration_rank(probability, m):
    """The rank ceil(p (m + 1)) (1-based) of the calibrated limit among m
    sorted values; refuses too few rows."""
    rank = int(math.ceil(probability * (m + 1) - 1e-9))
    if rank > m or m == 0:
        needed = int(math.ceil(1.0 / (1.0 - probability) - 1 - 1e-9))
        raise ValueError("calibrate needs at least %d scored rows of normal data for the "
                         "%g %% limits, got %d" % (needed, probability * 100, m))
    return rank


# -- building models --------------------------------------------------------


def fit(X, k):
    """A model fitted on the m x n sample matrix X with k components, by the
    native fit of ``mspcfit.pca``: the same conversion, checks and errors
    (messages name this function and X), full precision. The model's
    document() is exactly the text that ``mspcfit.pca(X, k)`` returns.

    Where ``pca`` returns None for k > n, ``fit`` raises ValueError, and it
    refuses a negative k (``pca`` would slice it from the end)."""
    fitted = _core.fit(X, k)
    if fitted is None:
        raise ValueError("k = %r exceeds the number of variables (columns) of X" % (k,))
    if operator.index(k) < 0:
        raise ValueError("k = %r is negative, expected 0 to the number of variables" % (k,))
    document, rows, mean, std, eigenvalues, loadings, cov, native_limits = fitted
    mean = np.frombuffer(mean, dtype=np.float64).copy()
    n = mean.shape[0]
    std = np.frombuffer(std, dtype=np.float64).copy()
    all_eigenvalues = np.frombuffer(eigenvalues, dtype=np.float64)
    loadings = np.frombuffer(loadings, dtype=np.float64).reshape(n, -1).copy()
    cov = np.frombuffer(cov, dtype=np.float64).reshape(n, n).copy()
    kept = loadings.shape[1]
    q95, q99, t95, t99, phi95, phi99 = native_limits
    limits = {"Q": {"95": _no_limit(q95), "99": _no_limit(q99)},
              "T2": {"95": _no_limit(t95), "99": _no_limit(t99)},
              "phi": {"95": _no_limit(phi95), "99": _no_limit(phi99)}}
    return Model(mean, std, loadings, all_eigenvalues[:kept].copy(), cov, limits, document,
                 training_rows=rows)


def _parse(text, what):
    """A JSON text (bare NaN/Infinity accepted, as the documents write them)."""
    try:
        return json.loads(text)
    except ValueError as error:
        raise ValueError("%s is not JSON text: %s" % (what, error))


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _vector(doc, member, length=None):
    """Member `member` as a flat vector of numbers (of `length` values)."""
    if member not in doc:
        raise ValueError("document has no member %r" % member)
    value = doc[member]
    if not isinstance(value, list) or not all(_is_number(v) for v in value):
        raise ValueError("document member %r must be a list of numbers" % member)
    if length is not None and len(value) != length:
        raise ValueError("document member %r has %d values, expected %d (one per variable)"
                         % (member, len(value), length))
    return np.array(value, dtype=np.float64)


def _matrix(doc, member, rows, cols=None):
    """Member `member` as a rows x cols matrix (cols: from its first row)."""
    if member not in doc:
        raise ValueError("document has no member %r" % member)
    value = doc[member]
    if not isinstance(value, list) or len(value) != rows:
        raise ValueError("document member %r must be a list of %d rows (one per variable)"
                         % (member, rows))
    if cols is None:
        cols = len(value[0]) if rows > 0 and isinstance(value[0], list) else 0
    for i, row in enumerate(value):
        if (not isinstance(row, list) or len(row) != cols
                or not all(_is_number(v) for v in row)):
            raise ValueError("document member %r: row %d (variable %d) must be a list of %d "
                             "numbers" % (member, i, i, cols))
    return np.array(value, dtype=np.float64).reshape(rows, cols)


def _finite(values, member, what):
    bad = np.flatnonzero(~np.isfinite(values.ravel()))
    if bad.size:
        raise ValueError("document member %r is not finite for %s %d"
                         % (member, what, bad[0]))


def _limit(doc, member):
    if member not in doc:
        raise ValueError("document has no member %r" % member)
    value = doc[member]
    if not _is_number(value):
        raise ValueError("document member %r must be a number (-1: no limit), got %r"
                         % (member, value))
    value = _no_limit(float(value))
    if not math.isnan(value) and not value > 0:
        raise ValueError("document member %r is %r, expected a positive limit or -1 "
                         "(no limit)" % (member, value))
    return value


def from_document(doc, limits=None):
    """A model from a document written by ``mspcfit.pca``, ``main`` or
    ``clearmain``: its JSON text or the parsed mapping.

    The document holds "Train_X_mean", "Train_X_std", "selectVec" (the n x k
    loadings), "featValue" (eigenvalues), "COV" (for rows with gaps) and the
    limits "QCUL_*", "T2CUL_*", "Kesi_*", all but the two Q limits rounded
    to three decimals; -1 (main's NaN) or NaN means "no limit". A missing or
    mis-shaped member, or a standard deviation or retained eigenvalue that
    rounds to 0, is refused with ValueError naming the member and the
    variable (or component).

    How far the rounding moves the statistics: each mean and standard
    deviation is off by up to 0.0005, so a standardised value moves by up
    to 0.0005 (1 + |z|) / std of its variable; loadings and eigenvalues are
    off by up to 0.0005. On the Tennessee Eastman benchmark (k = 11, 52
    variables, the smallest std 0.009) T2 and Q of a further normal run
    differ from the full-precision model's by 0.4 % (median) and at most
    3 %; variables with a standard deviation near 0.001 move far more, and
    ``fit`` on the data avoids all of it.

    `limits`: a limits file written by Model.limits_json / write_limits
    (its text or parsed mapping): those limits replace the document's.
    """
    text = None
    if isinstance(doc, str):
        text = doc
        doc = _parse(doc, "the document")
    if not isinstance(doc, collections.abc.Mapping):
        raise ValueError("the document must be a JSON object (a mapping), got %s"
                         % type(doc).__name__)
    if text is None:
        text = json.dumps(doc)
    mean = _vector(doc, "Train_X_mean")
    n = mean.shape[0]
    if n == 0:
        raise ValueError("document member 'Train_X_mean' is empty: no variables")
    std = _vector(doc, "Train_X_std", n)
    loadings = _matrix(doc, "selectVec", n)
    k = loadings.shape[1]
    eigenvalues = _vector(doc, "featValue", n)
    cov = _matrix(doc, "COV", n, n)
    if "K" in doc and doc["K"] != k and not (isinstance(doc["K"], int) and doc["K"] < 0):
        raise ValueError("document member 'K' is %r but 'selectVec' has %d columns"
                         % (doc["K"], k))
    for values, member, what in ((mean, "Train_X_mean", "variable"),
                                 (std, "Train_X_std", "variable"),
                                 (loadings, "selectVec", "element"),
                                 (eigenvalues[:k], "featValue", "component"),
                                 (cov, "COV", "element")):
        _finite(values, member, what)
    zero = np.flatnonzero(std <= 0)
    if zero.size:
        raise ValueError("document member 'Train_X_std' is %r for variable %d: a standard "
                         "deviation below 0.0005 rounds to 0 in the document, which cannot "
                         "standardise; fit the model on the data with mspcmon.fit instead"
                         % (float(std[zero[0]]), zero[0]))
    zero = np.flatnonzero(eigenvalues[:k] <= 0)
    if zero.size:
        raise ValueError("document member 'featValue' is %r for retained component %d: an "
                         "eigenvalue below 0.0005 rounds to 0 in the document, which cannot "
                         "weigh T2; fit the model on the data with mspcmon.fit instead"
                         % (float(eigenvalues[zero[0]]), zero[0]))
    model_limits = {index: {level: _limit(doc, _LIMIT_MEMBERS[index][level])
                            for level in LEVELS} for index in INDICES}
    calibration = None
    if limits is not None:
        model_limits, calibration = _read_limits(limits, n, k)
    return Model(mean, std, loadings, eigenvalues[:k].copy(), cov, model_limits, text,
                 calibration=calibration)


def _read_limits(limits, n, k):
    """The limits and calibration record of a limits file for a model of n
    variables and k components."""
    if isinstance(limits, str):
        limits = _parse(limits, "the limits file")
    if not isinstance(limits, collections.abc.Mapping) or limits.get("kind") != LIMITS_KIND:
        raise ValueError("the limits file must be a JSON object with \"kind\": %r"
                         % LIMITS_KIND)
    if limits.get("n_variables") != n or limits.get("k") != k:
        raise ValueError("the limits file is for %r variables and k = %r, the document has "
                         "%d variables and k = %d" % (limits.get("n_variables"),
                                                      limits.get("k"), n, k))
    read = {}
    for index in INDICES:
        per_level = limits.get(index)
        if not isinstance(per_level, collections.abc.Mapping):
            raise ValueError("the limits file has no member %r" % index)
        read[index] = {}
        for level in LEVELS:
            value = per_level.get(level)
            if value is not None and (not _is_number(value) or not value > 0):
                raise ValueError("the limits file's %s limit at %s %% is %r, expected a "
                                 "positive number or null" % (index, level, value))
            read[index][level] = float("nan") if value is None else float(value)
    calibration = None
    if limits.get("calibration_rows") is not None:
        calibration = {"rows": limits["calibration_rows"],
                       "estimator": limits.get("estimator") or LIMITS_ESTIMATOR}
    return read, calibration


# -- choosing the component count --------------------------------------------

CHOOSE_K_RULE = ("the k of the smallest cross-validated PRESS among k = 1 .. n - 1 "
                 "(the smallest such k on a tie)")


def _fold_press(train, test):
    """PRESS per k = 0 .. n - 1 of the rows `test` under a model fitted on
    `train`: each variable of each test row is predicted from the row's
    other variables by projection on the first k loadings, whose error is
    e_j / (1 - h_j) with e the residual of the full row and h_j the
    variable's leverage sum_a P_ja^2 (the Sherman-Morrison form of leaving
    variable j out of the projection)."""
    n = train.shape[1]
    fitted = _core.fit(train, n)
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


def choose_k(X, folds=7):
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
    (the smallest such k on a tie).
    """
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
    for first, last in zip(bounds[:-1], bounds[1:]):
        train = np.concatenate([rows[:first], rows[last:]])
        press += _fold_press(train, rows[first:last])
    share = eigenvalues / eigenvalues.sum()
    cumulative = np.cumsum(share)
    table = []
    for k in range(1, n + 1):
        table.append({"k": k, "explained": float(share[k - 1]),
                      "cumulative": float(cumulative[k - 1]),
                      "press": float(press[k]) if k < n else None})
    candidates = press[1:n]
    suggested = int(np.argmin(candidates)) + 1 if candidates.size else n
    return {"table": table, "suggested_k": suggested, "rule": CHOOSE_K_RULE}
