"""A model on disk: its document and, beside it, its companion file; and
training through mspcfit's own entries with both written together."""
import json
import os

import warnings

from mspcmon import companion, kinds, screening
from mspcmon.document import from_document
from mspcmon.jsonvalues import parse
from mspcmon.request_probe import DEFAULT_HOLE_INTERVALS
from mspcmon.warning_types import MonitoringWarning


def load(document_path, companion_path=None, limits_path=None):
    """The model of the document file `document_path`, with its companion
    (default: companion.default_path(document_path), read when it exists)
    and, when given, a limits file or companion whose limits replace the
    document's. OSError when a file cannot be read; ValueError when one is
    not what it should be (a companion of another document among them).
    A document of another kind of model (mspcmon.kinds) is read by its
    kind's reader, which keeps its own files. The sensor checks kept
    beside the document (model.sensors.json), when there are, come with the
    model (Model.sensor_checks); checks of another document are left out,
    said in a MonitoringWarning."""
    document_text = _read_text(document_path)
    if kinds.names_a_kind(document_text):
        return kinds.read(parse(document_text, str(document_path)), str(document_path))
    if companion_path is None:
        candidate = companion.default_path(document_path)
        companion_path = candidate if os.path.exists(candidate) else None
    companion_text = _read_text(companion_path) if companion_path is not None else None
    limits_text = _read_text(limits_path) if limits_path is not None else None
    model = from_document(document_text, limits=limits_text, companion=companion_text)
    return _with_sensor_checks(model, document_path, document_text)


def _with_sensor_checks(model, document_path, document_text):
    """`model` with the sensor checks kept beside its document
    (mspcmon.sensor_checks.default_path), checked against the document's
    text; the model as it is when there are none, and, said in a
    MonitoringWarning, when they are not this document's (a side file
    left from an earlier fit must not stop the model from loading)."""
    from mspcmon import sensor_checks

    path = sensor_checks.default_path(document_path)
    if not os.path.exists(path):
        return model
    try:
        checks = sensor_checks.read(_read_text(path), document_text)
        if model.names is not None and tuple(checks.names) != tuple(model.names):
            raise ValueError("they are of the variables %s, the model's are %s"
                             % (", ".join(checks.names[:5]), ", ".join(model.names[:5])))
    except ValueError as error:
        warnings.warn("%s: the sensor checks beside the document are not used: %s"
                      % (path, " ".join(str(error).split())), MonitoringWarning, stacklevel=3)
        return model
    return model.replaced(sensor_checks=checks)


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


class HolesError(ValueError):
    """A training request whose spans hold stretches without stored samples
    that the history service would fill; the message is the report."""


def train(info, document_path, cleaned=False, companion_path=None, accept_outliers=False,
          holes=None, hole_intervals=DEFAULT_HOLE_INTERVALS, service=True):
    """Trains a model through mspcfit.main (cleaned=False) or
    mspcfit.clearmain (cleaned=True) on the training request `info`, and
    writes its document (exactly the text the entry returned) and its
    companion (variable names from "points", the request as source, the
    rows after cleaning when clearmain reports them). Returns the model.

    clearmain's failure result [{"CleanOrNot": false}] raises ValueError
    and writes nothing; main's exceptions pass through. A document whose
    training range holds a sentinel or reaches far beyond its spread
    (mspcmon.screening.screen_document: sentinels or far values in the
    history) raises ValueError and writes nothing, unless accept_outliers.

    Holes: the history service (`service`: True for config._VOR_IP, as the
    trainer reads it, or "host[:port]") is asked first for the stretches of
    the spans longer than `hole_intervals` intervals in which a point has
    no stored sample, which it would fill with a straight line or a held
    value. With any, holes=None raises HolesError with the report and writes
    nothing; holes="skip" trains on the spans cut around them (said in a
    MonitoringWarning); holes="keep" trains on the request as it stands
    (said too). A service that cannot tell (the plant's) is not asked again;
    check_request(info, service=...) looks at its values instead."""
    import mspcfit

    if holes not in (None, "skip", "keep"):
        raise ValueError("train: holes=%r, expected None, \"skip\" or \"keep\"" % (holes,))
    names = _points_of(info)
    info = _handle_holes(info, names, holes, hole_intervals, service)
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


def _handle_holes(info, names, holes, hole_intervals, service):
    """`info`, or a copy with its spans cut around the holes (holes="skip");
    HolesError when it has holes and holes is None."""
    from mspcmon import history, request_probe

    import requests

    train_data = info["Train_Data"]
    try:
        spans = history.split_spans(train_data["time"])
        interval = train_data["interval"]
        total = sum(history.grid_rows(history.parse_stamp(a), history.parse_stamp(b),
                                      float(interval)) for a, b in spans)
    except (KeyError, TypeError, ValueError, AttributeError):
        return info  # the trainer names what it cannot read
    try:
        found = request_probe.find_holes(service, names, spans, interval, hole_intervals)
    except requests.RequestException:
        return info  # the trainer's own request says what failed
    if not found:
        return info
    lines = [request_probe.holes_message(p, h, spans, total, hole_intervals)
             for p, h in found.items()]
    if holes is None:
        raise HolesError("train: the request's spans hold stretches without stored samples; "
                         + "; ".join(lines))
    if holes == "keep":
        warnings.warn("train: kept the stretches without stored samples (holes=\"keep\"): "
                      + "; ".join(lines), MonitoringWarning, stacklevel=3)
        return info
    cut = cut_spans(spans, [h for hs in found.values() for h in hs])
    if not cut:
        raise HolesError("train: no span is left once cut around the stretches without "
                         "stored samples; " + "; ".join(lines))
    time = ";".join("%s,%s" % span for span in cut)
    warnings.warn("train: cut the spans around %d stretch(es) without stored samples of %d "
                  "point(s) (holes=\"skip\"): \"time\" is now %r"
                  % (sum(len(h) for h in found.values()), len(found), time),
                  MonitoringWarning, stacklevel=3)
    changed = dict(info)
    changed["Train_Data"] = dict(train_data, time=time)
    return changed


def cut_spans(spans, holes):
    """The spans ((start, end) texts) without the holes (of any point): each
    span cut at every hole's first and last instant, which are stored
    samples or the span's own ends; pieces of a single instant are left out."""
    from mspcmon.history import parse_stamp

    pieces = []
    for position, (start, end) in enumerate(spans):
        inside = sorted((parse_stamp(h.start), parse_stamp(h.end), h.start, h.end)
                        for h in holes if h.span == position)
        at, at_text = parse_stamp(start), start
        for first, last, first_text, last_text in inside:
            if first > at:
                pieces.append((at_text, first_text))
            if last > at:
                at, at_text = last, last_text
        if parse_stamp(end) > at:
            pieces.append((at_text, end))
    return pieces
