"""A principal-component monitoring model applied to new data.

A :class:`Model` comes from :func:`fit` (the native fit of ``mspcfit.pca``, in
full precision) or from ``from_document`` (mspcmon.document: a document
written by ``mspcfit.pca``, ``main`` or ``clearmain``, rounded as written). It
scores rows, says which rows alarm and which variables drive an alarm,
measures its false-alarm rates and can recalibrate its limits on held-out
normal data (kept apart from the document in a limits file,
mspcmon.limits_file).

Every statistic is taken in standardised units, z = (x - mean) / std:
t = P^T z (the k scores), T2 = sum_a t_a^2 / lambda_a, Q = |z - P t|^2 and
the combined index phi_level = Q / Q_limit + T2 / T2_limit, whose limit is
the document's "Kesi" at that level.

The numeric work is native (``mspcmon._core``); this module checks the
arguments, allocates the outputs and arranges the calls.
"""
import math
import operator
import warnings

import numpy as np

from mspcmon import _core, blocks, cluster, companion, gaps, limits_file, variable_names
from mspcmon.indices import INDICES, LEVELS, limit_or_nan, limits_mapping
from mspcmon.warning_types import ColumnOrderWarning, MissingStatisticWarning

# chi2_1(p) at the two levels: the square of the standard normal's (1 + p) / 2
# quantile (scipy.stats.chi2.ppf(p, 1)).
_CHI2_1 = {"95": 3.841458820694124, "99": 6.6348966010212145}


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
        names: the variable names in column order (a tuple), or None when
            the model was given none (a document without its companion).
    """

    def __init__(self, mean, std, loadings, eigenvalues, cov, limits, document_text,
                 training_rows=None, calibration=None, names=None, source=None,
                 loadings_rounding=0.0, fitting=None, excluded=None, sensor_checks=None):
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
        self._names = names  # None, or a tuple of n distinct texts
        self._source = source  # None, or the training request / data source
        # How far each loading may be off (0.0005 when read from a document):
        # the contributions' tolerance of M_ii comes from it.
        self._loadings_rounding = float(loadings_rounding)
        # None, or how the training matrix's gaps were completed
        # (mspcmon.gaps.record): the companion keeps it.
        self._fitting = fitting
        # None, or which training rows were left out and why
        # (mspcmon.exclusion.excluded_rows): the companion keeps it.
        self._excluded = excluded
        # None, or the checks of each sensor on its own kept beside the
        # document (mspcmon.sensor_checks), which load attaches.
        self._sensor_checks = sensor_checks
        self._native = (self.n_variables, self.k, self._mean, self._std, self._loadings,
                        self._eigenvalues, self._cov,
                        self._limits["Q"]["95"], self._limits["Q"]["99"],
                        self._limits["T2"]["95"], self._limits["T2"]["99"],
                        self._loadings_rounding)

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
        return limits_mapping(self._limits)

    @property
    def names(self):
        return self._names

    @property
    def source(self):
        """The training request or data source the model was trained on, as
        its companion records it (None when unknown)."""
        return self._source

    @property
    def training_rows(self):
        """The number of rows the model was trained on (None when unknown)."""
        return self._training_rows

    @property
    def fitting(self):
        """How the model was fitted when its training data had gaps (a
        mapping: "missing", "missing_share", "iterations", "tolerance",
        "converged", ...; mspcmon.gaps.record), as its companion records
        it; None for a fit on complete data."""
        return self._fitting

    @property
    def excluded(self):
        """Which training rows were left out and why (a mapping: "rows",
        "of", "by": [{"condition" or "span", "rows"}]; mspcmon.exclusion),
        as its companion records it; None when none was asked."""
        return self._excluded

    @property
    def sensor_checks(self):
        """The checks of each sensor on its own (a SensorChecks of
        mspcmon.sensor_checks, tied to this document) when mspcmon.load
        found them beside the document; None otherwise."""
        return self._sensor_checks

    @property
    def has_t2(self):
        """False for k = 0: no scores, T2 is 0 on every row."""
        return self.k > 0

    @property
    def has_q(self):
        """False for k = n: no residual space, Q is rounding noise."""
        return self.k < self.n_variables

    @property
    def calibrated(self):
        """True when the limits were set from held-out data by calibrate()."""
        return self._calibration is not None

    @property
    def history_rows(self):
        """How many rows before a row its score needs: none, each row is
        scored on its own (other kinds of model, mspcmon.kinds, may need
        some)."""
        return 0

    def document(self):
        """The model document: for a fitted model exactly the text that
        ``mspcfit.pca(X, k)`` returns; for one read from a text that text,
        for one read from a mapping json.dumps of that mapping. Calibrated
        limits are never written into it (see limits_json)."""
        return self._document_text

    def companion_json(self):
        """The companion file of the model's document (mspcmon.companion):
        names, the document's SHA-256, source, training rows, k, the
        calibrated limits when there are some and how the gaps of the
        training data were completed when it had some."""
        return companion.text(self._document_text, self.n_variables, self.k, self._names,
                              self._training_rows, self._source, self._limits,
                              self._calibration, self._fitting, self._excluded)

    def save(self, document_path, companion_path=None):
        """Writes the document (exactly document()) to `document_path` and
        the companion to `companion_path` (default:
        mspcmon.companion.default_path(document_path)); returns the
        companion's path."""
        if companion_path is None:
            companion_path = companion.default_path(document_path)
        with open(str(document_path), "w", encoding="utf-8", newline="") as handle:
            handle.write(self._document_text)
        with open(str(companion_path), "w", encoding="utf-8", newline="") as handle:
            handle.write(self.companion_json())
        return companion_path

    def __repr__(self):
        return "<mspcmon.Model: %d variables, k = %d%s>" % (
            self.n_variables, self.k, ", calibrated limits" if self.calibrated else "")

    # -- applying the model -------------------------------------------------

    def missing_statistics(self):
        """What the model cannot monitor, as a sentence, or None: k = 0 has
        no T2 (no scores), k = n no Q (no residual space)."""
        if not self.has_t2:
            return ("k = 0: the model has no T2 (no components) and monitors with Q alone; "
                    "its combined index has no limit")
        if not self.has_q:
            return ("k = n = %d: the model has no Q (no residual space) and monitors with T2 "
                    "alone; its combined index has no limit" % self.n_variables)
        return None

    def warn_of_missing_statistics(self, stacklevel=2):
        """Warns (MissingStatisticWarning) when the model lacks T2 or Q."""
        missing = self.missing_statistics()
        if missing is not None:
            warnings.warn(MissingStatisticWarning(missing), stacklevel=stacklevel + 1)

    def column_order(self, header):
        """The position in `header` (a table's column names) of each of the
        model's variables, in the model's order: data[:, order] is the data
        in the model's order, and the columns were reordered when order is
        not [0, 1, .., n - 1]. ValueError, naming them, for unnamed columns,
        names given twice, variables missing from the header and columns
        the model does not know. A model without names matches any header
        of n columns as it stands."""
        header = list(header)
        if self._names is None:
            if len(header) != self.n_variables:
                raise ValueError("the data has %d columns, the model %d variables"
                                 % (len(header), self.n_variables))
            return list(range(self.n_variables))
        return variable_names.column_order(self._names, header)

    def _rows(self, X):
        """X as a C-contiguous float64 m x n matrix (NaN allowed: missing);
        a DataFrame's columns matched to the model's names."""
        if _is_data_frame(X):
            return self._frame_rows(X)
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

    def _frame_rows(self, frame):
        order = self.column_order(list(frame.columns))
        moved = [name for position, name in enumerate(self._names or ())
                 if order[position] != position]
        if moved:
            warnings.warn(ColumnOrderWarning(
                "the DataFrame's columns are in another order than the model's variables; "
                "matched by name, %d moved (%s)"
                % (len(moved), ", ".join(moved[:5]) + (", ..." if len(moved) > 5 else ""))),
                stacklevel=4)
        try:
            rows = np.asarray(frame, dtype=np.float64)
        except (TypeError, ValueError) as error:
            raise ValueError("X must be a matrix of numbers (NaN for a missing value): %s"
                             % error)
        return np.ascontiguousarray(rows[:, order])

    def score(self, X):
        """The monitoring statistics of every row of the m x n matrix X.

        Returns a dict of m-value arrays: "T2", "Q", "phi95", "phi99"
        (float64) and "estimated" (bool). A row with NaN in some variables
        is scored from the variables present by trimmed score regression
        (the scores regressed on the present variables' trimmed scores with
        the model's covariance; Q then covers the present variables) and is
        flagged in "estimated"; a row with no variable present gives NaN.
        An infinite value is refused (ValueError naming it). A DataFrame's
        columns are matched to the model's names (column_order), with a
        ColumnOrderWarning when they come in another order; a model without
        T2 or Q warns (MissingStatisticWarning).

        X is read in place when it is a C-ordered float64 array (anything
        else is converted once); the statistics are computed natively in
        blocks of rows without an m x n temporary and without the
        interpreter lock, on config._THREADS threads like the fit.

        A source of row blocks (mspcmon.blocks: a callable, a Parquet or
        CSV path) is scored block by block, its columns matched by name.
        A Dask array or DataFrame gives the same statistics as Dask arrays,
        computed when asked, the model shipped once to each worker.
        """
        if cluster.is_collection(X):
            self.warn_of_missing_statistics()
            return cluster.score_collection(self, X)
        block_source = None if isinstance(X, np.ndarray) else blocks.as_source(X)
        if block_source is not None:
            return blocks.score_sums(self, block_source)
        rows = self._rows(X)
        self.warn_of_missing_statistics()
        m = rows.shape[0]
        out = {name: np.empty(m, dtype=np.float64) for name in ("T2", "Q", "phi95", "phi99")}
        estimated = np.empty(m, dtype=np.uint8)
        _core.score(self._native, rows, m, out["T2"], out["Q"], out["phi95"], out["phi99"],
                    estimated)
        out["estimated"] = estimated.view(np.bool_)
        return out

    def component_scores(self, X):
        """The m x k scores t = P^T z of the rows of X; NaN in the rows with
        a missing variable (whose scores score() estimates natively)."""
        rows = self._rows(X)
        with np.errstate(invalid="ignore"):
            return ((rows - self._mean) / self._std) @ self._loadings

    def _level(self, level):
        """`level` checked: the text "95" or "99" (the int 99 is refused, so
        that a typed caller and an untyped one meet the same rule)."""
        if not isinstance(level, str) or level not in LEVELS:
            raise ValueError("level is %r, expected one of %s (a text)"
                             % (level, ", ".join(repr(v) for v in LEVELS)))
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
        NaN RBC; in rows with gaps the missing variables are NaN. M_ii counts
        as 0 at or below the most that rounding can move it: w_q (2 delta
        sum_a |P_ia| + k delta^2 + 16 (k + 1) eps), w_q the weight of the
        residual part of M (1 for Q, 0 for T2, 1 / Q_limit for phi), delta
        the rounding of the loadings (0 fitted, 0.0005 from a document) and
        eps the double precision; an RBC is never negative.

        These identities take the loadings as orthonormal, as a fitted
        model's are; a model read from a document has loadings rounded to
        three decimals, and its classical T2 and phi contributions add up
        to the index to about that rounding.
        """
        if not isinstance(method, str) or method not in ("rbc", "classical"):
            raise ValueError("method is %r, expected 'rbc' or 'classical'" % (method,))
        index, level = self._index_and_level(index, level)
        rows = self._rows(X)
        out = np.empty(rows.shape, dtype=np.float64)
        _core.contributions(self._native, rows, rows.shape[0], index, method, level, out)
        return out

    def _index_and_level(self, index, level):
        """index and level checked; the combined index needs both limits."""
        if not isinstance(index, str) or index not in INDICES:
            raise ValueError("index is %r, expected 'Q', 'T2' or 'phi'" % (index,))
        level = self._level(level)
        if index == "phi" and (math.isnan(self._limits["Q"][level])
                               or math.isnan(self._limits["T2"][level])):
            raise ValueError("the model has no Q or T2 limit at %s %%, which the combined "
                             "index needs" % level)
        return index, level

    def contribution_limits(self, index="Q", level="99"):
        """The RBC's own control limits, n values: the RBC of variable i to
        `index` exceeds limit i on a share 1 - level of normal rows.

        After Alcala and Qin (2011): for rows whose standardised values
        follow N(0, S), S the model's covariance, RBC_i is (M S M)_ii / M_ii
        times a chi-square variable of one degree of freedom, so the limit is
        (M S M)_ii / M_ii chi2_1(level), M the index's quadratic form (see
        contributions). A scale for the bars of a contribution chart: an RBC
        above its limit is larger than normal variation gives that variable.
        NaN where the RBC is (M_ii counted as 0). Cost O(n^2 (n + k)).
        """
        index, level = self._index_and_level(index, level)
        out = np.empty(self.n_variables, dtype=np.float64)
        _core.rbc_limits(self._native, index, level, _CHI2_1[level], out)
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

    def calibrate(self, X_normal, exclude=None):
        """A model whose limits at both levels are set from held-out normal
        data X_normal; everything else, the document included, stays.
        `exclude` leaves rows of X_normal out first, as fit's does (a
        condition on one of the model's variables, or spans of rows).

        Estimator: for level p and the m scored rows, the limit is the order
        statistic of rank r = ceil(p (m + 1)) of the statistic over X_normal.
        For exchangeable rows a further normal row exceeds it with
        probability at most 1 - p whatever the distribution of the
        statistic; the plain empirical quantile (rank ceil(p m)) falls short
        of that by up to 1 / m. No distribution is assumed: the document's
        limits assume normal, independent samples, which plant data are not.
        It needs m + 1 >= 1 / (1 - p) rows (99 for the 99 % limit) and
        refuses fewer. The combined index is weighed with the calibrated Q
        and T2 limits of its level before its own limit is taken. A
        statistic the model does not have (T2 at k = 0, Q at k = n) keeps
        "no limit", and so does the combined index then.
        """
        if exclude is not None:
            from mspcmon import exclusion

            rows = self._rows(X_normal)
            mask, _ = exclusion.excluded_rows(exclude, rows, self._names)
            X_normal = np.ascontiguousarray(rows[~mask])
        stats = self.score(X_normal)
        scored = ~np.isnan(stats["Q"])
        q = np.sort(stats["Q"][scored])
        t2 = np.sort(stats["T2"][scored])
        m = q.shape[0]
        limits = {index: {} for index in INDICES}
        nan = float("nan")
        for level in LEVELS:
            rank = _calibration_rank(float(level) / 100.0, m)
            # A statistic the model does not have keeps "no limit": T2 at
            # k = 0 is 0 on every row, Q at k = n rounding noise.
            limits["Q"][level] = float(q[rank - 1]) if self.has_q else nan
            limits["T2"][level] = float(t2[rank - 1]) if self.has_t2 else nan
            if self.has_q and self.has_t2:
                phi = np.sort(stats["Q"][scored] / limits["Q"][level]
                              + stats["T2"][scored] / limits["T2"][level])
                limits["phi"][level] = float(phi[rank - 1])
            else:
                limits["phi"][level] = nan
        calibration = {"rows": m, "estimator": limits_file.LIMITS_ESTIMATOR}
        return self.replaced(limits=limits, calibration=calibration)

    def replaced(self, **parts):
        """The same model with some of its parts replaced (the keywords of
        the constructor: names, source, training_rows, limits, ...)."""
        given = dict(mean=self._mean, std=self._std, loadings=self._loadings,
                     eigenvalues=self._eigenvalues, cov=self._cov, limits=self._limits,
                     document_text=self._document_text, training_rows=self._training_rows,
                     calibration=self._calibration, names=self._names, source=self._source,
                     loadings_rounding=self._loadings_rounding, fitting=self._fitting,
                     excluded=self._excluded, sensor_checks=self._sensor_checks)
        given.update(parts)
        if given["names"] is not None:
            given["names"] = variable_names.checked_names(given["names"], self.n_variables)
        return Model(**given)

    def limits_json(self):
        """The model's limits as a small JSON text, separate from the
        document: {"kind": "mspcmon.limits", "n_variables", "k",
        "calibration_rows", "estimator", "T2": {"95", "99"}, "Q", "phi"}.
        from_document(doc, limits=text) reads it back."""
        return limits_file.text(self.n_variables, self.k, self._limits, self._calibration)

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


def _is_data_frame(X):
    return hasattr(X, "columns") and hasattr(X, "iloc")


def fit(X, k, names=None, source=None, missing=None, tolerance=gaps.DEFAULT_TOLERANCE,
        max_iterations=gaps.DEFAULT_MAX_ITERATIONS,
        max_missing_share=gaps.DEFAULT_MAX_MISSING_SHARE, budget_bytes=None, exclude=None):
    """A model fitted on the m x n sample matrix X with k components, by the
    native fit of ``mspcfit.pca``: the same conversion, checks and errors
    (messages name this function and X), full precision. The model's
    document() is exactly the text that ``mspcfit.pca(X, k)`` returns.

    Where ``pca`` returns None for k > n, ``fit`` raises ValueError, and it
    refuses a negative k (``pca`` would slice it from the end).

    names: the variable names in column order (n distinct non-empty
    texts); by default a DataFrame's column names (which must then be
    texts), else none. Given both, they must agree. source: what the model
    was trained on (a training request, a file name), kept in the
    companion file; anything json.dumps writes.

    missing: None (default) refuses a NaN as ``pca`` does; "em" fits on
    data with gaps (NaN): the missing values are completed by trimmed
    score regression under the model, refitted until no completed value
    moves by more than `tolerance` standard deviations of its variable, at
    most `max_iterations` times (else a FitConvergenceWarning); see
    mspcmon.gaps. The model is then the plain model of the completed
    matrix (its document a plain document) and its companion records how
    it was completed (Model.fitting). Rows or columns with no value
    present, and columns missing on more than `max_missing_share` of the
    rows, are refused naming them. Without a NaN in X "em" fits exactly as
    the default does.

    X may also be a source of row blocks (mspcmon.blocks): a callable
    returning a new iterable of 2-D arrays, or the path of a Parquet file or
    folder or of a CSV table. Its rows are then read twice in blocks, in
    about `budget_bytes` of memory (blocks.DEFAULT_BUDGET_BYTES by default),
    their sums merged in the native core: the same model and document as the
    in-memory fit of the same rows, up to the last bits of each statistic. A
    one-shot iterator is refused (TypeError).

    A Dask array or DataFrame (the "dask" extra) is fitted on its cluster:
    each chunk's sums by the native kernel on a worker, merged in a tree of
    tasks (mspcmon.cluster); the same model again.

    exclude: rows left out of the fit (a shutdown, an upset): a condition
    on a column ("FI-101<5"), row spans, or a list of them
    (mspcmon.exclusion); the model is the fit of the other rows, and its
    companion says how many rows each condition left out (Model.excluded).
    It needs the matrix in memory and the columns' names."""
    if exclude is not None:
        return _fit_excluding(X, k, names, source, exclude, missing=missing,
                              tolerance=tolerance, max_iterations=max_iterations,
                              max_missing_share=max_missing_share)
    missing = gaps.checked_method(missing)
    if missing is not None and (cluster.is_collection(X) or blocks.as_source(X) is not None):
        raise ValueError("fit: missing=%r needs the matrix in memory; a Dask collection or a "
                         "source of row blocks is fitted without gaps" % (missing,))
    if cluster.is_collection(X):
        if operator.index(k) < 0:
            raise ValueError("k = %r is negative, expected 0 to the number of variables" % (k,))
        if names is None:
            names = cluster.frame_names(X)
        return _fitted_model(gaps.fit_arrays(cluster.fit_collection(X, k)), k, names, source)
    block_source = blocks.as_source(X)
    if block_source is not None:
        if operator.index(k) < 0:
            raise ValueError("k = %r is negative, expected 0 to the number of variables" % (k,))
        if names is None:
            names = block_source.names
        fitted = blocks.fit_sums(block_source, operator.index(k), budget_bytes)
        return _fitted_model(gaps.fit_arrays(fitted), k, names, source)
    if _is_data_frame(X):
        columns = list(X.columns)
        if names is None:
            names = columns
        elif list(names) != columns:
            raise ValueError("fit: names %r differ from the DataFrame's columns %r"
                             % (list(names), columns))
    fitting = None
    gapped = gaps.gap_matrix(X) if missing is not None else None
    if gapped is not None:
        if operator.index(k) < 0:
            raise ValueError("k = %r is negative, expected 0 to the number of variables"
                             % (k,))
        if names is not None:
            names = variable_names.checked_names(names, gapped.shape[1], "fit: names")
        completed = gaps.complete(gapped, k, names, tolerance, max_iterations,
                                  max_missing_share)
        if completed is None:
            raise ValueError("k = %r exceeds the number of variables (columns) of X" % (k,))
        X, fitting = completed
    return _fitted_model(gaps.native_fit(X, k), k, names, source, fitting)


def _fit_excluding(X, k, names, source, exclude, **options):
    """fit() of the rows of X that `exclude` does not name, the record of
    what it left out kept with the model."""
    from mspcmon import exclusion

    if cluster.is_collection(X) or (not isinstance(X, np.ndarray) and
                                    blocks.as_source(X) is not None):
        raise ValueError("fit: exclude needs the matrix in memory; a Dask collection or a "
                         "source of row blocks is fitted on all its rows")
    if _is_data_frame(X):
        if names is None:
            names = list(X.columns)
        X = np.asarray(X, dtype=np.float64)
    mask, record = exclusion.excluded_rows(exclude, X, names)
    kept = np.ascontiguousarray(np.asarray(X, dtype=np.float64)[~mask])
    model = fit(kept, k, names=names, source=source, **options)
    return model.replaced(excluded=record)


def _fitted_model(fitted, k, names, source, fitting=None):
    """The Model of a NativeFit (None: k exceeds n); `fitting`,
    how gaps were completed (None: the data had none)."""
    if fitted is None:
        raise ValueError("k = %r exceeds the number of variables (columns) of X" % (k,))
    if operator.index(k) < 0:
        raise ValueError("k = %r is negative, expected 0 to the number of variables" % (k,))
    n = fitted.mean.shape[0]
    kept = fitted.loadings.shape[1]
    q95, q99, t95, t99, phi95, phi99 = fitted.limits
    limits = {"Q": {"95": limit_or_nan(q95), "99": limit_or_nan(q99)},
              "T2": {"95": limit_or_nan(t95), "99": limit_or_nan(t99)},
              "phi": {"95": limit_or_nan(phi95), "99": limit_or_nan(phi99)}}
    if names is not None:
        names = variable_names.checked_names(names, n, "fit: names")
    model = Model(fitted.mean, fitted.std, fitted.loadings, fitted.eigenvalues[:kept].copy(),
                  fitted.cov, limits, fitted.document, training_rows=fitted.rows,
                  names=names, source=source, fitting=fitting)
    model.warn_of_missing_statistics()
    return model
