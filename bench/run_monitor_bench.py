#!/usr/bin/env python3
"""Side-by-side timing of mspcmon's native statistics against the numpy
formulation of the same formulas, in one run. Prints a markdown table with
the median of each and their ratio.

    .venv/bin/python bench/run_monitor_bench.py            # the two target cases
    .venv/bin/python bench/run_monitor_bench.py --quick    # smoke run, small sizes
    .venv/bin/python bench/run_monitor_bench.py --reps 7
    .venv/bin/python bench/run_monitor_bench.py --runs 3 --doc docs/monitoring.md

Cases:
  score: Model.score of an m x n matrix, numpy: Z = (X - mean) / std,
         T = Z @ P, T2 = sum(T^2 / lambda), Q = sum(Z^2) - sum(T^2).
  rbc:   Model.contributions(X, index, "rbc"), numpy: (Z @ M)^2 / diag(M)
         with M the index's n x n quadratic form.
Both take mspcmon from the environment (install it first: pip install .);
the implementations run interleaved, repetition by repetition, so that drift
on a shared machine hits both alike. config._THREADS / MSPCFIT_THREADS sets
the native threads; numpy's BLAS uses its own default. --runs N measures
every case N times (each a median of --reps) and prints each figure's range
over the runs; --doc also writes that table into the document's block
"monitor-bench" (scripts/docblocks.py), or the one --block names.
"""
import argparse
import datetime
import os
import pathlib
import statistics
import sys
import time

import numpy as np

import mspcmon

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "scripts"))
import docblocks  # noqa: E402

SEED = 20240601
DOC_BLOCK = "monitor-bench"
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


def machine_line(runs, reps, loads):
    return ("%s on %s, %d repetition%s a run, medians%s; MSPCFIT_THREADS=%s; numpy %s:"
            % ("One run" if runs == 1 else "%d runs" % runs, datetime.date.today().isoformat(),
               reps, "" if reps == 1 else "s", docblocks.machine_note(loads), os.environ.get("MSPCFIT_THREADS", "unset"),
               np.__version__))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one repetition")
    parser.add_argument("--reps", type=int, default=5, help="repetitions (default 5)")
    parser.add_argument("--runs", type=int, default=1,
                        help="measure each case this many times; the table gives the ranges")
    parser.add_argument("--doc", type=pathlib.Path,
                        help="write the table into this document's block %r" % DOC_BLOCK)
    parser.add_argument("--block", default=DOC_BLOCK,
                        help="the block --doc writes (default %r)" % DOC_BLOCK)
    args = parser.parse_args(argv)
    if args.runs < 1:
        parser.error("--runs must be at least 1, got %d" % args.runs)
    cases = QUICK_CASES if args.quick else CASES
    reps = 1 if args.quick else args.reps
    rng = np.random.default_rng(SEED)
    lines = ["| case | mspcmon | numpy | numpy / mspcmon |", "|---|---|---|---|"]
    loads = [docblocks.load_average()]
    print("\n".join(lines))
    for kind, m, n, k, index in cases:
        times = [run_case(kind, m, n, k, index, reps, rng) for _ in range(args.runs)]
        loads.append(docblocks.load_average())
        label = kind if index is None else "RBC %s" % index.replace("T2", "T²").replace(
            "phi", "φ")
        lines.append("| %s {:,} x {:,}, k = %d | %s s | %s s | %s |".format(m, n)
                     % (label, k, docblocks.quoted_range([ours for ours, _ in times], "%.3f"),
                        docblocks.quoted_range([theirs for _, theirs in times], "%.3f"),
                        docblocks.quoted_range([theirs / ours for ours, theirs in times],
                                               "%.1f")))
        print(lines[-1])
        sys.stdout.flush()
    text = machine_line(args.runs, reps, loads) + "\n\n" + "\n".join(lines)
    print()
    print(text.splitlines()[0])
    if args.doc:
        docblocks.write(args.doc, args.block, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
