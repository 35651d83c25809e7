"""Peak memory of `python -m mspcmon fit --csv` on a large table, against the
same command on a 100-row table of the same columns, as a share of the
table's float64 matrix.

    .venv/bin/python bench/run_table_memory.py                 # 2,000,000 x 8
    .venv/bin/python bench/run_table_memory.py --rows 200000   # smaller

Each command runs in a fresh process; the peak is its resident high-water
mark (VmHWM, Linux). The table holds stamps and eight
correlated columns written with six decimals, and ends with a blank line.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

COLUMNS = 8


def write_table(path, rows, seed=1):
    rng = np.random.default_rng(seed)
    drift = np.cumsum(rng.normal(size=rows)) * 0.01
    start = np.datetime64("2024-01-01T00:00:00")
    with open(path, "w") as out:
        out.write("time," + ",".join("P%d" % i for i in range(COLUMNS)) + "\n")
        for first in range(0, rows, 100000):
            stop = min(rows, first + 100000)
            stamps = (start + np.arange(first, stop) * np.timedelta64(10, "s")).astype(str)
            block = np.column_stack([drift[first:stop] * (i + 1)
                                     + rng.normal(0, 0.3, stop - first)
                                     for i in range(COLUMNS)])
            out.write("".join("%s,%s\n" % (stamp.replace("T", " "),
                                           ",".join("%.6f" % v for v in row))
                              for stamp, row in zip(stamps, block)))
        out.write("\n")


# Runs the command line in this process and prints its resident high-water
# mark (VmHWM: this process's own, not the forked parent's) on stderr.
_CHILD = """import runpy, sys
sys.argv = ["mspcmon"] + sys.argv[1:]
try:
    runpy.run_module("mspcmon", run_name="__main__")
finally:
    with open("/proc/self/status") as status:
        sys.stderr.write([l for l in status if l.startswith("VmHWM")][0])
"""


def peak_of(table, folder):
    """(peak resident MB, seconds) of one fit in a fresh process."""
    began = time.perf_counter()
    child = subprocess.Popen([sys.executable, "-c", _CHILD, "fit", "--csv", table, "-k", "3",
                              "--out", os.path.join(folder, "model.json")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             universal_newlines=True)
    _, err = child.communicate()
    seconds = time.perf_counter() - began
    if child.returncode != 0:
        raise SystemExit("the fit failed: " + err)
    return int(err.split()[-2]) / 1024.0, seconds


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=2000000)
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="mspcmon-table-") as folder:
        small = os.path.join(folder, "small.csv")
        big = os.path.join(folder, "big.csv")
        write_table(small, 100)
        write_table(big, args.rows)
        small_peak, _ = peak_of(small, folder)
        big_peak, seconds = peak_of(big, folder)
        matrix = args.rows * COLUMNS * 8 / 1048576.0
        print("table            %d x %d, %.0f MiB of CSV, matrix %.0f MiB"
              % (args.rows, COLUMNS, os.path.getsize(big) / 1048576.0, matrix))
        print("peak resident    %.0f MiB (100 rows: %.0f MiB)" % (big_peak, small_peak))
        print("above 100 rows   %.0f MiB = %.2f x the matrix, fit in %.1f s"
              % (big_peak - small_peak, (big_peak - small_peak) / matrix, seconds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
