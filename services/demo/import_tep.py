"""Writes the Tennessee Eastman normal-operation training set d00.dat as a
CSV for `mspcfit-service import`.

d00.dat holds 52 rows (the variables) by 500 columns (the instants); it is
transposed to 500 instants by 52 points. The instants are 3 minutes apart;
their time stamps are synthetic, starting at 2024-01-01 00:00:00 (the last is
2024-01-02 00:57:00). Point names: XMEAS(1) ... XMEAS(41) for the measured
variables, XMV(1) ... XMV(11) for the manipulated ones.

usage: python import_tep.py [--dat FILE] [--out FILE]
Exits with 2 and writes nothing when the data file is missing, with a hint
to name it with --dat.
"""
import argparse
import datetime
import pathlib
import sys

import numpy as np

START = datetime.datetime(2024, 1, 1)
STEP = datetime.timedelta(minutes=3)
# The shared data folder lies beside the repository.
TEP_DEFAULT = pathlib.Path(__file__).resolve().parents[3] / "shared" / "data" / "tep" / "d00.dat"
POINTS = ["XMEAS(%d)" % i for i in range(1, 42)] + ["XMV(%d)" % i for i in range(1, 12)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dat", type=pathlib.Path,
                        default=TEP_DEFAULT)
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path("build/demo/tep_d00.csv"))
    args = parser.parse_args()
    if not args.dat.is_file():
        print("%s: no such data file; name the Tennessee Eastman d00.dat with --dat FILE"
              % args.dat, file=sys.stderr)
        return 2
    data = np.loadtxt(args.dat)
    if data.shape[0] == len(POINTS) and data.shape[1] != len(POINTS):
        data = data.T  # d00.dat stores one variable per row
    if data.shape[1] != len(POINTS):
        print("%s: expected %d variables, found shape %s" % (args.dat, len(POINTS), data.shape),
              file=sys.stderr)
        return 1
    args.out.parent.mkdir(parents=True, exist_ok=True)
    with open(args.out, "w", encoding="utf-8", newline="\n") as out:
        out.write(",".join(["time"] + POINTS) + "\n")
        for i, row in enumerate(data):
            stamp = (START + i * STEP).strftime("%Y-%m-%d %H:%M:%S")
            out.write(stamp + "," + ",".join(repr(float(v)) for v in row) + "\n")
    print("wrote %d instants of %d points to %s" % (data.shape[0], data.shape[1], args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
