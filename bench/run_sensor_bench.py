#!/usr/bin/env python3
"""The cost of the per-sensor checks (mspcmon.sensor_checks) beside the
multivariate score of the same rows, in one run: Model.score and
SensorChecks.check of an m x n matrix (default 1e6 x 50), and the events
(mspcmon.sensor_events.events) of the checks' flags. Prints the median of
each over --reps and the checks' time as a ratio of the score's.

    .venv/bin/python bench/run_sensor_bench.py            # 1e6 x 50
    .venv/bin/python bench/run_sensor_bench.py --quick    # smoke run, 20000 x 20

Training: 20000 rows of correlated Gaussian data (a few components plus
noise); the scored rows are of the same kind, with one sensor frozen and
one stepped so that the event pass has something to name. The two
implementations run interleaved, repetition by repetition.
"""
import argparse
import statistics
import time

import numpy as np

import mspcmon
from mspcmon import sensor_checks, sensor_events

SEED = 20270104


def data(m, loadings, rng):
    """m rows of 4 latent signals through `loadings` (4 x n), plus noise."""
    base = rng.normal(size=(m, 4)) @ loadings
    return base + rng.normal(scale=0.5, size=(m, loadings.shape[1]))


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=50)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="20000 x 20, one repetition")
    args = parser.parse_args(argv)
    m, n, reps = (20_000, 20, 1) if args.quick else (args.rows, args.cols, args.reps)
    rng = np.random.default_rng(SEED)
    loadings = rng.normal(size=(4, n))
    training = data(20_000, loadings, rng)
    model = mspcmon.fit(training, min(10, n - 1))
    checks = sensor_checks.learn(training)
    X = data(m, loadings, rng)
    X[m // 2:m // 2 + 100, 0] = X[m // 2 - 1, 0]
    X[m // 3:, 1] += 10 * training[:, 1].std()
    checks.check(X[:10])  # imports scipy.signal outside the timing
    times = {"score": [], "check": [], "events": []}
    for _ in range(reps):
        times["score"].append(timed(lambda: model.score(X)))
        found = []
        times["check"].append(timed(lambda: found.append(checks.check(X, charts=False))))
        times["events"].append(timed(lambda: sensor_events.events(checks, X, found[0])))
    score = statistics.median(times["score"])
    print("rows x columns   %d x %d, median of %d; alarm cells (the injected faults among them) %.4f %%"
          % (m, n, reps, 100 * found[0].rate()))
    print("| step | seconds | / score |")
    print("|---|---:|---:|")
    for name, label in (("score", "Model.score (T2, Q, phi)"),
                        ("check", "SensorChecks.check (6 checks, charts=False)"),
                        ("events", "sensor_events.events")):
        median = statistics.median(times[name])
        print("| %s | %.3f | %.2f |" % (label, median, median / score))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
