"""``choose-k``: the table of explained variance and cross-validated residual
per number of components for a CSV table, and the suggested k: by the
smallest PRESS, or with --explained by a share of the variance."""
from mspcmon.cli import CommandError, fit_errors
from mspcmon.messages import one_line
from mspcmon.cli.inputs import add_read_options, read_table, refuse_missing


def register(subparsers):
    parser = subparsers.add_parser(
        "choose-k", help="print the variance and residual table per k and a suggested k",
        description="Print, for each number of components k, the explained and cumulative "
                    "variance and a cross-validated residual of a CSV table, and the "
                    "suggested k with its rule.")
    parser.add_argument("--csv", required=True, metavar="FILE", help="the training data")
    parser.add_argument("--explained", type=float, metavar="SHARE",
                        help="suggest the fewest components whose cumulative explained "
                             "variance reaches this share (0.9 for 90 %%) instead of the "
                             "smallest PRESS")
    add_read_options(parser)
    parser.set_defaults(handler=run)


def run(args):
    import mspcmon

    table = read_table(args.csv, args)
    refuse_missing(table, args.csv, "choose-k")
    try:
        choice = mspcmon.choose_k(table.values, explained=args.explained)
    except fit_errors() as error:
        raise CommandError("%s: %s" % (args.csv, one_line(error)))
    print(format_choice(choice))
    return 0


def format_choice(choice):
    """The table (k, explained and cumulative variance in %, PRESS) and the
    suggestion with its rule, as text."""
    lines = ["%3s %11s %12s %14s" % ("k", "explained %", "cumulative %", "PRESS")]
    for row in choice["table"]:
        press = "-" if row["press"] is None else "%.6g" % row["press"]
        marker = "  <- suggested" if row["k"] == choice["suggested_k"] else ""
        lines.append("%3d %11.2f %12.2f %14s%s" % (row["k"], 100.0 * row["explained"],
                                                   100.0 * row["cumulative"], press, marker))
    lines.append("suggested k = %d: %s" % (choice["suggested_k"], choice["rule"]))
    return "\n".join(lines)
