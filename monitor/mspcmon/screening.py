"""Screening of training data before a fit or a calibration: values that
are a historian's sentinel (-9999 for "no data", 1e30 for "overflow") and
values far outside the robust range of their column, either of which would
make the model's mean and spread those of the fault, not of the plant.

The robust range of a column is median +- ROBUST_K robust standard
deviations (1.4826 times the median absolute deviation, the standard
deviation for normal data); a column whose median absolute deviation is 0
(mostly one value) has no such range and is screened for sentinels only.
Cost: one median and one median of deviations per column (O(m n log m)).
"""
import collections

import numpy as np

# The values plant historians write for a sample they do not have.
SENTINELS = (-9999.0, 9999.0, 1e30, -1e30)
# Robust standard deviations from the median beyond which a value is far:
# well beyond what normal operation shows (the Tennessee Eastman sets,
# faults included, stay within 14), well inside a unit mix-up (kelvin for
# degrees Celsius) or a sentinel.
ROBUST_K = 20.0
_MAD_TO_SD = 1.4826


class Finding(collections.namedtuple("Finding", ("column", "kind", "rows", "detail"))):
    """column: the variable's name; kind: "sentinel" or "far"; rows: the
    row indices (in order); detail: what the values are."""


def screen(values, names, sentinels=SENTINELS, k=ROBUST_K):
    """The Findings of the m x n matrix `values` (NaN: missing, ignored),
    in column order, sentinels before far values."""
    values = np.asarray(values, dtype=float)
    sentinels = tuple(float(s) for s in sentinels)
    findings = []
    for c, name in enumerate(names):
        column = values[:, c]
        hits = np.isin(column, sentinels) if sentinels else np.zeros(len(column), bool)
        if hits.any():
            shown = sorted(set(column[hits].tolist()))
            findings.append(Finding(name, "sentinel", np.flatnonzero(hits),
                                    "a sentinel (%s)" % ", ".join("%g" % v for v in shown)))
        rest = np.where(hits | ~np.isfinite(column), np.nan, column)
        if np.isnan(rest).all():
            continue
        median = np.nanmedian(rest)
        spread = _MAD_TO_SD * np.nanmedian(np.abs(rest - median))
        if not spread > 0:
            continue
        with np.errstate(invalid="ignore"):
            far = np.abs(rest - median) > k * spread
        if far.any():
            findings.append(Finding(name, "far", np.flatnonzero(far),
                                    "far outside the column's robust range %.6g to %.6g "
                                    "(median +- %g robust standard deviations)"
                                    % (median - k * spread, median + k * spread, k)))
    return findings


def screen_document(document, names, sentinels=SENTINELS, k=ROBUST_K):
    """The Findings of a model document trained where the rows cannot be
    seen (mspcfit.main fetches them itself): a training minimum or maximum
    that is a sentinel, and a variable whose range reaches beyond k of its
    standard deviations from its mean (normal data of any length stay
    within about 5; one far value among m rows reaches up to sqrt(m - 1)).
    rows is empty: the document does not say which rows."""
    try:
        mean = np.asarray(document["Train_X_mean"], dtype=float)
        std = np.asarray(document["Train_X_std"], dtype=float)
        low = np.asarray(document["Train_X_min"], dtype=float)
        high = np.asarray(document["Train_X_max"], dtype=float)
    except (KeyError, TypeError, ValueError):
        return []
    sentinels = tuple(float(s) for s in sentinels)
    findings = []
    empty = np.empty(0, dtype=np.intp)
    for c, name in enumerate(names):
        ends = [v for v in (low[c], high[c]) if v in sentinels]
        if ends:
            findings.append(Finding(name, "sentinel", empty, "a sentinel (%s) as its training %s"
                                    % (", ".join("%g" % v for v in ends),
                                       "minimum" if low[c] in ends else "maximum")))
            continue
        if not std[c] > 0:
            continue
        reach = max(high[c] - mean[c], mean[c] - low[c]) / std[c]
        if reach > k:
            findings.append(Finding(name, "far", empty,
                                    "a training range %.6g to %.6g that reaches %.3g standard "
                                    "deviations from its mean %.6g" % (low[c], high[c], reach,
                                                                       mean[c])))
    return findings
