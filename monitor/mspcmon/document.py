"""Reading a model document: the members a monitoring model needs, checked
and named when they are missing, mis-shaped or unusable."""
import collections.abc
import json
import math

import numpy as np

from mspcmon import companion as companion_file
from mspcmon import kinds, limits_file
from mspcmon.indices import INDICES, LEVELS, limit_or_nan
from mspcmon.jsonvalues import is_number, parse
from mspcmon.model import Model

# How far a rounded member of a document may be off its value: half of its
# last decimal (three decimals).
DOCUMENT_ROUNDING = 0.0005

# The limit members of a document per index and level.
_LIMIT_MEMBERS = {
    "Q": {"95": "QCUL_95", "99": "QCUL_99"},
    "T2": {"95": "T2CUL_95", "99": "T2CUL_99"},
    "phi": {"95": "Kesi_95", "99": "Kesi_99"},
}


def _vector(doc, member, length=None):
    """Member `member` as a flat vector of numbers (of `length` values)."""
    if member not in doc:
        raise ValueError("document has no member %r" % member)
    value = doc[member]
    if not isinstance(value, list) or not all(is_number(v) for v in value):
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
                or not all(is_number(v) for v in row)):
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
    if not is_number(value):
        raise ValueError("document member %r must be a number (-1: no limit), got %r"
                         % (member, value))
    value = limit_or_nan(float(value))
    if not math.isnan(value) and not value > 0:
        raise ValueError("document member %r is %r, expected a positive limit or -1 "
                         "(no limit)" % (member, value))
    return value


def _check_training_range(doc, mean, std, n):
    """Refuses a mean outside its variable's training range ("Train_X_min"
    to "Train_X_max", up to their rounding) and a standardisation under
    which a row inside the training range would score beyond the doubles;
    a document without the range members is not checked."""
    if "Train_X_min" not in doc or "Train_X_max" not in doc:
        return
    low = _vector(doc, "Train_X_min", n)
    high = _vector(doc, "Train_X_max", n)
    _finite(low, "Train_X_min", "variable")
    _finite(high, "Train_X_max", "variable")
    slack = 2 * DOCUMENT_ROUNDING + 1e-12 * np.maximum(np.abs(low), np.abs(high))
    outside = np.flatnonzero((mean < low - slack) | (mean > high + slack))
    if outside.size:
        j = outside[0]
        raise ValueError("document member 'Train_X_mean' is %r for variable %d, outside its "
                         "training range %r to %r ('Train_X_min', 'Train_X_max')"
                         % (float(mean[j]), j, float(low[j]), float(high[j])))
    with np.errstate(over="ignore", invalid="ignore"):
        reach = np.maximum(np.abs(low - mean), np.abs(high - mean)) / std
        overflow = not np.isfinite(np.sum(reach ** 2))
    if overflow:
        j = int(np.argmax(reach))
        raise ValueError("document member 'Train_X_std' is %r for variable %d, whose training "
                         "range then reaches %r standard deviations: the statistics of its "
                         "rows would not be finite" % (float(std[j]), j, float(reach[j])))


def from_document(doc, limits=None, companion=None):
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
    (its text or parsed mapping): those limits replace the document's. A
    companion file is accepted there too.

    `companion`: the document's companion file (Model.companion_json; its
    text or parsed mapping): it gives the model its variable names, source,
    training rows and calibrated limits (unless `limits` gives others). It
    is checked against the document's text (SHA-256), which `doc` must then
    be, and refused when it belongs to another document. For a model fitted
    on data with gaps it also says how they were completed (Model.fitting).
    """
    text = given_text = None
    if isinstance(doc, str):
        text = given_text = doc
        doc = parse(doc, "the document")
    if not isinstance(doc, collections.abc.Mapping):
        raise ValueError("the document must be a JSON object (a mapping), got %s"
                         % type(doc).__name__)
    kinds.refuse_as_plain(doc)
    if text is None:
        text = json.dumps(doc)
    mean = _vector(doc, "Train_X_mean")
    n = mean.shape[0]
    if n == 0:
        raise ValueError("document member 'Train_X_mean' is empty: no variables")
    std = _vector(doc, "Train_X_std", n)
    loadings = _matrix(doc, "selectVec", n)
    k = loadings.shape[1]
    if k > n:
        raise ValueError("document member 'selectVec' has %d columns (components), more than "
                         "its %d rows (variables): k cannot exceed the number of variables"
                         % (k, n))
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
    _check_training_range(doc, mean, std, n)
    model_limits = {index: {level: _limit(doc, _LIMIT_MEMBERS[index][level])
                            for level in LEVELS} for index in INDICES}
    calibration = None
    if isinstance(limits, str):
        limits = parse(limits, "the limits file")
    if companion is None and companion_file.is_companion(limits):
        companion, limits = limits, None
    lent = None
    if companion is not None:
        lent = companion_file.read(companion, given_text, n, k)
        if lent.limits is not None:
            model_limits, calibration = lent.limits, lent.calibration
    if limits is not None:
        model_limits, calibration = limits_file.read(limits, n, k)
    return Model(mean, std, loadings, eigenvalues[:k].copy(), cov, model_limits, text,
                 training_rows=lent.rows if lent else None, calibration=calibration,
                 names=lent.names if lent else None, source=lent.source if lent else None,
                 loadings_rounding=DOCUMENT_ROUNDING, fitting=lent.fitting if lent else None,
                 excluded=lent.excluded if lent else None)
