"""``fit``: train a model on a CSV table and write its document, the same
text that mspcfit.pca returns for the same matrix and k, and beside it the
companion that names its variables after the table's header."""
import sys

from mspcmon import blocks, training_record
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
    data = parser.add_mutually_exclusive_group(required=True)
    data.add_argument("--csv", metavar="FILE", help="the training data")
    data.add_argument("--parquet", metavar="PATH",
                      help="the training data as a Parquet file or a folder of them (every "
                           "column a variable), read twice in blocks within --memory-mb "
                           "(needs pyarrow: the 'parquet' extra)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="fit --parquet on the Dask cluster of this scheduler "
                             "(tcp://host:port; needs the 'dask' extra)")
    parser.add_argument("--memory-mb", type=float, default=None, metavar="MB",
                        help="memory for the blocks of --parquet (default %d MB)"
                             % (blocks.DEFAULT_BUDGET_BYTES >> 20))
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

    if args.parquet is not None:
        return _run_parquet(args)
    if args.scheduler is not None:
        raise CommandError("--scheduler fits --parquet data; give --parquet PATH")
    table = read_table(args.csv, args)
    refuse_missing(table, args.csv, "a fit")
    screened(table, args.csv, args, "a fit")
    try:
        model = mspcmon.fit(table.values, args.k, names=table.names,
                            source=training_record.record(args.csv, table.values, table.stamps))
    except fit_errors() as error:
        raise CommandError("%s: %s" % (args.csv, one_line(error)))
    return _write(args, model, table.values.shape[1], table.values.shape[0])


def _run_parquet(args):
    import mspcmon

    budget = None if args.memory_mb is None else int(args.memory_mb * (1 << 20))
    client, data = _on_cluster(args) if args.scheduler is not None else (None, args.parquet)
    try:
        model = mspcmon.fit(data, args.k, source={"parquet": str(args.parquet)},
                            budget_bytes=budget)
    except ImportError as error:
        raise CommandError(one_line(error))
    except (OSError,) + fit_errors() as error:
        raise CommandError("%s: %s" % (args.parquet, one_line(error)))
    finally:
        if client is not None:
            client.close()
    return _write(args, model, model.n_variables, model.training_rows)


def _on_cluster(args):
    """A client of the scheduler and the Parquet data as a Dask DataFrame."""
    try:
        import dask.dataframe as dd
        import distributed
    except ImportError:
        raise CommandError("--scheduler needs dask and distributed: install mspcfit with the "
                           "'dask' extra (CPython 3.10 and later)")
    try:
        client = distributed.Client(args.scheduler, timeout=30)
    except (OSError, ValueError) as error:
        raise CommandError("--scheduler %s: cannot connect: %s" % (args.scheduler,
                                                                   one_line(error)))
    return client, dd.read_parquet(str(args.parquet))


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
