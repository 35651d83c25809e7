#!/usr/bin/env python3
"""The fit with gaps on the Tennessee Eastman normal run d00 (500 rows, 52
variables), with 5, 10 and 20 % of the values removed at random and in
blocks (runs of 20 rows of one variable, an hour of a sensor off), as a
table: for each method the largest principal angle between its subspace
and that of the plain fit on the complete d00, the detection rate at 99 %
on the fault rows (161 to 960) of d01_te .. d21_te (mean over the 21
faults) for T2 and Q, the false alarms on d00_te at 99 %, the same with
limits calibrated on the first half of d00_te (false alarms then on its
second half), and the fit time.

    .venv/bin/python bench/gaps_bench.py                 # k = 11
    .venv/bin/python bench/gaps_bench.py -k 9 --repeat 5 --masks 5
    .venv/bin/python bench/gaps_bench.py --peers build/peers/bin/python \
        --doc docs/monitoring.md

Methods: "mspcmon em" (mspcmon.fit(X, k, missing="em")); "numpy EM" (the
plain EM of PCA in numpy: each missing value replaced by its reconstruction
P P^T z under the current model, refitted to the same tolerance, at most
2000 times); "mean fill" (the column means of the present values, then the
plain fit); "mspcmon em, fixed scale" (the angle alone, of the loadings of
the matrix mspcmon completed, standardised as its iterations and the peers
hold it, by the present values' mean and standard deviation, where the
model is the plain one of the completed matrix, standardised by its own). With --peers, the Python of a separate environment holding
process-improve and pyphi-mvda (python -m venv build/peers;
build/peers/bin/pip install process-improve pyphi-mvda; never a dependency of
ours): process-improve's PCA with algorithm "tsr" and "nipals", and pyphi's
pca (module pyphi.calc, its NIPALS with missing data), on the same masks and
the same standardisation (the present values' mean and standard deviation). Every method's detection and false
alarms come from the plain model (mspcmon.fit, the document's limits) fitted
on the matrix completed by that method (for a peer: the missing values
replaced by its reconstruction), so they differ only by the completion; the
angle is taken on the method's own loadings. Times are the median of
--repeat fits, measured in this run; the peers' are timed the same way in
their process, around their fit alone (not their import). The data folder defaults to the shared one beside
the repository. Takes mspcmon from the environment (pip install . first).
"""
import argparse
import collections
import json
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy.linalg import subspace_angles

import mspcmon
from mspcmon import gaps

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "scripts"))
import docblocks  # noqa: E402

DEFAULT_DATA = pathlib.Path(__file__).resolve().parents[2] / "shared" / "data" / "tep"
FAULT_START = 160
SHARES = (0.05, 0.10, 0.20)
BLOCK_ROWS = 20
TOLERANCE = 1e-6
SEED = 2024
DOC_BLOCK = "gaps-tep"

# Run in the peers' environment: reads the masked matrix, prints loadings,
# the completed matrix and the fit time of each peer's missing-data fit:
# process-improve's PCA with algorithm "tsr" and "nipals", pyphi's pca (its
# NIPALS with missing data; it takes our standardised matrix, mcs=False).
# A peer that will not import or fit is reported, not fatal.
PEER_SCRIPT = r"""
import contextlib, json, sys, time, warnings
import numpy as np
data = np.load(sys.argv[1])
x, k, repeat = data["x"], int(data["k"]), int(data["repeat"])
mean, std = np.nanmean(x, axis=0), np.nanstd(x, axis=0, ddof=1)
z = (x - mean) / std

def process_improve(algorithm):
    from process_improve.multivariate.methods import PCA
    def fit():
        model = PCA(n_components=k, algorithm=algorithm, tol=1e-9, max_iter=2000).fit(z)
        return np.asarray(model.loadings_), np.asarray(model.scores_)
    return fit

def pyphi_nipals():
    with contextlib.redirect_stdout(sys.stderr):  # it prints on import
        from pyphi import calc
    def fit():
        model = calc.pca(z, k, mcs=False, md_algorithm="nipals", shush=True)
        return np.asarray(model["P"]), np.asarray(model["T"])
    return fit

peers = (("process-improve nipals", lambda: process_improve("nipals")),
         ("process-improve tsr", lambda: process_improve("tsr")),
         ("pyphi nipals", pyphi_nipals))
out = {}
for name, make in peers:
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fit = make()
            times = []
            for _ in range(repeat):
                start = time.perf_counter()
                loadings, scores = fit()
                times.append(time.perf_counter() - start)
            seconds = float(np.median(times))
        completed = np.where(np.isnan(x), mean + std * (scores @ loadings.T), x)
        out[name] = {"seconds": seconds, "loadings": loadings.tolist(),
                     "completed": completed.tolist()}
    except Exception as error:
        out[name] = {"error": "%s: %s" % (type(error).__name__, error)}
print(json.dumps(out))
"""
PEER_NAMES = ("process-improve nipals", "process-improve tsr", "pyphi nipals")


def load(folder, name):
    data = np.loadtxt(str(folder / (name + ".dat")))
    if data.shape[0] == 52 and data.shape[1] != 52:
        data = data.T  # d00.dat holds one variable per row
    return data


def random_mask(shape, share, rng):
    return rng.random(shape) < share


def block_mask(shape, share, rng):
    mask = np.zeros(shape, dtype=bool)
    while mask.mean() < share:
        start = rng.integers(0, shape[0] - BLOCK_ROWS + 1)
        mask[start:start + BLOCK_ROWS, rng.integers(0, shape[1])] = True
    return mask


def mean_filled(gapped):
    filled = gapped.copy()
    missing = np.isnan(gapped)
    filled[missing] = np.take(np.nanmean(gapped, axis=0), np.nonzero(missing)[1])
    return filled


def numpy_em(gapped, k, tolerance=TOLERANCE, max_iterations=2000):
    """The plain EM of PCA: (loadings, completed matrix)."""
    missing = np.isnan(gapped)
    filled = mean_filled(gapped)
    columns = np.nonzero(missing)[1]
    for _ in range(max_iterations):
        mean, std = filled.mean(axis=0), filled.std(axis=0, ddof=1)
        z = (filled - mean) / std
        _, vectors = np.linalg.eigh(np.corrcoef(z, rowvar=False))
        loadings = vectors[:, ::-1][:, :k]
        rebuilt = mean + std * (z @ loadings @ loadings.T)
        change = np.max(np.abs(rebuilt[missing] - filled[missing]) / std[columns])
        filled[missing] = rebuilt[missing]
        if change <= tolerance:
            break
    return loadings, filled


def fixed_scale_loadings(gapped, completed, k):
    """The k leading eigenvectors of the covariance of `completed`
    standardised by the present values' mean and standard deviation, as the
    completion's iterations (and the peers) hold them, where the model is
    the plain one of `completed`, standardised by its own."""
    z = (completed - np.nanmean(gapped, axis=0)) / np.nanstd(gapped, axis=0, ddof=1)
    _, vectors = np.linalg.eigh(np.cov(z, rowvar=False))
    return vectors[:, ::-1][:, :k]


def timed(function, repeat):
    times, result = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return result, float(np.median(times))


def angle_degrees(a, b):
    return float(np.degrees(np.max(subspace_angles(a, b))))


def _rates(model, faults, normal):
    t2, q = [], []
    for data in faults:
        alarms = model.alarms(data[FAULT_START:], level="99")
        t2.append(float(np.mean(alarms["T2"])))
        q.append(float(np.mean(alarms["Q"])))
    quiet = model.alarms(normal, level="99")
    return (float(np.mean(t2)), float(np.mean(q)), float(np.mean(quiet["T2"])),
            float(np.mean(quiet["Q"])))


def monitoring(completed, k, faults, normal):
    """(mean T2 detection, mean Q detection, T2 and Q false alarms) of the
    plain model of `completed` at 99 %: with the document's limits on
    d00_te, then with limits calibrated on the first half of d00_te and
    false alarms on its second half."""
    model = mspcmon.fit(completed, k)
    half = normal.shape[0] // 2
    calibrated = model.calibrate(normal[:half])
    return _rates(model, faults, normal) + _rates(calibrated, faults, normal[half:])


def peer_results(python, gapped, k, repeat):
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "masked.npz"
        np.savez(str(path), x=gapped, k=k, repeat=repeat)
        done = subprocess.run([python, "-c", PEER_SCRIPT, str(path)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, timeout=600)
    if done.returncode != 0:
        error = {"error": done.stderr.strip().splitlines()[-1]}
        return {name: error for name in PEER_NAMES}
    return json.loads(done.stdout)


def rows_of(x, k, mask, faults, normal, reference, repeat, peers):
    gapped = np.where(mask, np.nan, x)
    found = []
    ours, seconds = timed(lambda: mspcmon.fit(gapped, k, missing="em"), repeat)
    completed, _ = gaps.complete(gapped, k)
    stats = monitoring(completed, k, faults, normal)
    found.append(("mspcmon em", angle_degrees(ours.loadings, reference), seconds, stats,
                  "%d iterations" % ours.fitting["iterations"]))
    found.append(("mspcmon em, fixed scale",
                  angle_degrees(fixed_scale_loadings(gapped, completed, k), reference), None,
                  stats, "no model of ours: angle only"))
    (loadings, filled), seconds = timed(lambda: numpy_em(gapped, k), repeat)
    found.append(("numpy EM", angle_degrees(loadings, reference), seconds,
                  monitoring(filled, k, faults, normal), ""))
    filled, seconds = timed(lambda: mspcmon.fit(mean_filled(gapped), k), repeat)
    found.append(("mean fill", angle_degrees(filled.loadings, reference), seconds,
                  monitoring(mean_filled(gapped), k, faults, normal), ""))
    if peers:
        for name, result in sorted(peer_results(peers, gapped, k, repeat).items()):
            if "error" in result:
                found.append((name, None, None, None, result["error"][:60]))
                continue
            found.append((name, angle_degrees(np.array(result["loadings"]), reference),
                          result["seconds"],
                          monitoring(np.array(result["completed"]), k, faults, normal), ""))
    return found


def table_rows(label, found):
    """The table's rows of one mask kind and share: each method's mean over
    the masks (its largest angle also at its most, its time the median)."""
    for name, runs in found.items():
        if any(angle is None for angle, _, _, _ in runs):
            note = [n for a, _, _, n in runs if a is None][0]
            yield "| %s | %s |%s %s |" % (label, name, " - |" * 11, note)
            continue
        angles = [angle for angle, _, _, _ in runs]
        stats = np.mean([run[2] for run in runs], axis=0)
        times = [run[1] for run in runs]
        seconds = "-" if None in times else "%.1f" % (1000 * float(np.median(times)))
        notes = collections.OrderedDict.fromkeys(n for _, _, _, n in runs if n)
        yield (("| %s | %s | %.1f | %.1f |" + " %.1f %% |" * 8 + " %s | %s |")
               % ((label, name, float(np.mean(angles)), float(np.max(angles)))
                  + tuple(100 * v for v in stats) + (seconds, "; ".join(notes))))


def say(lines, line):
    print(line)
    sys.stdout.flush()
    lines.append(line)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA)
    parser.add_argument("-k", type=int, default=11)
    parser.add_argument("--repeat", type=int, default=3, help="fits timed per mask")
    parser.add_argument("--masks", type=int, default=3,
                        help="masks drawn per kind and share; the table gives the mean")
    parser.add_argument("--peers", metavar="PYTHON",
                        help="the Python of an environment with process-improve and pyphi-mvda")
    parser.add_argument("--doc", type=pathlib.Path,
                        help="write the table into this document's block %r" % DOC_BLOCK)
    args = parser.parse_args(argv)
    if not (args.data / "d00.dat").is_file():
        sys.stderr.write("gaps_bench: no TEP data in %s\n" % args.data)
        return 2
    x = load(args.data, "d00")
    faults = [load(args.data, "d%02d_te" % i) for i in range(1, 22)]
    normal = load(args.data, "d00_te")
    reference = mspcmon.fit(x, args.k)
    base = monitoring(x, args.k, faults, normal)
    lines, loads = [], []
    rng = np.random.default_rng(SEED)
    rows = []
    for kind, mask_of in (("random", random_mask), ("blocks", block_mask)):
        for share in SHARES:
            label = "%s %d %%" % (kind, round(100 * share))
            found = collections.OrderedDict()
            for _ in range(args.masks):
                mask = mask_of(x.shape, share, rng)
                for name, angle, seconds, stats, note in rows_of(
                        x, args.k, mask, faults, normal, reference.loadings, args.repeat,
                        args.peers):
                    found.setdefault(name, []).append((angle, seconds, stats, note))
                loads.append(docblocks.load_average())
            rows.extend(table_rows(label, found))
            sys.stderr.write("gaps_bench: %s done\n" % label)
    say(lines, "TEP d00, k = %d, 99 %% limits (the document's formulas); detection: mean over "
        "d01_te..d21_te of the fault rows over the limit; false alarms: d00_te; time: "
        "median of %d fits%s; each row over %d masks"
        % (args.k, args.repeat, docblocks.machine_note(loads), args.masks))
    say(lines, "")
    say(lines, "complete data: T2 %.1f %%, Q %.1f %% detected; false alarms T2 %.1f %%, "
        "Q %.1f %%; calibrated: T2 %.1f %%, Q %.1f %% detected, false alarms T2 %.1f %%, "
        "Q %.1f %%" % tuple(100 * v for v in base))
    say(lines, "")
    say(lines, "| mask | method | largest angle (deg), mean | its most | T2 det. | Q det. "
        "| T2 false | Q false | cal. T2 det. | cal. Q det. | cal. T2 false | cal. Q false "
        "| fit time (ms) | note |")
    say(lines, "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        say(lines, row)
    if args.doc:
        docblocks.write(args.doc, DOC_BLOCK, "\n".join(lines))
    return 0

if __name__ == "__main__":
    sys.exit(main())
