"""``fit``: train a model on a CSV table and write its document, the same
text that mspcfit.pca returns for the same matrix and k, and beside it the
companion that names its variables after the table's header."""
import sys

from mspcmon import blocks
from mspcmon.cli import CommandError, fit_errors
from mspcmon.messages import one_line
from mspcmon.cli.inputs import read_table


def register(subparsers):
    parser = subparsers.add_parser(
        "fit", help="fit a model on a CSV table and write its document",
        description="Fit a principal-component model on a CSV table (header 'time,<point>,...' "
                    "or '<point>,...'; no empty cell) and write the model document, with its "
                    "companion file (the variable names) beside it.")
    data = parser.add_mutually_exclusive_group(required=True)
    data.add_argument("--csv", metavar="FILE", help="the training data")
    data.add_argument("--parquet", metavar="PATH",
                      help="the training data as a Parquet file or a folder of them (every "
                           "column a variable), read twice in blocks within --memory-mb "
                           "(needs pyarrow: the 'parquet' extra)")
    parser.add_argument("--memory-mb", type=float, default=None, metavar="MB",
                        help="memory for the blocks of --parquet (default %d MB)"
                             % (blocks.DEFAULT_BUDGET_BYTES >> 20))
    parser.add_argument("-k", type=int, required=True, metavar="K",
                        help="the number of principal components to retain")
    parser.add_argument("--out", metavar="FILE",
                        help="where to write the document (default: standard output, "
                             "without a companion)")
    parser.set_defaults(handler=run)


def run(args):
    import mspcmon

    if args.parquet is not None:
        return _run_parquet(args)
    table = read_table(args.csv)
    try:
        model = mspcmon.fit(table.values, args.k, names=table.names,
                            source={"csv": str(args.csv)})
    except fit_errors() as error:
        raise CommandError("%s: %s" % (args.csv, one_line(error)))
    return _write(args, model, table.values.shape[1], table.values.shape[0])


def _run_parquet(args):
    import mspcmon

    budget = None if args.memory_mb is None else int(args.memory_mb * (1 << 20))
    try:
        model = mspcmon.fit(args.parquet, args.k, source={"parquet": str(args.parquet)},
                            budget_bytes=budget)
    except ImportError as error:
        raise CommandError(one_line(error))
    except (OSError,) + fit_errors() as error:
        raise CommandError("%s: %s" % (args.parquet, one_line(error)))
    return _write(args, model, model.n_variables, model.training_rows)


def _write(args, model, n, m):
    model.warn_of_missing_statistics()
    if args.out is None:
        sys.stdout.write(model.document() + "\n")
        return 0
    try:
        companion_path = model.save(args.out)
    except OSError as error:
        raise CommandError("%s: cannot write the document: %s" % (args.out, error))
    print("model document   %s (%d variables, k = %d, %d rows)" % (args.out, n, args.k, m))
    print("companion        %s (the variable names)" % companion_path)
    return 0
