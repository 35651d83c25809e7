"""Sample tables in CSV: reading the data to fit or score, writing the
per-row statistics.

The data format is the one the history service imports: a header of column
names, then one row per sampling instant. When the first column is named
"time" it holds the instants (kept as text); every other column is a
variable, in the order of the model. An empty cell is a missing sample (NaN).
"""
import csv

import numpy as np

TIME_COLUMN = "time"


class TableError(ValueError):
    """A CSV file that cannot be read as a sample table; the message names
    the file, the line and the column."""


class Table(object):
    """names: the variable names; stamps: list of texts or None; values: the
    m x n float64 matrix."""

    def __init__(self, names, stamps, values):
        self.names = names
        self.stamps = stamps
        self.values = values


def read_table(path):
    """Reads a sample table; raises TableError naming the bad cell."""
    try:
        with open(str(path), "r", encoding="utf-8-sig", newline="") as source:
            rows = list(csv.reader(source))
    except (OSError, UnicodeDecodeError, csv.Error) as error:
        raise TableError("%s: cannot read the file: %s" % (path, error))
    if not rows:
        raise TableError("%s: the file is empty; expected a header of column names" % path)
    header = rows[0]
    has_time = bool(header) and header[0].strip() == TIME_COLUMN
    names = header[1:] if has_time else header
    if not names:
        raise TableError("%s: the header names no variable column" % path)
    first = 1 if has_time else 0
    values = np.empty((len(rows) - 1, len(names)))
    stamps = [] if has_time else None
    for r, row in enumerate(rows[1:]):
        line = r + 2
        if len(row) != len(header):
            raise TableError("%s, line %d: %d cells, expected %d as in the header"
                             % (path, line, len(row), len(header)))
        if has_time:
            stamps.append(row[0])
        for c, cell in enumerate(row[first:]):
            values[r, c] = _number(cell, path, line, names[c])
    return Table(names, stamps, values)


def _number(cell, path, line, name):
    text = cell.strip()
    if not text:
        return np.nan
    try:
        return float(text)
    except ValueError:
        raise TableError("%s, line %d, column %r: %r is not a number" % (path, line, name, cell))


def write_statistics(path, labels, label_name, statistics, alarms, level):
    """Writes one row per sample: its label (time or row number), T2, Q,
    phi95, phi99, whether it was estimated from the variables present, and
    the alarm flags at `level`. Numbers are written so that they read back
    exactly; NaN as "nan"."""
    columns = ["T2", "Q", "phi95", "phi99"]
    flags = ["T2", "Q", "phi"]
    estimated = statistics.get("estimated")
    with open(str(path), "w", encoding="utf-8", newline="") as out:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow([label_name] + columns + ["estimated"]
                        + ["alarm_%s_%s" % (f, level) for f in flags])
        for i, label in enumerate(labels):
            writer.writerow([label] + [repr(float(statistics[c][i])) for c in columns]
                            + [int(bool(estimated[i])) if estimated is not None else 0]
                            + [int(bool(alarms[f][i])) for f in flags])


def write_windows(path, labels, found, index):
    """Writes one row per alarm window: its number, first and last row
    labels, rows, alarm rows, its three largest mean contributions of
    `index` over the window (variable and value), then the three largest
    at its onset (mean over the onset rows; the first is its headline)."""
    header = ["window", "first", "last", "rows", "alarm_rows"]
    for rank in (1, 2, 3):
        header += ["top%d" % rank, "rbc%d_%s" % (rank, index)]
    for rank in (1, 2, 3):
        header += ["onset_top%d" % rank, "onset_rbc%d_%s" % (rank, index)]
    with open(str(path), "w", encoding="utf-8", newline="") as out:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(header)
        for number, window in enumerate(found, 1):
            row = [number, labels[window.start], labels[window.stop - 1],
                   window.stop - window.start, window.alarm_rows]
            for top in (window.top, window.onset_top):
                for name, value in (list(top[:3]) + [("", None)] * 3)[:3]:
                    row += [name, "" if value is None else repr(float(value))]
            writer.writerow(row)
