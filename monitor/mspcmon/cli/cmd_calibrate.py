"""``calibrate``: set a model's limits from held-out normal data and write
them into its companion file, which ``score`` reads beside the document (or
from ``--limits``)."""
import math
import warnings

from mspcmon import companion, training_record
from mspcmon.cli import CommandError, fit_per_mode
from mspcmon.messages import one_line
from mspcmon.cli.inputs import (add_read_options, add_screen_options, column_order,
                                 load_model, read_table, screened)
from mspcmon.indices import INDICES, LEVELS
from mspcmon.warning_types import MonitoringWarning


def register(subparsers):
    parser = subparsers.add_parser(
        "calibrate", help="set a model's limits from normal data and write them",
        description="Set the 95 %% and 99 %% limits of T2, Q and phi from held-out normal "
                    "data (the order statistic of rank ceil(p (m + 1)) of m rows; at least 99 "
                    "rows) and write them into the model's companion file. The document "
                    "stays as it is.")
    parser.add_argument("--document", required=True, metavar="FILE",
                        help="the model document (JSON); its companion beside it is read "
                             "when there is one")
    parser.add_argument("--csv", required=True, metavar="NORMAL",
                        help="normal operation data as a CSV table, not the training rows")
    parser.add_argument("--out", metavar="FILE",
                        help="where to write the companion with the calibrated limits "
                             "(default: the document's companion, model.companion.json "
                             "beside model.json)")
    parser.add_argument("--exclude", metavar="CONDITION|FILE", action="append", default=None,
                        help="leave rows out of the calibration, as fit --exclude does "
                             "('FI-101<5', or a JSON file of conditions and spans)")
    add_read_options(parser)
    add_screen_options(parser)
    parser.set_defaults(handler=run)


def run(args):
    model = load_model(args.document)
    model.warn_of_missing_statistics()
    table = read_table(args.csv, args)
    if args.exclude:
        exclude = fit_per_mode.exclusion_of(args.exclude, table.stamps)
        kept = fit_per_mode.kept_rows(table, exclude)
        print("excluded         %d of %d rows left out of the calibration"
              % (table.values.shape[0] - kept.values.shape[0], table.values.shape[0]))
        table = kept
    order = column_order(model, table.names)
    screened(table, args.csv, args, "the calibration")
    matrix = table.values if order is None else table.values[:, order]
    overlap = training_record.training_overlap(model.source, matrix)
    if overlap is not None:
        warnings.warn(overlap, MonitoringWarning)
    try:
        calibrated = model.calibrate(matrix)
    except ValueError as error:
        raise CommandError("%s: cannot calibrate: %s" % (args.csv, one_line(error)))
    try:
        out = _write(args, calibrated)
    except OSError as error:
        raise CommandError("%s: cannot write the limits: %s" % (out, error))
    print(limits_table(model, calibrated, matrix))
    print("calibrated limits %s (%d rows of %s%s)"
          % (out, matrix.shape[0], args.csv,
             "; columns matched by name" if order is not None else ""))
    return 0


def _write(args, calibrated):
    """Writes the calibrated model's companion (a kind's document, which
    holds its companion, mspcmon.kinds); returns the path written."""
    if not hasattr(calibrated, "companion_json"):
        out = args.out if args.out is not None else args.document
        calibrated.save(out)
        return out
    out = args.out if args.out is not None else companion.default_path(args.document)
    with open(out, "w", encoding="utf-8", newline="") as handle:
        handle.write(calibrated.companion_json())
    return out


def limits_table(model, calibrated, matrix):
    """The document's and the calibrated limits, and the share of the
    calibration rows over each."""
    document_rates = model.false_alarm_rate(matrix)
    lines = ["%-5s %5s %14s %14s %12s %12s" % ("index", "level", "document", "calibrated",
                                              "rows over", "rows over")]
    calibrated_rates = calibrated.false_alarm_rate(matrix)
    for index in INDICES:
        for level in LEVELS:
            lines.append("%-5s %5s %14s %14s %12s %12s" % (
                index, level, _limit(model.limits[index][level]),
                _limit(calibrated.limits[index][level]),
                _share(document_rates[index][level]), _share(calibrated_rates[index][level])))
    return "\n".join(lines)


def _limit(value):
    return "no limit" if value is None else "%.6g" % value


def _share(value):
    return "-" if math.isnan(value) else "%.2f %%" % (100.0 * value)
