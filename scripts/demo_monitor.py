"""Monitors the demo reactor with the model that demo_train.py wrote: scores
all four days through `python -m mspcmon score` (the statistics, the alarm
windows and the report go to --out), then tells for each fault period which
alarm windows cover it and which variable tops their contributions at the
onset (the window's headline, as in every other output). With --doc README.md
that period table is also written into the document's block "demo-periods".

Needs our history data service with the demo store at config._VOR_IP (port
9000 unless the setting names one; scripts/demo.sh starts it).
"""
import argparse
import csv
import os
import sys

import docblocks
from demo_train import INTERVAL_MS, POINTS
from mspcmon import cli

# All four days: the normal days, the stuck TI-202 and the AI-301 drift.
MONITOR_TIME = "2024-01-01 00:00:00,2024-01-04 23:59:00"
# The README's block of the period table.
DOC_BLOCK = "demo-periods"
# (name, first instant, end (exclusive), the faulty point)
FAULTS = [
    ("stuck TI-202", "2024-01-02 06:00:00", "2024-01-02 10:00:00", "TI-202"),
    ("AI-301 drift", "2024-01-03 12:00:00", "2024-01-05 00:00:00", "AI-301"),
]


def score(document, out):
    """Runs the score command; returns its exit status."""
    return cli.main(["score", "--document", document, "--points", ",".join(POINTS),
                     "--time", MONITOR_TIME, "--interval", str(INTERVAL_MS), "--out", out])


def read_windows(out):
    with open(os.path.join(out, "windows.csv"), newline="", encoding="utf-8") as source:
        return list(csv.DictReader(source))


def by_period(windows):
    """{fault name or "normal operation": the windows that overlap it}; a
    window overlapping no fault period counts as normal operation. Stamps of
    one format compare as texts."""
    periods = {name: [] for name, _, _, _ in FAULTS}
    periods["normal operation"] = []
    for window in windows:
        hit = [name for name, first, end, _ in FAULTS
               if window["first"] < end and window["last"] >= first]
        for name in hit or ["normal operation"]:
            periods[name].append(window)
    return periods


def summary(windows):
    """The period table: per period its windows and how many of them each
    onset top variable heads."""
    periods = by_period(windows)
    lines = ["%-17s %-41s %7s  %s" % ("period", "instants", "windows", "onset top (windows)")]
    spans = {name: "%s to %s" % (first, end) for name, first, end, _ in FAULTS}
    spans["normal operation"] = "the rest"
    for name in [f[0] for f in FAULTS] + ["normal operation"]:
        found = periods[name]
        counts = {}
        for window in found:
            counts[window["onset_top1"]] = counts.get(window["onset_top1"], 0) + 1
        tops = ", ".join("%s (%d)" % item for item in
                         sorted(counts.items(), key=lambda item: -item[1])) or "-"
        lines.append("%-17s %-41s %7d  %s" % (name, spans[name], len(found), tops))
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--document", default="out/demo_model.json")
    parser.add_argument("--out", default="out/demo_report")
    parser.add_argument("--doc", help="also write the period table into this document's "
                        "block %r (README.md)" % DOC_BLOCK)
    args = parser.parse_args(argv)
    status = score(args.document, args.out)
    if status != 0:
        return status
    table = summary(read_windows(args.out))
    print()
    print(table)
    if args.doc:
        docblocks.write(args.doc, DOC_BLOCK, docblocks.as_code(table))
    return 0


if __name__ == "__main__":
    sys.exit(main())
