#!/usr/bin/env python3
"""Adaptive PCA on the Tennessee Eastman runs, beside static PCA: whether a
fault is absorbed, and whether a slow drift of normal operation is followed.

    .venv/bin/python bench/adaptive_bench.py                       # k = 11
    .venv/bin/python bench/adaptive_bench.py --forgetting 0.995 --refresh-every 20
    .venv/bin/python bench/adaptive_bench.py --peers build/peers_adaptive/bin/python
    .venv/bin/python bench/adaptive_bench.py --doc docs/monitoring.md   # its block there

Every model starts from the plain fit on d00 (500 normal rows) with k
components. "static" is that model (mspcmon.fit, the document's limits);
"mspcmon adaptive" is mspcmon.fit_adaptive on the same rows (forgetting,
refresh and update level as given; each row compared with the limits of the
model that scored it) scoring each test run from its first row on.

Faults IDV 4, 5 and 17 (d04_te, d05_te, d17_te: 960 rows, the fault from
row 161): the detection rate at 99 % of T2 and Q on the second half of the
fault (rows 561 to 960), where an adaptive model that learnt the fault has
lost it, and how many of the 800 fault rows updated the model.

Drift: d00_te (960 normal rows, another run than d00) with a ramp added to
XMEAS(7), XMEAS(13) and XMEAS(16) (the reactor, separator and stripper
pressures, which move together), from 0 at the first row to 2 standard
deviations of each (d00's) at the last; and d00_te as it stands. The false
alarms at 99 % of T2 and Q over all 960 rows.

With --peers, the Python of a separate environment holding process-improve
(python -m venv build/peers_adaptive; build/peers_adaptive/bin/pip install
process-improve; never a dependency of ours) runs its AdaptivePCA in its
own process on the same rows and k, row by row (its update()), with its
defaults but for conf_level 0.99 (so that its alarms are at 99 %; its
update test then uses its 99 % limits too), and reports the same figures
with its own limits. The data folder defaults to the shared one
beside the repository. Takes mspcmon from the environment (pip install .
first).
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

import mspcmon
from mspcmon import adaptive

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "scripts"))
import docblocks  # noqa: E402

DEFAULT_DATA = pathlib.Path(__file__).resolve().parents[2] / "shared" / "data" / "tep"
FAULT_START = 160
SECOND_HALF = slice(560, 960)
FAULTS = ("04", "05", "17")
DRIFT_COLUMNS = (6, 12, 15)  # XMEAS(7), XMEAS(13), XMEAS(16), from 0
DRIFT_SD = 2.0
LEVEL = "99"

# Run in the peers' environment: reads the training rows and the test runs,
# prints each run's T2 and Q alarms at 99 % and updates of AdaptivePCA.
PEER_SCRIPT = r"""
import json, sys, warnings
import numpy as np
import pandas as pd
warnings.simplefilter("ignore")
from process_improve.multivariate.methods import AdaptivePCA
data = np.load(sys.argv[1])
k, level = int(sys.argv[2]), float(sys.argv[3])
train = pd.DataFrame(data["train"])
out = {}
for name in data.files:
    if name == "train":
        continue
    model = AdaptivePCA(n_components=k, conf_level=level).fit(train)
    t2, q, updated = [], [], []
    for row in data[name]:
        found = model.update(row)
        t2.append(bool(found.hotellings_t2 > found.hotellings_t2_limit))
        q.append(bool(found.spe > found.spe_limit))
        updated.append(bool(found.updated))
    out[name] = {"T2": t2, "Q": q, "updated": updated}
print(json.dumps(out))
"""


def load(folder, name):
    data = np.loadtxt(str(folder / (name + ".dat")))
    if data.shape[0] == 52 and data.shape[1] != 52:
        data = data.T  # d00.dat holds one variable per row
    return data


def with_drift(normal, train):
    """normal with a ramp from 0 to DRIFT_SD standard deviations (train's)
    on the drift columns."""
    drifted = np.array(normal, dtype=float)
    ramp = np.linspace(0.0, DRIFT_SD, drifted.shape[0])
    for column in DRIFT_COLUMNS:
        drifted[:, column] += ramp * train[:, column].std()
    return drifted


def static_figures(model, data):
    alarms = model.alarms(data, level=LEVEL)
    return {"T2": alarms["T2"], "Q": alarms["Q"], "updated": None}


def adaptive_figures(train, k, settings, data):
    model = mspcmon.fit_adaptive(train, k, forgetting=settings.forgetting,
                                 refresh_every=settings.refresh_every,
                                 update_level=settings.update_level,
                                 drift_limit=settings.drift_limit)
    stats = model.score(data)
    alarms = model._alarms_of(stats, LEVEL)
    return {"T2": alarms["T2"], "Q": alarms["Q"], "updated": stats["updated"],
            "stopped": None if model.updating else model.state["drift"]["tripped"]["row"]}


def percent(flags, rows):
    return "%.1f %%" % (100.0 * float(np.mean(np.asarray(flags, dtype=bool)[rows])))


def fault_row(idv, label, found):
    updated = found["updated"]
    return [idv, label, percent(found["T2"], SECOND_HALF), percent(found["Q"], SECOND_HALF),
            "-" if updated is None else "%d / 800" % int(np.sum(updated[FAULT_START:])),
            stopped(found)]


def drift_row(run, label, found):
    updated = found["updated"]
    return [run, label, percent(found["T2"], slice(None)), percent(found["Q"], slice(None)),
            "-" if updated is None else "%d / 960" % int(np.sum(updated)), stopped(found)]


def stopped(found):
    """The row (from 1) at which the drift test stopped the updates."""
    if found.get("stopped") is None:
        return "-" if found["updated"] is None else "no"
    return "row %d" % (found["stopped"] + 1)


def markdown(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def peer_results(python, train, runs, k):
    """{run: {"T2": flags, "Q": flags, "updated": flags or None}} of
    process-improve's AdaptivePCA, in its own process."""
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "runs.npz"
        np.savez(str(path), train=train, **runs)
        done = subprocess.run([python, "-c", PEER_SCRIPT, str(path), str(k),
                               str(float(LEVEL) / 100)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=1800,
                              env=dict(os.environ, OMP_NUM_THREADS="4",
                                       OPENBLAS_NUM_THREADS="4", MKL_NUM_THREADS="4"))
    if done.returncode != 0:
        raise SystemExit("the peer failed:\n" + done.stderr[-3000:])
    found = json.loads(done.stdout)
    for run in found.values():
        run["updated"] = np.array(run["updated"], dtype=bool)
    return found


DOC_BLOCK = "adaptive-tep"
DOC_FORGETTING = 0.998


def tables(folder, k, settings, python=None):
    """The two tables as markdown text: our model with `settings` (the
    parsed options), static PCA and, given its Python, the peer."""
    train = load(folder, "d00")
    static = mspcmon.fit(train, k)
    runs = {"d%s_te" % idv: load(folder, "d%s_te" % idv) for idv in FAULTS}
    normal = load(folder, "d00_te")
    runs["d00_te"] = normal
    runs["d00_te_drift"] = with_drift(normal, train)
    peers = peer_results(python, train, runs, k) if python else {}
    label = "mspcmon adaptive (forgetting %g, every %d, %s %%)" % (
        settings.forgetting, settings.refresh_every, settings.update_level)
    faults, drifts = [], []
    for idv in FAULTS:
        data = runs["d%s_te" % idv]
        faults.append(fault_row(idv.lstrip("0"), "static PCA", static_figures(static, data)))
        faults.append(fault_row("", label, adaptive_figures(train, k, settings, data)))
        if "d%s_te" % idv in peers:
            faults.append(fault_row("", "process-improve AdaptivePCA", peers["d%s_te" % idv]))
    for run, what in (("d00_te_drift", "d00_te + ramp of %g sd on XMEAS(7, 13, 16)" % DRIFT_SD),
                      ("d00_te", "d00_te")):
        data = runs[run]
        drifts.append(drift_row(what, "static PCA", static_figures(static, data)))
        drifts.append(drift_row("", label, adaptive_figures(train, k, settings, data)))
        if run in peers:
            drifts.append(drift_row("", "process-improve AdaptivePCA", peers[run]))
    return "\n\n".join([
        "Detection at 99 %% on the second half of the fault (rows 561-960), k = %d" % k,
        markdown(("IDV", "model", "T2", "Q", "fault rows that updated the model",
                  "updates stopped"), faults),
        "False alarms at 99 % on normal operation (960 rows)",
        markdown(("run", "model", "T2", "Q", "rows that updated the model", "updates stopped"),
                 drifts)])


def doc_text(folder):
    """The block DOC_BLOCK of docs/monitoring.md: k = 11, forgetting
    DOC_FORGETTING, the other settings the defaults, without the peer."""
    return tables(folder, 11, adaptive.AdaptiveSettings(forgetting=DOC_FORGETTING))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-k", type=int, default=11)
    parser.add_argument("--forgetting", type=float, default=adaptive.DEFAULT_FORGETTING)
    parser.add_argument("--refresh-every", type=int, default=adaptive.DEFAULT_REFRESH_EVERY)
    parser.add_argument("--update-level", default=adaptive.DEFAULT_UPDATE_LEVEL,
                        choices=("95", "99"))
    parser.add_argument("--drift-limit", type=float, default=adaptive.DEFAULT_DRIFT_LIMIT)
    parser.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA)
    parser.add_argument("--peers", metavar="PYTHON",
                        help="the Python of an environment with process-improve")
    parser.add_argument("--doc", type=pathlib.Path,
                        help="write the tables of k = 11, forgetting %g (without the peer) "
                             "into this document's block %s" % (DOC_FORGETTING, DOC_BLOCK))
    args = parser.parse_args(argv)
    if args.doc:
        docblocks.write(args.doc, DOC_BLOCK, doc_text(args.data))
        return 0
    settings = adaptive.AdaptiveSettings(args.forgetting, args.refresh_every, args.update_level,
                                         drift_limit=args.drift_limit)
    print(tables(args.data, args.k, settings, args.peers))
    return 0


if __name__ == "__main__":
    sys.exit(main())
