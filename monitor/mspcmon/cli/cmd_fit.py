"""``fit``: train a model on a CSV table and write its document, the same
text that mspcfit.pca returns for the same matrix and k, and beside it the
companion that names its variables after the table's header."""
import sys

from mspcmon import gaps, training_record
from mspcmon.cli import CommandError, fit_errors
from mspcmon.messages import one_line
from mspcmon.cli.inputs import (add_read_options, add_screen_options, read_table,
                                 refuse_missing, screened)


def register(subparsers):
    parser = subparsers.add_parser(
        "fit", help="fit a model on a CSV table and write its document",
        description="Fit a principal-component model on a CSV table (header 'time,<point>,...' "
                    "or '<point>,...'; an empty cell is refused unless --missing em) and write the "
                    "model document, with its companion file (the variable names, and how "
                    "gaps were completed) beside it.")
    parser.add_argument("--csv", required=True, metavar="FILE", help="the training data")
    parser.add_argument("-k", type=int, required=True, metavar="K",
                        help="the number of principal components to retain")
    parser.add_argument("--out", metavar="FILE",
                        help="where to write the document (default: standard output, "
                             "without a companion)")
    parser.add_argument("--missing", choices=gaps.METHODS, default=None,
                        help="fit on data with gaps: 'em' completes the missing values by "
                             "trimmed score regression under the model, refitted until they "
                             "settle (default: a missing value is refused)")
    parser.add_argument("--tolerance", type=float, default=gaps.DEFAULT_TOLERANCE,
                        metavar="SD",
                        help="with --missing: stop when no completed value moves by more "
                             "than this many standard deviations (default %(default)g)")
    parser.add_argument("--max-iterations", type=int, default=gaps.DEFAULT_MAX_ITERATIONS,
                        metavar="N",
                        help="with --missing: the most refits (default %(default)d)")
    parser.add_argument("--max-missing-share", type=float,
                        default=gaps.DEFAULT_MAX_MISSING_SHARE, metavar="SHARE",
                        help="with --missing: refuse a column missing on more than this "
                             "share of its rows (default %(default)g)")
    add_read_options(parser)
    add_screen_options(parser)
    parser.add_argument("--sensor-checks", action="store_true",
                        help="also learn the per-sensor checks from the same table and write "
                             "them beside the document (model.sensors.json; see the sensors "
                             "command)")
    parser.set_defaults(handler=run)


def run(args):
    import mspcmon

    table = read_table(args.csv, args)
    if args.missing is None:
        refuse_missing(table, args.csv, "a fit")
    screened(table, args.csv, args, "a fit")
    try:
        model = mspcmon.fit(table.values, args.k, names=table.names,
                            source=training_record.record(args.csv, table.values, table.stamps),
                            missing=args.missing, tolerance=args.tolerance,
                            max_iterations=args.max_iterations,
                            max_missing_share=args.max_missing_share)
    except fit_errors() as error:
        raise CommandError("%s: %s" % (args.csv, one_line(error)))
    model.warn_of_missing_statistics()
    if args.out is None:
        if args.sensor_checks:
            raise CommandError("--sensor-checks needs --out: the checks are written beside "
                               "the document")
        sys.stdout.write(model.document() + "\n")
        return 0
    try:
        companion_path = model.save(args.out)
    except OSError as error:
        raise CommandError("%s: cannot write the document: %s" % (args.out, error))
    print("model document   %s (%d variables, k = %d, %d rows)"
          % (args.out, table.values.shape[1], args.k, table.values.shape[0]))
    print("companion        %s (the variable names%s)"
          % (companion_path, ", how the gaps were completed" if model.fitting else ""))
    if model.fitting is not None:
        print("gaps             %s" % gaps.describe(model.fitting))
    if args.sensor_checks:
        from mspcmon.cli.cmd_sensors import learn_and_write
        from mspcmon.sensor_checks import SensorSettings

        path = learn_and_write(model, list(model.names), table.values, SensorSettings(),
                               args.out)
        print("sensor checks    %s" % path)
    return 0

