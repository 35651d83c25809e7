"""``score``: apply a model document to data from a CSV file or from the
history service; write the per-row statistics (scores.csv), print the alarm
windows and write them (windows.csv), and write the report (control charts,
contribution charts, one HTML page), all into the output folder."""
import os

import numpy as np

from mspcmon import adaptive, alarm_windows, history, range_check, tables
from mspcmon.cli import CommandError, score_blocks
from mspcmon.messages import one_line
from mspcmon.cli.inputs import (add_read_options, column_order, limits_note, load_model,
                                 read_table)
from mspcmon.indices import INDICES
from mspcmon.cli.progress import ProgressBar

_TOP = 10


def register(subparsers):
    parser = subparsers.add_parser(
        "score", help="score data with a model document; write statistics and a report",
        description="Score data with a model document (written by mspcfit.pca, main or "
                    "clearmain): per-row T2, Q and phi as CSV, the alarm windows on stdout, "
                    "and a report with control charts and contribution charts.")
    parser.add_argument("--document", required=True, metavar="FILE",
                        help="the model document (JSON); its companion beside it "
                             "(model.companion.json) is read when there is one")
    parser.add_argument("--limits", metavar="FILE",
                        help="the limits to alarm on: a companion or limits file written by "
                             "calibrate (default: the companion's calibrated limits, else the "
                             "document's)")
    source = parser.add_argument_group("data (one of)")
    source.add_argument("--csv", metavar="FILE",
                        help="a CSV table: header 'time,<point>,...' or '<point>,...'")
    source.add_argument("--points", metavar="P1,P2",
                        help="point names for the history service, in the model's order")
    source.add_argument("--time", metavar="START,END;START,END",
                        help="the spans to fetch (with --points)")
    source.add_argument("--interval", metavar="MS",
                        help="the sampling period, as the service reads it (with --points)")
    score_blocks.add_options(source, parser)
    parser.add_argument("--out", default="out", metavar="DIR",
                        help="folder of the statistics and the report (default: out)")
    parser.add_argument("--level", choices=("95", "99"), default="99",
                        help="the confidence level of the alarms (default: 99)")
    parser.add_argument("--index", choices=INDICES, default="phi",
                        help="the index whose alarms make the windows and whose contributions "
                             "explain them (default: phi)")
    parser.add_argument("--min-rows", type=int, default=alarm_windows.DEFAULT_MIN_ROWS, metavar="N",
                        help="alarm rows a window needs (default: %d)"
                             % alarm_windows.DEFAULT_MIN_ROWS)
    parser.add_argument("--merge-gap", type=int, default=alarm_windows.DEFAULT_MERGE_GAP,
                        metavar="N", help="quiet rows between two runs that still make one "
                                          "window (default: %d)" % alarm_windows.DEFAULT_MERGE_GAP)
    parser.add_argument("--onset-rows", type=int, default=alarm_windows.DEFAULT_ONSET_ROWS,
                        metavar="N", help="the first alarm rows of a window whose contributions "
                                          "name its headline variable (default: %d)"
                        % alarm_windows.DEFAULT_ONSET_ROWS)
    parser.add_argument("--training", metavar="FILE",
                        help="the training data (CSV) for the report's PRESS curve")
    parser.add_argument("--score-pair", type=_score_pair, default=(1, 2), metavar="A,B",
                        help="the components of the report's score plot (default: 1,2)")
    parser.add_argument("--sensor-checks", nargs="?", const="", default=None, metavar="FILE",
                        help="also run the per-sensor checks (frozen, stuck, rate, range, EWMA, "
                             "CUSUM) learned by the sensors command: print their table and "
                             "write sensors.csv (default FILE: model.sensors.json beside the "
                             "document)")
    parser.add_argument("--no-report", action="store_true",
                        help="write the statistics and print the windows only")
    add_read_options(parser)
    parser.set_defaults(handler=run, parser=parser)


def _score_pair(text):
    import argparse

    try:
        a, b = (int(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError("expected two component numbers A,B, got %r" % text)
    if a < 1 or b < 1 or a == b:
        raise argparse.ArgumentTypeError("expected two different components >= 1, got %r"
                                         % text)
    return a, b


def read_data(args):
    """(names, labels, label name, matrix) from --csv or the history service."""
    wants_history = any(v is not None for v in (args.points, args.time, args.interval))
    if args.csv is not None and wants_history:
        args.parser.error("give either --csv or --points/--time/--interval, not both")
    if args.csv is not None:
        table = read_table(args.csv, args)
        if table.stamps is not None:
            return table.names, table.stamps, "time", table.values
        return table.names, list(range(table.values.shape[0])), "row", table.values
    if None in (args.points, args.time, args.interval):
        args.parser.error("give --csv FILE, or all of --points, --time and --interval")
    count = len(args.points.split(","))
    with ProgressBar(count, label="fetching", unit="points") as progress:
        try:
            names, matrix = history.fetch(args.points, args.time, args.interval, progress)
        except history.HistoryError as error:
            raise CommandError(str(error))
    stamps = history.instants(args.time, args.interval, matrix.shape[0])
    if stamps is None:
        return names, list(range(matrix.shape[0])), "row", matrix
    matrix = missing_after_last(names, stamps, matrix)
    return names, [s.strftime("%Y-%m-%d %H:%M:%S") for s in stamps], "time", matrix


def missing_after_last(names, stamps, matrix):
    """The fetched matrix with NaN at the instants after each point's last
    stored sample, which the history answers with the last value held (not
    measured), saying how many rows that makes; as fetched when the service
    does not tell where a point's samples end (the plant's)."""
    import calendar

    from mspcmon.live import watch

    times = np.array([calendar.timegm(s.timetuple()) * 1000 + s.microsecond // 1000
                      for s in stamps], dtype=np.int64)
    if not len(times):
        return matrix
    try:
        lasts = watch.last_stored_instants(names, int(times.max()))
    except (watch.NotTold, history.HistoryError):
        return matrix
    late = np.column_stack([times > (np.iinfo(np.int64).min if last is None else last)
                            for last in lasts])
    if not late.any():
        return matrix
    points = ["%s after %s" % (name, "its first instant" if last is None
                               else watch.stamp(last))
              for name, last, column in zip(names, lasts, late.T) if column.any()]
    print("held values      %d rows lie past the last stored sample of %d points (%s): the "
          "history holds the last value there, read as missing for those points"
          % (int(late.any(axis=1).sum()), len(points), ", ".join(points[:3])
             + (" and %d more" % (len(points) - 3) if len(points) > 3 else "")))
    return np.where(late, np.nan, matrix)


def run(args):
    if args.min_rows < 1:
        args.parser.error("--min-rows must be at least 1, got %d" % args.min_rows)
    if args.merge_gap < 0:
        args.parser.error("--merge-gap must be at least 0, got %d" % args.merge_gap)
    if args.onset_rows < 1:
        args.parser.error("--onset-rows must be at least 1, got %d" % args.onset_rows)
    model = load_model(args.document, args.limits)
    if score_blocks.wanted(args):
        return score_blocks.run(args, model)
    model.warn_of_missing_statistics()
    if args.points is not None and model.names is not None:
        column_order(model, args.points.split(","))  # before anything is fetched
    names, labels, label_name, matrix = read_data(args)
    if model.names is None and matrix.shape[1] != model.n_variables:
        raise CommandError("the document's model has %d variables, the data %d columns (%s)"
                           % (model.n_variables, matrix.shape[1], _short_list(names)))
    if model.names is None:
        print("columns          taken by position: %s has no companion, so the data's names "
              "are not checked (python -m mspcmon name --document %s --points P1,P2,... "
              "writes one)" % (args.document, args.document))
    order = column_order(model, names)
    if order is not None:
        matrix = matrix[:, order]
        names = list(model.names)
        print("columns          matched by name and reordered to the model's order")
    args.limits_note = limits_note(model, args.document, args.limits)
    print("limits           %s" % args.limits_note)
    if matrix.shape[0] == 0:
        raise CommandError("the data has no rows to score")
    try:
        statistics = model.score(matrix)
        alarms = model._alarms_of(statistics, args.level)  # from the scores above, not again
        found = alarm_windows.alarm_windows(alarms[args.index], args.min_rows, args.merge_gap)
        explained = alarm_windows.explain(model, matrix, found, alarms[args.index], names,
                                    args.index, args.level, args.onset_rows)
    except ValueError as error:  # an infinite sample, say
        raise CommandError("the data cannot be scored: %s" % one_line(error))
    if "mode" in statistics:  # a model per operating mode: rows of no mode are not scored
        from mspcmon.modes import describe_modes

        print("modes            rows of each: %s" % describe_modes(statistics["mode"]))

    scores_path = os.path.join(args.out, "scores.csv")
    windows_path = os.path.join(args.out, "windows.csv")
    ranges_path = os.path.join(args.out, "ranges.csv")
    outside = range_check.outside_training_range(model.document(), matrix, names)
    try:
        if not os.path.isdir(args.out):
            os.makedirs(args.out)
        tables.write_statistics(scores_path, labels, label_name, statistics, alarms,
                                args.level)
        tables.write_windows(windows_path, labels, explained, args.index)
        if outside:
            range_check.write_ranges(ranges_path, outside)
    except OSError as error:
        raise CommandError("%s: cannot write the results: %s" % (args.out, error))
    print(window_table(explained, labels, args))
    hidden = alarm_windows.hidden_detection_text(
        alarm_windows.hidden_detection(alarms, args.index), args.index)
    if hidden:
        print("detection        " + hidden)
    note = range_note(outside, ranges_path)
    if note:
        print(note)
    note = missing_note(matrix)
    if note:
        print(note)
    print("statistics       %s (%d rows)" % (scores_path, matrix.shape[0]))
    print("alarm windows    %s" % windows_path)
    if isinstance(model, adaptive.AdaptiveModel):  # updated as it scored, not written back
        print("updates          %s (the document stays as it was)" % adaptive.describe(model))
    sensor_rows = None
    if args.sensor_checks is not None:
        sensor_rows = run_sensor_checks(args, names, labels, matrix)
    if not args.no_report and hasattr(model, "mode_names"):
        # The report's charts are of one model's scores and loadings.
        print("report           not written: the model is one per operating mode (the "
              "statistics and windows above are each row's mode's; --no-report)")
    elif not args.no_report:
        try:
            import matplotlib  # noqa: F401  (the charts need it)
        except ImportError:
            raise CommandError("the report needs matplotlib (pip install 'mspcfit[report]'; on a "
                               "host without internet the bundle of docs/windows.md); the "
                               "statistics are written, --no-report skips the report")
        from mspcmon.report import score_report
        training = None
        if args.training is not None:
            training = read_training(model, args.training, args)
        if model.k >= 2 and max(args.score_pair) > model.k:
            raise CommandError("--score-pair %d,%d: the model has k = %d components"
                               % (args.score_pair + (model.k,)))
        try:
            page = score_report.write(_report_settings(args, len(names)), model, names, labels,
                                      label_name, matrix, statistics, alarms, explained,
                                      training, outside=outside, sensor_rows=sensor_rows)
        except OSError as error:
            raise CommandError("%s: cannot write the report: %s" % (args.out, error))
        print("report           %s" % page)
    return 0


def run_sensor_checks(args, names, labels, matrix):
    """Runs the sensor checks beside the document on the scored matrix;
    prints their table, writes sensors.csv; returns the table's rows."""
    from mspcmon import sensor_checks, sensor_events

    try:
        checks = sensor_checks.load(args.document, args.sensor_checks or None)
    except (OSError, ValueError) as error:
        raise CommandError("cannot read the sensor checks: %s" % one_line(error))
    if checks is None:
        raise CommandError("%s: no sensor checks beside the document; learn them with "
                           "'python -m mspcmon sensors --document %s --csv TRAINING'"
                           % (sensor_checks.default_path(args.document), args.document))
    if list(checks.names) != list(names):
        raise CommandError("the sensor checks are for %s, the data's columns are %s"
                           % (_short_list(list(checks.names)), _short_list(names)))
    try:
        found = sensor_events.events(checks, matrix)
    except ValueError as error:
        raise CommandError("the sensor checks cannot run: %s" % one_line(error))
    rows = sensor_events.table_rows(found, labels)
    path = os.path.join(args.out, "sensors.csv")
    try:
        tables.write_sensors(path, sensor_events.TABLE_HEADER, rows)
    except OSError as error:
        raise CommandError("%s: cannot write the sensor table: %s" % (path, error))
    print(sensor_table(found, labels))
    print("sensor events    %s" % path)
    return rows


def sensor_table(found, labels):
    lines = ["sensor events    %d (per-sensor checks; a row per event)" % len(found)]
    if not found:
        return lines[0]
    lines.append("  %-45s %-20s %6s  %s" % ("event", "last alarm", "rows",
                                           "alarm rows per check"))
    for event in found:
        checks = ", ".join("%s %d" % pair for pair in event.counts.items() if pair[1])
        lines.append("  %-45s %-20s %6d  %s" % (event.headline(labels), labels[event.stop - 1],
                                                event.stop - event.start, checks))
    return "\n".join(lines)


def _report_settings(args, n_points):
    """What the report says of this run, from its command line."""
    from mspcmon.report.score_report import ReportSettings

    source = args.csv if args.csv is not None else \
        "history service: %d points, %s, interval %s" % (n_points, args.time, args.interval)
    return ReportSettings(out=args.out, document=args.document, source=source,
                          index=args.index, level=args.level, min_rows=args.min_rows,
                          merge_gap=args.merge_gap, onset_rows=args.onset_rows,
                          score_pair=args.score_pair, limits_note=args.limits_note)


def read_training(model, path, args=None):
    """The training table for the report's PRESS curve, in the model's
    column order (matched by name when the model has names)."""
    table = read_table(path, args)
    if model.names is None and table.values.shape[1] != model.n_variables:
        raise CommandError("%s: %d columns, the model has %d variables"
                           % (path, table.values.shape[1], model.n_variables))
    order = column_order(model, table.names)
    return table.values if order is None else table.values[:, order]


def range_note(outside, ranges_path):
    """The lines naming the variables far outside their training range
    (range_check.FAR_SPANS): a sentinel or a unit mix-up, whose rows'
    statistics mean nothing. None when none is."""
    far = [item for item in (outside or ()) if item.far]
    if not far:
        return None
    lines = ["outside training %d variables far outside the range they were trained on "
             "(every variable outside it: %s)" % (len(far), ranges_path)]
    lines += ["  %s" % item.text() for item in far]
    return "\n".join(lines)


def missing_note(matrix):
    """The line that says how many rows miss a sample (None when none do)."""
    gaps = np.isnan(matrix)
    partial = int(gaps.any(axis=1).sum())
    if partial == 0:
        return None
    empty = int(gaps.all(axis=1).sum())
    line = ("estimated rows   %d of %d rows miss a sample (an empty cell or one read as "
            "missing): their statistics are estimated from the variables present"
            % (partial - empty, matrix.shape[0]))
    if empty:
        line += "; %d rows have no sample at all and are not scored (nan)" % empty
    return line


def window_table(explained, labels, args):
    lines = ["alarm windows    %d (%s over its %s %% limit; at least %d alarm rows, runs "
             "up to %d quiet rows apart merged)"
             % (len(explained), args.index, args.level, args.min_rows, args.merge_gap)]
    if not explained:
        return lines[0]
    lines.append("  %-3s %-20s %-20s %6s %6s  %s" % ("#", "first row", "last row", "rows",
                                                   "alarms", "top variables (RBC of %s at "
                                                   "the onset; mean over the window)"
                                                   % args.index))
    for number, window in enumerate(explained, 1):
        top = ", ".join("%s %.3g" % pair for pair in window.onset_top[:3])
        mean = ", ".join("%s %.3g" % pair for pair in window.top[:3])
        lines.append("  %-3d %-20s %-20s %6d %6d  %s; %s"
                     % (number, labels[window.start], labels[window.stop - 1],
                        window.stop - window.start, window.alarm_rows, top, mean))
    return "\n".join(lines)


def _short_list(names, count=4):
    shown = ", ".join(names[:count])
    return shown + (", ..." if len(names) > count else "")
