"""``alarms``: the operator's side of the live monitor's alarms, in the
store the watch settings name: list them, acknowledge, shelve until an
instant with a reason, unshelve, and the alarm figures (--report). Every
write is kept in the store with who made it (the OS user, or --by) and when
(the watch's clock), and told as the watcher tells the rest."""
import argparse
import getpass
import json
import os
import re

from mspcmon.cli import CommandError
from mspcmon.cli.inputs import open_store
from mspcmon.messages import one_line

_BY = re.compile(r"^[^\x00-\x1f\x7f]{1,64}$")


def register(subparsers):
    parser = subparsers.add_parser(
        "alarms", help="list, acknowledge and shelve the live monitor's alarms; their figures",
        description="The live monitor's alarms in the store of the watch settings: list "
                    "them, acknowledge one, shelve it until an instant (with a reason), "
                    "unshelve it, or print the alarm figures (--report).",
        epilog="actions:\n"
               "  list                                  the alarms, newest first (the default)\n"
               "  ack N [--by NAME]                     acknowledge alarm N\n"
               "  shelve N --until STAMP --reason TEXT [--by NAME]\n"
               "                                        shelve it until STAMP (the watch's "
               "clock)\n"
               "  unshelve N [--by NAME]\n"
               "who writes is the OS user unless --by names one",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--settings", required=True, metavar="FILE",
                        help="the watch settings (their store and clock)")
    parser.add_argument("--report", action="store_true",
                        help="print the alarm figures per model and for the site")
    parser.add_argument("--chatter", type=int, default=3, metavar="N",
                        help="--report: an alarm annunciated N times within --chatter-s is "
                             "chattering (default 3)")
    parser.add_argument("--chatter-s", type=float, default=60.0, metavar="S",
                        help="--report: the chattering time (default 60 s)")
    actions = parser.add_subparsers(dest="action", metavar="ACTION")
    actions.add_parser("list", help="the alarms, newest first (the default)")
    ack = actions.add_parser("ack", help="acknowledge alarm N")
    shelve = actions.add_parser("shelve", help="shelve alarm N until STAMP")
    shelve.add_argument("--until", required=True, metavar="STAMP",
                        help="the shelf's end, YYYY-MM-DD HH:MM:SS (the watch's clock)")
    shelve.add_argument("--reason", required=True, metavar="TEXT")
    unshelve = actions.add_parser("unshelve", help="unshelve alarm N")
    for write in (ack, shelve, unshelve):
        write.add_argument("number", type=int, metavar="N")
        write.add_argument("--by", metavar="NAME", help="who writes (default: the OS user)")
    parser.set_defaults(handler=run, parser=parser)


def _who(args):
    by = args.by if args.by is not None else getpass.getuser()
    if not _BY.match(by or ""):
        args.parser.error("--by %r: expected 1 to 64 printable characters" % (by,))
    return by


def run(args):
    from mspcmon.live import alarm_store, settings

    try:
        config = settings.read(args.settings)
    except settings.SettingsError as error:
        raise CommandError(one_line(error))
    if not os.path.isfile(config.store_path):
        raise CommandError("%s: no store yet (the watcher makes it)" % config.store_path)
    live = open_store(config)
    try:
        book = live.alarm_book()
        if args.report:
            from mspcmon.live import alarm_figures

            print(alarm_figures.text(alarm_figures.figures(
                live, config.clock.now_ms(), args.chatter, int(args.chatter_s * 1000))))
            return 0
        if args.action in (None, "list"):
            _list(book)
            return 0
        return _write(args, book, config.clock.now_ms())
    except alarm_store.AlarmRefused as error:
        raise CommandError(one_line(error))
    finally:
        live.close()


def _write(args, book, now_ms):
    from mspcmon.live.clock import parse, stamp

    by = _who(args)
    if args.action == "ack":
        alarm = book.acknowledge(args.number, by, now_ms)
    elif args.action == "unshelve":
        alarm = book.unshelve(args.number, by, now_ms)
    else:
        try:
            until = parse(args.until)
        except ValueError as error:
            args.parser.error("--until: %s" % error)
        alarm = book.shelve(args.number, by, now_ms, until, args.reason)
    print("alarm %d (%s): %s by %s at %s" % (alarm.number, alarm.model, alarm.state, by,
                                             stamp(now_ms)))
    return 0


def _list(book):
    from mspcmon.live.clock import stamp

    print("%-6s %-16s %-12s %-19s %-10s %-12s %s" % (
        "alarm", "model", "state", "start", "windows", "top", "acknowledged / shelved"))
    for alarm in book.alarms():
        notes = []
        if alarm.acked is not None:
            notes.append("acknowledged by %s at %s" % (alarm.acked["by"],
                                                      stamp(alarm.acked["t_ms"])))
        if alarm.shelf is not None:
            notes.append("shelved by %s until %s: %s" % (
                alarm.shelf["by"], stamp(alarm.shelf["until_ms"]),
                json.dumps(alarm.shelf["reason"])))
        print("%-6d %-16s %-12s %-19s %-10s %-12s %s" % (
            alarm.number, alarm.model, alarm.state, stamp(alarm.opened_ms),
            ",".join(str(n) for n in sorted(alarm.windows)),
            alarm.top[0] if alarm.top else "-", "; ".join(notes)))
