#!/usr/bin/env python3
"""The fit and the scoring inside a user's process: each case alone (after a
pause) and right after numpy's own threaded work, in one process with numpy
from PyPI; then on two CPUs of an affinity mask (and, where a cgroup can be
made, under a 2-CPU quota), the automatic thread count against 2 threads set
by hand. Prints markdown tables with the ratios.

    .venv/bin/python bench/run_threads_bench.py
    .venv/bin/python bench/run_threads_bench.py --reps 7 --only contention
    .venv313/bin/python bench/run_threads_bench.py --build build/py313

numpy's work is what a user's script does around a fit: standardise a
20,000 x 52 matrix, Z.T @ Z and an SVD of Z. numpy's OpenBLAS keeps its
threads spinning for a while after each call, which is the case measured.

The workers run without OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE (removed
together, in the workers only): a machine may set them for older OpenBLAS
builds, where they slow a current numpy, and a user's process does not have
them. The table's notes say which kernel numpy's OpenBLAS then runs
(threadpoolctl), and the load average before and after, since the figures
move with whatever else the machine runs.

The module is the one the interpreter imports, or <build>/python first
with --build. Each section runs in a fresh process (this script started again
with --worker).
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

BENCH_DIR = pathlib.Path(__file__).resolve().parent
REPO = BENCH_DIR.parent

# (label, kind, m, n, k)
CASES = [
    ("fit 1e5 x 52, k 10", "fit", 100_000, 52, 10),
    ("fit 1e6 x 50, k 10", "fit", 1_000_000, 50, 10),
    ("score 1e6 x 50, k 10", "score", 1_000_000, 50, 10),
]
PAUSE_S = 0.5
MACHINE_OVERRIDES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
CGROUP_V1_CPU = pathlib.Path("/sys/fs/cgroup/cpu")


# ---------------------------------------------------------------- worker


def matrix(m, n, seed):
    """m x n correlated samples with their own offsets and scales."""
    import numpy as np

    rng = np.random.default_rng(seed)
    mixing = rng.standard_normal((n, n)) / np.sqrt(n)
    x = rng.standard_normal((m, n)) @ mixing
    x *= rng.uniform(0.5, 20.0, n)
    x += rng.uniform(-100.0, 100.0, n)
    return x


def numpy_work(w):
    """What a user's script does right before a fit."""
    import numpy as np

    z = (w - w.mean(axis=0)) / w.std(axis=0)
    z.T @ z
    np.linalg.svd(z, full_matrices=False)


def prepared(kind, m, n, k):
    """A call of the case, ready to time."""
    import mspcmon

    x = matrix(m, n, 7)
    if kind == "fit":
        return lambda: mspcmon.fit(x, k)
    model = mspcmon.fit(x, k)
    return lambda: model.score(x)


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def set_threads(threads):
    import config

    if threads is None:
        if hasattr(config, "_THREADS"):
            del config._THREADS
    else:
        config._THREADS = threads


def blas_note():
    """numpy's BLAS as threadpoolctl sees it: library, version, kernel, threads."""
    try:
        import numpy  # noqa: F401
        from threadpoolctl import threadpool_info
    except ImportError:
        return "threadpoolctl not installed: numpy's kernel unknown"
    parts = []
    for info in threadpool_info():
        if info.get("user_api") != "blas":
            continue
        parts.append("%s %s, kernel %s, %s threads (%s)" % (
            info.get("internal_api"), info.get("version"), info.get("architecture"),
            info.get("num_threads"), os.path.basename(info.get("filepath", ""))))
    return "; ".join(parts) or "no BLAS found by threadpoolctl"


def worker_contention(args):
    """Every case alone and right after numpy's work, alternating, in this process."""
    import numpy as np

    set_threads(None)
    w = np.random.default_rng(3).standard_normal((20_000, 52))
    rows = []
    for label, kind, m, n, k in CASES:
        call = prepared(kind, m, n, k)
        call()  # first touches of scratch, lazy imports
        alone, after = [], []
        for _ in range(args.reps):
            time.sleep(PAUSE_S)
            alone.append(timed(call))
            numpy_work(w)
            after.append(timed(call))
        rows.append({"case": label, "alone": statistics.median(alone),
                     "after": statistics.median(after)})
    return {"rows": rows, "blas": blas_note()}


def worker_threads(args):
    """Each case with the automatic count and with 2 threads set by hand,
    alternating, on whatever CPUs this process was given."""
    if args.cpus:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:args.cpus])
    if args.in_cgroup:
        # moved by the driver before the first fit reads the quota
        deadline = time.time() + 10
        while args.in_cgroup not in pathlib.Path("/proc/self/cgroup").read_text():
            if time.time() > deadline:
                raise SystemExit("not moved into cgroup %s" % args.in_cgroup)
            time.sleep(0.01)
    rows = []
    for label, kind, m, n, k in CASES:
        call = prepared(kind, m, n, k)
        call()
        auto, two = [], []
        for rep in range(args.reps):
            order = ((None, auto), (2, two)) if rep % 2 == 0 else ((2, two), (None, auto))
            for threads, times in order:
                set_threads(threads)
                times.append(timed(call))
        rows.append({"case": label, "auto": statistics.median(auto),
                     "two": statistics.median(two)})
    return {"rows": rows, "cpus": len(os.sched_getaffinity(0))}


WORKERS = {"contention": worker_contention, "threads": worker_threads}


# ---------------------------------------------------------------- driver


def worker_env(args):
    env = dict(os.environ)
    for name in MACHINE_OVERRIDES:
        env.pop(name, None)
    if args.build:
        paths = [str(pathlib.Path(args.build).resolve() / "python")]
        if env.get("PYTHONPATH"):
            paths.append(env["PYTHONPATH"])
        env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


def run_worker(name, args, extra=(), cgroup=None):
    cmd = [sys.executable, str(pathlib.Path(__file__).resolve()), "--worker", name,
           "--reps", str(args.reps)] + list(extra)
    if cgroup is not None:
        cmd += ["--in-cgroup", cgroup.name]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, env=worker_env(args), cwd=str(REPO),
                            universal_newlines=True)
    if cgroup is not None:
        (cgroup / "cgroup.procs").write_text(str(proc.pid))
    out, _ = proc.communicate(timeout=args.timeout)
    if proc.returncode != 0:
        raise SystemExit("worker %s failed (exit %d)" % (name, proc.returncode))
    return json.loads(out.strip().splitlines()[-1])


def load_note():
    return "load average %.1f, %.1f, %.1f" % os.getloadavg()


def print_table(title, heads, keys, rows, note):
    """A markdown table of the cases' two medians (columns `keys`, headed
    `heads`) and the ratio of the second to the first."""
    print("### %s (medians of %d)" % (title, ARGS.reps))
    print()
    print("| case | %s s | %s s | %s |" % heads)
    print("| --- | --- | --- | --- |")
    first, second = keys
    for row in rows:
        print("| %s | %.4f | %.4f | %.2fx |" % (row["case"], row[first], row[second],
                                               row[second] / row[first]))
    print()
    print(note)
    print()


def print_contention(result, before, after):
    print_table("Alone and right after numpy's threaded work",
                ("alone", "right after numpy", "after vs alone"), ("alone", "after"), result["rows"],
                "numpy's BLAS: %s. Before: %s; after: %s." % (result["blas"], before, after))


def print_threads(title, result, before, after):
    print_table(title, ("2 threads", "automatic", "automatic vs 2"), ("two", "auto"), result["rows"],
                "CPUs in the mask: %d. Before: %s; after: %s." % (result["cpus"], before, after))


def cgroup_with_quota(cpus):
    """A cgroup v1 cpu group of its own with a quota of `cpus` CPUs, where
    this process may make one (root, the v1 cpu controller mounted); None
    otherwise."""
    if not (CGROUP_V1_CPU / "cpu.cfs_quota_us").exists() or not os.access(str(CGROUP_V1_CPU), os.W_OK):
        return None
    group = CGROUP_V1_CPU / ("mspcfit_threads_bench_%d" % os.getpid())
    try:
        group.mkdir()
        period = int((group / "cpu.cfs_period_us").read_text())
        (group / "cpu.cfs_quota_us").write_text(str(int(cpus * period)))
    except OSError:
        remove_cgroup(group)
        return None
    return group


def remove_cgroup(group):
    try:
        group.rmdir()
    except OSError:
        pass


def main(argv=None):
    global ARGS
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--only", default="contention,affinity,quota",
                   help="comma list of contention, affinity, quota")
    p.add_argument("--reps", type=int, default=7)
    p.add_argument("--build", help="put <build>/python first on the module path")
    p.add_argument("--timeout", type=float, default=900.0, help="seconds per worker")
    p.add_argument("--worker", choices=sorted(WORKERS), help=argparse.SUPPRESS)
    p.add_argument("--cpus", type=int, default=0, help=argparse.SUPPRESS)
    p.add_argument("--in-cgroup", default="", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    ARGS = args
    if args.worker:
        print(json.dumps(WORKERS[args.worker](args)))
        return
    only = set(args.only.split(","))
    print("Python %s, %d CPUs in this process's mask; %s unset in the workers." % (
        sys.version.split()[0], len(os.sched_getaffinity(0)), " and ".join(MACHINE_OVERRIDES)))
    print()
    if "contention" in only:
        before = load_note()
        result = run_worker("contention", args)
        print_contention(result, before, load_note())
    if "affinity" in only:
        if len(os.sched_getaffinity(0)) < 2:
            print("(affinity: this process has fewer than 2 CPUs)")
        else:
            before = load_note()
            result = run_worker("threads", args, ["--cpus", "2"])
            print_threads("On 2 CPUs of the affinity mask", result, before, load_note())
    if "quota" in only:
        group = cgroup_with_quota(2)
        if group is None:
            print("(quota: no cgroup v1 cpu group can be made here; the quota's parsing is "
                  "tested on fixtures in tests/cpp/model/cpu_count_test.cpp)")
        else:
            try:
                before = load_note()
                result = run_worker("threads", args, cgroup=group)
            finally:
                remove_cgroup(group)
            print_threads("Under a 2-CPU cgroup quota (%s, all CPUs in the mask)" % group.name,
                          result, before, load_note())


ARGS = None

if __name__ == "__main__":
    main()
