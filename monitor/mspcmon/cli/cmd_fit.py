"""``fit``: train a model on a CSV table and write its document, the same
text that mspcfit.pca returns for the same matrix and k, and beside it the
companion that names its variables after the table's header."""
import sys

from mspcmon import blocks, gaps, lag_choice, training_record
from mspcmon.cli import CommandError, fit_errors, fit_per_mode, lagged_fit
from mspcmon.messages import one_line
from mspcmon.cli.inputs import (add_read_options, add_screen_options, read_table,
                                 refuse_missing, screened)


def register(subparsers):
    parser = subparsers.add_parser(
        "fit", help="fit a model on a CSV table and write its document",
        description="Fit a principal-component model on a CSV table (header 'time,<point>,...' "
                    "or '<point>,...'; an empty cell is refused unless --missing em), or on "
                    "Parquet data read in blocks, and write the model document, with its "
                    "companion file (the variable names, and how gaps were completed) beside it.")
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
    parser.add_argument("--lags", type=_lags, default=None, metavar="N|auto",
                        help="fit a dynamic model: each row beside the N rows before it "
                             "(python -m mspcmon score and watch score it with that history); "
                             "'auto' chooses N from the partial autocorrelation of the static "
                             "model's scores (at most --max-lags); the document is then of "
                             "kind mspcmon.dynamic, its companion inside it")
    parser.add_argument("--max-lags", type=int, default=None, metavar="N",
                        help="with --lags auto: the most lags chosen (default %d)"
                             % lag_choice.DEFAULT_MAX_LAGS)
    add_read_options(parser)
    add_screen_options(parser)
    from mspcmon.cli.adaptive_options import add_adaptive_options
    add_adaptive_options(parser)
    parser.add_argument("--exclude", metavar="CONDITION|FILE", action="append", default=None,
                        help="leave rows out of the fit: a condition on a column ('FI-101<5': "
                             "<, <=, >, >=; given again, a row named by any is left out) or a "
                             "JSON file {\"conditions\": [...], \"spans\": [[first stamp, last "
                             "stamp], ...]}; the companion says how many rows each left out")
    parser.add_argument("--modes", metavar="FILE",
                        help="fit a model per operating mode: a JSON file {\"modes\": {mode: "
                             "{\"point\", \"low\", \"high\"}}, \"hold\": rows} (see "
                             "docs/monitoring.md, \"Modes\"); the document is then of the kind "
                             "mspcmon.modes, which score and watch read")
    parser.add_argument("--sensor-checks", action="store_true",
                        help="also learn the per-sensor checks from the same table and write "
                             "them beside the document (model.sensors.json; see the sensors "
                             "command)")
    parser.set_defaults(handler=run)


def _lags(text):
    import argparse

    if text == "auto":
        return text
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError("expected a number of lags >= 0 or 'auto', got %r"
                                         % text)
    return value


def run(args):
    import mspcmon

    if args.max_lags is not None and args.lags != "auto":
        raise CommandError("--max-lags caps the lags chosen by --lags auto")
    if args.parquet is not None:
        if (args.missing is not None or args.sensor_checks or args.lags is not None
                or args.adaptive or args.exclude or args.modes):
            raise CommandError("--missing, --lags, --adaptive, --sensor-checks, --exclude and "
                               "--modes need the table in memory: give --csv FILE (--parquet "
                               "data is fitted without gaps)")
        return _run_parquet(args)
    if args.scheduler is not None:
        raise CommandError("--scheduler fits --parquet data; give --parquet PATH")
    if args.adaptive:
        from mspcmon.cli.adaptive_options import run_adaptive
        return run_adaptive(args)
    table = read_table(args.csv, args)
    if args.missing is None:
        refuse_missing(table, args.csv, "a fit")
    exclude = None if not args.exclude else fit_per_mode.exclusion_of(args.exclude, table.stamps)
    # The rows left out (a shutdown's) are not screened: they are not fitted.
    kept = fit_per_mode.kept_rows(table, exclude)
    screened(kept, args.csv, args, "a fit")
    if args.lags is not None:
        if args.missing is not None:
            raise CommandError("--lags fits on complete rows: --missing is for a static model")
        if exclude is not None or args.modes is not None:
            raise CommandError("--lags fits on rows in unbroken time order: --exclude and "
                               "--modes are for static models")
        model = lagged_fit.fit(args, table)
        return _write(args, model, table.values.shape[1], table.values.shape[0], table.values)
    if args.modes is not None:
        return fit_per_mode.run(args, table, exclude)
    try:
        model = mspcmon.fit(table.values, args.k, names=table.names,
                            source=training_record.record(args.csv, table.values, table.stamps),
                            missing=args.missing, tolerance=args.tolerance,
                            max_iterations=args.max_iterations,
                            max_missing_share=args.max_missing_share, exclude=exclude)
    except fit_errors() as error:
        raise CommandError("%s: %s" % (args.csv, one_line(error)))
    # The sensor checks are learned from the rows the model is fitted on.
    return _write(args, model, kept.values.shape[1], kept.values.shape[0], kept.values)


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
    """A client of the scheduler and the Parquet data as tasks of its row
    groups (mspcmon.cluster.ParquetRowGroups)."""
    try:
        import distributed
    except ImportError:
        raise CommandError("--scheduler needs dask and distributed: install mspcfit with the "
                           "'dask' extra (CPython 3.10 and later)")
    try:
        client = distributed.Client(args.scheduler, timeout=30)
    except (OSError, ValueError) as error:
        raise CommandError("--scheduler %s: cannot connect: %s" % (args.scheduler,
                                                                   one_line(error)))
    from mspcmon import cluster

    try:
        return client, cluster.ParquetRowGroups(str(args.parquet))
    except BaseException:
        client.close()
        raise


def _write(args, model, n, m, values=None):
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
    print("model document   %s (%d variables, k = %d, %d rows)" % (args.out, n, args.k, m))
    if companion_path is not None:  # else a kind's document, which holds its companion
        print("companion        %s (the variable names%s)"
              % (companion_path, ", how the gaps were completed" if model.fitting else ""))
    if args.lags is not None:
        lagged_fit.describe(model)
    if model.fitting is not None:
        print("gaps             %s" % gaps.describe(model.fitting))
    excluded = getattr(model, "excluded", None)  # a kind's model has none
    if excluded is not None:
        from mspcmon.exclusion import describe

        print("excluded         %s" % describe(excluded))
    if args.sensor_checks:
        from mspcmon.cli.cmd_sensors import learn_and_write
        from mspcmon.sensor_checks import SensorSettings

        path = learn_and_write(model, list(model.names), values, SensorSettings(),
                               args.out)
        print("sensor checks    %s" % path)
    return 0

