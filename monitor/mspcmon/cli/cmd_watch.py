"""``watch``: follow one or more models live (settings in a JSON file, see
mspcmon.live.settings), keep every row, window and event in the monitor's
store, tell each alarm's changes as one JSON line (mspcmon.live.alarm_states),
and serve the read-only dashboard on loopback."""
import signal
import sqlite3

from mspcmon.cli import CommandError
from mspcmon.cli.inputs import open_store
from mspcmon.messages import one_line

DEFAULT_LISTEN = "127.0.0.1:8050"


def register(subparsers):
    parser = subparsers.add_parser(
        "watch", help="monitor models live: store, notify, dashboard",
        description="Monitor one or more models as the plant runs: every cycle fetch the "
                    "new samples from the history service, score them, keep the alarm "
                    "windows and alarms, tell each alarm's changes as one JSON line, and "
                    "serve a "
                    "read-only dashboard.")
    parser.add_argument("--settings", required=True, metavar="FILE",
                        help="the watch settings (JSON: store, models, notify, clock)")
    parser.add_argument("--listen", default=DEFAULT_LISTEN, metavar="HOST:PORT",
                        help="the dashboard's address (default: %s)" % DEFAULT_LISTEN)
    parser.add_argument("--no-dashboard", action="store_true",
                        help="watch and notify only, serve no page")
    parser.add_argument("--cycles", type=int, metavar="N",
                        help="stop after N rounds of cycles (default: run until stopped)")
    parser.set_defaults(handler=run, parser=parser)


def _listen_address(text, parser):
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit() or not 0 < int(port) < 65536:
        parser.error("--listen %r is not HOST:PORT" % text)
    return host.strip("[]"), int(port)


def run(args):
    from mspcmon.live import settings, store_lock

    if args.cycles is not None and args.cycles < 1:
        args.parser.error("--cycles must be at least 1, got %d" % args.cycles)
    address = None if args.no_dashboard else _listen_address(args.listen, args.parser)
    try:
        config = settings.read(args.settings)
    except settings.SettingsError as error:
        raise CommandError(one_line(error))
    try:
        lock = store_lock.hold(config.store_path)
    except store_lock.StoreBusy as error:
        raise CommandError(one_line(error))
    except OSError as error:
        raise CommandError("%s: cannot make the store's lock file: %s"
                           % (config.store_path, one_line(error)))
    try:
        return _watch(args, address, config)
    finally:
        lock.release()


def _watch(args, address, config):
    """Watches with the store's lock held."""
    from mspcmon.live import loader, notify, watch, writeback

    live = open_store(config)
    try:
        watches = [watch.ModelWatch(m, live, config.clock) for m in config.models]
    except loader.LoadError as error:
        raise CommandError(one_line(error))
    tell = notify.Notifier(config.notify_args.get("file"), config.notify_args.get("command"),
                           config.notify_args.get("url"), log=watch.log,
                           timeout_s=config.notify_args.get("timeout_s"))
    deliveries = notify.Deliveries(config.store_path, tell)
    writebacks = writeback.Writebacks(config.store_path, watches, watch.log)
    try:
        writebacks.configure()
    except sqlite3.Error as error:
        raise CommandError("%s: cannot set the write-back queue: %s"
                           % (config.store_path, one_line(error)))

    def wake():
        deliveries.wake()
        writebacks.wake()

    watcher = watch.Watcher(watches, live, wake)
    server = None
    if address is not None:
        from mspcmon.live import dashboard, hosts as live_hosts, login

        try:
            hosts = live_hosts.allowed_hosts(address[0], config.dashboard_hosts)
            server = dashboard.start(config.store_path, address, config.dashboard_hosts,
                                     login.Login(config.login, watch.log)
                                     if config.login.operators else None, config.clock)
        except dashboard.DashboardError as error:
            raise CommandError(one_line(error))
        watch.log("dashboard on %s://%s:%d/ for the hosts %s"
                  % (("https" if config.login.certificate else "http",) + address +
                     (", ".join(hosts) or "none: name them in the settings' "
                      "dashboard.allowed_hosts",)))
        watch.log(login.describe(config.login, address[0]))
    signal.signal(signal.SIGTERM, lambda *_: watcher.stop())
    watch.log("watching %s (%s)" % (", ".join(m.name for m in config.models), config.clock))
    deliveries.start()
    writebacks.start()
    try:
        watcher.run(cycles=args.cycles)
    except KeyboardInterrupt:
        pass
    except watch.StoreLost as error:
        raise CommandError(one_line(error))
    finally:
        deliveries.stop()
        writebacks.stop()
        if server is not None:
            server.stop()
        live.close()
    return 0
