"""``fit``: train a model on a CSV table and write its document, the same
text that mspcfit.pca returns for the same matrix and k."""
import sys

from mspcmon import tables
from mspcmon.cli import CommandError, fit_errors, one_line


def register(subparsers):
    parser = subparsers.add_parser(
        "fit", help="fit a model on a CSV table and write its document",
        description="Fit a principal-component model on a CSV table (header 'time,<point>,...' "
                    "or '<point>,...'; no empty cell) and write the model document.")
    parser.add_argument("--csv", required=True, metavar="FILE", help="the training data")
    parser.add_argument("-k", type=int, required=True, metavar="K",
                        help="the number of principal components to retain")
    parser.add_argument("--out", metavar="FILE",
                        help="where to write the document (default: standard output)")
    parser.set_defaults(handler=run)


def read_matrix(path):
    """The table of a CSV file for fitting; CommandError on a bad file."""
    try:
        return tables.read_table(path)
    except tables.TableError as error:
        raise CommandError(str(error))


def run(args):
    import mspcmon

    table = read_matrix(args.csv)
    try:
        model = mspcmon.fit(table.values, args.k)
    except fit_errors() as error:
        raise CommandError("%s: %s" % (args.csv, one_line(error)))
    text = model.document()
    if args.out is None:
        sys.stdout.write(text + "\n")
        return 0
    try:
        with open(args.out, "w", encoding="utf-8") as out:
            out.write(text)
    except OSError as error:
        raise CommandError("%s: cannot write the document: %s" % (args.out, error))
    print("model document   %s (%d variables, k = %d, %d rows)"
          % (args.out, table.values.shape[1], args.k, table.values.shape[0]))
    return 0
