"""``sensors``: learn the per-sensor checks (mspcmon.sensor_checks) of a
model's variables from its training data and write them beside the
document (model.json -> model.sensors.json), where ``score
--sensor-checks`` reads them."""
from mspcmon import sensor_checks
from mspcmon.cli import CommandError
from mspcmon.cli.inputs import add_read_options, column_order, load_model
from mspcmon.messages import one_line

# The settings the command line may change: (option, SensorSettings name, type).
SETTINGS_OPTIONS = (
    ("--ewma-lambda", "ewma_lambda", float), ("--ewma-limit", "ewma_L", float),
    ("--cusum-k", "cusum_k", float), ("--cusum-h", "cusum_h", float),
    ("--frozen-factor", "frozen_factor", float), ("--min-frozen-rows", "min_frozen_rows", int),
    ("--rate-margin", "rate_margin", float), ("--range-margin", "range_margin", float),
)


def register(subparsers):
    parser = subparsers.add_parser(
        "sensors", help="learn the per-sensor checks of a model's variables",
        description="Learn the checks of each sensor on its own (frozen and stuck readings, "
                    "rate of change, range, EWMA and CUSUM charts) from the training data, "
                    "and write them beside the model document, where score --sensor-checks "
                    "reads them.")
    parser.add_argument("--document", required=True, metavar="FILE",
                        help="the model document whose variables are checked")
    source = parser.add_argument_group("the training data (one of)")
    source.add_argument("--csv", metavar="FILE", help="a CSV table of the training data")
    source.add_argument("--points", metavar="P1,P2", help="point names for the history service")
    source.add_argument("--time", metavar="START,END;START,END",
                        help="the spans to fetch (with --points)")
    source.add_argument("--interval", metavar="MS", help="the sampling period (with --points)")
    add_read_options(parser)
    parser.add_argument("--out", metavar="FILE",
                        help="where to write the checks (default: beside the document, "
                             "model.sensors.json)")
    defaults = sensor_checks.SensorSettings()
    for option, name, kind in SETTINGS_OPTIONS:
        parser.add_argument(option, dest=name, type=kind, default=getattr(defaults, name),
                            help="(default: %s)" % getattr(defaults, name))
    parser.set_defaults(handler=run, parser=parser)


def settings_of(args):
    try:
        return sensor_checks.SensorSettings(
            **{name: getattr(args, name) for _, name, _ in SETTINGS_OPTIONS})
    except ValueError as error:
        args.parser.error(one_line(error))


def run(args):
    from mspcmon.cli.cmd_score import read_data

    settings = settings_of(args)
    model = load_model(args.document)
    names, _, _, matrix = read_data(args)
    order = column_order(model, names)
    if order is not None:
        matrix = matrix[:, order]
        names = list(model.names)
    if matrix.shape[1] != model.n_variables:
        raise CommandError("the document's model has %d variables, the data %d columns"
                           % (model.n_variables, matrix.shape[1]))
    written = learn_and_write(model, names, matrix, settings, args.document, args.out)
    print("sensor checks    %s (%d variables, %d training rows)"
          % (written, matrix.shape[1], matrix.shape[0]))
    return 0


def learn_and_write(model, names, matrix, settings, document_path, out=None):
    """Learns the checks of `matrix` (in the model's column order) and
    writes them for the document; returns the path written."""
    path = out if out is not None else sensor_checks.default_path(document_path)
    try:
        checks = sensor_checks.learn(matrix, names=names, settings=settings)
    except ValueError as error:
        raise CommandError("the sensor checks cannot be learned: %s" % one_line(error))
    try:
        sensor_checks.write(checks.bound_to(model.document()), path)
    except OSError as error:
        raise CommandError("%s: cannot write the sensor checks: %s" % (path, error))
    return path
