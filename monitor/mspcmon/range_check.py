"""Scored data against the training range of each variable ("Train_X_min"
to "Train_X_max" of the document): how many rows lie outside it, on which
side and how far. A value far outside what the model was trained on (a
sentinel, a unit mix-up) makes every statistic of its row meaningless,
however large."""
import collections
import json

import numpy as np

from mspcmon.document import DOCUMENT_ROUNDING

# A value is far outside its training range beyond this many times the
# range's width: further than a fault moves a variable in the Tennessee
# Eastman sets (a step of the cooling water takes the reactor temperature
# 1.5 widths out), as near as a sentinel or a unit mix-up never is.
FAR_SPANS = 2.0


class Outside(collections.namedtuple("Outside", (
        "name", "low", "high", "below", "above", "furthest_below", "furthest_above", "rows"))):
    """One variable's values outside its training range [low, high]:
    below and above: rows under low and over high; furthest_below and
    furthest_above: the largest distance (0.0 when none); rows: the rows
    scored (with a sample of this variable)."""

    @property
    def share(self):
        return (self.below + self.above) / float(self.rows) if self.rows else 0.0

    @property
    def span(self):
        return self.high - self.low

    @property
    def far(self):
        """Outside by more than FAR_SPANS training spans (or, for a variable
        that never moved in training, at all)."""
        return max(self.furthest_below, self.furthest_above) > FAR_SPANS * max(self.span, 0.0)

    def text(self):
        sides = []
        if self.above:
            sides.append("%.6g above its training maximum (%.6g) on %d rows"
                         % (self.furthest_above, self.high, self.above))
        if self.below:
            sides.append("%.6g below its training minimum (%.6g) on %d rows"
                         % (self.furthest_below, self.low, self.below))
        return "%s: up to %s (%.1f %% of rows)" % (self.name, "; up to ".join(sides),
                                                   100.0 * self.share)


def training_range(document, n):
    """(min, max) of every variable over the training data, from the
    document's "Train_X_min" and "Train_X_max" (a mapping or the text);
    None when it lacks them."""
    if isinstance(document, str):
        document = json.loads(document)
    try:
        low = np.array(document["Train_X_min"], dtype=float).reshape(n)
        high = np.array(document["Train_X_max"], dtype=float).reshape(n)
    except (KeyError, TypeError, ValueError):
        return None
    return low, high


def outside_training_range(document, matrix, names):
    """An Outside per variable with values outside its training range, in
    column order; None when the document has no training range. The range
    is written rounded: a value within that rounding of it is inside."""
    matrix = np.asarray(matrix, dtype=float)
    span = training_range(document, matrix.shape[1])
    if span is None:
        return None
    low, high = span
    found = []
    with np.errstate(invalid="ignore"):
        for c, name in enumerate(names):
            column = matrix[:, c]
            present = ~np.isnan(column)
            under = low[c] - column[present]
            over = column[present] - high[c]
            slack = DOCUMENT_ROUNDING + 1e-12 * max(abs(low[c]), abs(high[c]))
            below, above = int((under > slack).sum()), int((over > slack).sum())
            if below or above:
                found.append(Outside(name, float(low[c]), float(high[c]), below, above,
                                     float(under.max()) if below else 0.0,
                                     float(over.max()) if above else 0.0,
                                     int(present.sum())))
    return found


def write_ranges(path, found):
    """Writes one row per variable outside its training range (ranges.csv,
    beside scores.csv: its columns stay as other programs read them)."""
    import csv

    with open(str(path), "w", encoding="utf-8", newline="") as out:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(["variable", "train_min", "train_max", "rows_below", "rows_above",
                         "share_outside", "furthest_below", "furthest_above"])
        for item in found:
            writer.writerow([item.name, repr(item.low), repr(item.high), item.below, item.above,
                             repr(item.share), repr(item.furthest_below),
                             repr(item.furthest_above)])
