"""``operators``: the dashboard's operators. ``operators hash`` reads a
password from the terminal (asked twice, not echoed) or one line from
standard input, and prints its salted, slow hash for the watch settings'
dashboard.operators (mspcmon.live.auth): the password itself is written
nowhere."""
import getpass
import sys

from mspcmon.cli import CommandError


def register(subparsers):
    parser = subparsers.add_parser(
        "operators", help="the dashboard's operators: make a password hash",
        description="The dashboard's operators. 'hash' reads a password (from the terminal, "
                    "or one line of standard input) and prints the text to put as the "
                    "operator's \"hash\" in the watch settings' dashboard.operators.")
    parser.add_argument("action", choices=("hash",),
                        help="hash: print the hash of a password")
    parser.add_argument("--stdin", action="store_true",
                        help="read the password as one line of standard input (default when "
                             "standard input is not a terminal)")
    parser.add_argument("--scheme", choices=("scrypt", "pbkdf2_sha256"),
                        help="the hash (default scrypt where this Python has it, else "
                             "pbkdf2_sha256; a host reads only the hashes its Python makes: "
                             "CPython 3.6 on Windows has no scrypt)")
    parser.set_defaults(handler=run, parser=parser)


def _password(args):
    if args.stdin or not sys.stdin.isatty():
        line = sys.stdin.readline()
        return line[:-1] if line.endswith("\n") else line
    first = getpass.getpass("password: ")
    if getpass.getpass("the same again: ") != first:
        raise CommandError("the two passwords differ: nothing made")
    return first


def run(args):
    from mspcmon.live import auth

    password = _password(args)
    if not password:
        raise CommandError("the password is empty: nothing made")
    try:
        print(auth.make_hash(password, args.scheme))
    except auth.BadHash as error:
        raise CommandError(str(error))
    return 0
