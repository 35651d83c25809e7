#!/usr/bin/env python3
"""The live demo's latency as ranges over several runs: runs
scripts/demo_live.py --runs times (each with its own loopback address for the
history, its own dashboard port and its own folder), reads the latency line
each prints at its end (from the write of a sample into the history to its
row committed in the monitor's store) and prints the range of the medians,
of the 95 % figures and of the maxima, with the command, the date and the
load average: on a shared machine one run's figures say little alone.

    .venv/bin/python bench/live_latency.py                     # 3 whole runs, ~7 min each
    .venv/bin/python bench/live_latency.py --runs 2 --until '2024-01-02 12:00:00'
    .venv/bin/python bench/live_latency.py --runs 3 --doc docs/live.md

--doc writes the sentence into the document's block "live-latency"
(scripts/docblocks.py). Needs the built service (build/dev) and the live
requirements, as scripts/demo_live.py does.
"""
import argparse
import datetime
import os
import pathlib
import random
import re
import socket
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "scripts"))
import docblocks  # noqa: E402

DOC_BLOCK = "live-latency"
LATENCY = re.compile(r"^latency +write into the history to the row committed: median (?P<median>"
                     r"[\d.]+) s, 95 % (?P<p95>[\d.]+) s, max (?P<max>[\d.]+) s wall over "
                     r"(?P<batches>\d+) batches \(the lateness allowance of (?P<lateness>\d+) "
                     r"simulated s is (?P<lateness_wall>[\d.]+) s wall, the cycle (?P<cycle>"
                     r"[\d.]+) s\)$", re.M)
FULL_RUN = "2024-01-04 23:59:00"


def free_port(host):
    with socket.socket() as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


def history_host():
    """A loopback address whose port 9000 is free (the module's port)."""
    for _ in range(50):
        host = "127.0.%d.%d" % (random.randint(1, 250), random.randint(2, 250))
        with socket.socket() as probe:
            try:
                probe.bind((host, 9000))
            except OSError:
                continue
        return host
    raise SystemExit("live_latency: no loopback address with a free port 9000")


def one_run(args, folder):
    """The figures of one run of the live demo, as read from its output."""
    host = history_host()
    command = [sys.executable, str(REPO / "scripts" / "demo_live.py"), "--speed", str(args.speed),
               "--until", args.until, "--history-host", host,
               "--listen", "127.0.0.1:%d" % free_port("127.0.0.1"), "--out", str(folder),
               "--service", args.service]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    found = LATENCY.search(done.stdout)
    if done.returncode != 0 or found is None:
        raise SystemExit("live_latency: the live demo failed (exit %d):\n%s"
                         % (done.returncode, done.stdout))
    return found.groupdict()


def span(runs, key):
    """The range of the figure `key` over the runs, in seconds."""
    return docblocks.quoted_range([float(run[key]) for run in runs]) + " s"


def sentence(runs, args, day, loads):
    """The figures as the documents quote them."""
    what = "the whole live demo" if args.until == FULL_RUN else "the live demo to %s" % args.until
    command = "python scripts/demo_live.py"
    if args.speed != 600:
        command += " --speed %g" % args.speed
    if args.until != FULL_RUN:
        command += " --until '%s'" % args.until
    return ("Over %s of %s at %g × (`%s`, which prints it at the end; %s batches of writes "
            "a run), on %s%s: median %s, "
            "95 %% within %s, at most %s, for a %s s cycle and a lateness allowance of %s s "
            "wall (`bench/live_latency.py`)."
            % ("one run" if len(runs) == 1 else "%d runs" % len(runs), what, args.speed, command,
               docblocks.quoted_range([int(run["batches"]) for run in runs], "%d"),
               day, docblocks.machine_note(loads), span(runs, "median"), span(runs, "p95"),
               span(runs, "max"), runs[0]["cycle"], runs[0]["lateness_wall"]))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--speed", type=float, default=600.0,
                        help="simulated seconds per wall second (default: 600)")
    parser.add_argument("--until", default=FULL_RUN, help="the simulated instant to stop at")
    parser.add_argument("--service", default=str(REPO / "build/dev/services/mspcfit-service"))
    parser.add_argument("--doc", type=pathlib.Path,
                        help="write the sentence into this document's block %r" % DOC_BLOCK)
    args = parser.parse_args(argv)
    if args.runs < 1:
        parser.error("--runs must be at least 1, got %d" % args.runs)
    if not os.path.isfile(args.service):
        parser.error("--service %s: no such file (build the service first)" % args.service)
    runs = []
    loads = []
    with tempfile.TemporaryDirectory(prefix="live_latency") as folder:
        for number in range(args.runs):
            runs.append(one_run(args, pathlib.Path(folder) / ("run%d" % number)))
            loads.append(docblocks.load_average())
            sys.stderr.write("run %d: median %s s, 95 %% %s s, max %s s\n"
                             % (number + 1, runs[-1]["median"], runs[-1]["p95"], runs[-1]["max"]))
    text = sentence(runs, args, datetime.date.today().isoformat(), loads)
    print(text)
    if args.doc:
        docblocks.write(args.doc, DOC_BLOCK, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
