"""``fit``: train a model on a CSV table and write its document, the same
text that mspcfit.pca returns for the same matrix and k, and beside it the
companion that names its variables after the table's header."""
import sys

from mspcmon import training_record
from mspcmon.cli import CommandError, fit_errors
from mspcmon.messages import one_line
from mspcmon.cli.inputs import (add_read_options, add_screen_options, read_table,
                                 refuse_missing, screened)


def register(subparsers):
    parser = subparsers.add_parser(
        "fit", help="fit a model on a CSV table and write its document",
        description="Fit a principal-component model on a CSV table (header 'time,<point>,...' "
                    "or '<point>,...'; no empty cell) and write the model document, with its "
                    "companion file (the variable names) beside it.")
    parser.add_argument("--csv", required=True, metavar="FILE", help="the training data")
    parser.add_argument("-k", type=int, required=True, metavar="K",
                        help="the number of principal components to retain")
    parser.add_argument("--out", metavar="FILE",
                        help="where to write the document (default: standard output, "
                             "without a companion)")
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
    refuse_missing(table, args.csv, "a fit")
    screened(table, args.csv, args, "a fit")
    try:
        model = mspcmon.fit(table.values, args.k, names=table.names,
                            source=training_record.record(args.csv, table.values, table.stamps))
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
    print("companion        %s (the variable names)" % companion_path)
    if args.sensor_checks:
        from mspcmon.cli.cmd_sensors import learn_and_write
        from mspcmon.sensor_checks import SensorSettings

        path = learn_and_write(model, list(model.names), table.values, SensorSettings(),
                               args.out)
        print("sensor checks    %s" % path)
    return 0
