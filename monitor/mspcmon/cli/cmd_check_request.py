"""``python -m mspcmon check-request FILE.json``: the problems of a training
request, one line each, before it is sent, and the rows it asks for.

Exit status 1 when a problem would make the training fail or differ from
what the request seems to ask (or the file holds no JSON); 0 with warnings,
or with none; 2 when the file cannot be read.
"""
import json
import sys

from mspcmon.request_check import DEFAULT_MAX_ROWS, check_request
from mspcmon.request_probe import DEFAULT_HOLE_INTERVALS


def register(subparsers):
    parser = subparsers.add_parser(
        "check-request", help="check a training request for main or clearmain",
        description="Every problem of a training request for mspcfit.main or "
                    "mspcfit.clearmain, one line each.")
    parser.add_argument("file", metavar="FILE.json", help="the request as JSON")
    parser.add_argument("--kind", choices=("main", "clearmain"), default=None,
                        help="the callable the request is for (default: guessed from its keys)")
    parser.add_argument("--service", metavar="ADDRESS", default=None,
                        help="also ask this history data service (host, host:port or "
                             "http://host:port; port 9000 when none is given)")
    parser.add_argument("--max-rows", type=int, default=DEFAULT_MAX_ROWS, metavar="N",
                        help="warn when the request asks for more rows than this "
                             "(default: %d)" % DEFAULT_MAX_ROWS)
    parser.add_argument("--hole-intervals", type=int, default=DEFAULT_HOLE_INTERVALS,
                        metavar="N",
                        help="with --service: report every stretch of the spans longer than N "
                             "intervals in which a point has no stored sample (default: %d)"
                             % DEFAULT_HOLE_INTERVALS)
    parser.set_defaults(handler=run)


def run(args, out=None, err=None):
    out = out or sys.stdout
    err = err or sys.stderr
    try:
        with open(args.file, encoding="utf-8") as handle:
            text = handle.read()
    except (OSError, UnicodeDecodeError) as error:
        print("%s: cannot read: %s" % (args.file, error), file=err)
        return 2
    try:
        info = json.loads(text)
    except RecursionError:  # the JSON reader's nesting bound
        print("%s: not JSON that can be read: nested more deeply than a request is"
              % args.file, file=err)
        return 1
    except ValueError as error:
        print("%s: not JSON: %s" % (args.file, error), file=err)
        return 1
    if args.hole_intervals < 1:
        print("--hole-intervals %d: expected a whole number of intervals >= 1"
              % args.hole_intervals, file=err)
        return 2
    problems = check_request(info, service=args.service, kind=args.kind,
                             max_rows=args.max_rows, hole_intervals=args.hole_intervals)
    for problem in problems:
        print(problem, file=out)
    errors = sum(1 for p in problems if p.is_error)
    if not problems:
        print("%s: no problem found" % args.file, file=out)
    if problems.rows is not None:
        print("%s: %d rows (the instants of its spans at its interval)"
              % (args.file, problems.rows), file=out)
    return 1 if errors else 0
