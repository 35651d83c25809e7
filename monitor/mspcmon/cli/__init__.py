"""The command line of mspcmon.

Each sub-command lives in its own module, which defines
``register(subparsers)``: it adds its parser and sets ``handler`` (a function
of the parsed arguments returning the exit status) as its default.

Exit status: 0 done; 1 the inputs or the work failed (a bad document or data
file, unknown points, mismatched variable counts, an unreachable service, no
memory left), reported as one line on stderr, never a traceback; 2 the
command line itself is wrong; 130 interrupted.
"""
import argparse
import importlib
import sys
import warnings

from mspcmon.messages import one_line

# The modules that register a sub-command, in the order of the help text.
COMMAND_MODULES = (
    "mspcmon.cli.cmd_score",
    "mspcmon.cli.cmd_fit",
    "mspcmon.cli.cmd_calibrate",
    "mspcmon.cli.cmd_choose_k",
    "mspcmon.cli.cmd_check_request",
    "mspcmon.cli.cmd_sensors",
    "mspcmon.cli.cmd_watch",
    "mspcmon.cli.cmd_alarms",
    "mspcmon.cli.cmd_operators",
    "mspcmon.cli.cmd_validate",
    "mspcmon.cli.cmd_name",
)


def fit_errors():
    """The errors a fit raises on bad data: numpy's LinAlgError is a
    ValueError only from numpy 1.22 on."""
    import numpy

    return (ValueError, TypeError, numpy.linalg.LinAlgError)


class CommandError(Exception):
    """A failure of a sub-command's inputs or work: main() prints its message
    as one line on stderr and exits with status 1, without a traceback."""


def build_parser():
    parser = argparse.ArgumentParser(
        prog="python -m mspcmon",
        description="Apply, inspect and check principal-component monitoring models.",
    )
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND")
    for name in COMMAND_MODULES:
        importlib.import_module(name).register(subparsers)
    return parser


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    handler = getattr(args, "handler", None)
    if handler is None:
        parser.print_help(sys.stderr)
        return 2
    prefix = "%s %s" % (parser.prog, args.command)
    with warnings.catch_warnings():  # the filters stay the host's
        warnings.showwarning = _one_line_warnings(prefix)
        return _run(handler, args, prefix)


def _one_line_warnings(prefix):
    """A warnings.showwarning that writes each warning once, on one line."""
    shown = set()

    def show(message, category, filename, lineno, file=None, line=None):
        text = "%s: warning: %s\n" % (prefix, one_line(message))
        if text not in shown:
            shown.add(text)
            sys.stderr.write(text)

    return show


def _run(handler, args, prefix):
    try:
        return handler(args)
    except CommandError as error:
        message = one_line(error)
    except MemoryError:
        message = "out of memory: the data does not fit; score or fit fewer rows at a time"
    except KeyboardInterrupt:
        sys.stderr.write("%s: interrupted\n" % prefix)
        return 130
    except Exception as error:  # noqa: BLE001  (any other failure is one line too)
        message = "%s: %s" % (type(error).__name__, one_line(error))
    sys.stderr.write("%s: error: %s\n" % (prefix, message))
    return 1
