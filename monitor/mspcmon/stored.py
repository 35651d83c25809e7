"""A model on disk: its document and, beside it, its companion file; and
training through mspcfit's own entries with both written together."""
import json
import os

from mspcmon import companion, screening
from mspcmon.document import from_document


def load(document_path, companion_path=None, limits_path=None):
    """The model of the document file `document_path`, with its companion
    (default: companion.default_path(document_path), read when it exists)
    and, when given, a limits file or companion whose limits replace the
    document's. OSError when a file cannot be read; ValueError when one is
    not what it should be (a companion of another document among them)."""
    document_text = _read_text(document_path)
    if companion_path is None:
        candidate = companion.default_path(document_path)
        companion_path = candidate if os.path.exists(candidate) else None
    companion_text = _read_text(companion_path) if companion_path is not None else None
    limits_text = _read_text(limits_path) if limits_path is not None else None
    return from_document(document_text, limits=limits_text, companion=companion_text)


def _read_text(path):
    with open(str(path), "r", encoding="utf-8", newline="") as handle:
        return handle.read()


def _points_of(info):
    try:
        points = info["Train_Data"]["points"]
    except (KeyError, TypeError):
        raise ValueError("train: the request has no \"Train_Data\" -> \"points\"")
    if not isinstance(points, str):
        raise ValueError("train: \"points\" is %r, expected the point names separated by ','"
                         % (points,))
    return points.split(",")


def train(info, document_path, cleaned=False, companion_path=None, accept_outliers=False):
    """Trains a model through mspcfit.main (cleaned=False) or
    mspcfit.clearmain (cleaned=True) on the training request `info`, and
    writes its document (exactly the text the entry returned) and its
    companion (variable names from "points", the request as source, the
    rows after cleaning when clearmain reports them). Returns the model.

    clearmain's failure result [{"CleanOrNot": false}] raises ValueError
    and writes nothing; main's exceptions pass through. A document whose
    training range holds a sentinel or reaches far beyond its spread
    (mspcmon.screening.screen_document: sentinels or far values in the
    history) raises ValueError and writes nothing, unless accept_outliers."""
    import mspcfit

    names = _points_of(info)
    text = (mspcfit.clearmain if cleaned else mspcfit.main)(info)
    if text is None:
        raise ValueError("train: %s returned no document (k exceeds the number of points)"
                         % ("clearmain" if cleaned else "main"))
    parsed = json.loads(text)
    if not isinstance(parsed, dict):
        raise ValueError("train: clearmain gave its failure result %s: the request or the "
                         "cleaning service failed (set config._WARN_FAILURES for the reason)"
                         % text)
    findings = screening.screen_document(parsed, names)
    if findings and not accept_outliers:
        raise ValueError(
            "train: the training history holds values that are no measurement: %s; mark them "
            "missing or leave their span out of \"time\", or pass accept_outliers=True"
            % "; ".join("point %r: %s" % (f.column, f.detail) for f in findings))
    rows = parsed.get("AfterCleanSamNum") if cleaned else None
    named = from_document(text).replaced(
        names=names, training_rows=rows if isinstance(rows, int) else None,
        source=_source_of(info, cleaned))
    named.save(document_path, companion_path)
    return named


def _source_of(info, cleaned):
    return {"entry": "clearmain" if cleaned else "main",
            "request": json.loads(json.dumps(info, default=str))}
