#!/usr/bin/env python3
"""The monitoring figures of the Tennessee Eastman faults IDV 1, 4, 6 and 11,
as a markdown table: the detection rate at 99 % (share of the fault rows,
161 to 960, over the limit) with the document's limits and with limits
calibrated on the normal test run d00_te, and the headline variable of the
first alarm window (the top RBC over its first 10 alarm rows) beside the top
of the window's mean.

    .venv/bin/python bench/tep_figures.py                  # k = 11, phi
    .venv/bin/python bench/tep_figures.py -k 9 --index Q
    .venv/bin/python bench/tep_figures.py --data /path/to/tep

The model is fitted on d00.dat (500 normal rows); the calibration run d00_te
(960 normal rows) is another run than the faults'. The data folder defaults
to the shared one beside the repository. Takes mspcmon from the environment
(pip install . first).
"""
import argparse
import pathlib
import sys

import numpy as np

import mspcmon
from mspcmon import alarm_windows

NAMES = ["XMEAS(%d)" % i for i in range(1, 42)] + ["XMV(%d)" % i for i in range(1, 12)]
FAULT_START = 160  # the faults of the _te runs begin with sample 161
FAULTS = (("1", "A/C feed ratio step (stream 4)"),
          ("4", "reactor cooling water inlet temperature step"),
          ("6", "A feed loss (stream 1)"),
          ("11", "random variation of the reactor cooling water inlet temperature"))
DEFAULT_DATA = pathlib.Path(__file__).resolve().parents[2] / "shared" / "data" / "tep"


def load(folder, name):
    data = np.loadtxt(str(folder / (name + ".dat")))
    if data.shape[0] == len(NAMES) and data.shape[1] != len(NAMES):
        data = data.T  # d00.dat holds one variable per row
    return data


def detection(model, data, index):
    """The share of the fault rows over the 99 % limit of `index`."""
    return float(np.mean(model.alarms(data[FAULT_START:], level="99")[index]))


def first_window(model, data, index, onset_rows):
    flags = model.alarms(data, level="99")[index]
    found = alarm_windows.alarm_windows(flags)
    if not found:
        return None, 0
    start, stop = found[0]
    return alarm_windows.explain_window(model, data, start, stop, flags, NAMES, index, "99",
                                  onset_rows), len(found)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-k", type=int, default=11)
    parser.add_argument("--index", choices=("T2", "Q", "phi"), default="phi")
    parser.add_argument("--onset-rows", type=int, default=alarm_windows.DEFAULT_ONSET_ROWS)
    parser.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA)
    args = parser.parse_args(argv)
    if not (args.data / "d00.dat").is_file():
        sys.stderr.write("no TEP data in %s\n" % args.data)
        return 1
    model = mspcmon.fit(load(args.data, "d00"), args.k)
    normal = load(args.data, "d00_te")
    calibrated = model.calibrate(normal)
    false_document = model.false_alarm_rate(normal)[args.index]["99"]
    print("k = %d, index %s, 99 %% limits; calibrated on d00_te (960 normal rows); "
          "false alarms on d00_te: %.1f %% with the document's limits"
          % (args.k, args.index, 100 * false_document))
    print()
    print("| IDV | fault | detected, document's limits | detected, calibrated | windows "
          "| onset top (first %d alarm rows) | window mean top |" % args.onset_rows)
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for number, what in FAULTS:
        data = load(args.data, "d%02d_te" % int(number))
        window, count = first_window(model, data, args.index, args.onset_rows)
        onset = "%s (%s)" % (window.headline, ", ".join(n for n, _ in window.onset_top[1:3])) \
            if window else "-"
        mean = "%s (%s)" % (window.top[0][0], ", ".join(n for n, _ in window.top[1:3])) \
            if window else "-"
        print("| %s | %s | %.1f %% | %.1f %% | %d | %s | %s |"
              % (number, what, 100 * detection(model, data, args.index),
                 100 * detection(calibrated, data, args.index), count, onset, mean))
    return 0


if __name__ == "__main__":
    sys.exit(main())
