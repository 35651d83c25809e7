"""The command line of mspcmon.

Each sub-command lives in its own module, which defines
``register(subparsers)``: it adds its parser and sets ``handler`` (a function
of the parsed arguments returning the exit status) as its default.
"""
import argparse
import importlib
import sys

# The modules that register a sub-command, in the order of the help text.
COMMAND_MODULES = ("mspcmon.request_command",)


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
    return handler(args)
