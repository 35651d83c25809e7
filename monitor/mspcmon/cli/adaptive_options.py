"""``fit --adaptive``: the options of an adaptive model (mspcmon.adaptive)
and its fit on a CSV table, written as its own document."""
from mspcmon import adaptive, training_record
from mspcmon.cli import CommandError, fit_errors
from mspcmon.cli.inputs import read_table, refuse_missing, screened
from mspcmon.messages import one_line


def add_adaptive_options(parser):
    group = parser.add_argument_group(
        "adaptive model", "--adaptive writes an adaptive model: its mean, covariance and "
        "limits follow the rows scored, updated only by rows under the update level's limits "
        "while the drift averages of T2 and Q stay under --drift-limit")
    group.add_argument("--adaptive", action="store_true",
                       help="fit an adaptive model (its own document kind, read by score and "
                            "watch, which update it as they score)")
    group.add_argument("--forgetting", type=float, default=adaptive.DEFAULT_FORGETTING,
                       metavar="LAMBDA",
                       help="the weight kept per accepted row, in (0, 1]: a memory of "
                            "1 / (1 - LAMBDA) rows (default %(default)g)")
    group.add_argument("--refresh-every", type=int, default=adaptive.DEFAULT_REFRESH_EVERY,
                       metavar="N", help="rebuild the model every N accepted rows "
                                         "(default %(default)d)")
    group.add_argument("--update-level", choices=("95", "99"),
                       default=adaptive.DEFAULT_UPDATE_LEVEL,
                       help="a row updates only under the limits of this level "
                            "(default %(default)s)")
    group.add_argument("--drift-limit", type=float, default=adaptive.DEFAULT_DRIFT_LIMIT,
                       metavar="SHARE",
                       help="updates stop for good once an EWMA of T2 / limit or Q / limit "
                            "exceeds this (default %(default)g)")


def run_adaptive(args):
    """Fits the adaptive model of args.csv and writes its document."""
    if (args.missing is not None or args.sensor_checks or args.lags is not None
            or getattr(args, "exclude", None) or getattr(args, "modes", None)):
        raise CommandError("--adaptive is fitted on complete rows, without --missing, --lags, "
                           "--sensor-checks, --exclude or --modes")
    if args.out is None:
        raise CommandError("--adaptive needs --out FILE: the model's document is written there")
    table = read_table(args.csv, args)
    refuse_missing(table, args.csv, "a fit")
    screened(table, args.csv, args, "a fit")
    try:
        model = adaptive.fit_adaptive(
            table.values, args.k, names=table.names,
            source=training_record.record(args.csv, table.values, table.stamps),
            forgetting=args.forgetting, refresh_every=args.refresh_every,
            update_level=args.update_level, drift_limit=args.drift_limit)
    except fit_errors() as error:
        raise CommandError("%s: %s" % (args.csv, one_line(error)))
    try:
        model.save(args.out)
    except OSError as error:
        raise CommandError("%s: cannot write the document: %s" % (args.out, error))
    print("model document   %s (adaptive: %d variables, k = %d, %d rows)"
          % (args.out, model.n_variables, model.k, table.values.shape[0]))
    print("updates          %s" % adaptive.describe(model))
    return 0
