#!/usr/bin/env python3
"""The monitoring figures of the Tennessee Eastman faults IDV 1, 4, 6 and 11,
as a markdown table: the detection rate at 99 % (share of the fault rows,
161 to 960, over the limit) with the document's limits and with limits
calibrated on the normal test run d00_te, the alarm windows, and the
headline variable of the first alarm window (the top RBC over its first 10
alarm rows) beside the top of the window's mean.

    .venv/bin/python bench/tep_figures.py                  # k = 11, phi
    .venv/bin/python bench/tep_figures.py -k 9 --index Q
    .venv/bin/python bench/tep_figures.py --data /path/to/tep
    .venv/bin/python bench/tep_figures.py --doc docs/monitoring.md

The model is fitted on d00.dat (500 normal rows); the calibration run d00_te
(960 normal rows) is another run than the faults'. Rates and top variables
are the full-precision model's (mspcmon.fit, the API). The windows are
counted twice: with that model, and with the model read back from its
document (mspcmon.from_document), as the command line reads a document
(`fit --out model.json`, then `score --document model.json`): the document's
three decimals move the statistics near the limit, and an intermittent fault
can split into more windows. --doc writes the tables of k = 11 and k = 9 (phi)
into the document's blocks "tep-k11" and "tep-k9" (scripts/docblocks.py).
The data folder defaults to the shared one beside the repository. Takes
mspcmon from the environment (pip install . first).
"""
import argparse
import pathlib
import sys

import numpy as np

import mspcmon
from mspcmon import alarm_windows

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "scripts"))
import docblocks  # noqa: E402

NAMES = ["XMEAS(%d)" % i for i in range(1, 42)] + ["XMV(%d)" % i for i in range(1, 12)]
FAULT_START = 160  # the faults of the _te runs begin with sample 161
FAULTS = (("1", "A/C feed ratio step (stream 4)"),
          ("4", "reactor cooling water inlet temperature step"),
          ("6", "A feed loss (stream 1)"),
          ("11", "random variation of the reactor cooling water inlet temperature"))
DEFAULT_DATA = pathlib.Path(__file__).resolve().parents[2] / "shared" / "data" / "tep"
# The blocks --doc writes: (name, k), index phi.
DOC_BLOCKS = (("tep-k11", 11), ("tep-k9", 9))
COLUMNS = ("IDV", "fault", "detected, document's limits", "detected, calibrated",
           "windows, document's limits (API / command line)",
           "windows, calibrated (API / command line)",
           "onset top (first %d alarm rows)", "window mean top")
# The columns as the sentence of differences names them.
SHORT = ("IDV", "fault", "detection with the document's limits", "detection calibrated",
         "windows with the document's limits", "windows calibrated", "onset top",
         "window mean top")


def load(folder, name):
    data = np.loadtxt(str(folder / (name + ".dat")))
    if data.shape[0] == len(NAMES) and data.shape[1] != len(NAMES):
        data = data.T  # d00.dat holds one variable per row
    return data


def detection(model, data, index):
    """The share of the fault rows over the 99 % limit of `index`."""
    return float(np.mean(model.alarms(data[FAULT_START:], level="99")[index]))


def window_count(model, data, index):
    return len(alarm_windows.alarm_windows(model.alarms(data, level="99")[index]))


def first_window(model, data, index, onset_rows):
    flags = model.alarms(data, level="99")[index]
    found = alarm_windows.alarm_windows(flags)
    if not found:
        return None
    start, stop = found[0]
    return alarm_windows.explain_window(model, data, start, stop, flags, NAMES, index, "99",
                                        onset_rows)


def tops(pairs):
    """'first (second, third)' of (name, value) pairs, '-' for none."""
    if not pairs:
        return "-"
    return "%s (%s)" % (pairs[0][0], ", ".join(name for name, _ in pairs[1:3]))


def rows(folder, k, index, onset_rows):
    """(the false-alarm share of d00_te with the document's limits, the
    table's rows as lists of cells)."""
    model = mspcmon.fit(load(folder, "d00"), k)
    document = mspcmon.from_document(model.document())
    normal = load(folder, "d00_te")
    calibrated = model.calibrate(normal)
    document_calibrated = document.calibrate(normal)
    found = []
    for number, what in FAULTS:
        data = load(folder, "d%02d_te" % int(number))
        window = first_window(model, data, index, onset_rows)
        found.append([
            number, what, "%.1f %%" % (100 * detection(model, data, index)),
            "%.1f %%" % (100 * detection(calibrated, data, index)),
            "%d / %d" % (window_count(model, data, index), window_count(document, data, index)),
            "%d / %d" % (window_count(calibrated, data, index),
                         window_count(document_calibrated, data, index)),
            tops(window.onset_top if window else None), tops(window.top if window else None)])
    return model.false_alarm_rate(normal)[index]["99"], found


def table(false_alarms, found, k, index, onset_rows):
    """The markdown text: a line of the settings, the table."""
    header = [column % onset_rows if "%d" in column else column for column in COLUMNS]
    lines = ["k = %d, index %s, 99 %% limits; calibrated on d00_te (960 normal rows); "
             "false alarms on d00_te: %.1f %% with the document's limits"
             % (k, index, 100 * false_alarms), "",
             "| " + " | ".join(header) + " |", "|" + " --- |" * len(header)]
    lines.extend("| " + " | ".join(row) + " |" for row in found)
    return "\n".join(lines)


def differences(found, against, k_against):
    """The sentence naming, per fault, the columns in which `found` differs
    from the rows `against` (of k = k_against)."""
    parts = []
    for row, other in zip(found, against):
        changed = [SHORT[i] for i in range(2, len(row)) if row[i] != other[i]]
        if changed:
            parts.append("IDV %s (%s)" % (row[0], ", ".join(changed)))
    if not parts:
        return "The same as at k = %d in every cell." % k_against
    return "Against k = %d this differs for %s." % (k_against, "; ".join(parts))


def doc_blocks(folder, onset_rows=alarm_windows.DEFAULT_ONSET_ROWS):
    """{block name: its text} of DOC_BLOCKS; the later tables end with how
    they differ from the first."""
    made = {}
    first = None
    for name, k in DOC_BLOCKS:
        false_alarms, found = rows(folder, k, "phi", onset_rows)
        text = table(false_alarms, found, k, "phi", onset_rows)
        if first is None:
            first = (k, found)
        else:
            text += "\n\n" + differences(found, first[1], first[0])
        made[name] = text
    return made


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-k", type=int, default=11)
    parser.add_argument("--index", choices=("T2", "Q", "phi"), default="phi")
    parser.add_argument("--onset-rows", type=int, default=alarm_windows.DEFAULT_ONSET_ROWS)
    parser.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA,
                        help="the folder of d00.dat, d00_te.dat, d01_te.dat ... (default %s)"
                        % DEFAULT_DATA)
    parser.add_argument("--doc", type=pathlib.Path,
                        help="write the tables of k = %s (phi) into this document's blocks %s "
                        "instead of printing one" % (" and ".join(str(k) for _, k in DOC_BLOCKS),
                                                     ", ".join(n for n, _ in DOC_BLOCKS)))
    args = parser.parse_args(argv)
    if not (args.data / "d00.dat").is_file():
        sys.stderr.write("tep_figures: no TEP data in %s (no d00.dat there); give the folder of "
                         "the d*.dat files with --data FOLDER\n" % args.data)
        return 1
    if args.doc:
        for name, text in doc_blocks(args.data, args.onset_rows).items():
            docblocks.write(args.doc, name, text)
        return 0
    print(table(*rows(args.data, args.k, args.index, args.onset_rows), k=args.k,
                index=args.index, onset_rows=args.onset_rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
