"""``name``: write the companion of a model document that has none (one
trained by mspcfit.main or pca directly), naming its variables after the
points it was trained on, so that score matches a table's columns by name
instead of taking them by position. The document stays as it is."""
import json
import os

from mspcmon import companion
from mspcmon.cli import CommandError
from mspcmon.cli.inputs import load_model
from mspcmon.messages import one_line


def register(subparsers):
    parser = subparsers.add_parser(
        "name", help="write the companion of a document: its variables' names",
        description="Write the companion file of a model document (model.companion.json "
                    "beside model.json) naming its variables, from the points it was trained "
                    "on or from its training request. The document stays as it is.")
    parser.add_argument("--document", required=True, metavar="FILE", help="the model document")
    names = parser.add_mutually_exclusive_group(required=True)
    names.add_argument("--points", metavar="P1,P2", help="the points, in the model's order")
    names.add_argument("--request", metavar="FILE",
                       help="the training request (JSON) whose \"Train_Data\" -> \"points\" "
                            "it was trained on")
    parser.add_argument("--out", metavar="FILE",
                        help="where to write the companion (default: beside the document)")
    parser.set_defaults(handler=run)


def run(args):
    model = load_model(args.document)
    source = None
    if args.request is not None:
        try:
            with open(args.request, "r", encoding="utf-8") as handle:
                request = json.load(handle)
            points = request["Train_Data"]["points"]
        except (OSError, ValueError, KeyError, TypeError, RecursionError) as error:
            raise CommandError("%s: no training request with \"Train_Data\" -> \"points\": %s"
                               % (args.request, one_line(error)))
        source = {"entry": "main", "request": request}
    else:
        points = args.points
    if not isinstance(points, str):
        raise CommandError("the points must be names separated by ',', got %r" % (points,))
    try:
        named = model.replaced(names=[p.strip() for p in points.split(",")],
                               source=source if source is not None else model.source)
    except ValueError as error:
        raise CommandError(one_line(error))
    out = args.out if args.out is not None else companion.default_path(args.document)
    if args.out is None and os.path.exists(out):
        print("companion        %s replaced" % out)
    try:
        with open(out, "w", encoding="utf-8", newline="") as handle:
            handle.write(named.companion_json())
    except OSError as error:
        raise CommandError("%s: cannot write the companion: %s" % (out, error))
    print("companion        %s (%d variables: %s)" % (out, len(named.names),
                                                       ", ".join(named.names)))
    return 0
