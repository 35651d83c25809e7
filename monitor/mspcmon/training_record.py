"""What trained a model, as its companion's "source" records it for a fit
on a table: the rows, the first and last stamps, a digest of the training
matrix and a sketch of its rows; and whether data given to calibrate the
model hold those rows (limits set on the training rows come out too
tight: the model fits them better than any new data).

The sketch is the SKETCH_SIZE smallest of the rows' 64-bit hashes (a
bottom-k sketch): when calibration data hold a share s of the training
rows, about s * SKETCH_SIZE of the sketch's hashes are among theirs.
Cost: a few vectorised passes over the matrix, 32 hashes stored.
"""
import hashlib

import numpy as np

SKETCH_SIZE = 32


def matrix_digest(values):
    """The SHA-256 (hex) of the matrix as little-endian doubles, row by row."""
    data = np.ascontiguousarray(values, dtype="<f8")
    return hashlib.sha256(memoryview(data).cast("B")).hexdigest()  # no copy of the matrix


def row_hashes(values):
    """The 64-bit hash of every row (an array of uint64): its doubles' bits
    folded column by column through the splitmix64 finaliser. Vectorised:
    a few passes over the matrix, 8 bytes a row."""
    bits = np.ascontiguousarray(values, dtype="<f8").view(np.uint64)
    hashes = np.full(bits.shape[0], _SEED, dtype=np.uint64)
    for c in range(bits.shape[1]):
        hashes = _mixed(hashes ^ bits[:, c])
    return hashes


_SEED = np.uint64(0x9E3779B97F4A7C15)
_M1 = np.uint64(0xBF58476D1CE4E5B9)
_M2 = np.uint64(0x94D049BB133111EB)


def _mixed(z):
    with np.errstate(over="ignore"):
        z = (z ^ (z >> np.uint64(30))) * _M1
        z = (z ^ (z >> np.uint64(27))) * _M2
    return z ^ (z >> np.uint64(31))


def _sketch(values):
    return ["%016x" % h for h in np.unique(row_hashes(values))[:SKETCH_SIZE].tolist()]


def record(path, values, stamps=None):
    """The "source" of a model fitted on the table at `path`: its rows, its
    first and last stamps (when it has them), the matrix's digest and the
    sketch of its rows."""
    source = {"csv": str(path), "rows": int(values.shape[0]), "sha256": matrix_digest(values)}
    if stamps is not None and len(stamps):
        source["first"] = stamps[0]
        source["last"] = stamps[-1]
    source["row_sketch"] = _sketch(values)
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
    try:
        wanted = np.array([int(h, 16) for h in sketch], dtype=np.uint64)
    except (TypeError, ValueError, OverflowError):
        return None
    found = int(np.isin(wanted, row_hashes(values)).sum())
    if not found:
        return None
    return ("the calibration data hold about %.0f %% of the model's training rows (%s): "
            "limits set on them come out too tight; calibrate on other normal data"
            % (100.0 * found / len(sketch), where))
