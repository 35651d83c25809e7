"""Sample tables in CSV: reading the data to fit or score, writing the
per-row statistics.

The data format is the one the history service imports: a header of column
names, then one row per sampling instant. When the first column is named
"time" (or "Timestamp", "DateTime": TIME_NAMES), or is the column a
ReadOptions names, it holds the instants (kept as text); every other column
is a variable, in the order of the model. An empty cell is a missing sample
(NaN); a blank line is skipped, as the service's import skips it. A plant's
export is read with ReadOptions: other texts and numbers read as missing,
another separator and decimal mark, a units row after the header.

Cells are read as Python's float() reads them. A table is read in two
passes over the file, neither of which holds more than a piece of it: the
first checks every line's cell count, counts the rows and keeps each row's
line number (4 bytes a row, so that a fault is named by its line), the
second parses the numbers with pandas' C reader straight into the m x n
float64 matrix, a piece of rows at a time. When that reader refuses a cell
(one float() may still read, or not), or when the first pass saw a cell it
would read otherwise than float() (True or False, which it takes as 1 and
0 when a whole piece of a column is such), the file is read once more cell
by cell into the same matrix, which names the line and column of a bad
cell. Given a list for its problems, the reader goes on past every fault
and lists them all (the validate command).
"""
import array
import collections
import csv
import re

import numpy as np

TIME_COLUMN = "time"
# A first column of one of these names (case, spaces and "_" aside) holds
# the instants, as plant historians name it in their exports.
TIME_NAMES = ("time", "timestamp", "datetime")
# Rows parsed at a time: pandas' pieces, small beside the matrix they fill.
_PIECE_ROWS = 65536
# Texts read as a missing sample besides the empty cell (Python's float()
# reads them as NaN, and earlier versions of this reader took them so).
_MISSING = ("", "nan", "NaN")
# A word in a cell: a quality text of a historian ("Bad Input"), which the
# refusal says how to read as missing.
_WORD = re.compile(r"[A-Za-z]{2,}")
_BOOLEAN = re.compile(r"\s*(?:true|false)\s*$", re.IGNORECASE)


class TableError(ValueError):
    """A CSV file that cannot be read as a sample table; the message names
    the file, the line and the column."""


class Problem(collections.namedtuple("Problem", ("line", "column", "what", "fix", "kind",
                                                 "cell"))):
    """One fault of a table: its line (None: the whole file) and column
    (None: the whole line), what is wrong, how to mend it, its kind (a
    short key that groups problems of one cause) and the cell's text (None
    when the fault is not one cell's)."""

    def text(self, path):
        where = str(path)
        if self.line is not None:
            where += ", line %d" % self.line
        if self.column is not None:
            where += ", column %r" % (self.column,)
        return "%s: %s%s" % (where, self.what, "; " + self.fix if self.fix else "")


Problem.__new__.__defaults__ = (None,)


class ReadOptions(object):
    """How to read a plant's export.

    na_values: texts read as a missing sample besides the empty cell and
        "nan" (quality texts as "Bad Input"), and numbers (-9999): a text
        that float() reads is a number, matched by value.
    sep: the cell separator (one character); decimal: "." or ",".
    time_column: the name of the column of instants; None: the first
        column when its name is one of TIME_NAMES.
    units_row: True when the line after the header holds units, skipped.
    """

    def __init__(self, na_values=(), sep=",", decimal=".", time_column=None, units_row=False):
        if not isinstance(sep, str) or len(sep) != 1 or sep in "\r\n\"":
            raise ValueError("the separator must be one character (not a quote or a line "
                             "break), got %r" % (sep,))
        if decimal not in (".", ","):
            raise ValueError("the decimal mark must be '.' or ',', got %r" % (decimal,))
        if sep == decimal:
            raise ValueError("the separator and the decimal mark are both %r: a file with "
                             "decimal commas separates its cells by another character "
                             "(--sep ';')" % sep)
        texts, numbers = [], []
        for value in na_values:
            value = str(value).strip()
            if not value:
                continue
            number = _float_or_none(value)
            if number is None or number != number:
                texts.append(value)
            else:
                numbers.append(number)
        self.na_texts = tuple(texts)
        self.na_numbers = tuple(numbers)
        self.sep = sep
        self.decimal = decimal
        self.time_column = time_column
        self.units_row = bool(units_row)
        self._missing = frozenset(_MISSING + self.na_texts)
        boolean = r"(?:^|%s)\s*(?:true|false)\s*(?:%s|$)" % (re.escape(sep), re.escape(sep))
        # A cell pandas' reader takes as 1.0 or 0.0 (any case, spaces aside,
        # when a whole piece of its column is such) where float() refuses
        # it: a line holding one sends the table to the exact path.
        self.boolean_cell = re.compile(boolean, re.IGNORECASE)

    def is_missing(self, text):
        """Whether the stripped cell `text` is a missing sample."""
        return text in self._missing

    def number(self, text):
        """The number of the stripped cell `text` as float() reads it (with
        this decimal mark), NaN for a missing sample; None when it is none."""
        if text in self._missing:
            return np.nan
        if self.decimal != ".":
            if "." in text:
                return None
            text = text.replace(self.decimal, ".")
        value = _float_or_none(text)
        if value is not None and value in self.na_numbers:
            return np.nan
        return value

    def refusal(self, cell):
        """(what, fix, kind) of a cell that is not a number."""
        text = cell.strip()
        what = "%r is not a number" % (cell,)
        if self.decimal == "." and "," in text and _float_or_none(text.replace(",", ".")):
            return what, ("it looks like a decimal comma: read the file with --decimal ','"
                          + (" --sep ';'" if self.sep == "," else "")), "decimal comma"
        if _stamp_like(text):
            return what, ("it looks like a time stamp: name the column of instants with "
                          "--time-column"), "time stamp"
        if _WORD.search(text) and not _BOOLEAN.match(text):
            return what, ("if it marks a missing sample, read it as one with --na-values %s"
                          % quoted(text)), "text"
        return what, "", "not a number"


DEFAULT_OPTIONS = ReadOptions()


def _float_or_none(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def _stamp_like(text):
    return re.match(r"\d{4}-\d\d-\d\d[ T]\d\d:\d\d", text) is not None


def quoted(text):
    """The text in the shell quotes that keep it one argument."""
    return "'%s'" % text if "'" not in text else '"%s"' % text


def normal_name(name):
    """A column name with case, spaces and "_" aside: "Date Time" -> "datetime"."""
    return "".join(name.split()).replace("_", "").lower()


class Table(object):
    """names: the variable names; stamps: a sequence of texts or None;
    values: the m x n float64 matrix; lines: the file's line number of each
    row (an integer array); time_name: the header's name of the column of
    instants (None without one); units_line: the line of units skipped (or
    None)."""

    def __init__(self, names, stamps, values, lines=None, time_name=None, units_line=None):
        self.names = names
        self.stamps = stamps
        self.values = values
        self.lines = lines
        self.time_name = time_name
        self.units_line = units_line

    def line_of(self, row):
        """The file's line number of row `row` (counted from 0)."""
        return int(self.lines[row]) if self.lines is not None else row + 2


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

    def held(self):
        """The stamps as held: a numpy array of bytes (or of texts)."""
        return self._held

    def taken(self, rows):
        """The stamps of the rows `rows` (an index array), in that order."""
        return Stamps(self._held[rows])

    @staticmethod
    def _text(value):
        return value.decode("ascii") if isinstance(value, bytes) else value


class _Layout(object):
    """Where things are in a table's file: the header, the column of
    instants, the variables' columns, the lines before the first data row."""

    def __init__(self, header, time_index, skipped, rows, exact, lines, units_line):
        self.header = header
        self.time_index = time_index
        self.variables = [c for c in range(len(header)) if c != time_index]
        self.skipped = skipped
        self.rows = rows
        self.exact = exact
        self.lines = lines
        self.units_line = units_line

    @property
    def names(self):
        return [self.header[c] for c in self.variables]


def read_table(path, options=None, problems=None):
    """Reads a sample table; raises TableError naming the bad line or cell.

    options: a ReadOptions (default: comma-separated, decimal point, no
    other missing texts). problems: None, or a list that collects every
    Problem of the file instead of raising at the first (bad lines and
    cells are then left out or read as missing)."""
    options = options or DEFAULT_OPTIONS
    try:
        layout = _survey(path, options, problems)
        values = np.empty((layout.rows, len(layout.variables)))
        try:
            if layout.exact or problems is not None:
                raise ValueError("read cell by cell")
            stamps = _parse_fast(path, layout, values, options)
        except (ValueError, TypeError):  # a cell pandas' reader does not take
            stamps = _parse_exactly(path, layout, values, options, problems)
    except (OSError, UnicodeDecodeError, csv.Error) as error:
        if problems is None:
            raise TableError("%s: cannot read the file: %s" % (path, error))
        problems.append(Problem(None, None, "cannot read the file: %s" % error, "", "file"))
        return None
    if options.na_numbers:
        values[np.isin(values, options.na_numbers)] = np.nan
    time_name = layout.header[layout.time_index] if layout.time_index is not None else None
    return Table(layout.names, stamps, values, layout.lines, time_name, layout.units_line)


def _raise_or_keep(problems, path, problem):
    if problems is None:
        raise TableError(problem.text(path))
    problems.append(problem)


def _time_index(path, header, options):
    if options.time_column is not None:
        for c, name in enumerate(header):
            if name.strip() == options.time_column.strip():
                return c
        raise TableError("%s, line 1: no column %r for the instants (--time-column); the "
                         "header names %s" % (path, options.time_column,
                                              ", ".join(repr(h) for h in header[:8])))
    if header and normal_name(header[0]) in TIME_NAMES:
        return 0
    return None


def _survey(path, options, problems):
    """The table's _Layout: one pass that checks every data line's cell
    count, skips (or names) a units row and numbers the rows' lines."""
    header = None
    skipped = 0
    lines = array.array("i")  # C int: 4 bytes a row, lines up to 2**31
    exact = False
    units_line = None
    time_index = None
    first_data = True
    sep = options.sep
    with open(str(path), "r", encoding="utf-8-sig", newline="") as source:
        for number, line in enumerate(source, 1):
            if not line.strip():
                continue
            if header is None:
                header = _cells(line, sep)
                skipped = number
                _check_header(path, number, line, header, options)
                time_index = _time_index(path, header, options)
                continue
            if first_data:
                first_data = False
                if options.units_row:
                    units_line = skipped = number
                    continue
                units = _units_of(line, header, time_index, options)
                if units:
                    _raise_or_keep(problems, path, Problem(
                        number, None, "the line looks like a units row (%s)"
                        % ", ".join(repr(u) for u in units[:4]),
                        "skip it with --units-row, or delete the line", "units row"))
                    if problems is not None:
                        units_line = skipped = number
                        continue
            count = line.count(sep) + 1 if '"' not in line else len(_cells(line, sep))
            if count != len(header):
                _raise_or_keep(problems, path, Problem(
                    number, None, "%d cells, expected %d as in the header" % (count, len(header)),
                    _count_hint(line, options), "cell count"))
                continue
            if not exact and _may_hold_boolean(line) and options.boolean_cell.search(line):
                exact = True
            if not exact and options.decimal != "." and "." in line:
                exact = True  # pandas before 2 reads "1.5" under decimal ",", float() not
            lines.append(number)
    if header is None:
        raise TableError("%s: the file is empty; expected a header of column names" % path)
    if len(header) - (time_index is not None) == 0:
        raise TableError("%s: the header names no variable column" % path)
    # A view of the array's own buffer (no copy)
    rows = (np.frombuffer(lines, dtype="i%d" % lines.itemsize) if len(lines)
            else np.empty(0, np.int32))
    return _Layout(header, time_index, skipped, len(rows), exact, rows, units_line)


def _may_hold_boolean(line):
    """A cheap test before the search: "true" holds a u, "false" an l, and
    no number does."""
    return "u" in line or "U" in line or "l" in line or "L" in line


def _check_header(path, number, line, header, options):
    """Refuses a header of one cell that holds another usual separator."""
    if len(header) != 1:
        return
    for other, name in ((";", "semicolon"), ("\t", "tab")):
        if other != options.sep and line.count(other) >= 1:
            raise TableError(
                "%s, line %d: the header is one cell holding %d %r: the file looks %s-"
                "separated; read it with --sep %s%s"
                % (path, number, line.count(other), other, name,
                   "';'" if other == ";" else "$'\\t'",
                   " (and --decimal ',' when its numbers have decimal commas)"
                   if other == ";" else ""))


def _count_hint(line, options):
    if options.sep == "," and ";" in line:
        return "the line holds ';': read a semicolon-separated file with --sep ';'"
    return ""


def _units_of(line, header, time_index, options):
    """The texts of the first data line when it is a units row: no variable
    cell a number or a missing sample, some of them words."""
    cells = _cells(line, options.sep)
    if len(cells) != len(header):
        return None
    texts = [c.strip() for i, c in enumerate(cells) if i != time_index]
    if any(options.number(t) is not None for t in texts if t):
        return None
    words = [t for t in texts if t and not options.is_missing(t)]
    return words if words else None


def _cells(line, sep=","):
    return next(csv.reader([line], delimiter=sep))


def _parse_fast(path, layout, values, options):
    """Fills `values` by pandas' C reader piece by piece, converting as
    exactly as Python's float(); returns the stamps or None. Raises
    ValueError or TypeError for a cell it does not take."""
    has_time = layout.time_index is not None
    if len(values) == 0:
        return Stamps([]) if has_time else None
    import pandas

    dtypes = dict((c, np.float64) for c in layout.variables)
    if has_time:
        dtypes[layout.time_index] = object
    pieces = []
    done = 0
    exact = {}
    if int(pandas.__version__.split(".")[0]) < 3:
        # Before pandas 3 only the round-trip conversion (Python's own) is
        # exact; from 3 on the default one is, and the option is deprecated.
        exact["float_precision"] = "round_trip"
    reader = pandas.read_csv(str(path), header=None, skiprows=layout.skipped, dtype=dtypes,
                             encoding="utf-8-sig", engine="c", skip_blank_lines=True,
                             sep=options.sep, decimal=options.decimal,
                             keep_default_na=False, na_values=list(_MISSING + options.na_texts),
                             skipinitialspace=True, chunksize=_PIECE_ROWS, **exact)
    try:
        for piece in reader:
            count = len(piece)
            if done + count > len(values):
                raise ValueError("more rows than the survey counted")
            values[done:done + count] = piece.iloc[:, layout.variables].to_numpy(
                dtype=np.float64)
            if has_time:
                pieces.append(_held_stamps(
                    piece.iloc[:, layout.time_index].to_numpy(dtype=object)))
            done += count
    finally:
        reader.close()  # also when a piece is refused half-way
    if done != len(values):
        raise ValueError("fewer rows than the survey counted")
    return _joined_stamps(pieces) if has_time else None


def _parse_exactly(path, layout, values, options, problems):
    """Fills `values` cell by cell as Python's float() reads each cell (a
    blank one is a missing sample), streaming: the slow path for the tables
    pandas' reader refuses. Raises TableError naming the first bad cell
    (or, collecting `problems`, reads it as missing and goes on)."""
    has_time = layout.time_index is not None
    names = layout.names
    pieces = []
    stamps = []
    row = 0
    with open(str(path), "r", encoding="utf-8-sig", newline="") as source:
        reader = csv.reader(source, delimiter=options.sep)
        for cells in reader:
            if len(cells) <= 1 and not "".join(cells).strip():
                continue  # a blank line, as the survey skips it
            if row >= len(layout.lines) or reader.line_num < layout.lines[row]:
                continue  # the header, a units row or a line the survey left out
            for c, column in enumerate(layout.variables):
                cell = cells[column]
                value = options.number(cell.strip())
                if value is None:
                    what, fix, kind = options.refusal(cell)
                    _raise_or_keep(problems, path, Problem(reader.line_num, names[c], what, fix,
                                                           kind, cell))
                    value = np.nan
                values[row, c] = value
            if has_time:
                stamps.append(cells[layout.time_index])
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
    with open(str(path), "w", encoding="utf-8", newline="") as out:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(statistics_header(label_name, level, "mode" in statistics))
        writer.writerows(statistics_rows(labels, statistics, alarms))


_STATISTICS = ("T2", "Q", "phi95", "phi99")
_FLAGS = ("T2", "Q", "phi")


def statistics_header(label_name, level, modes=False):
    """The header of write_statistics' table; `modes`: with the column of
    each row's mode (a model per operating mode)."""
    return ([label_name] + list(_STATISTICS) + ["estimated"]
            + ["alarm_%s_%s" % (f, level) for f in _FLAGS] + (["mode"] if modes else []))


def statistics_rows(labels, statistics, alarms):
    """The rows of write_statistics' table for these labels, one a sample;
    a model per operating mode says each row's mode (or "no mode")."""
    estimated = statistics.get("estimated")
    modes = statistics.get("mode")
    for i, label in enumerate(labels):
        yield ([label] + [repr(float(statistics[c][i])) for c in _STATISTICS]
               + [int(bool(estimated[i])) if estimated is not None else 0]
               + [int(bool(alarms[f][i])) for f in _FLAGS]
               + ([modes[i]] if modes is not None else []))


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
