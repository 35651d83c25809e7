"""Sample tables in CSV: reading the data to fit or score, writing the
per-row statistics.

The data format is the one the history service imports: a header of column
names, then one row per sampling instant. When the first column is named
"time" it holds the instants (kept as text); every other column is a
variable, in the order of the model. An empty cell is a missing sample (NaN);
a blank line is skipped, as the service's import skips it.

A table is read in two passes over the file, neither of which holds more
than a piece of it: the first checks every line's cell count and counts the
rows, the second parses the numbers with pandas' C reader straight into the
m x n float64 matrix, a piece of rows at a time. Only when that reader
refuses a cell is the file read once more, cell by cell, to name the line
and column of the first bad one.
"""
import csv
import math

import numpy as np

TIME_COLUMN = "time"
# Rows parsed at a time: pandas' pieces, small beside the matrix they fill.
_PIECE_ROWS = 65536
# Texts read as a missing sample besides the empty cell (Python's float()
# reads them as NaN, and earlier versions of this reader took them so).
_MISSING = ("", "nan", "NaN")


class TableError(ValueError):
    """A CSV file that cannot be read as a sample table; the message names
    the file, the line and the column."""


class Table(object):
    """names: the variable names; stamps: a sequence of texts or None;
    values: the m x n float64 matrix."""

    def __init__(self, names, stamps, values):
        self.names = names
        self.stamps = stamps
        self.values = values


class Stamps(object):
    """The instants of a table's rows, a sequence of texts held as one byte
    string each where they are ASCII (the stamps' usual form): two million
    of them take some 40 MB instead of the 150 MB of Python texts."""

    def __init__(self, held):
        self._held = held

    def __len__(self):
        return len(self._held)

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self._text(value) for value in self._held[index]]
        return self._text(self._held[index])

    def __iter__(self):
        for value in self._held:
            yield self._text(value)

    @staticmethod
    def _text(value):
        return value.decode("ascii") if isinstance(value, bytes) else value


def read_table(path):
    """Reads a sample table; raises TableError naming the bad line or cell."""
    try:
        header, skipped, rows = _survey(path)
    except (OSError, UnicodeDecodeError, csv.Error) as error:
        raise TableError("%s: cannot read the file: %s" % (path, error))
    has_time = bool(header) and header[0].strip() == TIME_COLUMN
    names = header[1:] if has_time else header
    if not names:
        raise TableError("%s: the header names no variable column" % path)
    try:
        values, stamps = _parse(path, skipped, rows, len(header), has_time)
    except TableError:
        raise
    except ValueError as error:  # a cell pandas' reader does not take as a number
        _raise_bad_cell(path, header, has_time)
        raise TableError("%s: %s" % (path, " ".join(str(error).split())))
    except (OSError, UnicodeDecodeError) as error:
        raise TableError("%s: cannot read the file: %s" % (path, error))
    return Table(names, stamps, values)


def _survey(path):
    """(header cells, lines up to and including the header, data rows):
    one pass that checks every data line's cell count."""
    header = None
    skipped = 0
    rows = 0
    with open(str(path), "r", encoding="utf-8-sig", newline="") as source:
        for number, line in enumerate(source, 1):
            if not line.strip():
                continue
            if header is None:
                header = _cells(line)
                skipped = number
                continue
            count = line.count(",") + 1 if '"' not in line else len(_cells(line))
            if count != len(header):
                raise TableError("%s, line %d: %d cells, expected %d as in the header"
                                 % (path, number, count, len(header)))
            rows += 1
    if header is None:
        raise TableError("%s: the file is empty; expected a header of column names" % path)
    return header, skipped, rows


def _cells(line):
    return next(csv.reader([line]))


def _parse(path, skipped, rows, columns, has_time):
    """(matrix, stamps or None) parsed by pandas' C reader piece by piece."""
    import pandas

    first = 1 if has_time else 0
    dtypes = dict((c, np.float64) for c in range(first, columns))
    if has_time:
        dtypes[0] = object
    values = np.empty((rows, columns - first))
    if rows == 0:
        return values, (Stamps([]) if has_time else None)
    pieces = []
    done = 0
    reader = pandas.read_csv(str(path), header=None, skiprows=skipped, dtype=dtypes,
                             encoding="utf-8-sig", engine="c", skip_blank_lines=True,
                             keep_default_na=False, na_values=list(_MISSING),
                             skipinitialspace=True, float_precision="round_trip",
                             chunksize=_PIECE_ROWS)
    for piece in reader:
        count = len(piece)
        if done + count > rows:
            raise TableError("%s: the reader found more rows than the file's %d lines"
                             % (path, rows))
        values[done:done + count] = piece.iloc[:, first:].to_numpy(dtype=np.float64)
        if has_time:
            pieces.append(_held_stamps(piece.iloc[:, 0].to_numpy(dtype=object)))
        done += count
    if done != rows:
        raise TableError("%s: the reader found %d rows in the file's %d lines"
                         % (path, done, rows))
    if not has_time:
        return values, None
    held = np.concatenate(pieces) if pieces else np.empty(0, dtype="S1")
    return values, Stamps(held)


def _held_stamps(texts):
    """The stamps of a piece as ASCII bytes, or as texts when some are not."""
    texts = np.array(["" if not isinstance(text, str) else text for text in texts],
                     dtype=object)
    try:
        return texts.astype("S")
    except UnicodeEncodeError:
        return texts


def _raise_bad_cell(path, header, has_time):
    """Raises the TableError naming the first cell that is no number."""
    first = 1 if has_time else 0
    with open(str(path), "r", encoding="utf-8-sig", newline="") as source:
        reader = csv.reader(source)
        seen_header = False
        for row in reader:
            if not "".join(row).strip():
                continue
            if not seen_header:
                seen_header = True
                continue
            for name, cell in zip(header[first:], row[first:]):
                if not _is_number(cell):
                    raise TableError("%s, line %d, column %r: %r is not a number"
                                     % (path, reader.line_num, name, cell))


def _is_number(cell):
    """Whether pandas' reader takes the cell as a number or a missing sample."""
    text = cell.lstrip()  # the reader skips the blanks before a cell only
    if text in _MISSING:
        return True
    try:
        value = float(text)
    except ValueError:
        return False
    spelt_infinite = text.strip().lower().lstrip("+-") in ("inf", "infinity")
    return "_" not in text and (math.isfinite(value) or spelt_infinite)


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
    labels, rows, alarm rows and its three largest mean contributions of
    `index` (variable and value)."""
    header = ["window", "first", "last", "rows", "alarm_rows"]
    for rank in (1, 2, 3):
        header += ["top%d" % rank, "rbc%d_%s" % (rank, index)]
    with open(str(path), "w", encoding="utf-8", newline="") as out:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(header)
        for number, window in enumerate(found, 1):
            row = [number, labels[window.start], labels[window.stop - 1],
                   window.stop - window.start, window.alarm_rows]
            for name, value in (list(window.top[:3]) + [("", None)] * 3)[:3]:
                row += [name, "" if value is None else repr(float(value))]
            writer.writerow(row)
