"""What trained a model, as its companion's "source" records it for a fit
on a table: the rows, the first and last stamps, a digest of the training
matrix and a sketch of its rows; and whether data given to calibrate the
model hold those rows (limits set on the training rows come out too
tight: the model fits them better than any new data).

The sketch is the SKETCH_SIZE smallest of the rows' 64-bit hashes (a
bottom-k sketch): when calibration data hold a share s of the training
rows, about s * SKETCH_SIZE of the sketch's hashes are among theirs.
Cost: one hash a row (some 1 s for a million rows), 32 hashes stored.
"""
import hashlib

import numpy as np

SKETCH_SIZE = 32


def matrix_digest(values):
    """The SHA-256 (hex) of the matrix as little-endian doubles, row by row."""
    data = np.ascontiguousarray(values, dtype="<f8")
    return hashlib.sha256(data.tobytes()).hexdigest()


def row_hashes(values):
    """The 64-bit hash of every row (its doubles, little-endian), as hex."""
    data = np.ascontiguousarray(values, dtype="<f8")
    return [hashlib.blake2b(row.tobytes(), digest_size=8).hexdigest() for row in data]


def record(path, values, stamps=None):
    """The "source" of a model fitted on the table at `path`: its rows, its
    first and last stamps (when it has them), the matrix's digest and the
    sketch of its rows."""
    source = {"csv": str(path), "rows": int(values.shape[0]), "sha256": matrix_digest(values)}
    if stamps is not None and len(stamps):
        source["first"] = stamps[0]
        source["last"] = stamps[-1]
    source["row_sketch"] = sorted(set(row_hashes(values)))[:SKETCH_SIZE]
    return source


def training_overlap(source, values):
    """The warning for calibration data that hold the model's training rows
    (None when they hold none of the sketch, or the source does not tell)."""
    if not isinstance(source, dict):
        return None
    where = "%s, %s rows" % (source.get("csv"), source.get("rows"))
    if source.get("first") is not None:
        where += ", %s to %s" % (source.get("first"), source.get("last"))
    if source.get("sha256") == matrix_digest(values):
        return ("the calibration rows are the model's training rows (%s): limits set on them "
                "come out too tight; calibrate on other normal data" % where)
    sketch = source.get("row_sketch")
    if not isinstance(sketch, list) or not sketch:
        return None
    found = len(set(sketch) & set(row_hashes(values)))
    if not found:
        return None
    return ("the calibration data hold about %.0f %% of the model's training rows (%s): "
            "limits set on them come out too tight; calibrate on other normal data"
            % (100.0 * found / len(sketch), where))
