"""A model per operating mode: one plain model (mspcmon.Model) for each
mode, each row scored by the model of its mode only.

The mode of a row comes from a rule on one point (mspcmon.mode_rule:
ranges of a load or grade tag, with a hold) or is given per row. A row of
no mode, or in the hold of a switch, is scored by no model: its statistics
are NaN, it never alarms and the result says so in "mode" (mode_rule.NO_MODE,
mode_rule.TRANSITION).

The document is one JSON object of its own kind (mspcmon.kinds)::

    {"kind": "mspcmon.modes", "version": 1, "names": [the columns read],
     "variables": [the models' variables], "rule": {mode: range} or null
     (modes given per row), "hold": rows, "training": {...},
     "modes": {mode: {"document": <its plain document, as mspcfit wrote it>,
                      "companion": <its companion>}}}

Every statistic and limit is its mode's model's; `limits` has none of its
own (each row's limit is its mode's: row_limits), so that nothing compares
a statistic with another mode's limit.
"""
import collections
import json

import numpy as np

from mspcmon import mode_rule
from mspcmon.indices import INDICES, LEVELS
from mspcmon.mode_rule import NO_MODE_CODE, TRANSITION_CODE, ModeRule

MODES_KIND = "mspcmon.modes"
MODES_VERSION = 1

_STATISTICS = ("T2", "Q", "phi95", "phi99")
# The code of a training row left out by `exclude`: of no mode, counted apart.
_EXCLUDED_CODE = -3


class ModeModel(object):
    """The models of the modes (`models`: name -> mspcmon.Model, in the
    rule's order), the rule that tells a row's mode (None: given per row)
    and the columns it reads (`names`: the models' variables and the
    rule's point). Build it with :func:`fit_modes` or mspcmon.load."""

    def __init__(self, models, rule, names, variables, training=None):
        self.models = collections.OrderedDict(models)
        self.rule = rule
        self._names = tuple(names)
        self.variables = tuple(variables)
        self.training = training
        self._columns = [self._names.index(v) for v in self.variables]
        self._point = None if rule is None else self._names.index(rule.point)
        ks = set(m.k for m in self.models.values())
        if len(ks) != 1:
            raise ValueError("modes: the modes' models keep %s components, expected one k"
                             % sorted(ks))
        for name, model in self.models.items():
            if model.names is not None and tuple(model.names) != self.variables:
                raise ValueError("modes: the model of %r is of the variables %s, expected %s"
                                 % (name, list(model.names), list(self.variables)))

    # -- what every kind offers ----------------------------------------------

    @property
    def names(self):
        return self._names

    @property
    def n_variables(self):
        return len(self._names)

    @property
    def k(self):
        return next(iter(self.models.values())).k

    @property
    def mode_names(self):
        return list(self.models)

    @property
    def limits(self):
        """None at every index and level: each mode has its own
        (mode_limits; row_limits gives each row its mode's)."""
        return {index: {level: None for level in LEVELS} for index in INDICES}

    def mode_limits(self):
        return {name: model.limits for name, model in self.models.items()}

    @property
    def calibrated(self):
        return all(model.calibrated for model in self.models.values())

    @property
    def history_rows(self):
        """0: each row is scored on its own. A row's mode depends on the
        hold's rows before it, which the live monitor carries as state
        (assign's HoldState), not as rows."""
        return 0

    def warn_of_missing_statistics(self, stacklevel=2):
        for model in self.models.values():
            model.warn_of_missing_statistics(stacklevel + 1)

    def limits_json(self):
        """The limits of every mode: {"calibration_rows": their sum,
        "modes": {mode: its Model.limits_json()}}."""
        each = collections.OrderedDict((name, json.loads(model.limits_json()))
                                       for name, model in self.models.items())
        rows = [part.get("calibration_rows") for part in each.values()]
        return json.dumps({"calibration_rows": None if None in rows else sum(rows),
                           "modes": each})

    def __repr__(self):
        return "<mspcmon.ModeModel: %d modes (%s), %d variables, k = %d>" % (
            len(self.models), ", ".join(self.models), len(self.variables), self.k)

    def column_order(self, header):
        """The position in `header` of each column the model reads
        (mspcmon.variable_names.column_order)."""
        from mspcmon.variable_names import column_order

        return column_order(self._names, list(header))

    # -- modes -----------------------------------------------------------------

    def _rows(self, X):
        if hasattr(X, "columns") and hasattr(X, "iloc"):
            from mspcmon.variable_names import column_order

            X = np.asarray(X, dtype=np.float64)[:, column_order(self._names, list(X.columns))]
        rows = np.asarray(X, dtype=np.float64)
        if rows.ndim == 1 and rows.shape[0] == self.n_variables:
            rows = rows.reshape(1, -1)
        if rows.ndim != 2 or rows.shape[1] != self.n_variables:
            raise ValueError("X has shape %s, expected rows of %d columns (%s)"
                             % (rows.shape, self.n_variables, ", ".join(self._names)))
        return rows

    def assign(self, X, start=None, modes=None, hold=True):
        """(codes, state): each row's mode code (its position in mode_names,
        mode_rule.NO_MODE_CODE or TRANSITION_CODE) and the HoldState after
        the last row, from `start` (None: the start of the data). `modes`:
        the rows' modes given by name (required when the model has no
        rule). hold=False: each row's range as it stands."""
        if modes is not None:
            return mode_rule.given_codes(list(modes), self.mode_names), start
        if self.rule is None:
            raise ValueError("modes: this model's modes are given per row: pass modes=[the "
                             "mode of each row]")
        raw = self.rule.raw_codes(self._rows(X)[:, self._point])
        if not hold:
            return raw, start
        return mode_rule.assign(raw, self.rule.hold, start)

    def labels(self, codes):
        return mode_rule.labels_of(codes, self.mode_names)

    # -- scoring ---------------------------------------------------------------

    def score(self, X, modes=None, start=None):
        """The statistics of every row by its mode's model (the dict of
        Model.score), and "mode": each row's mode, mode_rule.NO_MODE or
        TRANSITION (whose statistics are NaN). `modes`: the rows' modes
        by name or code (default: the rule, from `start`)."""
        rows = self._rows(X)
        codes = self._codes(rows, modes, start)
        m = rows.shape[0]
        out = {name: np.full(m, np.nan) for name in _STATISTICS}
        out["estimated"] = np.zeros(m, dtype=bool)
        for position, model in enumerate(self.models.values()):
            mine = codes == position
            if mine.any():
                part = model.score(np.ascontiguousarray(rows[mine][:, self._columns]))
                for name in _STATISTICS + ("estimated",):
                    out[name][mine] = part[name]
        out["mode"] = self.labels(codes)
        return out

    def _codes(self, rows, modes, start):
        if isinstance(modes, np.ndarray) and np.issubdtype(modes.dtype, np.integer):
            codes = modes.astype(np.int64)
        else:
            codes, _ = self.assign(rows, start, modes)
        if codes.shape[0] != rows.shape[0]:
            raise ValueError("modes: %d modes for %d rows" % (codes.shape[0], rows.shape[0]))
        return codes

    def component_scores(self, X, modes=None):
        """The k scores of each row by its mode's model (Model.component_scores;
        NaN for a row of no mode). Without `modes` a row's mode is its range
        as it stands, as for contributions."""
        rows = self._rows(X)
        codes = self._piece_codes(rows, modes)
        out = np.full((rows.shape[0], self.k), np.nan)
        for position, model in enumerate(self.models.values()):
            mine = codes == position
            if mine.any():
                out[mine] = model.component_scores(np.ascontiguousarray(rows[mine][:, self._columns]))
        return out

    def _piece_codes(self, rows, modes):
        """The codes of rows that may be a piece of the data: given, or each
        row's range as it stands (no hold)."""
        if modes is None and self.rule is not None:
            return self.assign(rows, hold=False)[0]
        return self._codes(rows, modes, None)

    def row_limits(self, stats, index, level):
        """Each row's limit of `index` at `level` for the statistics `stats`
        of score(): its mode's model's (NaN for a row of no mode, in
        transition, or whose model has none)."""
        modes = stats["mode"]
        limits = {name: model.limits[index][level] for name, model in self.models.items()}
        return np.array([np.nan if limits.get(mode) is None else limits[mode]
                         for mode in modes], dtype=np.float64)

    def _alarms_of(self, stats, level):
        with np.errstate(invalid="ignore"):
            return {index: stats["phi" + level if index == "phi" else index]
                    > self.row_limits(stats, index, level) for index in INDICES}

    def alarms(self, X, level="99", modes=None, start=None):
        """Boolean arrays "T2", "Q", "phi": rows over their mode's limit."""
        if not isinstance(level, str) or level not in LEVELS:
            raise ValueError("level is %r, expected one of %s (a text)"
                             % (level, ", ".join(repr(v) for v in LEVELS)))
        return self._alarms_of(self.score(X, modes, start), level)

    def contributions(self, X, index="Q", method="rbc", level="99", modes=None):
        """One column per column of `names`, each row's by its mode's model;
        NaN for the rule's point when it is not a variable and for rows of
        no mode. Without `modes` a row's mode is its range as it stands (no
        hold: the rows given may be a piece of the data)."""
        rows = self._rows(X)
        codes = self._piece_codes(rows, modes)
        out = np.full(rows.shape, np.nan)
        for position, model in enumerate(self.models.values()):
            mine = np.flatnonzero(codes == position)
            if mine.size:
                part = model.contributions(np.ascontiguousarray(rows[mine][:, self._columns]),
                                           index=index, method=method, level=level)
                out[np.ix_(mine, self._columns)] = part
        return out

    def calibrate(self, X_normal, modes=None, exclude=None):
        """The same modes, each model's limits set from its rows of held-out
        normal data (Model.calibrate), less the rows `exclude` names."""
        rows = self._rows(X_normal)
        codes = self._codes(rows, modes, None)
        if exclude is not None:
            from mspcmon import exclusion

            mask, _ = exclusion.excluded_rows(exclude, rows, self._names)
            codes = np.where(mask, NO_MODE_CODE, codes)
        models = collections.OrderedDict()
        for position, (name, model) in enumerate(self.models.items()):
            mine = codes == position
            try:
                models[name] = model.calibrate(np.ascontiguousarray(rows[mine][:, self._columns]))
            except ValueError as error:
                raise ValueError("modes: %r: %s" % (name, error))
        return ModeModel(models, self.rule, self._names, self.variables, self.training)

    # -- the document ----------------------------------------------------------

    def document(self):
        """The model's document (this kind's JSON text)."""
        content = collections.OrderedDict()
        content["kind"] = MODES_KIND
        content["version"] = MODES_VERSION
        content["names"] = list(self._names)
        content["variables"] = list(self.variables)
        content["rule"] = None if self.rule is None else self.rule.as_dict()
        content["hold"] = 0 if self.rule is None else self.rule.hold
        content["training"] = self.training
        content["modes"] = collections.OrderedDict(
            (name, collections.OrderedDict([("document", model.document()),
                                            ("companion", json.loads(model.companion_json()))]))
            for name, model in self.models.items())
        return json.dumps(content, default=str)

    def save(self, document_path):
        """Writes document() to `document_path` (one file: each mode's plain
        document and companion inside it); returns the path."""
        with open(str(document_path), "w", encoding="utf-8", newline="") as handle:
            handle.write(self.document())
        return document_path


def describe_modes(modes):
    """One line of the rows of each mode in `modes` (score()'s "mode"):
    "grade A 410, grade B 380, no mode 20, transition 10"."""
    names, counts = np.unique(np.asarray(modes, dtype=object).astype(str), return_counts=True)
    found = dict(zip(names.tolist(), counts.tolist()))
    order = sorted(found, key=lambda name: (name in (mode_rule.NO_MODE, mode_rule.TRANSITION),
                                            name))
    return ", ".join("%s %d" % (name, found[name]) for name in order)


def read(content, document_path):
    """The ModeModel of a parsed document of this kind."""
    from mspcmon.document import from_document

    version = content.get("version")
    if version != MODES_VERSION:
        raise ValueError("%s: a modes document of version %r; this mspcmon reads version %d"
                         % (document_path, version, MODES_VERSION))
    modes = content.get("modes")
    if not isinstance(modes, dict) or not modes:
        raise ValueError("%s: the modes document has no \"modes\"" % document_path)
    rule = content.get("rule")
    rule = None if rule is None else ModeRule(rule, content.get("hold", 0))
    models = collections.OrderedDict()
    for name, entry in modes.items():
        if not isinstance(entry, dict) or not isinstance(entry.get("document"), str):
            raise ValueError("%s: the mode %r holds no document" % (document_path, name))
        models[name] = from_document(entry["document"], companion=entry.get("companion"))
    if rule is not None and list(models) != rule.names:
        raise ValueError("%s: the modes %s are not the rule's %s"
                         % (document_path, list(models), rule.names))
    return ModeModel(models, rule, content.get("names"), content.get("variables"),
                     content.get("training"))


def fit_modes(X, k, rule=None, names=None, hold=0, modes=None, exclude=None, source=None,
              keep_point=False):
    """A ModeModel of one model per mode, each ``mspcmon.fit(rows of the
    mode, k)`` of the rows assigned to it, in time order.

    rule: {mode: {"point", "low", "high"}} (mspcmon.mode_rule) with `hold`,
    or None with `modes` (each row's mode by name). names: the columns of
    X (a DataFrame's by default); the rule's point is a column, left out
    of the models' variables unless keep_point (a grade tag is constant
    within its mode). exclude: rows left out of every mode's fit
    (mspcmon.exclusion). Rows of no mode and in the hold fit no model; the
    model's `training` counts them, and each mode's rows."""
    import mspcmon
    from mspcmon import exclusion
    from mspcmon.variable_names import checked_names

    if hasattr(X, "columns") and hasattr(X, "iloc"):
        names = list(X.columns) if names is None else names
    rows = np.asarray(X, dtype=np.float64)
    if rows.ndim != 2:
        raise ValueError("fit_modes: X must be a matrix, got %d dimensions" % rows.ndim)
    if names is None:
        raise ValueError("fit_modes: name the columns of X (names=...): the rule and the "
                         "models' variables are named")
    names = checked_names(names, rows.shape[1], "fit_modes: names")
    if rule is None and modes is None:
        raise ValueError("fit_modes: give a rule on a point or the modes of the rows")
    rule = rule if rule is None or isinstance(rule, ModeRule) else ModeRule(rule, hold)
    if rule is not None and rule.point not in names:
        raise ValueError("fit_modes: the rule's point %r is not a column (%s)"
                         % (rule.point, ", ".join(names[:8])))
    variables = [n for n in names if rule is None or keep_point or n != rule.point]
    if rule is None:
        mode_names = list(collections.OrderedDict.fromkeys(
            m for m in modes if m not in (None, mode_rule.NO_MODE, mode_rule.TRANSITION)
            and m == m))
        codes = mode_rule.given_codes(list(modes), mode_names)
    else:
        mode_names = rule.names
        codes, _ = mode_rule.assign(rule.raw_codes(rows[:, names.index(rule.point)]),
                                    rule.hold)
    if codes.shape[0] != rows.shape[0]:
        raise ValueError("fit_modes: %d modes for %d rows" % (codes.shape[0], rows.shape[0]))
    training = collections.OrderedDict([("rows", int(rows.shape[0]))])
    if exclude is not None:
        mask, record = exclusion.excluded_rows(exclude, rows, names)
        training["excluded"] = record
        codes = np.where(mask, _EXCLUDED_CODE, codes)
    training["no_mode"] = int((codes == NO_MODE_CODE).sum())
    training["transition"] = int((codes == TRANSITION_CODE).sum())
    training["by_mode"] = collections.OrderedDict()
    columns = [names.index(v) for v in variables]
    models = collections.OrderedDict()
    for position, name in enumerate(mode_names):
        mine = codes == position
        training["by_mode"][name] = int(mine.sum())
        try:
            models[name] = mspcmon.fit(np.ascontiguousarray(rows[mine][:, columns]), k,
                                       names=variables, source=source)
        except ValueError as error:
            raise ValueError("fit_modes: the mode %r (%d rows): %s"
                             % (name, int(mine.sum()), error))
    return ModeModel(models, rule, names, variables, training)
