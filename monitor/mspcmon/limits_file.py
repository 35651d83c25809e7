"""The limits file: a model's limits (calibrated or the document's) as a small
JSON text of its own, kept beside the document, which is never changed."""
import collections
import collections.abc
import json
import math

from mspcmon.indices import INDICES, LEVELS
from mspcmon.jsonvalues import is_number, parse

# What a limits file says it is.
LIMITS_KIND = "mspcmon.limits"

# The estimator of calibrated limits, as a limits file names it.
LIMITS_ESTIMATOR = "order statistic of rank ceil(level * (m + 1))"


def text(n_variables, k, limits, calibration):
    """The limits file of a model of n_variables and k components whose
    limits are `limits` (index -> level -> float, NaN for no limit) and
    whose calibration record is `calibration` (None: the document's)."""
    content = collections.OrderedDict()
    content["kind"] = LIMITS_KIND
    content["n_variables"] = n_variables
    content["k"] = k
    content["calibration_rows"] = calibration["rows"] if calibration is not None else None
    content["estimator"] = calibration["estimator"] if calibration is not None else None
    for index in INDICES:
        content[index] = collections.OrderedDict(
            (level, None if math.isnan(limits[index][level]) else limits[index][level])
            for level in LEVELS)
    return json.dumps(content)


def read(limits, n, k):
    """The limits and calibration record of a limits file for a model of n
    variables and k components."""
    if isinstance(limits, str):
        limits = parse(limits, "the limits file")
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
            if value is not None and (not is_number(value) or not value > 0):
                raise ValueError("the limits file's %s limit at %s %% is %r, expected a "
                                 "positive number or null" % (index, level, value))
            read[index][level] = float("nan") if value is None else float(value)
    calibration = None
    if limits.get("calibration_rows") is not None:
        calibration = {"rows": limits["calibration_rows"],
                       "estimator": limits.get("estimator") or LIMITS_ESTIMATOR}
    return read, calibration
