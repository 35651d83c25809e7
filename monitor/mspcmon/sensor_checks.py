"""Checks of each sensor on its own, beside the multivariate model: frozen
and stuck readings, the rate of change, the range, and an EWMA and a CUSUM
chart per variable, each with limits learned from the training data (or
given) and its own alarms.

What each check flags, per variable j and row i (rows in time order; a
missing sample is skipped: it neither breaks nor extends a run, it is
compared with nothing and it is never flagged):

- "frozen": the reading has not changed at all (equal to the previous
  present sample) for at least ``frozen_rows[j]`` samples in a row;
  ``frozen_rows[j] = max(min_frozen_rows, ceil(frozen_factor * r_j))``
  where r_j is the longest such run in the training data (a variable that
  normally holds its value for a while, an analyser, may hold it longer).
- "stuck": the reading changes, but by no more than ``resolution[j]`` from
  one sample to the next, for at least ``stuck_rows[j]`` samples (learned
  the same way from the runs of |change| <= resolution in training). The
  resolution is given, or a fraction (``resolution_fraction``) of the
  median non-zero change in training.
- "rate": |x_i - x_prev| > ``rate_limit[j]``, by default ``rate_margin``
  times the ``rate_quantile`` quantile of |change| in training.
- "range": x_i < ``low[j]`` or x_i > ``high[j]``, by default the
  ``range_quantiles`` of the training values widened on each side by
  ``range_margin`` times their distance.
- "ewma": |z_i| > L * s_j with z_i = lam * u_i + (1 - lam) * z_{i-1},
  z_0 = 0, u = (x - mean) / std (the training mean and std), and s_j the
  EWMA's standard deviation for the lag-one autocorrelation rho_j of the
  training data (an AR(1) process): s^2 = lam / (2 - lam) * (1 + (1 - lam)
  rho) / (1 - (1 - lam) rho), which is lam / (2 - lam) for independent
  samples.
- "cusum": C+_i = max(0, C+_{i-1} + v_i - k) or C-_i = max(0, C-_{i-1} -
  v_i - k) above h, with v = u / sqrt((1 + rho) / (1 - rho)) (the sum of an
  AR(1) process is that much wider); k and h in units of the training std.
  Computed without a loop: C+_i = S_i - min(0, min_{t<=i} S_t), S the
  cumulative sum of v - k.

A variable constant in training gets no EWMA, CUSUM, frozen or stuck check
(its std is 0; it would be "frozen" from the start); its range is its value.

Cost: a few passes over the n x p matrix, each O(n p) in numpy, a block of
rows at a time (mspcmon.sensor_scan); besides the results (6 n x p
booleans, the run starts, and the EWMA and CUSUM unless charts=False)
memory is some 20 temporaries of a block. bench/run_sensor_bench.py
measures it beside the multivariate score.

The checks are stored in a side file of the document (model.json ->
model.sensors.json), a JSON object of its own kind, versioned and tied to
the document by its SHA-256 like the companion: see ``text`` and ``read``.
"""
import collections
import collections.abc
import json
import math

import numpy as np

from mspcmon import sensor_scan
from mspcmon.jsonvalues import is_number, parse
from mspcmon.variable_names import checked_names

SENSOR_CHECKS_KIND = "mspcmon.sensor_checks"
SENSOR_CHECKS_VERSION = 1

# The checks, in the order of the flags and of the tables.
CHECKS = ("frozen", "stuck", "rate", "range", "ewma", "cusum")

# What each learned limit is called in the file, per variable.
_PER_VARIABLE = ("mean", "std", "rho", "low", "high", "rate_limit", "resolution",
                 "frozen_rows", "stuck_rows")


class SensorSettings(object):
    """The parameters of the checks (see the module's text); the defaults
    are those of the documentation (docs/monitoring.md, "Sensor checks")."""

    def __init__(self, min_frozen_rows=6, frozen_factor=3.0, resolution_fraction=0.01,
                 rate_quantile=0.999, rate_margin=1.5, range_quantiles=(0.001, 0.999),
                 range_margin=0.25, ewma_lambda=0.2, ewma_L=4.0, cusum_k=0.5, cusum_h=10.0):
        self.min_frozen_rows = int(min_frozen_rows)
        self.frozen_factor = float(frozen_factor)
        self.resolution_fraction = float(resolution_fraction)
        self.rate_quantile = float(rate_quantile)
        self.rate_margin = float(rate_margin)
        self.range_quantiles = (float(range_quantiles[0]), float(range_quantiles[1]))
        self.range_margin = float(range_margin)
        self.ewma_lambda = float(ewma_lambda)
        self.ewma_L = float(ewma_L)
        self.cusum_k = float(cusum_k)
        self.cusum_h = float(cusum_h)
        self._validate()

    def _validate(self):
        checks = [
            ("min_frozen_rows", self.min_frozen_rows >= 2, "an integer >= 2"),
            ("frozen_factor", self.frozen_factor >= 1.0, "a number >= 1"),
            ("resolution_fraction", 0.0 <= self.resolution_fraction < 1.0, "in [0, 1)"),
            ("rate_quantile", 0.5 <= self.rate_quantile <= 1.0, "in [0.5, 1]"),
            ("rate_margin", self.rate_margin >= 1.0, "a number >= 1"),
            ("range_quantiles", 0.0 <= self.range_quantiles[0] < self.range_quantiles[1] <= 1.0,
             "two quantiles 0 <= low < high <= 1"),
            ("range_margin", self.range_margin >= 0.0, "a number >= 0"),
            ("ewma_lambda", 0.0 < self.ewma_lambda <= 1.0, "in (0, 1]"),
            ("ewma_L", self.ewma_L > 0.0, "a positive number"),
            ("cusum_k", self.cusum_k >= 0.0, "a number >= 0"),
            ("cusum_h", self.cusum_h > 0.0, "a positive number"),
        ]
        for name, good, expected in checks:
            if not good:
                raise ValueError("sensor checks: %s is %r, expected %s"
                                 % (name, getattr(self, name), expected))

    def as_dict(self):
        content = collections.OrderedDict()
        for name in ("min_frozen_rows", "frozen_factor", "resolution_fraction", "rate_quantile",
                     "rate_margin", "range_quantiles", "range_margin", "ewma_lambda", "ewma_L",
                     "cusum_k", "cusum_h"):
            value = getattr(self, name)
            content[name] = list(value) if isinstance(value, tuple) else value
        return content

    @classmethod
    def from_dict(cls, content):
        if not isinstance(content, collections.abc.Mapping):
            raise ValueError("the sensor checks file's \"settings\" must be an object")
        try:
            return cls(**dict(content))
        except TypeError as error:
            raise ValueError("the sensor checks file's \"settings\": %s" % error)


class SensorFlags(object):
    """What check() found: one n x p boolean matrix per check (``flags[c]``
    for c in CHECKS), the run start of each frozen or stuck row
    (``run_start``, n x p integers, -1 where none), and the EWMA and CUSUM
    statistics (``ewma``: z / s, in units of its standard deviation;
    ``cusum``: max(C+, C-)) beside their limits."""

    def __init__(self, flags, run_start, ewma, cusum, names):
        self.flags = flags
        self.run_start = run_start
        self.ewma = ewma
        self.cusum = cusum
        self.names = names

    @property
    def any(self):
        """n x p: rows where any check alarms on the variable."""
        result = np.zeros_like(self.flags[CHECKS[0]])
        for check in CHECKS:
            result |= self.flags[check]
        return result

    def rate(self):
        """The share of (row, variable) cells with any alarm."""
        alarms = self.any
        return float(alarms.mean()) if alarms.size else 0.0


class SensorChecks(object):
    """The learned per-variable checks of a model's variables. Build it
    with :func:`learn` (or ``read`` of its file); ``check(X)`` flags an
    n x p matrix in the same column order; ``events(X, labels)``
    (mspcmon.sensor_events) names what the flags say, per sensor."""

    def __init__(self, names, settings, limits, training_rows, document_sha256=None):
        self.names = tuple(names)
        self.settings = settings
        self.limits = {key: np.asarray(limits[key], dtype=np.float64) for key in _PER_VARIABLE}
        self.training_rows = training_rows
        self.document_sha256 = document_sha256

    @property
    def n_variables(self):
        return len(self.names)

    def bound_to(self, document_text):
        """The same checks tied to the document `document_text`."""
        from mspcmon.companion import document_digest

        return SensorChecks(self.names, self.settings, self.limits, self.training_rows,
                            document_digest(document_text))

    def check(self, X, charts=True):
        """The SensorFlags of the n x p matrix X (NaN: a missing sample),
        checked a block of rows at a time (mspcmon.sensor_scan); with
        charts=False the EWMA and CUSUM statistics are not kept (None),
        which saves 16 bytes a cell."""
        X = _matrix(X, self.n_variables)
        n, p = X.shape
        flags = collections.OrderedDict((check, np.zeros((n, p), dtype=bool))
                                        for check in CHECKS)
        run_start = np.full((n, p), -1, dtype=np.int64)
        ewma = np.zeros((n, p)) if charts else None
        cusum = np.zeros((n, p)) if charts else None
        scan = sensor_scan.Scan(p)
        varying = self.limits["std"] > 0
        for first in range(0, n, sensor_scan.BLOCK_ROWS):
            rows = slice(first, min(n, first + sensor_scan.BLOCK_ROWS))
            block = np.ascontiguousarray(X[rows].T)
            found, starts, z, c = sensor_scan.scan_block(scan, block, self.limits,
                                                         self.settings, varying)
            for check in CHECKS:
                flags[check][rows] = found[check].T
            run_start[rows] = starts.T
            if charts:
                ewma[rows], cusum[rows] = z.T, c.T
        return SensorFlags(flags, run_start, ewma, cusum, self.names)


def _matrix(X, p):
    X = np.asarray(X, dtype=np.float64)
    if X.ndim != 2 or X.shape[1] != p:
        raise ValueError("sensor checks: expected an n x %d matrix, got shape %s"
                         % (p, X.shape))
    if np.isinf(X).any():
        raise ValueError("sensor checks: the data holds an infinite value")
    return X


def _longest_run(same, present):
    """Per column of the n x p masks, the longest run (sensor_scan.runs)."""
    p = same.shape[1]
    none = np.zeros(p, dtype=np.int64)
    length, _, _ = sensor_scan.runs(same.T, present.T, none, none - 1, 0)
    return length.max(axis=1)


def _lag_one_correlation(X):
    """Per column, the lag-one autocorrelation of the present consecutive
    pairs (0 where undefined)."""
    a, b = X[:-1], X[1:]
    both = ~(np.isnan(a) | np.isnan(b))
    rho = np.zeros(X.shape[1])
    for j in range(X.shape[1]):
        x, y = a[both[:, j], j], b[both[:, j], j]
        if x.size > 2 and x.std() > 0 and y.std() > 0:
            rho[j] = float(np.corrcoef(x, y)[0, 1])
    return rho


def learn(X, names=None, settings=None, given=None):
    """The SensorChecks of the training matrix X (n x p, NaN: missing),
    with `settings` (SensorSettings) and `given` limits that replace the
    learned ones: {variable name: {"low", "high", "rate_limit",
    "resolution": value}}."""
    settings = settings if settings is not None else SensorSettings()
    X = np.asarray(X, dtype=np.float64)
    if X.ndim != 2:
        raise ValueError("sensor checks: the training data must be a matrix, got %d "
                         "dimensions" % X.ndim)
    p = X.shape[1]
    names = checked_names(names if names is not None else ["x%d" % (j + 1) for j in range(p)],
                          p, "the sensor checks' names")
    if np.isinf(X).any():
        raise ValueError("sensor checks: the training data holds an infinite value")
    present = ~np.isnan(X)
    short = [names[j] for j in range(p) if present[:, j].sum() < 10]
    if short:
        raise ValueError("sensor checks: %s ha%s fewer than 10 training samples"
                         % (", ".join(short), "s" if len(short) == 1 else "ve"))
    limits = {}
    limits["mean"] = np.nanmean(X, axis=0)
    limits["std"] = np.nanstd(X, axis=0, ddof=1)
    limits["rho"] = _lag_one_correlation(X)
    q_low, q_high = np.nanquantile(X, settings.range_quantiles, axis=0)
    spread = (q_high - q_low) * settings.range_margin
    limits["low"], limits["high"] = q_low - spread, q_high + spread
    previous, _ = sensor_scan.previous_and_held(X.T, np.full(p, np.nan), limits["mean"])
    change = np.abs(X - previous.T)
    limits["rate_limit"] = settings.rate_margin * np.nanquantile(
        change, settings.rate_quantile, axis=0)
    limits["resolution"] = settings.resolution_fraction * _median_nonzero(change)
    _apply_given(limits, names, given)
    with np.errstate(invalid="ignore"):
        exact = change == 0
        near = change <= limits["resolution"]
    factor, least = settings.frozen_factor, settings.min_frozen_rows
    limits["frozen_rows"] = np.maximum(least, np.ceil(factor * _longest_run(exact, present)))
    limits["stuck_rows"] = np.maximum(least, np.ceil(factor * _longest_run(near, present)))
    return SensorChecks(names, settings, limits, int(X.shape[0]))


def _median_nonzero(change):
    result = np.zeros(change.shape[1])
    for j in range(change.shape[1]):
        values = change[:, j]
        values = values[values > 0]
        result[j] = float(np.median(values)) if values.size else 0.0
    return result


def _apply_given(limits, names, given):
    if not given:
        return
    allowed = ("low", "high", "rate_limit", "resolution")
    for name, values in given.items():
        if name not in names:
            raise ValueError("sensor checks: limits given for %r, which is not a variable "
                             "(%s)" % (name, ", ".join(names[:5])))
        for key, value in values.items():
            if key not in allowed or not is_number(value) or math.isnan(value):
                raise ValueError("sensor checks: %s: %r = %r, expected a number for one of %s"
                                 % (name, key, value, ", ".join(allowed)))
            limits[key][names.index(name)] = float(value)


# -- the side file ----------------------------------------------------------

def default_path(document_path):
    """Where the sensor checks of a document are kept: model.json ->
    model.sensors.json, any other name + .sensors.json."""
    import os

    document_path = str(document_path)
    root, extension = os.path.splitext(document_path)
    return (root if extension.lower() == ".json" else document_path) + ".sensors.json"


def text(checks):
    """The side file of `checks` (bound to a document by bound_to)."""
    content = collections.OrderedDict()
    content["kind"] = SENSOR_CHECKS_KIND
    content["version"] = SENSOR_CHECKS_VERSION
    content["document_sha256"] = checks.document_sha256
    content["n_variables"] = checks.n_variables
    content["training_rows"] = checks.training_rows
    content["settings"] = checks.settings.as_dict()
    content["variables"] = [
        collections.OrderedDict([("name", name)] + [
            (key, _json_number(checks.limits[key][j])) for key in _PER_VARIABLE])
        for j, name in enumerate(checks.names)]
    return json.dumps(content, indent=1)


def _json_number(value):
    value = float(value)
    if value.is_integer() and abs(value) < 2 ** 53:
        return int(value)
    return value


def read(content, document_text=None):
    """The SensorChecks of a side file (its text or parsed mapping);
    ValueError when it is not one, is of another version, or (with
    `document_text`) belongs to another document."""
    if isinstance(content, str):
        content = parse(content, "the sensor checks file")
    if not isinstance(content, collections.abc.Mapping) or \
            content.get("kind") != SENSOR_CHECKS_KIND:
        raise ValueError("the sensor checks file must be a JSON object with \"kind\": %r"
                         % SENSOR_CHECKS_KIND)
    if content.get("version") != SENSOR_CHECKS_VERSION:
        raise ValueError("the sensor checks file is of version %r; this mspcmon reads version %d"
                         % (content.get("version"), SENSOR_CHECKS_VERSION))
    if document_text is not None:
        from mspcmon.companion import document_digest

        digest = document_digest(document_text)
        if content.get("document_sha256") != digest:
            raise ValueError("the sensor checks file belongs to another document: its "
                             "\"document_sha256\" is %r, the document's SHA-256 is %s"
                             % (content.get("document_sha256"), digest))
    variables = content.get("variables")
    if not isinstance(variables, list) or len(variables) != content.get("n_variables"):
        raise ValueError("the sensor checks file's \"variables\" must list its %r variables"
                         % content.get("n_variables"))
    limits = {key: [] for key in _PER_VARIABLE}
    for position, entry in enumerate(variables):
        if not isinstance(entry, collections.abc.Mapping):
            raise ValueError("the sensor checks file's variable %d is not an object" % position)
        for key in _PER_VARIABLE:
            value = entry.get(key)
            if not is_number(value):
                raise ValueError("the sensor checks file's variable %r has %s = %r, expected "
                                 "a number" % (entry.get("name"), key, value))
            limits[key].append(float(value))
    names = checked_names([entry.get("name") for entry in variables], len(variables),
                          "the sensor checks file's names")
    return SensorChecks(names, SensorSettings.from_dict(content.get("settings")), limits,
                        content.get("training_rows"), content.get("document_sha256"))


def write(checks, path):
    with open(str(path), "w", encoding="utf-8", newline="") as handle:
        handle.write(text(checks))


def load(document_path, path=None):
    """The SensorChecks kept beside the document file `document_path`
    (default_path(document_path), or `path`), checked against the
    document's text; None when there is no such file and `path` is not
    given. OSError when a file cannot be read, ValueError when the side
    file is not one or belongs to another document."""
    import os

    if path is None:
        path = default_path(document_path)
        if not os.path.exists(path):
            return None
    with open(str(document_path), "r", encoding="utf-8", newline="") as handle:
        document_text = handle.read()
    with open(str(path), "r", encoding="utf-8", newline="") as handle:
        return read(handle.read(), document_text)
