"""Loading a watched model: its document, its companion (names, calibrated
limits, checked against the document's SHA-256), a limits file when given,
and the point names of its columns; and telling when a file of it has been
replaced.

The points are the companion's names, in the model's column order; the
watch settings may name them too (then they must be the same points), and
must for a document without a companion.
"""
import hashlib
import json
import math
import os

import mspcmon


class LoadError(ValueError):
    """A model's files cannot be read or do not make a model for its
    points; the message is one line and names the file."""


class LoadedModel(object):
    """A model ready to score: `model` (mspcmon.Model), `names` (its points,
    in column order), `digest` (SHA-256 of the document text), the training
    range per variable and `stamp` (what identifies the files' versions)."""

    def __init__(self, model, names, digest, training, stamp):
        self.model = model
        self.names = names
        self.digest = digest
        self.training = training
        self.stamp = stamp

    def meta(self):
        """What the store keeps for the dashboard."""
        limits = self.model.limits
        return {"names": self.names, "digest": self.digest, "limits": limits,
                "k": self.model.k,
                "eigenvalues": [float(v) for v in getattr(self.model, "eigenvalues", ())],
                "calibrated": self.model.calibrated, "training": self.training}


def model_files(document_path, limits_path=None, companion_path=None):
    """The files a model is made of, whose replacement changes it: the
    document, its companion (default: the one beside it, whether it exists
    or not), its sensor checks (the same) and the limits file when there is
    one."""
    from mspcmon import companion, sensor_checks

    return ([document_path, companion_path or companion.default_path(document_path),
             sensor_checks.default_path(document_path)] +
            ([limits_path] if limits_path else []))


def file_stamp(paths):
    """(size, mtime_ns) of each file: changes when one is replaced."""
    stamp = []
    for path in paths:
        try:
            status = os.stat(path)
        except OSError:
            stamp.append(None)
            continue
        stamp.append((status.st_size, status.st_mtime_ns))
    return tuple(stamp)


def _read(path, what):
    try:
        with open(path, "r", encoding="utf-8") as source:
            return source.read()
    except (OSError, UnicodeDecodeError) as error:
        raise LoadError("%s: cannot read the %s: %s" % (path, what, error))


def _finite_list(doc, member, n):
    values = doc.get(member)
    if not isinstance(values, list) or len(values) != n:
        return None
    try:
        values = [float(v) for v in values]
    except (TypeError, ValueError):
        return None
    return [v if math.isfinite(v) else None for v in values]


def training_range(doc, n):
    """Per variable the training mean, standard deviation, minimum and
    maximum from the document (None where it has none)."""
    return {member: _finite_list(doc, source, n) for member, source in
            (("mean", "Train_X_mean"), ("std", "Train_X_std"), ("min", "Train_X_min"),
             ("max", "Train_X_max"))}


def load(document_path, points=None, limits_path=None, companion_path=None):
    """The LoadedModel of a document file with its companion (default: the
    one beside it, when it exists) and limits file, for `points` (None: the
    companion's names); LoadError with one line when a file cannot be read
    or does not fit."""
    stamp = file_stamp(model_files(document_path, limits_path, companion_path))
    text = _read(document_path, "document")
    try:
        # None: the companion beside the document, when there is one.
        model = mspcmon.load(document_path, companion_path, limits_path)
        parsed = json.loads(text)
    except RecursionError:  # a document or companion nested too deeply to read
        raise LoadError("%s: not a usable model: a file of it is nested too deeply to read"
                        % document_path)
    except (OSError, ValueError) as error:
        raise LoadError("%s: not a usable model: %s" % (document_path,
                                                        " ".join(str(error).split())))
    if hasattr(model, "assign") and model.rule is None:
        raise LoadError("%s: a model of modes given per row cannot be watched: the monitor "
                        "tells a row's mode by a rule on a point (fit it with a rule)"
                        % document_path)
    names = _points(model, points, document_path)
    training = training_range(parsed, model.n_variables)
    digest = hashlib.sha256(text.encode("utf-8")).hexdigest()
    return LoadedModel(model, names, digest, training, stamp)


def _points(model, points, document_path):
    """The points to fetch, in the model's column order."""
    if model.names is None:
        if points is None:
            raise LoadError("%s: the model has no companion with its variable names: name its "
                            "points in the watch settings" % document_path)
        if model.n_variables != len(points):
            raise LoadError("%s: the model has %d variables, the watch settings name %d "
                            "points" % (document_path, model.n_variables, len(points)))
        return list(points)
    names = list(model.names)
    if points is not None and sorted(points) != sorted(names):
        missing = sorted(set(names) - set(points))
        extra = sorted(set(points) - set(names))
        raise LoadError("%s: the watch settings' points are not the model's variables "
                        "(missing: %s; not in the model: %s)"
                        % (document_path, ", ".join(missing) or "none",
                           ", ".join(extra) or "none"))
    return names
