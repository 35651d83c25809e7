"""``fit --modes FILE`` and ``fit --exclude``: a model per operating mode
from a CSV table, and the rows left out of a fit."""
import os

import numpy as np

from mspcmon import exclusion, training_record
from mspcmon.cli import CommandError, fit_errors
from mspcmon.jsonvalues import parse
from mspcmon.messages import one_line


def exclusion_of(given, stamps):
    """The exclusion of the --exclude options (conditions, or JSON files
    of conditions and spans), spans of stamps turned into the rows they
    hold (the table is in time order)."""
    conditions, spans = [], []
    for value in given:
        if os.path.isfile(value):
            try:
                content = exclusion.read_file(value)
            except (OSError, ValueError) as error:
                raise CommandError("--exclude %s: %s" % (value, one_line(error)))
            if not isinstance(content, dict):
                raise CommandError("--exclude %s: expected a JSON object {\"conditions\": [...], "
                                   "\"spans\": [...]}" % value)
            found = content.get("conditions") or []
            conditions.extend([found] if isinstance(found, str) else found)
            spans.extend(_row_span(span, stamps, value) for span in content.get("spans") or [])
        else:
            conditions.append(value)
    return {"conditions": conditions, "spans": spans}


def kept_rows(table, exclude):
    """The table without the rows `exclude` names (the table itself when
    it names none)."""
    from mspcmon import tables

    if exclude is None:
        return table
    try:
        mask, _ = exclusion.excluded_rows(exclude, table.values, table.names)
    except ValueError as error:
        raise CommandError("--exclude: %s" % one_line(error))
    keep = np.flatnonzero(~mask)
    lines = table.lines[keep] if table.lines is not None else None
    stamps = table.stamps.taken(keep) if table.stamps is not None else None
    return tables.Table(table.names, stamps, table.values[keep], lines, table.time_name,
                        table.units_line)


def _row_span(span, stamps, path):
    """[first, stop) rows of a span of stamps [first, last] (both held)."""
    from mspcmon.stamps import parse_ms

    if not isinstance(span, list) or len(span) != 2 or not all(isinstance(s, str) for s in span):
        return span  # rows already, or refused by the fit with the reason
    if stamps is None:
        raise CommandError("--exclude %s: the span %r is of stamps, but the table has no time "
                           "column" % (path, span))
    low, high = parse_ms(span[0]), parse_ms(span[1])
    if low is None or high is None or high < low:
        raise CommandError("--exclude %s: the span %r, expected [first, last] stamps "
                           "'YYYY-MM-DD HH:MM:SS' in order" % (path, span))
    instants = np.array([parse_ms(_text(s)) for s in stamps], dtype=np.int64)
    return [int(np.searchsorted(instants, low, "left")),
            int(np.searchsorted(instants, high, "right"))]


def _text(stamp):
    return stamp.decode("ascii") if isinstance(stamp, bytes) else str(stamp)


def read_rule(path):
    """(ranges, hold, keep_point) of a modes file."""
    try:
        with open(path, "r", encoding="utf-8") as handle:
            content = parse(handle.read(), "the modes file %s" % path)
    except OSError as error:
        raise CommandError("--modes %s: cannot read it: %s" % (path, error))
    except ValueError as error:
        raise CommandError("--modes %s: %s" % (path, one_line(error)))
    if not isinstance(content, dict) or "modes" not in content:
        raise CommandError("--modes %s: expected a JSON object {\"modes\": {mode: {\"point\", "
                           "\"low\", \"high\"}}, \"hold\": rows}" % path)
    unknown = sorted(set(content) - {"modes", "hold", "keep_point"})
    if unknown:
        raise CommandError("--modes %s: unknown member(s) %s" % (path, ", ".join(unknown)))
    return content["modes"], content.get("hold", 0), bool(content.get("keep_point", False))


def run(args, table, exclude):
    import mspcmon

    if args.out is None:
        raise CommandError("--modes needs --out: the document of the modes is a file")
    if args.missing is not None or args.sensor_checks:
        raise CommandError("--modes fits on complete rows: leave out --missing and "
                           "--sensor-checks")
    ranges, hold, keep_point = read_rule(args.modes)
    try:
        model = mspcmon.fit_modes(
            table.values, args.k, ranges, names=table.names, hold=hold, exclude=exclude,
            keep_point=keep_point,
            source=training_record.record(args.csv, table.values, table.stamps))
    except fit_errors() as error:
        raise CommandError("%s: %s" % (args.csv, one_line(error)))
    try:
        model.save(args.out)
    except OSError as error:
        raise CommandError("%s: cannot write the document: %s" % (args.out, error))
    training = model.training
    print("modes document   %s (%d modes on %s, hold %d rows, %d variables, k = %d)"
          % (args.out, len(model.models), model.rule.point, model.rule.hold,
             len(model.variables), args.k))
    for name, rows in training["by_mode"].items():
        print("  mode %-20s %d rows" % (name, rows))
    print("no mode          %d rows (in no mode's range), %d in the hold of a switch"
          % (training["no_mode"], training["transition"]))
    if "excluded" in training:
        print("excluded         %s" % exclusion.describe(training["excluded"]))
    return 0
