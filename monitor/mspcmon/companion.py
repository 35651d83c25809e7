"""The companion file of a model document: what mspcmon knows of a model
beyond its document, which stays byte for byte as mspcfit wrote it (other
programs read it).

One JSON object of its own kind::

    {"kind": "mspcmon.companion", "version": 1,
     "document_sha256": <hex digest of the document's UTF-8 text>,
     "n_variables": n, "k": k,
     "names": [the variable names in column order] or null,
     "rows": <training rows> or null,
     "source": <the training request or a description of the data> or null,
     "limits": <a limits file (mspcmon.limits_file)> or null,
     "fitting": <how the training data's gaps were completed>,
     "excluded": <the training rows left out and why>}

"limits" holds the calibrated limits when there are some; "fitting" is
written only for a model fitted on data with gaps (mspcmon.gaps.record:
"missing": "em", the share missing, the iterations and tolerance, whether
it converged), whose document is the plain document of the completed data; a companion
whose digest is not that of the document beside it is refused, so that a
companion never lends its names or limits to another model.
"""
import collections
import collections.abc
import hashlib
import json
import os

from mspcmon import limits_file
from mspcmon.jsonvalues import parse
from mspcmon.variable_names import checked_names

COMPANION_KIND = "mspcmon.companion"
COMPANION_VERSION = 1


def default_path(document_path):
    """Where the companion of the document `document_path` is kept:
    model.json -> model.companion.json, any other name + .companion.json."""
    document_path = str(document_path)
    root, extension = os.path.splitext(document_path)
    if extension.lower() == ".json":
        return root + ".companion.json"
    return document_path + ".companion.json"


def document_digest(document_text):
    """The SHA-256 (hex) of the document's text as UTF-8."""
    return hashlib.sha256(document_text.encode("utf-8")).hexdigest()


def text(document_text, n_variables, k, names, rows, source, limits, calibration,
         fitting=None, excluded=None):
    """The companion of a model: `limits` (index -> level -> float, NaN for
    no limit) are written only when `calibration` records a calibration,
    `fitting` and `excluded` only when they are not None."""
    content = collections.OrderedDict()
    content["kind"] = COMPANION_KIND
    content["version"] = COMPANION_VERSION
    content["document_sha256"] = document_digest(document_text)
    content["n_variables"] = n_variables
    content["k"] = k
    content["names"] = list(names) if names is not None else None
    content["rows"] = rows
    content["source"] = source
    content["limits"] = (json.loads(limits_file.text(n_variables, k, limits, calibration))
                         if calibration is not None else None)
    if fitting is not None:
        content["fitting"] = fitting
    if excluded is not None:
        content["excluded"] = excluded
    return json.dumps(content, default=str)


def is_companion(content):
    return isinstance(content, collections.abc.Mapping) and content.get("kind") == COMPANION_KIND


class Companion(object):
    """What a companion file lends its model: names (tuple or None), rows,
    source, limits with their calibration record (None and None when it
    holds none) and the fitting record (None for complete training data)."""

    def __init__(self, names, rows, source, limits, calibration, fitting=None, excluded=None):
        self.names = names
        self.rows = rows
        self.source = source
        self.limits = limits
        self.calibration = calibration
        self.fitting = fitting
        self.excluded = excluded


def read(companion, document_text, n, k):
    """The Companion of a companion file (its text or parsed mapping) for
    the document `document_text` of n variables and k components; ValueError
    when it is not one, or is another document's."""
    if isinstance(companion, str):
        companion = parse(companion, "the companion file")
    if not is_companion(companion):
        raise ValueError("the companion file must be a JSON object with \"kind\": %r"
                         % COMPANION_KIND)
    if document_text is None:
        raise ValueError("a companion file is checked against the document's text: pass "
                         "the document as text, not as a parsed mapping")
    digest = document_digest(document_text)
    if companion.get("document_sha256") != digest:
        raise ValueError("the companion file belongs to another document: its "
                         "\"document_sha256\" is %r, the document's SHA-256 is %s"
                         % (companion.get("document_sha256"), digest))
    if companion.get("n_variables") != n or companion.get("k") != k:
        raise ValueError("the companion file is for %r variables and k = %r, the document "
                         "has %d variables and k = %d"
                         % (companion.get("n_variables"), companion.get("k"), n, k))
    names = companion.get("names")
    if names is not None:
        names = checked_names(names, n, "the companion file's \"names\"")
    limits, calibration = None, None
    if companion.get("limits") is not None:
        limits, calibration = limits_file.read(companion["limits"], n, k)
    fitting = companion.get("fitting")
    if fitting is not None and not isinstance(fitting, collections.abc.Mapping):
        raise ValueError("the companion file's \"fitting\" is %r, expected an object (how "
                         "the training data's gaps were completed) or null" % (fitting,))
    excluded = companion.get("excluded")
    if excluded is not None and not isinstance(excluded, collections.abc.Mapping):
        raise ValueError("the companion file's \"excluded\" is %r, expected an object (the "
                         "training rows left out) or null" % (excluded,))
    return Companion(names, companion.get("rows"), companion.get("source"), limits,
                     calibration, dict(fitting) if fitting is not None else None,
                     dict(excluded) if excluded is not None else None)
