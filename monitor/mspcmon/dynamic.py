"""Dynamic principal-component monitoring: the plain model fitted on the
lagged matrix (mspcmon.lagging), whose rows hold each instant beside the
instants before it, so that the model sees the plant's autocorrelation and
its cross-correlation in time. Limits, calibration, scoring with gaps and
contributions are those of the plain model of the lagged columns
(mspcmon.Model); a DynamicModel turns the plant's rows into lagged rows and
folds the lagged columns' contributions back onto the plant's variables.

Its document, written by save() and read back by mspcmon.load::

    {"kind": "mspcmon.dynamic", "version": 1, "n_variables": n,
     "lags": L or [L_1, ..., L_n], "names": [the plant's variables] or null,
     "lag_rule": how L was chosen (lag_choice) or null when it was given,
     "Train_X_mean", "Train_X_std", "Train_X_min", "Train_X_max": the plant
         variables' standardisation and training range, as a plain document
         writes them (read by the range checks of score and watch),
     "pca": <the plain document of the lagged model, as mspcfit wrote it>,
     "companion": <its companion (mspcmon.companion), names of the lagged
                   columns, calibrated limits>,
     "precision": {"mean", "std", "loadings", "eigenvalues", "cov",
                   "limits"}: the lagged model in full precision}

"pca" is the document other programs read; the plain document is rounded
to three decimals, so the model is read back from "precision" (the
doubles as json writes them, which read back exactly): a loaded model
scores bit for bit as the saved one.
"""
import collections
import json

import numpy as np

from mspcmon import companion, lag_choice, lagging, variable_names
from mspcmon.indices import INDICES, LEVELS

DYNAMIC_KIND = "mspcmon.dynamic"
DYNAMIC_VERSION = 1

def fit_dynamic(X, k, lags=None, names=None, source=None,
                max_lags=lag_choice.DEFAULT_MAX_LAGS):
    """A DynamicModel of k components fitted on the m x n matrix X (rows in
    time order, no gap): mspcmon.fit on its lagged matrix, whose first
    max(lags) rows have no full history and are left out.

    lags: an int >= 0 (every variable), one int per variable, or None: chosen
    by the rule of mspcmon.lag_choice (the partial autocorrelation of the
    static model's scores), at most `max_lags`. lags=0 is the plain model.
    names: the variable names (default: a DataFrame's columns); source:
    what the model was trained on, as for mspcmon.fit."""
    import mspcmon

    rows, names = _training_rows(X, names)
    n = rows.shape[1]
    rule = None
    if lags is None:
        choice = lag_choice.choose_lags(rows, k, max_lags)
        lags = choice.lags
        rule = _rule_record(choice)
    lags = lagging.checked_lags(lags, n)
    history = max(lags)
    if rows.shape[0] <= history + 1:
        raise ValueError("fit_dynamic: X has %d rows, too few for %d lags (a lagged row needs "
                         "%d rows before it)" % (rows.shape[0], history, history))
    pca = mspcmon.fit(lagging.lagged_matrix(rows, lags), k,
                      names=lagging.lagged_names(names, lags), source=source)
    return DynamicModel(pca, lags, names, rule)


def _training_rows(X, names):
    if hasattr(X, "columns") and hasattr(X, "iloc"):
        columns = list(X.columns)
        if names is None:
            names = columns
        elif list(names) != columns:
            raise ValueError("fit_dynamic: names %r differ from the DataFrame's columns %r"
                             % (list(names), columns))
    try:
        rows = np.ascontiguousarray(X, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise ValueError("fit_dynamic: X must be a matrix of numbers: %s" % error)
    if rows.ndim != 2:
        raise ValueError("fit_dynamic: X has %d dimensions, expected a matrix (rows of "
                         "variables)" % rows.ndim)
    if names is not None:
        names = variable_names.checked_names(names, rows.shape[1], "fit_dynamic: names")
    return rows, names


def _rule_record(choice):
    return collections.OrderedDict([
        ("rule", "partial autocorrelation of the static model's scores inside +-1.96/sqrt(m), "
                 "at most max_lags and (L + 1) n <= (m - L) / rows_per_column"),
        ("max_lags", choice.max_lags), ("rows_per_column", lag_choice.ROWS_PER_COLUMN),
        ("most", choice.pacf.shape[1]), ("band", choice.band),
        ("pacf", choice.pacf.tolist())])


class DynamicModel(object):
    """A dynamic monitoring model: `pca` (mspcmon.Model) of the lagged
    columns, and the lags per plant variable. What it offers is that of
    every kind of model (mspcmon.kinds), in the plant's variables:

    names, n_variables: the plant's; k, limits, calibrated, eigenvalues:
    the lagged model's; mean, std: the plant variables' own (their lag-0
    columns'); history_rows = max(lags): the rows before a row that its
    score needs. score(X) of an m x n matrix in time order gives NaN, with
    "without_history" True, on its first history_rows rows.

    Cost: scoring copies the m rows once into the lagged matrix
    (m x n (L + 1) doubles for one L), then the plain model's."""

    def __init__(self, pca, lags, names, lag_rule=None):
        self._pca = pca
        self._lags = tuple(lags)
        self._names = names
        self._lag_rule = lag_rule
        self._plant = len(self._lags)

    # -- attributes ---------------------------------------------------------

    @property
    def pca(self):
        """The plain model of the lagged columns (its names: "name[t-l]")."""
        return self._pca

    @property
    def lags(self):
        """The lags of each plant variable (a tuple of n ints)."""
        return self._lags

    @property
    def lag_rule(self):
        """How the lags were chosen (a mapping), None when they were given."""
        return self._lag_rule

    @property
    def history_rows(self):
        return max(self._lags)

    @property
    def names(self):
        return self._names

    @property
    def n_variables(self):
        return self._plant

    @property
    def k(self):
        return self._pca.k

    @property
    def limits(self):
        return self._pca.limits

    @property
    def calibrated(self):
        return self._pca.calibrated

    @property
    def eigenvalues(self):
        return self._pca.eigenvalues

    @property
    def loadings(self):
        """The lagged model's loadings (one row per lagged column)."""
        return self._pca.loadings

    @property
    def mean(self):
        return self._pca.mean[:self._plant]

    @property
    def std(self):
        return self._pca.std[:self._plant]

    @property
    def has_t2(self):
        return self._pca.has_t2

    @property
    def has_q(self):
        return self._pca.has_q

    @property
    def training_rows(self):
        return self._pca.training_rows

    @property
    def source(self):
        return self._pca.source

    @property
    def fitting(self):
        return None

    def missing_statistics(self):
        return self._pca.missing_statistics()

    def warn_of_missing_statistics(self, stacklevel=2):
        self._pca.warn_of_missing_statistics(stacklevel + 1)

    def column_order(self, header):
        """As Model.column_order, for the plant's variables."""
        header = list(header)
        if self._names is None:
            if len(header) != self._plant:
                raise ValueError("the data has %d columns, the model %d variables"
                                 % (len(header), self._plant))
            return list(range(self._plant))
        return variable_names.column_order(self._names, header)

    def __repr__(self):
        return "<mspcmon.DynamicModel: %d variables, lags %s, k = %d%s>" % (
            self._plant, lagging.plain_lags(self._lags), self.k,
            ", calibrated limits" if self.calibrated else "")

    # -- applying the model -------------------------------------------------

    def _rows(self, X):
        """X as an m x n float64 matrix of the plant's variables in time
        order (a DataFrame's columns matched to the names)."""
        if hasattr(X, "columns") and hasattr(X, "iloc"):
            X = np.asarray(X, dtype=np.float64)[:, self.column_order(list(X.columns))]
        try:
            rows = np.asarray(X, dtype=np.float64)
        except (TypeError, ValueError) as error:
            raise ValueError("X must be a matrix of numbers (NaN for a missing value): %s"
                             % error)
        if rows.ndim == 1 and rows.shape[0] == self._plant:
            rows = rows.reshape(1, -1)
        if rows.ndim != 2 or rows.shape[1] != self._plant:
            raise ValueError("X has shape %r, expected rows of %d variables (one column per "
                             "variable of the model)" % (rows.shape, self._plant))
        return rows

    def lagged(self, X):
        """The lagged rows of the rows of X that have their history (all
        but the first history_rows)."""
        return lagging.lagged_matrix(self._rows(X), self._lags)

    def _padded(self, values, m, fill):
        """The per-lagged-row `values` preceded by history_rows of `fill`."""
        lead = min(self.history_rows, m)
        shape = (lead,) + values.shape[1:]
        return np.concatenate((np.full(shape, fill, dtype=values.dtype), values))

    def score(self, X):
        """The statistics of every row of the m x n matrix X (rows in time
        order), as Model.score, plus "without_history": True on the first
        history_rows rows, whose history lies before X and which score NaN
        (never estimated, never alarming)."""
        rows = self._rows(X)
        m = rows.shape[0]
        stats = self._pca.score(lagging.lagged_matrix(rows, self._lags))
        out = {name: self._padded(stats[name], m, np.nan)
               for name in ("T2", "Q", "phi95", "phi99")}
        out["estimated"] = self._padded(stats["estimated"], m, False)
        out["without_history"] = self._padded(np.zeros(stats["Q"].shape[0], dtype=bool), m,
                                              True)
        return out

    def _alarms_of(self, stats, level):
        return self._pca._alarms_of(stats, level)

    def alarms(self, X, level="99"):
        """As Model.alarms; a row without its history does not alarm."""
        level = self._pca._level(level)
        return self._alarms_of(self.score(X), level)

    def component_scores(self, X):
        """The lagged model's k scores of each row (NaN on the rows without
        history and those with a missing variable)."""
        rows = self._rows(X)
        scores = self._pca.component_scores(lagging.lagged_matrix(rows, self._lags))
        return self._padded(scores, rows.shape[0], np.nan)

    def contributions(self, X, index="Q", method="rbc", level="99"):
        """The m x n contributions of the plant's variables to `index`: each
        variable's the sum of those of its lagged copies (Model.contributions
        of the lagged rows), a copy without one (a missing sample, M_ii = 0)
        adding nothing, NaN when no copy has one. The classical
        contributions of a row still add up to its index. NaN on the first
        history_rows rows."""
        rows = self._rows(X)
        lagged = self._pca.contributions(lagging.lagged_matrix(rows, self._lags), index,
                                         method, level)
        return self._padded(self._folded(lagged), rows.shape[0], np.nan)

    def _folded(self, lagged):
        """The lagged columns' values summed onto their plant variables."""
        out = np.zeros((lagged.shape[0], self._plant))
        present = np.zeros(out.shape, dtype=bool)
        for position, (j, _) in enumerate(lagging.lagged_columns(self._lags)):
            column = lagged[:, position]
            known = ~np.isnan(column)
            out[known, j] += column[known]
            present[:, j] |= known
        out[~present] = np.nan
        return out

    def contribution_limits(self, index="Q", level="99"):
        """The folded RBC's control limits, n values (mspcmon.dynamic_limits)."""
        from mspcmon import dynamic_limits

        return dynamic_limits.folded_rbc_limits(self, index, level)

    # -- limits ---------------------------------------------------------------

    def false_alarm_rate(self, X_normal):
        """As Model.false_alarm_rate, over the rows with their history."""
        return self._pca.false_alarm_rate(self.lagged(X_normal))

    def calibrate(self, X_normal):
        """A model whose limits are calibrated (Model.calibrate) on the lagged
        rows of the held-out normal matrix X_normal (rows in time order)."""
        return DynamicModel(self._pca.calibrate(self.lagged(X_normal)), self._lags,
                            self._names, self._lag_rule)

    def limits_json(self):
        return self._pca.limits_json()

    # -- the document ---------------------------------------------------------

    def document(self):
        """The model's document (mspcmon.dynamic), a JSON text."""
        pca = self._pca
        content = collections.OrderedDict()
        content["kind"] = DYNAMIC_KIND
        content["version"] = DYNAMIC_VERSION
        content["n_variables"] = self._plant
        content["lags"] = lagging.plain_lags(self._lags)
        content["names"] = list(self._names) if self._names is not None else None
        content["lag_rule"] = self._lag_rule
        content.update(self._plant_members(json.loads(pca.document())))
        content["pca"] = pca.document()
        content["companion"] = json.loads(pca.companion_json(),
                                          object_pairs_hook=collections.OrderedDict)
        content["precision"] = collections.OrderedDict([
            ("mean", pca.mean.tolist()), ("std", pca.std.tolist()),
            ("loadings", pca.loadings.tolist()), ("eigenvalues", pca.eigenvalues.tolist()),
            ("cov", pca._cov.tolist()), ("limits", pca.limits)])
        return json.dumps(content)

    def _plant_members(self, plain):
        """The plant variables' standardisation and training range as a plain
        document names them (from its lagged document `plain`: the lag-0
        columns' mean and standard deviation, the range over the training rows
        that some copy holds),
        for the readers of a document's training range."""
        columns = lagging.lagged_columns(self._lags)
        low = [min(plain["Train_X_min"][p] for p, (j, _) in enumerate(columns) if j == i)
               for i in range(self._plant)]
        high = [max(plain["Train_X_max"][p] for p, (j, _) in enumerate(columns) if j == i)
                for i in range(self._plant)]
        return collections.OrderedDict([
            ("Train_X_mean", plain["Train_X_mean"][:self._plant]),
            ("Train_X_std", plain["Train_X_std"][:self._plant]),
            ("Train_X_min", low), ("Train_X_max", high)])

    def save(self, document_path):
        """Writes document() to `document_path` (the one file of the model:
        its companion is inside); returns None (no companion file)."""
        with open(str(document_path), "w", encoding="utf-8", newline="") as handle:
            handle.write(self.document())
        return None


def read(content, document_path):
    """The DynamicModel of a parsed mspcmon.dynamic document."""
    from mspcmon.model import Model

    version = content.get("version")
    if not isinstance(version, int) or not 1 <= version <= DYNAMIC_VERSION:
        raise ValueError("%s: a dynamic model document of version %r; this mspcmon reads "
                         "version %d" % (document_path, version, DYNAMIC_VERSION))
    names = content.get("names")
    n = content.get("n_variables")
    if not isinstance(n, int) or isinstance(n, bool) or n < 1:
        raise ValueError("%s: \"n_variables\" is %r, expected the number of the plant's "
                         "variables (an int >= 1)" % (document_path, n))
    lags = lagging.checked_lags(content.get("lags"), n)
    if names is not None:
        names = variable_names.checked_names(names, n, "%s: \"names\"" % document_path)
    text, precision = content.get("pca"), content.get("precision")
    if not isinstance(text, str) or not isinstance(precision, dict):
        raise ValueError("%s: a dynamic model document needs \"pca\" (the plain document's "
                         "text) and \"precision\"" % document_path)
    columns = len(lagging.lagged_columns(lags))
    try:
        mean = np.array(precision["mean"], dtype=np.float64).reshape(columns)
        std = np.array(precision["std"], dtype=np.float64).reshape(columns)
        loadings = np.array(precision["loadings"], dtype=np.float64).reshape(columns, -1)
        eigenvalues = np.array(precision["eigenvalues"], dtype=np.float64)
        cov = np.array(precision["cov"], dtype=np.float64).reshape(columns, columns)
        limits = {index: {level: _limit(precision["limits"][index][level])
                          for level in LEVELS} for index in INDICES}
    except (KeyError, TypeError, ValueError) as error:
        raise ValueError("%s: \"precision\" does not hold the lagged model of %d columns: %s"
                         % (document_path, columns, error))
    k = loadings.shape[1]
    lent = companion.read(content.get("companion") or {}, text, columns, k)
    calibration = None
    if lent.limits is not None:
        limits, calibration = lent.limits, lent.calibration
    pca = Model(mean, std, loadings, eigenvalues, cov, limits, text,
                training_rows=lent.rows, calibration=calibration, names=lent.names,
                source=lent.source)
    return DynamicModel(pca, lags, names, content.get("lag_rule"))


def _limit(value):
    return float("nan") if value is None else float(value)
