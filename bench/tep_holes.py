#!/usr/bin/env python3
"""A 23 h hole in one point's training history on the Tennessee Eastman set:
what check-request says, and the false-alarm rate on the normal test run
d00_te of four models trained through our service in the same run:

  no hole    the whole history stored;
  kept       XMEAS(9) (or --point) without samples for 23 h, holes="keep" (the service's
             straight line across the hole is trained on);
  skipped    the same store, holes="skip" (the spans cut around the hole);
  left out   the whole history, the spans cut by hand where "skipped" cut.

d00.dat (500 normal rows) is stored with one instant every 10 minutes
(synthetic stamps from 2024-01-01 00:00:00, 83 h); XMEAS(9) loses its
samples of rows 150 to 287 (138 instants: a stretch of 139 intervals,
23.2 h, between the samples of rows 149 and 288). k = 11, phi, 99 % limits.

    .venv/bin/python bench/tep_holes.py [--data DIR] [--service BIN]

Takes mspcmon from the environment (pip install . first); our service binary
defaults to build/dev/services/mspcfit-service. Loopback only; bounded (a
few seconds).
"""
import argparse
import datetime
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

REPO = pathlib.Path(__file__).resolve().parents[1]
DEFAULT_DATA = REPO.parent / "shared" / "data" / "tep"
NAMES = ["XMEAS(%d)" % i for i in range(1, 42)] + ["XMV(%d)" % i for i in range(1, 12)]
START = datetime.datetime(2024, 1, 1)
STEP = datetime.timedelta(minutes=10)
HOLE_POINT = "XMEAS(9)"
HOLE_ROWS = range(150, 288)
K = 11
INDEX = "phi"


def load(folder, name):
    data = np.loadtxt(str(folder / (name + ".dat")))
    if data.shape[0] == len(NAMES) and data.shape[1] != len(NAMES):
        data = data.T  # d00.dat holds one variable per row
    return data


def stamp(row):
    return (START + row * STEP).strftime("%Y-%m-%d %H:%M:%S")


def write_csv(path, data, hole, point=HOLE_POINT):
    column = NAMES.index(point)
    with open(str(path), "w", encoding="utf-8", newline="\n") as out:
        out.write(",".join(["time"] + NAMES) + "\n")
        for i, row in enumerate(data):
            cells = [repr(float(v)) for v in row]
            if hole and i in HOLE_ROWS:
                cells[column] = ""
            out.write(stamp(i) + "," + ",".join(cells) + "\n")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def serve(binary, tmp, name, data, hole, point=HOLE_POINT):
    csv = tmp / (name + ".csv")
    store = tmp / (name + ".sqlite")
    write_csv(csv, data, hole, point)
    subprocess.run([binary, "import", "--store", str(store), "--csv", str(csv)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    port = free_port()
    process = subprocess.Popen([binary, "serve", "--store", str(store), "--listen",
                                "127.0.0.1:%d" % port], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    address = "127.0.0.1:%d" % port
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process, address
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise RuntimeError("our service did not start on %s" % address)


def request(time_text):
    return {"Train_Data": {"points": ",".join(NAMES), "time": time_text, "interval": 600000},
            "Hyper_para": {"percent": K}}


def trained(address, info, tmp, name, holes=None):
    import config
    import mspcmon

    config._VOR_IP = address
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model = mspcmon.train(info, tmp / (name + ".json"), holes=holes, service=address)
    return model, [str(w.message) for w in caught]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA)
    parser.add_argument("--service", default=os.environ.get(
        "MSPCFIT_SERVICE_BIN", str(REPO / "build/dev/services/mspcfit-service")))
    parser.add_argument("--point", default=HOLE_POINT, choices=NAMES,
                        help="the point without samples for 23 h (default: %s)" % HOLE_POINT)
    args = parser.parse_args(argv)
    if not (args.data / "d00.dat").is_file():
        sys.stderr.write("no TEP data in %s\n" % args.data)
        return 1
    import mspcmon

    data = load(args.data, "d00")
    normal = load(args.data, "d00_te")
    whole = request("%s,%s" % (stamp(0), stamp(len(data) - 1)))
    with tempfile.TemporaryDirectory() as folder:
        tmp = pathlib.Path(folder)
        full, full_address = serve(args.service, tmp, "full", data, hole=False)
        holed, holed_address = serve(args.service, tmp, "holed", data, hole=True,
                                     point=args.point)
        try:
            print("check-request against the store with the hole:")
            for problem in mspcmon.check_request(whole, service=holed_address):
                print("  " + str(problem))
            models = {}
            models["no hole"], _ = trained(full_address, whole, tmp, "full")
            models["kept"], _ = trained(holed_address, whole, tmp, "kept", holes="keep")
            models["skipped"], said = trained(holed_address, whole, tmp, "skipped",
                                              holes="skip")
            print("train with holes=\"skip\" said: %s" % "; ".join(said))
            cut = models["skipped"].source["request"]
            models["left out"], _ = trained(full_address, cut, tmp, "left-out")
        finally:
            for process in (full, holed):
                process.terminate()
                process.wait(timeout=10)
    print()
    print("false alarms on d00_te (960 normal rows), k = %d, %s, 99 %% limits:" % (K, INDEX))
    rates = {}
    for name, model in models.items():
        rates[name] = 100 * model.false_alarm_rate(normal)[INDEX]["99"]
        print("  %-9s %5.1f %%" % (name, rates[name]))
    print("skipped - no hole: %+.1f points; skipped - left out: %+.1f points"
          % (rates["skipped"] - rates["no hole"], rates["skipped"] - rates["left out"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
