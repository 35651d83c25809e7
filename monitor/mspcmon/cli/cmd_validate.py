"""``validate``: every problem of a table at once (line, column, what, how
to mend it), with the rules fit and score apply one at a time: how the
cells read, the stamps' order, sentinels and far values, and, given a
document, the columns and the training range of its model."""
import collections

import numpy as np

from mspcmon import range_check, screening, stamp_order, tables
from mspcmon.cli import CommandError
from mspcmon.cli.inputs import add_read_options, column_order, load_model, read_options


def register(subparsers):
    parser = subparsers.add_parser(
        "validate", help="list every problem of a CSV table at once",
        description="Read a CSV table as fit and score read it and list every problem at "
                    "once: line, column, what is wrong and how to mend it. Exit status 0 "
                    "when there is none, 1 when there are.")
    parser.add_argument("--csv", required=True, metavar="FILE", help="the table")
    parser.add_argument("--document", metavar="FILE",
                        help="a model document: check the columns against its variables and "
                             "the values against its training range")
    add_read_options(parser)
    parser.add_argument("--sentinels", metavar="V,...", default="",
                        help="values that mean 'no sample' besides %s"
                             % ", ".join("%g" % v for v in screening.SENTINELS))
    parser.set_defaults(handler=run)


def run(args):
    problems = table_problems(args)
    for line in problems:
        print(line)
    print("%s: %s" % (args.csv, "%d problems" % len(problems) if problems
                      else "no problem found"))
    return 1 if problems else 0


def table_problems(args):
    """The problems of the table of args.csv as lines of text."""
    options = read_options(args)
    found = []
    try:
        table = tables.read_table(args.csv, options, found)
    except tables.TableError as error:  # no header, no such time column: nothing else to see
        return [str(error)]
    lines = [_grouped(args.csv, group) for group in _groups(found)]
    if table is None:
        return lines
    lines += _header_problems(args.csv, table)
    lines += _missing_problems(args.csv, table, found)
    lines += _stamp_problems(args.csv, table)
    lines += _screening_problems(args, table)
    if args.document is not None:
        lines += _model_problems(args, table)
    return lines


def _groups(found):
    """The problems grouped by line-wide cause and by (column, kind), in
    the order of their first line."""
    groups = collections.OrderedDict()
    for problem in found:
        key = (problem.column, problem.kind) if problem.column is not None else (id(problem),)
        groups.setdefault(key, []).append(problem)
    return list(groups.values())


def _grouped(path, group):
    """One line for a group of problems: the first as it stands when alone;
    else the count, the cells' texts and the lines."""
    first = group[0]
    if len(group) == 1:
        return first.text(path)
    what, fix = first.what, first.fix
    if first.cell is not None:
        cells = list(collections.OrderedDict.fromkeys(p.cell.strip() for p in group))
        what = "%d cells are not numbers (%s)" % (
            len(group), ", ".join(repr(c) for c in cells[:4]) + (", ..." if len(cells) > 4
                                                                  else ""))
        if first.kind == "text":
            fix = ("if they mark missing samples, read them as such with --na-values %s"
                   % tables.quoted(",".join(cells)))
    return tables.Problem(None, first.column, "%s, %s" % (
        what, stamp_order.lines_text([p.line for p in group])), fix, first.kind).text(path)


def _header_problems(path, table):
    counts = collections.Counter(table.names)
    return ["%s, line 1, column %r: the name is given to %d columns; give each column its own "
            "name" % (path, name, count) for name, count in counts.items() if count > 1]


def _missing_problems(path, table, found):
    unread = collections.Counter((p.line, p.column) for p in found if p.column is not None)
    lines = []
    gaps = np.isnan(table.values)
    for c, name in enumerate(table.names):
        rows = [r for r in np.flatnonzero(gaps[:, c])
                if (table.line_of(r), name) not in unread]
        if rows:
            lines.append("%s, column %r: %d missing samples (%s); fit and choose-k need "
                         "complete rows (delete or fill them), score estimates those rows"
                         % (path, name, len(rows),
                            stamp_order.lines_text([table.line_of(r) for r in rows])))
    return lines


def _stamp_problems(path, table):
    if table.stamps is None or len(table.stamps) == 0:
        return []
    order = stamp_order.stamp_order(table.stamps)
    if order is None:
        return ["%s, column %r: the stamps are not all instants of the form YYYY-MM-DD "
                "HH:MM:SS: the rows are then only labelled, their order not checked"
                % (path, table.time_name)]
    refusal = stamp_order.order_refusal(order, table.line_of)
    return ["%s, column %r: %s" % (path, table.time_name, refusal)] if refusal else []


def _screening_problems(args, table):
    sentinels = list(screening.SENTINELS)
    for part in args.sentinels.split(","):
        if part.strip():
            try:
                sentinels.append(float(part))
            except ValueError:
                raise CommandError("--sentinels: %r is not a number" % part)
    lines = []
    for finding in screening.screen(table.values, table.names, sentinels):
        fix = ("mark them missing with --na-values=%s" % ",".join(sorted(set(
            "%g" % v for v in table.values[finding.rows, table.names.index(finding.column)])))
            if finding.kind == "sentinel" else "delete those rows or mark the values missing")
        lines.append("%s, column %r: %d values %s (%s); %s; fit and calibrate refuse them "
                     "unless --accept-outliers"
                     % (args.csv, finding.column, len(finding.rows), finding.detail,
                        stamp_order.lines_text([table.line_of(r) for r in finding.rows]), fix))
    constant = [name for c, name in enumerate(table.names)
                if np.sum(~np.isnan(table.values[:, c])) > 1
                and np.nanmax(table.values[:, c]) == np.nanmin(table.values[:, c])]
    lines += ["%s, column %r: the column never changes: it carries nothing a model can use; "
              "leave it out of the table" % (args.csv, name) for name in constant]
    return lines


def _model_problems(args, table):
    try:
        model = load_model(args.document)
    except CommandError as error:
        return [str(error)]
    if model.names is None:
        if len(table.names) != model.n_variables:
            return ["%s: %d variable columns, the model of %s has %d variables"
                    % (args.csv, len(table.names), args.document, model.n_variables)]
        lines = ["%s: the document has no companion: its columns are taken by position and "
                 "the header's names are not checked (python -m mspcmon name writes one)"
                 % args.document]
        matrix = table.values
    else:
        try:
            order = column_order(model, table.names)
        except CommandError as error:
            return ["%s: %s" % (args.csv, error)]
        lines = []
        matrix = table.values if order is None else table.values[:, order]
    names = list(model.names) if model.names is not None else table.names
    outside = range_check.outside_training_range(model.document(), matrix, names) or ()
    lines += ["%s, column %r: %s; the statistics of those rows mean nothing (a sentinel, "
              "another unit?)" % (args.csv, item.name, item.text())
              for item in outside if item.far]
    return lines
