"""Adaptive PCA that does not absorb faults: a model whose mean, covariance
and limits follow the process, updated only by rows that pass a test.

The model keeps the weighted moments of the rows it accepted, the newest
weighing 1 and each earlier one `forgetting` (lambda) times less per
accepted row after it:

    W = sum_i w_i,  mean = sum_i w_i x_i / W,
    C = sum_i w_i (x_i - mean)(x_i - mean)^T

(updated exactly for the rows accepted between two refreshes at once, see
_Moments.add; W <- lambda W + 1 per accepted row). The training
rows enter with weight 1 each, so W starts at their count m and tends to
1 / (1 - lambda), the effective memory in rows. With lambda = 1 the moments
are those of all the accepted rows and the training rows.

Every `refresh_every` accepted rows the scoring model is rebuilt from the
moments as the plain fit builds it: population standard deviations
(divisor W), the covariance of the standardised data (divisor W - 1), its
eigen-decomposition (numpy's symmetric solver, O(n^3); each eigenvector's
largest component positive, as the fit fixes it) and the six limits from
the spectrum, k and round(W) rows by the fit's own formulas
(mspcmon._core.control_limits). Between two refreshes rows are scored by
the model of the last one; an accepted row costs O(n^2).

The update test, so that a fault is not learnt as normal: a row updates
the moments only when

(a) it is in control: every variable present, T2 and Q below the current
    model's limits at `update_level` ("95" by default); and
(b) the statistics do not drift: EWMAs (smoothing `drift_smoothing`, about
    2 / r rows of memory) of u_T = T2 / T2_limit and u_Q = Q / Q_limit at
    `update_level`, over every scored row, stay at or below `drift_limit`
    (1 by default: the recent average of the statistic has reached the
    limit a single row must stay under; in control it is k / T2_limit for
    T2, about a half). They start at their mean over the training rows. A
    slow fault whose rows pass (a) one by one, or a fault whose rows are
    refused but keep coming, moves these averages; once one exceeds the
    limit, updates stop for good (the model then scores as a static one)
    and the log says so. resume_updates() (an operator's decision) starts
    them again.

Every refresh is logged (`updates`): the row, the accepted rows, W, the
largest principal angle between the old and the new k-dimensional
subspaces, the largest shift of the mean in standard deviations and the
limits before and after; the document keeps the last MAX_LOG entries.

The document: {"kind": "mspcmon.adaptive", "version": 1, "settings",
"names", "source", "document" (the plain document of the first fit, as
mspcfit.pca wrote it), "scoring" (the current model), "state" (the
moments, counts and drift statistics), "updates"}.
"""
import copy
import json
import math

import numpy as np

from mspcmon import _core, variable_names
from mspcmon.indices import INDICES, LEVELS, limit_or_nan
from mspcmon.model import Model, fit

KIND = "mspcmon.adaptive"
VERSION = 1
MAX_LOG = 1000

DEFAULT_FORGETTING = 0.999
DEFAULT_REFRESH_EVERY = 50
DEFAULT_UPDATE_LEVEL = "95"
DEFAULT_DRIFT_SMOOTHING = 0.02
DEFAULT_DRIFT_LIMIT = 1.0

# Rows scored by one native call before the walk decides on them.
_BLOCK_ROWS = 512


def row_limit(index, level):
    """The name of a row's limit of `index` at `level` among score()'s
    arrays: "T2_limit99", ..."""
    return "%s_limit%s" % (index, level)


class AdaptiveSettings(object):
    """The settings of an adaptive model, checked: forgetting in (0, 1],
    refresh_every >= 1, update_level "95" or "99", drift_smoothing in (0, 1]
    and drift_limit > 0."""

    def __init__(self, forgetting=DEFAULT_FORGETTING, refresh_every=DEFAULT_REFRESH_EVERY,
                 update_level=DEFAULT_UPDATE_LEVEL, drift_smoothing=DEFAULT_DRIFT_SMOOTHING,
                 drift_limit=DEFAULT_DRIFT_LIMIT):
        if not isinstance(forgetting, (int, float)) or not 0.0 < forgetting <= 1.0:
            raise ValueError("forgetting is %r, expected a number in (0, 1] (1: no "
                             "forgetting)" % (forgetting,))
        if isinstance(refresh_every, bool) or not isinstance(refresh_every, int) \
                or refresh_every < 1:
            raise ValueError("refresh_every is %r, expected a whole number of rows, 1 or more"
                             % (refresh_every,))
        if not isinstance(update_level, str) or update_level not in LEVELS:
            raise ValueError("update_level is %r, expected one of %s (a text)"
                             % (update_level, ", ".join(repr(v) for v in LEVELS)))
        if not isinstance(drift_smoothing, (int, float)) or not 0.0 < drift_smoothing <= 1.0:
            raise ValueError("drift_smoothing is %r, expected a number in (0, 1]"
                             % (drift_smoothing,))
        if not isinstance(drift_limit, (int, float)) or not drift_limit > 0:
            raise ValueError("drift_limit is %r, expected a positive number (a share of the "
                             "limits)" % (drift_limit,))
        self.forgetting = float(forgetting)
        self.refresh_every = refresh_every
        self.update_level = update_level
        self.drift_smoothing = float(drift_smoothing)
        self.drift_limit = float(drift_limit)

    @property
    def memory_rows(self):
        """The effective memory 1 / (1 - lambda) in rows (inf for lambda = 1)."""
        return math.inf if self.forgetting == 1.0 else 1.0 / (1.0 - self.forgetting)

    def as_json(self):
        return {"forgetting": self.forgetting, "refresh_every": self.refresh_every,
                "update_level": self.update_level, "drift_smoothing": self.drift_smoothing,
                "drift_limit": self.drift_limit}


class _Moments(object):
    """The weighted count W, mean and co-moment C of the accepted rows."""

    def __init__(self, weight, mean, comoment):
        self.weight = float(weight)
        self.mean = np.array(mean, dtype=np.float64)
        self.comoment = np.array(comoment, dtype=np.float64)

    @classmethod
    def of_rows(cls, X):
        mean = X.mean(axis=0)
        centred = X - mean
        return cls(X.shape[0], mean, centred.T @ centred)

    def add(self, rows, forgetting):
        """Adds the rows (in order) with weights forgetting^(b - j), the old
        moments weighed forgetting^b: the co-moment about the new mean is
        lambda^b (C + W d d^T) + sum_j w_j (x_j - mean')(x_j - mean')^T, d
        the mean's move."""
        b = rows.shape[0]
        if b == 0:
            return
        weights = forgetting ** np.arange(b - 1, -1, -1, dtype=np.float64)
        old = forgetting ** b * self.weight
        weight = old + weights.sum()
        mean = (old * self.mean + weights @ rows) / weight
        move = self.mean - mean
        centred = rows - mean
        self.comoment = (forgetting ** b * (self.comoment + self.weight * np.outer(move, move))
                         + (centred * weights[:, None]).T @ centred)
        self.weight, self.mean = weight, mean

    def as_json(self):
        return {"weight": self.weight, "mean": self.mean.tolist(),
                "comoment": self.comoment.tolist()}


def _fix_signs(vectors):
    """Each column's largest component positive (the first of those within
    a relative 1e-9 of the largest magnitude decides), as the fit does."""
    for j in range(vectors.shape[1]):
        column = vectors[:, j]
        magnitude = np.abs(column)
        first = int(np.flatnonzero(magnitude >= magnitude.max() * (1 - 1e-9))[0])
        if column[first] < 0:
            vectors[:, j] = -column
    return vectors


def model_from_moments(weight, mean, comoment, k, document_text, names=None, source=None):
    """The plain scoring Model of weighted moments (W, mean, C) with k
    components, built as the fit builds its model (see the module's text);
    None when a variable has no spread left."""
    variance = np.diag(comoment) / weight
    if not (np.all(np.isfinite(variance)) and np.all(variance > 0)) or weight <= 1:
        return None
    std = np.sqrt(variance)
    cov = comoment / (weight - 1.0) / np.outer(std, std)
    values, vectors = np.linalg.eigh(cov)
    order = np.argsort(-values, kind="stable")
    values = np.ascontiguousarray(values[order])
    vectors = _fix_signs(np.ascontiguousarray(vectors[:, order]))
    q95, q99, t95, t99, phi95, phi99 = _core.control_limits(values.tobytes(), k,
                                                            int(round(weight)))
    limits = {"Q": {"95": limit_or_nan(q95), "99": limit_or_nan(q99)},
              "T2": {"95": limit_or_nan(t95), "99": limit_or_nan(t99)},
              "phi": {"95": limit_or_nan(phi95), "99": limit_or_nan(phi99)}}
    return Model(mean, std, vectors[:, :k].copy(), values[:k].copy(), cov, limits, document_text,
                 training_rows=int(round(weight)), names=names, source=source)


def _largest_angle_deg(before, after):
    """The largest principal angle (degrees) between the column spaces of
    two orthonormal n x k matrices."""
    if before.shape[1] == 0:
        return 0.0
    singular = np.linalg.svd(before.T @ after, compute_uv=False)
    return math.degrees(math.acos(min(1.0, max(-1.0, float(singular.min())))))


def _limits_json(model):
    return {index: dict(levels) for index, levels in model.limits.items()}


class _Drift(object):
    """The EWMAs of T2 / T2_limit and Q / Q_limit and their limits."""

    def __init__(self, smoothing, start, limit, value, tripped):
        self.smoothing = smoothing
        self.start = start  # {"T2": mean over the training rows, "Q": ..}
        self.limit = limit
        self.value = value  # {"T2": ewma, "Q": ewma}
        self.tripped = tripped  # None, or {"row", "index", "value", "limit"}

    @classmethod
    def of_training(cls, settings, t2_ratio, q_ratio):
        start = {"T2": float(np.mean(t2_ratio)), "Q": float(np.mean(q_ratio))}
        return cls(settings.drift_smoothing, start, settings.drift_limit, dict(start), None)

    def restart(self):
        self.value = dict(self.start)
        self.tripped = None

    def as_json(self):
        return {"smoothing": self.smoothing, "start": self.start, "limit": self.limit,
                "value": self.value, "tripped": self.tripped}


class AdaptiveModel(object):
    """An adaptive monitoring model (see the module's text). Build it with
    fit_adaptive() or mspcmon.load of its document. score() updates it as
    it goes; frozen() is a copy that scores without updating. It offers
    what every kind's model offers (mspcmon.kinds), the rest of the plain
    model's reading methods (mean, loadings, contributions, ...) from its
    current scoring model."""

    # Read from the current scoring model as they stand.
    _DELEGATED = frozenset((
        "k", "n_variables", "mean", "std", "loadings", "eigenvalues", "limits", "has_t2",
        "has_q", "missing_statistics", "warn_of_missing_statistics", "column_order",
        "contributions", "contribution_limits", "component_scores", "_rows",
        "_level", "training_rows"))

    history_rows = 0
    # its score of a row depends on every row it scored before: watch
    # scores each row once (mspcmon.kinds)
    scores_in_order = True
    calibrated = False
    fitting = None

    def __init__(self, settings, base_document, current, moments, drift, counts, updates,
                 names=None, source=None, frozen=False):
        self.settings = settings
        self._base_document = base_document
        self._current = current
        self._moments = moments
        self._drift = drift
        # rows_seen, accepted, refused, since_refresh, refreshes, last_refresh_row
        self._counts = dict(counts)
        self._updates = list(updates)
        self._names = names
        self._source = source
        self._frozen = frozen

    def __getattr__(self, name):
        if name in AdaptiveModel._DELEGATED:
            return getattr(self.__dict__["_current"], name)
        raise AttributeError("'AdaptiveModel' object has no attribute %r" % (name,))

    @property
    def names(self):
        return self._names

    @property
    def source(self):
        return self._source

    @property
    def updates(self):
        """The log of the model's moves, oldest first: a list of mappings
        ("event": "refresh", "stopped" or "resumed"; "row" the count of rows
        seen before the row that caused it; for a refresh "accepted",
        "weight", "angle_deg", "mean_shift_sd", "limits_before",
        "limits_after")."""
        return copy.deepcopy(self._updates)

    @property
    def state(self):
        """The update state: counts, W, whether updates run, the drift
        statistics (a mapping; the mean and co-moment are in the document)."""
        state = dict(self._counts)
        state.update(weight=self._moments.weight, updating=self.updating,
                     drift=copy.deepcopy(self._drift.as_json()), frozen=self._frozen)
        return state

    @property
    def updating(self):
        """Whether an in-control row would update the model now."""
        return not self._frozen and self._drift.tripped is None

    @property
    def moments(self):
        """(W, mean, co-moment) of the accepted rows, copies."""
        return (self._moments.weight, self._moments.mean.copy(),
                self._moments.comoment.copy())

    @property
    def current(self):
        """The plain model rows are scored by now (mspcmon.Model)."""
        return self._current

    def document(self):
        """The plain document of the first fit (its training range)."""
        return self._base_document

    def frozen(self):
        """A copy that scores as this model does now and never updates."""
        twin = copy.deepcopy(self)
        twin._frozen = True
        return twin

    def resume_updates(self):
        """Updates start again after the drift test stopped them (an
        operator's decision); the drift statistics restart at their mean."""
        if self._frozen:
            raise ValueError("a frozen copy never updates")
        if self._drift.tripped is not None:
            self._drift.restart()
            self._log({"event": "resumed", "row": self._counts["rows_seen"]})

    def calibrate(self, X_normal):
        """Refused: an adaptive model's limits are rebuilt from its moments
        at every refresh, so limits calibrated once would not stay."""
        raise ValueError("an adaptive model's limits follow its updates and cannot be "
                         "calibrated (calibrate a plain model)")

    def __repr__(self):
        return "<mspcmon.AdaptiveModel: %d variables, k = %d, forgetting %g, %d accepted%s>" % (
            self.n_variables, self.k, self.settings.forgetting, self._counts["accepted"],
            "" if self.updating else ", not updating")

    # -- scoring ---------------------------------------------------------------

    def alarms(self, X, level="99"):
        """As Model.alarms, the rows scored (and the model updated) in
        order, each against the limits it was scored with."""
        level = self._current._level(level)
        return self._alarms_of(self.score(X), level)

    def _alarms_of(self, stats, level):
        """The alarms of score()'s statistics, each row against its own
        limits."""
        with np.errstate(invalid="ignore"):
            return {"T2": stats["T2"] > stats[row_limit("T2", level)],
                    "Q": stats["Q"] > stats[row_limit("Q", level)],
                    "phi": stats["phi" + level] > stats[row_limit("phi", level)]}

    def score(self, X):
        """The statistics of the rows of X scored in order, as Model.score
        gives them, "updated" (bool): the rows that went into the moments,
        and each row's limits, "<index>_limit<level>" (T2_limit99, ...):
        each row is scored by the model of the last refresh before it, and
        alarms against that model's limits (alarms() compares with them)."""
        rows = self._current._rows(X)
        self._current.warn_of_missing_statistics()
        m = rows.shape[0]
        out = {name: np.empty(m, dtype=np.float64) for name in ("T2", "Q", "phi95", "phi99")}
        out["estimated"] = np.zeros(m, dtype=np.bool_)
        out["updated"] = np.zeros(m, dtype=np.bool_)
        for index in INDICES:
            for level in LEVELS:
                out[row_limit(index, level)] = np.empty(m, dtype=np.float64)
        start = 0
        while start < m:
            block = rows[start:start + _BLOCK_ROWS]
            stats = self._current.score(block)
            taken, accepted = self._walk(stats, start)
            for name in ("T2", "Q", "phi95", "phi99", "estimated"):
                out[name][start:start + taken] = stats[name][:taken]
            for index in INDICES:
                for level in LEVELS:
                    out[row_limit(index, level)][start:start + taken] = \
                        self._current._limits[index][level]
            if accepted:
                out["updated"][np.array(accepted)] = True
                self._moments.add(rows[np.array(accepted)], self.settings.forgetting)
            if self._counts["since_refresh"] >= self.settings.refresh_every:
                self._refresh()
            start += taken
        return out

    def _walk(self, stats, start):
        """Decides on the scored rows in order: drift statistics, the test,
        the counts; stops after the row that makes a refresh due. Returns
        (rows taken, the accepted rows' positions in the call's X)."""
        level = self.settings.update_level
        t2_limit = self._current._limits["T2"][level]
        q_limit = self._current._limits["Q"][level]
        drift = self._drift
        r = drift.smoothing
        counts = self._counts
        accepted = []
        t2s, qs, estimated = stats["T2"], stats["Q"], stats["estimated"]
        for i in range(t2s.shape[0]):
            t2, q = float(t2s[i]), float(qs[i])
            if not self._frozen and not (math.isnan(t2) or math.isnan(q)):
                drift.value["T2"] = r * (t2 / t2_limit) + (1 - r) * drift.value["T2"]
                drift.value["Q"] = r * (q / q_limit) + (1 - r) * drift.value["Q"]
                self._check_drift()
            in_control = not estimated[i] and t2 < t2_limit and q < q_limit
            if self.updating and in_control:
                accepted.append(start + i)
                counts["accepted"] += 1
                counts["since_refresh"] += 1
            elif not self._frozen:
                counts["refused"] += 1
            counts["rows_seen"] += 1
            if counts["since_refresh"] >= self.settings.refresh_every:
                return i + 1, accepted
        return t2s.shape[0], accepted

    def _check_drift(self):
        drift = self._drift
        if drift.tripped is not None:
            return
        for index in ("T2", "Q"):
            if drift.value[index] > drift.limit:
                drift.tripped = {"row": self._counts["rows_seen"], "index": index,
                                 "value": drift.value[index], "limit": drift.limit}
                self._log({"event": "stopped", "row": self._counts["rows_seen"],
                           "index": index, "value": drift.value[index],
                           "limit": drift.limit})
                return

    def _refresh(self):
        counts = self._counts
        counts["since_refresh"] = 0
        before = self._current
        after = model_from_moments(self._moments.weight, self._moments.mean,
                                   self._moments.comoment, before.k, self._base_document,
                                   self._names, self._source)
        if after is None:  # a variable without spread: keep scoring by the last model
            return
        counts["refreshes"] += 1
        counts["last_refresh_row"] = counts["rows_seen"]
        shift = np.abs(after.mean - before.mean) / before.std
        self._log({"event": "refresh", "row": counts["rows_seen"] - 1,
                   "accepted": counts["accepted"], "weight": self._moments.weight,
                   "angle_deg": _largest_angle_deg(before.loadings, after.loadings),
                   "mean_shift_sd": float(shift.max()) if shift.size else 0.0,
                   "limits_before": _limits_json(before), "limits_after": _limits_json(after)})
        self._current = after

    def _log(self, entry):
        self._updates.append(entry)
        del self._updates[:-MAX_LOG]

    # -- the document ----------------------------------------------------------

    def state_json(self):
        """What changes as rows are scored, as one JSON text: the scoring
        model, the moments, counts, drift statistics and log (the live
        store keeps it with each cycle's rows)."""
        return json.dumps({"scoring": _scoring_json(self._current),
                           "state": dict(self._counts, frozen=self._frozen,
                                         moments=self._moments.as_json(),
                                         drift=self._drift.as_json()),
                           "updates": self._updates})

    def with_state(self, text):
        """A copy of this model in the state `text` (state_json's)."""
        content = json.loads(text)
        twin = copy.deepcopy(self)
        twin._restore(content)
        return twin

    def _restore(self, content):
        self._current = _scoring_model(content["scoring"], self._base_document, self._names,
                                       self._source)
        state = content["state"]
        moments = state["moments"]
        self._moments = _Moments(moments["weight"], moments["mean"], moments["comoment"])
        drift = state["drift"]
        self._drift = _Drift(drift["smoothing"], drift["start"], drift["limit"], drift["value"],
                             drift["tripped"])
        self._counts = {name: int(state[name]) for name in COUNTS}
        self._frozen = bool(state["frozen"])
        self._updates = list(content["updates"])

    def document_json(self):
        """The model's document (see the module's text)."""
        content = json.loads(self.state_json())
        return json.dumps({"kind": KIND, "version": VERSION,
                           "settings": self.settings.as_json(),
                           "names": None if self._names is None else list(self._names),
                           "source": self._source, "document": self._base_document,
                           "scoring": content["scoring"], "state": content["state"],
                           "updates": content["updates"]}, allow_nan=True)

    def save(self, document_path):
        """Writes document_json() to `document_path`; returns the path."""
        with open(str(document_path), "w", encoding="utf-8", newline="") as handle:
            handle.write(self.document_json())
        return document_path


COUNTS = ("rows_seen", "accepted", "refused", "since_refresh", "refreshes",
           "last_refresh_row")


def _scoring_json(model):
    return {"mean": model.mean.tolist(), "std": model.std.tolist(),
            "loadings": model.loadings.tolist(), "eigenvalues": model.eigenvalues.tolist(),
            "cov": model._cov.tolist(), "rows": model.training_rows,
            "limits": {index: {level: model._limits[index][level] for level in LEVELS}
                       for index in INDICES}}


def _scoring_model(content, document_text, names, source):
    n = len(content["mean"])
    loadings = np.array(content["loadings"], dtype=np.float64).reshape(n, -1)
    limits = {index: {level: limit_or_nan(content["limits"][index][level]) for level in LEVELS}
              for index in INDICES}
    return Model(content["mean"], content["std"], loadings, content["eigenvalues"],
                 np.array(content["cov"], dtype=np.float64).reshape(n, n), limits, document_text,
                 training_rows=content["rows"], names=names, source=source)


def fit_adaptive(X, k, names=None, source=None, forgetting=DEFAULT_FORGETTING,
                 refresh_every=DEFAULT_REFRESH_EVERY, update_level=DEFAULT_UPDATE_LEVEL,
                 drift_smoothing=DEFAULT_DRIFT_SMOOTHING, drift_limit=DEFAULT_DRIFT_LIMIT):
    """An adaptive model started from the plain fit of X (mspcmon.fit, the
    same checks; its document kept as the first model's): the moments of
    X's rows (weight 1 each), the drift limits from X's rows scored by that
    model. k must leave both T2 and Q (0 < k < n)."""
    settings = AdaptiveSettings(forgetting, refresh_every, update_level, drift_smoothing,
                                drift_limit)
    first = fit(X, k, names=names, source=source)
    if not (first.has_t2 and first.has_q):
        raise ValueError("fit_adaptive: k = %d, expected 0 < k < %d: the update test needs "
                         "both T2 and Q" % (first.k, first.n_variables))
    rows = first._rows(X)
    stats = first.score(rows)
    level = settings.update_level
    drift = _Drift.of_training(settings, stats["T2"] / first._limits["T2"][level],
                               stats["Q"] / first._limits["Q"][level])
    counts = {name: 0 for name in COUNTS}
    return AdaptiveModel(settings, first.document(), first, _Moments.of_rows(rows), drift,
                         counts, [], names=first.names, source=source)


def read(content, document_path):
    """The AdaptiveModel of its parsed document (mspcmon.kinds)."""
    version = content.get("version")
    if not isinstance(version, int) or version > VERSION or version < 1:
        raise ValueError("%s: an adaptive model document of version %r, this mspcmon reads "
                         "version %d" % (document_path, version, VERSION))
    try:
        settings = AdaptiveSettings(**content["settings"])
        names = content.get("names")
        if names is not None:
            names = variable_names.checked_names(names, len(content["scoring"]["mean"]))
        model = AdaptiveModel(settings, content["document"], None, None, None, {}, [],
                              names=names, source=content.get("source"))
        model._restore({"scoring": content["scoring"], "state": content["state"],
                        "updates": content.get("updates", [])})
    except (KeyError, TypeError, IndexError) as error:
        raise ValueError("%s: not a usable adaptive model document: %s is missing or of the "
                         "wrong type" % (document_path, error))
    return model


def describe(model):
    """One line on an adaptive model's settings and state."""
    settings = model.settings
    memory = settings.memory_rows
    return ("adaptive: forgetting %g per accepted row (memory %s rows), refreshed every %d "
            "accepted rows, updates on rows below the %s %% limits while the drift EWMAs "
            "stay in; %d accepted, %d refused, %d refreshes%s"
            % (settings.forgetting, "unbounded" if math.isinf(memory) else "%.0f" % memory,
               settings.refresh_every, settings.update_level, model.state["accepted"],
               model.state["refused"], model.state["refreshes"],
               "" if model.updating else "; updates stopped"))
