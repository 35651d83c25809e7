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
        sys.stdout.write(model.document() + "\n")
        return 0
    try:
        companion_path = model.save(args.out)
    except OSError as error:
        raise CommandError("%s: cannot write the document: %s" % (args.out, error))
    print("model document   %s (%d variables, k = %d, %d rows)"
          % (args.out, table.values.shape[1], args.k, table.values.shape[0]))
    print("companion        %s (the variable names)" % companion_path)
    return 0
