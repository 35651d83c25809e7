"""Sample tables in CSV: reading the data to fit or score, writing the
per-row statistics.

The data format is the one the history service imports: a header of column
names, then one row per sampling instant. When the first column is named
"time" it holds the instants (kept as text); every other column is a
variable, in the order of the model. An empty cell is a missing sample (NaN);
a blank line is skipped, as the service's import skips it.

Cells are read as Python's float() reads them. A table is read in two
passes over the file, neither of which holds more than a piece of it: the
first checks every line's cell count and counts the rows, the second parses
the numbers with pandas' C reader straight into the m x n float64 matrix, a
piece of rows at a time. When that reader refuses a cell (one float() may
still read, or not), the file is read once more cell by cell into the same
matrix, which names the line and column of a bad cell.
"""
import csv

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

    def __eq__(self, other):
        return list(self) == list(other)

    def __ne__(self, other):
        return not self == other

    __hash__ = None

    def __repr__(self):
        return "Stamps(%r)" % (list(self),)

    @staticmethod
    def _text(value):
        return value.decode("ascii") if isinstance(value, bytes) else value


def read_table(path):
    """Reads a sample table; raises TableError naming the bad line or cell."""
    try:
        header, skipped, rows = _survey(path)
        has_time = bool(header) and header[0].strip() == TIME_COLUMN
        names = header[1:] if has_time else header
        if not names:
            raise TableError("%s: the header names no variable column" % path)
        values = np.empty((rows, len(names)))
        try:
            stamps = _parse_fast(path, skipped, values, len(header), has_time)
        except (ValueError, TypeError):  # a cell pandas' reader does not take
            stamps = _parse_exactly(path, values, header, has_time)
    except (OSError, UnicodeDecodeError, csv.Error) as error:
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


def _parse_fast(path, skipped, values, columns, has_time):
    """Fills `values` by pandas' C reader piece by piece, converting as
    exactly as Python's float(); returns the stamps or None. Raises
    ValueError or TypeError for a cell it does not take."""
    if len(values) == 0:
        return Stamps([]) if has_time else None
    import pandas

    first = 1 if has_time else 0
    dtypes = dict((c, np.float64) for c in range(first, columns))
    if has_time:
        dtypes[0] = object
    pieces = []
    done = 0
    exact = {}
    if int(pandas.__version__.split(".")[0]) < 3:
        # Before pandas 3 only the round-trip conversion (Python's own) is
        # exact; from 3 on the default one is, and the option is deprecated.
        exact["float_precision"] = "round_trip"
    reader = pandas.read_csv(str(path), header=None, skiprows=skipped, dtype=dtypes,
                             encoding="utf-8-sig", engine="c", skip_blank_lines=True,
                             keep_default_na=False, na_values=list(_MISSING),
                             skipinitialspace=True, chunksize=_PIECE_ROWS, **exact)
    try:
        for piece in reader:
            count = len(piece)
            if done + count > len(values):
                raise ValueError("more rows than the survey counted")
            values[done:done + count] = piece.iloc[:, first:].to_numpy(dtype=np.float64)
            if has_time:
                pieces.append(_held_stamps(piece.iloc[:, 0].to_numpy(dtype=object)))
            done += count
    finally:
        reader.close()  # also when a piece is refused half-way
    if done != len(values):
        raise ValueError("fewer rows than the survey counted")
    return _joined_stamps(pieces) if has_time else None


def _parse_exactly(path, values, header, has_time):
    """Fills `values` cell by cell as Python's float() reads each cell (a
    blank one is a missing sample), streaming: the slow path for the tables
    pandas' reader refuses. Raises TableError naming the first bad cell."""
    first = 1 if has_time else 0
    names = header[first:]
    pieces = []
    stamps = []
    row = 0
    with open(str(path), "r", encoding="utf-8-sig", newline="") as source:
        reader = csv.reader(source)
        seen_header = False
        for cells in reader:
            if len(cells) <= 1 and not "".join(cells).strip():
                continue  # a blank line, as the survey skips it
            if not seen_header:
                seen_header = True
                continue
            for c, cell in enumerate(cells[first:]):
                values[row, c] = _number(cell, path, reader.line_num, names[c])
            if has_time:
                stamps.append(cells[0])
                if len(stamps) == _PIECE_ROWS:
                    pieces.append(_held_stamps(stamps))
                    stamps = []
            row += 1
    if row != len(values):
        raise TableError("%s: %d rows read, %d lines counted (a quoted cell across lines?)"
                         % (path, row, len(values)))
    if not has_time:
        return None
    pieces.append(_held_stamps(stamps))
    return _joined_stamps(pieces)


def _number(cell, path, line, name):
    text = cell.strip()
    if text in _MISSING:
        return np.nan
    try:
        return float(text)
    except ValueError:
        raise TableError("%s, line %d, column %r: %r is not a number" % (path, line, name, cell))


def _held_stamps(texts):
    """The stamps of a piece as ASCII bytes, or as texts when some are not."""
    texts = np.array(["" if not isinstance(text, str) else text for text in texts],
                     dtype=object)
    try:
        return texts.astype("S")
    except UnicodeEncodeError:
        return texts


def _joined_stamps(pieces):
    return Stamps(np.concatenate(pieces) if pieces else np.empty(0, dtype="S1"))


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


def write_sensors(path, header, rows):
    """The sensor table (mspcmon.sensor_events.table_rows) as CSV."""
    with open(str(path), "w", encoding="utf-8", newline="") as out:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(header)
        writer.writerows(rows)
