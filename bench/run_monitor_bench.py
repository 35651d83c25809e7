#!/usr/bin/env python3
"""Side-by-side timing of mspcmon's native statistics against the numpy
formulation of the same formulas, in one run. Prints a markdown table with
the median of each and their ratio.

    .venv/bin/python bench/run_monitor_bench.py            # the two target cases
    .venv/bin/python bench/run_monitor_bench.py --quick    # smoke run, small sizes
    .venv/bin/python bench/run_monitor_bench.py --reps 7

Cases:
  score: Model.score of an m x n matrix, numpy: Z = (X - mean) / std,
         T = Z @ P, T2 = sum(T^2 / lambda), Q = sum(Z^2) - sum(T^2).
  rbc:   Model.contributions(X, index, "rbc"), numpy: (Z @ M)^2 / diag(M)
         with M the index's n x n quadratic form.
Both take mspcmon from the environment (install it first: pip install .);
the implementations run interleaved, repetition by repetition, so that drift
on a shared machine hits both alike. config._THREADS / MSPCFIT_THREADS sets
the native threads; numpy's BLAS uses its own default.
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

import mspcmon

SEED = 20240601
# (kind, m, n, k, index)
CASES = [
    ("score", 1_000_000, 50, 10, None),
    ("rbc", 100_000, 200, 10, "Q"),
    ("rbc", 100_000, 200, 10, "T2"),
    ("rbc", 100_000, 200, 10, "phi"),
]
QUICK_CASES = [("score", 20_000, 20, 5, None), ("rbc", 5_000, 40, 5, "Q")]


def correlated_rows(m, n, k, rng):
    """m x n rows of 2k latent factors plus noise, with offsets and scales."""
    rank = min(n, 2 * k)
    mixing = rng.standard_normal((rank, n)) * np.linspace(3.0, 0.5, rank)[:, None]
    x = np.empty((m, n))
    block = max(1, 2_000_000 // n)
    for first in range(0, m, block):
        count = min(block, m - first)
        x[first:first + count] = (rng.standard_normal((count, rank)) @ mixing
                                  + 0.3 * rng.standard_normal((count, n)))
    x *= rng.uniform(0.5, 20.0, n)
    x += rng.uniform(-100.0, 100.0, n)
    return x


def numpy_score(model, x):
    z = (x - model.mean) / model.std
    t = z @ model.loadings
    t2 = (t ** 2 / model.eigenvalues).sum(axis=1)
    q = (z ** 2).sum(axis=1) - (t ** 2).sum(axis=1)
    return t2, q


def quadratic_form(model, index, level="99"):
    p, lam = model.loadings, model.eigenvalues
    residual = np.eye(p.shape[0]) - p @ p.T
    scores = p @ np.diag(1.0 / lam) @ p.T
    if index == "Q":
        return residual
    if index == "T2":
        return scores
    limits = model.limits
    return residual / limits["Q"][level] + scores / limits["T2"][level]


def numpy_rbc(model, x, form):
    z = (x - model.mean) / model.std
    return (z @ form) ** 2 / np.diag(form)


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def run_case(kind, m, n, k, index, reps, rng):
    train = correlated_rows(max(5_000, 20 * n), n, k, rng)
    model = mspcmon.fit(train, k)
    x = correlated_rows(m, n, k, rng)
    if kind == "score":
        native = lambda: model.score(x)  # noqa: E731
        baseline = lambda: numpy_score(model, x)  # noqa: E731
    else:
        form = quadratic_form(model, index)
        native = lambda: model.contributions(x, index=index, method="rbc")  # noqa: E731
        baseline = lambda: numpy_rbc(model, x, form)  # noqa: E731
    native_times, baseline_times = [], []
    for _ in range(reps):
        seconds, ours = timed(native)
        native_times.append(seconds)
        seconds, theirs = timed(baseline)
        baseline_times.append(seconds)
    # The two must agree, or the timing means nothing.
    if kind == "score":
        np.testing.assert_allclose(ours["T2"], theirs[0], rtol=1e-8)
        np.testing.assert_allclose(ours["Q"], theirs[1], rtol=1e-6, atol=1e-8)
    else:
        np.testing.assert_allclose(ours, theirs, rtol=1e-6, atol=1e-9)
    del ours, theirs
    return statistics.median(native_times), statistics.median(baseline_times)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one repetition")
    parser.add_argument("--reps", type=int, default=5, help="repetitions (default 5)")
    args = parser.parse_args(argv)
    cases = QUICK_CASES if args.quick else CASES
    reps = 1 if args.quick else args.reps
    rng = np.random.default_rng(SEED)
    print("machine: %d hardware threads, load average %s; MSPCFIT_THREADS=%s; numpy %s"
          % (os.cpu_count(), " ".join("%.1f" % v for v in os.getloadavg()),
             os.environ.get("MSPCFIT_THREADS", "unset"), np.__version__))
    print()
    print("| case | m x n, k | mspcmon (median) | numpy (median) | numpy / mspcmon |")
    print("|---|---|---|---|---|")
    for kind, m, n, k, index in cases:
        ours, theirs = run_case(kind, m, n, k, index, reps, rng)
        label = kind if index is None else "%s %s" % (kind, index)
        print("| %s | %d x %d, k = %d | %.3f s | %.3f s | %.1f |"
              % (label, m, n, k, ours, theirs, theirs / ours))
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
