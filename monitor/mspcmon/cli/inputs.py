"""What the sub-commands read: a model from its document (with its companion
and a limits file), a sample table, the data's columns matched to the
model's variables; each failure a CommandError of one line."""
import json
import os

import numpy as np

from mspcmon import companion, screening, stamp_order, tables
from mspcmon.cli import CommandError
from mspcmon.messages import one_line


def load_model(document, limits=None):
    """The model of a document file, with its companion when one lies beside
    it (model.json: model.companion.json) and the limits of `limits` (a
    limits file or a companion) when given."""
    import mspcmon

    for path in (document, limits):
        if path is not None and not os.path.isfile(path):
            raise CommandError("%s: cannot read the %s: no such file"
                               % (path, "document" if path == document else "limits"))
    try:
        if limits is not None and _is_companion(limits):
            # A companion written by calibrate: it stands for the one beside
            # the document, whose digest it carries too.
            return mspcmon.load(document, companion_path=limits)
        return mspcmon.load(document, limits_path=limits)
    except (OSError, UnicodeDecodeError) as error:
        raise CommandError("%s: cannot read the document: %s" % (document, error))
    except RecursionError:  # the JSON reader's nesting bound
        raise CommandError("%s: not a model document: nested more deeply than a document is"
                           % document)
    except (ValueError, OverflowError) as error:  # JSON errors, a number beyond a double
        raise CommandError("%s: not a model document: %s" % (document, one_line(error)))


def _is_companion(path):
    try:
        with open(path, "r", encoding="utf-8") as handle:
            return companion.is_companion(json.load(handle))
    except (OSError, UnicodeDecodeError, ValueError, RecursionError):
        return False  # the loader says what is wrong with it


def limits_note(model, document, limits):
    """Which limits the model alarms on, for the output and the report."""
    if not model.calibrated:
        return "the document's (%s)" % document
    source = limits if limits is not None else companion.default_path(document)
    rows = json.loads(model.limits_json()).get("calibration_rows")
    return "calibrated on %s rows of normal data (%s)" % (rows, source)


def add_read_options(parser):
    """The options that say how to read a plant's export (tables.ReadOptions)."""
    group = parser.add_argument_group("reading the table")
    group.add_argument("--na-values", action="append", default=[], metavar="TEXT,...",
                       help="texts and numbers read as a missing sample besides an empty cell "
                            "and 'nan', e.g. --na-values 'Bad Input,I/O Timeout' "
                            "--na-values=-9999 (repeatable)")
    group.add_argument("--sep", default=",", metavar="CHAR",
                       help="the cell separator (default: ','; ';' for most European "
                            "spreadsheets)")
    group.add_argument("--decimal", default=".", choices=(".", ","),
                       help="the decimal mark (default: '.')")
    group.add_argument("--time-column", metavar="NAME",
                       help="the column of instants (default: the first column when it is "
                            "named time, Timestamp or DateTime, case and spaces aside)")
    group.add_argument("--units-row", action="store_true",
                       help="skip the line after the header: it holds the units")
    group.add_argument("--sort-stamps", action="store_true",
                       help="sort rows whose stamps are out of time order, dropping rows "
                            "that repeat another row exactly (same instant, same values); "
                            "a repeated instant with other values is still refused")


def read_options(args):
    """The tables.ReadOptions of the command line `args`."""
    na_values = []
    for given in getattr(args, "na_values", None) or ():
        na_values.extend(part for part in given.split(",") if part.strip())
    try:
        return tables.ReadOptions(na_values=na_values, sep=_separator(getattr(args, "sep", ",")),
                                  decimal=getattr(args, "decimal", "."),
                                  time_column=getattr(args, "time_column", None),
                                  units_row=getattr(args, "units_row", False))
    except ValueError as error:
        raise CommandError(one_line(error))


def _separator(text):
    return {"\\t": "\t", "tab": "\t"}.get(text, text)


def read_table(path, args=None):
    """The sample table of a CSV file, read as the command line `args` says
    (tables.ReadOptions); CommandError on a bad file."""
    options = read_options(args) if args is not None else None
    try:
        table = tables.read_table(path, options)
    except tables.TableError as error:
        raise CommandError(str(error))
    return in_time_order(table, path, getattr(args, "sort_stamps", False))


def in_time_order(table, path, sort):
    """The table when its stamps are in strict time order (or are not
    instants); sorted when `sort`, saying so; else a CommandError naming
    the lines out of order or repeated."""
    if table.stamps is None:
        return table
    order = stamp_order.stamp_order(table.stamps)
    if order is None or order.in_order:
        return table
    if not sort:
        raise CommandError("%s: %s" % (path, stamp_order.order_refusal(order, table.line_of)))
    keep, dropped, differing = stamp_order.sorted_rows(table.stamps, table.values)
    if differing:
        raise CommandError(
            "%s: %d rows repeat an earlier row's instant with other values (%s): nothing "
            "tells which is right; delete the wrong ones" % (
                path, len(differing),
                stamp_order.lines_text(sorted(table.line_of(r) for r in differing))))
    print("stamps           %d rows sorted into time order (%d went back in time)%s"
          % (len(keep), len(order.backwards),
             "; dropped %d rows that repeat another row exactly (%s)"
             % (len(dropped), stamp_order.lines_text(sorted(table.line_of(r) for r in dropped)))
             if dropped else ""))
    lines = table.lines[keep] if table.lines is not None else None
    return tables.Table(table.names, table.stamps.taken(keep), table.values[keep], lines,
                        table.time_name, table.units_line)


def missing_cells(table):
    """(cells, rows) of the table missing a sample."""
    gaps = np.isnan(table.values)
    return int(gaps.sum()), int(gaps.any(axis=1).sum())


def refuse_missing(table, path, what):
    """A CommandError naming the first missing cell's line and column when
    the table has gaps: `what` (fit, choose-k) needs complete rows."""
    cells, rows = missing_cells(table)
    if cells == 0:
        return
    row, column = np.argwhere(np.isnan(table.values))[0]
    raise CommandError(
        "%s, line %d, column %r: a missing sample (an empty cell or one read as missing); "
        "%s needs complete rows: %d cells on %d rows are missing; fill them or delete "
        "those rows" % (path, table.line_of(row), table.names[column], what, cells, rows))


def column_order(model, names):
    """The data's column of each of the model's variables (model.column_order),
    or None when the data is in the model's order already; a CommandError
    naming the columns that do not match."""
    try:
        order = model.column_order(names)
    except ValueError as error:
        raise CommandError(one_line(error))
    return None if order == list(range(len(order))) else order


def add_screen_options(parser):
    """The options of the screening of training data (mspcmon.screening)."""
    group = parser.add_argument_group("screening the training data")
    group.add_argument("--sentinels", metavar="V,...", default="",
                       help="values that mean 'no sample' besides %s"
                            % ", ".join("%g" % v for v in screening.SENTINELS))
    group.add_argument("--accept-outliers", action="store_true",
                       help="use sentinels and values beyond %g robust standard deviations "
                            "of their column's median as they are" % screening.ROBUST_K)


def screened(table, path, args, what):
    """Refuses (CommandError) a table holding sentinels or far values unless
    --accept-outliers; `what` names the work (a fit, the calibration)."""
    sentinels = list(screening.SENTINELS)
    for part in (getattr(args, "sentinels", "") or "").split(","):
        if part.strip():
            try:
                sentinels.append(float(part))
            except ValueError:
                raise CommandError("--sentinels: %r is not a number" % part)
    findings = screening.screen(table.values, table.names, sentinels)
    if not findings:
        return
    if getattr(args, "accept_outliers", False):
        for finding in findings:
            print("screening        %s: %d values %s, used as they are (--accept-outliers)"
                  % (finding.column, len(finding.rows), finding.detail))
        return
    parts = []
    for finding in findings:
        lines = stamp_order.lines_text([table.line_of(r) for r in finding.rows])
        parts.append("column %r: %d values %s (%s)" % (finding.column, len(finding.rows),
                                                      finding.detail, lines))
    sentinel_values = sorted(set(
        "%g" % v for f in findings if f.kind == "sentinel"
        for v in table.values[f.rows, table.names.index(f.column)]))
    mark = ("mark sentinels missing with --na-values=%s and delete their rows, "
            % ",".join(sentinel_values)) if sentinel_values else ""
    raise CommandError("%s: %s would be made on values that are no measurement: %s; %sdelete "
                       "the rows of far values (or mark them missing), or pass "
                       "--accept-outliers to use them as they are"
                       % (path, what, "; ".join(parts), mark))


def open_store(config):
    """The live store of the watch settings `config`, or a CommandError
    naming it (SQLite's errors and OSError alike)."""
    from mspcmon.live import store

    try:
        return store.Store(config.store_path, config.retention_days)
    except Exception as error:  # sqlite3.Error and OSError
        raise CommandError("%s: cannot open the store: %s" % (config.store_path,
                                                               one_line(error)))
