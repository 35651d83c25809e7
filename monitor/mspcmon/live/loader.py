"""Loading a watched model: its document, its limits and the point names of
its columns, and telling when a file of it has been replaced.

The point names come from the watch settings ("points", in column order);
the limits from a limits file written by Model.write_limits, when given.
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
                "k": self.model.k, "eigenvalues": [float(v) for v in self.model.eigenvalues],
                "calibrated": self.model.calibrated, "training": self.training}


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


def load(document_path, points, limits_path=None):
    """The LoadedModel of a document file (and limits file) for `points`;
    LoadError with one line when a file cannot be read or does not fit."""
    paths = [document_path] + ([limits_path] if limits_path else [])
    stamp = file_stamp(paths)
    text = _read(document_path, "document")
    limits = _read(limits_path, "limits file") if limits_path else None
    try:
        model = mspcmon.from_document(text, limits=limits)
    except ValueError as error:
        raise LoadError("%s: not a usable model: %s" % (document_path,
                                                        " ".join(str(error).split())))
    if model.n_variables != len(points):
        raise LoadError("%s: the model has %d variables, the watch settings name %d points"
                        % (document_path, model.n_variables, len(points)))
    training = training_range(json.loads(text), model.n_variables)
    digest = hashlib.sha256(text.encode("utf-8")).hexdigest()
    return LoadedModel(model, list(points), digest, training, stamp)
