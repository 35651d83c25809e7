#!/usr/bin/env python3
"""Fits beyond one machine's memory: the out-of-core fit of a Parquet data
set against merely reading it, and the Dask fit against a hand-written
two-pass Dask covariance, all in one run (ratios against baselines measured
in the same run). Not part of CI.

    .venv/bin/python bench/run_out_of_core_bench.py                  # 5e6 x 50 (2 GB)
    .venv/bin/python bench/run_out_of_core_bench.py --rows 50000000  # the 5e7 x 50 target (20 GB)
    .venv/bin/python bench/run_out_of_core_bench.py --rows 1000000 --no-cluster
    .venv/bin/python bench/run_out_of_core_bench.py --fleet 100 --fleet-rows 100000

The data set has a known covariance (an AR(1) correlation 0.6^|i - j| of
unit-variance columns), written once into --dir (default: a temporary
folder) as one Parquet file of row groups of --row-group rows. Each
single-machine measurement runs in a fresh process (this script with
--worker), whose peak resident memory getrusage gives, and is timed on its
second run there (the page cache and the allocator warm). The cluster is a distributed.LocalCluster
of 4 worker processes x 2 GB on loopback.

Rates are rows per second of wall time. The out-of-core fit reads the rows
twice (the statistics, then the residuals): its rate counts the rows once.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np


def generate(path, rows, cols, row_group, seed=7):
    import pyarrow
    import pyarrow.parquet as pq

    rng = np.random.default_rng(seed)
    corr = 0.6 ** np.abs(np.subtract.outer(np.arange(cols), np.arange(cols)))
    factor = np.linalg.cholesky(corr)
    names = ["x%02d" % j for j in range(cols)]
    writer = None
    try:
        for first in range(0, rows, row_group):
            count = min(row_group, rows - first)
            block = rng.standard_normal((count, cols)) @ factor.T + 10.0
            table = pyarrow.table({name: block[:, j] for j, name in enumerate(names)})
            if writer is None:
                writer = pq.ParquetWriter(path, table.schema)
            writer.write_table(table)
    finally:
        if writer is not None:
            writer.close()
    return corr


# -- the measurements, each in its own process --------------------------------


def _batches(path, budget):
    """The row groups read by pyarrow as a user of it would, in batches of
    the out-of-core fit's block rows."""
    import pyarrow.parquet as pq

    from mspcmon import blocks

    handle = pq.ParquetFile(path)
    rows = blocks.block_rows(len(handle.schema_arrow.names), budget)
    return handle.iter_batches(batch_size=rows)


def read_only(path, budget):
    """Each batch's columns as numpy arrays (zero-copy views of pyarrow's
    buffers): the least any reader of the file pays."""
    rows = 0
    for batch in _batches(path, budget):
        columns = [column.to_numpy() for column in batch.columns]
        rows += len(columns[0])
    return rows


def read_matrix(path, budget):
    """Each batch as a numpy matrix of rows, as numpy's own code needs it."""
    rows = 0
    for batch in _batches(path, budget):
        matrix = np.column_stack([column.to_numpy() for column in batch.columns])
        rows += matrix.shape[0]
    return rows


def our_fit(path, budget, k):
    import mspcmon

    model = mspcmon.fit(path, k, budget_bytes=budget)
    return model.training_rows


def numpy_chan(path, budget):
    """A one-pass numpy accumulation: each block's mean and centred
    cross-product, merged by Chan's update."""
    count, mean, m2 = 0, None, None
    for batch in _batches(path, budget):
        block = np.column_stack([column.to_numpy() for column in batch.columns])
        nb = block.shape[0]
        mb = block.mean(axis=0)
        d = block - mb
        cb = d.T @ d
        if count == 0:
            count, mean, m2 = nb, mb, cb
            continue
        total = count + nb
        delta = mb - mean
        m2 = m2 + cb + np.outer(delta, delta) * (count * nb / total)
        mean = mean + delta * (nb / total)
        count = total
    std = np.sqrt(np.diag(m2) / count)
    cov = m2 / np.outer(std, std) / (count - 1)
    np.linalg.eigh(cov)
    return count


def worker(args):
    import config

    config._THREADS = args.threads
    kinds = {"read": lambda: read_only(args.data, args.budget),
             "read_matrix": lambda: read_matrix(args.data, args.budget),
             "ours": lambda: our_fit(args.data, args.budget, args.k),
             "numpy_chan": lambda: numpy_chan(args.data, args.budget)}
    # Timed the second time: the first run in a fresh process pays the
    # allocator's first touch of its pages (reading alone runs about 8x
    # slower then), which every path would pay alike.
    kinds[args.worker]()
    start = time.perf_counter()
    rows = kinds[args.worker]()
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"rows": rows, "seconds": seconds, "peak": peak}))


def measure(kind, args):
    # pyarrow's pool (OMP_NUM_THREADS) and numpy's BLAS get the same threads
    # as the fit.
    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads),
               OPENBLAS_NUM_THREADS=str(args.threads))
    out = subprocess.run([sys.executable, __file__, "--worker", kind, "--data", args.data,
                          "--budget", str(args.budget), "-k", str(args.k),
                          "--threads", str(args.threads)],
                         stdout=subprocess.PIPE, check=True, env=env)
    return json.loads(out.stdout.decode().strip().splitlines()[-1])


# -- the cluster ----------------------------------------------------------------


def hand_written_dask_covariance(path):
    """Two passes over the partitions: the column means, then the sum of
    each partition's centred cross-product; the standardised covariance."""
    import dask
    import dask.dataframe as dd

    parts = dd.read_parquet(path).to_delayed()

    def partition_sums(frame):
        values = frame.to_numpy(dtype=np.float64)
        return values.shape[0], values.sum(axis=0)

    def partition_cross(frame, mean):
        d = frame.to_numpy(dtype=np.float64) - mean
        return d.T @ d

    def add(a, b):
        return (a[0] + b[0], a[1] + b[1]) if isinstance(a, tuple) else a + b

    def tree(items):
        while len(items) > 1:
            level = [dask.delayed(add)(items[i], items[i + 1])
                     for i in range(0, len(items) - 1, 2)]
            if len(items) % 2:
                level.append(items[-1])
            items = level
        return items[0]

    count, total = tree([dask.delayed(partition_sums)(p) for p in parts]).compute()
    mean = total / count
    shared = dask.delayed(mean)
    cross = tree([dask.delayed(partition_cross)(p, shared) for p in parts]).compute()
    std = np.sqrt(np.diag(cross) / count)
    return count, cross / np.outer(std, std) / (count - 1)


def hand_written_row_groups_covariance(path):
    """The same two passes, one task a row group read by pyarrow on the
    worker (as mspcmon.cluster.ParquetRowGroups reads), the row counts from
    the footer: the reading of ours, numpy's sums."""
    import dask
    import pyarrow.parquet as pq

    groups = pq.ParquetFile(path).metadata.num_row_groups

    def rows_of(group):
        table = pq.ParquetFile(path).read_row_group(group)
        return np.column_stack([column.to_numpy() for column in table.columns])

    def group_sums(group):
        values = rows_of(group)
        return values.shape[0], values.sum(axis=0)

    def group_cross(group, mean):
        d = rows_of(group) - mean
        return d.T @ d

    def add(a, b):
        return (a[0] + b[0], a[1] + b[1]) if isinstance(a, tuple) else a + b

    def tree(items):
        while len(items) > 1:
            level = [dask.delayed(add)(items[i], items[i + 1])
                     for i in range(0, len(items) - 1, 2)]
            if len(items) % 2:
                level.append(items[-1])
            items = level
        return items[0]

    count, total = tree([dask.delayed(group_sums)(g) for g in range(groups)]).compute()
    shared = dask.delayed(total / count)
    cross = tree([dask.delayed(group_cross)(g, shared) for g in range(groups)]).compute()
    std = np.sqrt(np.diag(cross) / count)
    return count, cross / np.outer(std, std) / (count - 1)


def fleet_figures(args, client):
    """--fleet models of 50 points x --fleet-rows rows, each from its own
    Parquet file: one after the other in this process, then through
    train_many on the cluster."""
    import mspcmon

    folder = os.path.join(args.dir, "fleet")
    if not os.path.isdir(folder):
        os.makedirs(folder)
    paths = []
    for i in range(args.fleet):
        path = os.path.join(folder, "unit-%03d.parquet" % i)
        if not os.path.exists(path):
            generate(path, args.fleet_rows, 50, args.fleet_rows, seed=100 + i)
        paths.append(path)
    requests = [{"data": path, "k": args.k, "out": path[:-len(".parquet")] + ".json"}
                for path in paths]
    start = time.perf_counter()
    for request in requests:
        mspcmon.fit(request["data"], request["k"]).save(request["out"])
    sequential = time.perf_counter() - start
    start = time.perf_counter()
    mspcmon.train_many(requests, client=client)
    parallel = time.perf_counter() - start
    return {"fleet_sequential": sequential, "fleet_parallel": parallel}


def score_rate(args, model):
    """Model.score of --score-copies copies of the data set (a folder of
    links to its file: the rows of many, the disk of one) on the cluster,
    reduced on the workers to the alarm count and the largest T2: rows/s."""
    import dask

    from mspcmon import cluster

    folder = os.path.join(args.dir, "score-copies")
    if not os.path.isdir(folder):
        os.makedirs(folder)
    for i in range(args.score_copies):
        link = os.path.join(folder, "copy-%03d.parquet" % i)
        if not os.path.exists(link):
            os.symlink(os.path.abspath(args.data), link)
    groups = cluster.ParquetRowGroups(folder)
    start = time.perf_counter()
    lazy = model.score(groups)
    limit = model.limits["phi"]["99"]
    dask.compute((lazy["phi99"] > limit).sum(), lazy["T2"].max())
    return groups.rows / (time.perf_counter() - start)


def on_a_cluster(run):
    """run() on a new LocalCluster of 4 worker processes x 2 GB: (its
    result, the workers restarted meanwhile, the largest peak resident
    memory of a worker)."""
    import distributed

    cluster = distributed.LocalCluster(n_workers=4, threads_per_worker=2, processes=True,
                                       memory_limit="2GB", host="127.0.0.1",
                                       dashboard_address=None)
    with distributed.Client(cluster) as client:
        pids = set(client.run(os.getpid).values())
        try:
            result = run(client)
        except distributed.KilledWorker as error:  # a baseline beyond the workers' memory
            result = "failed (%s)" % type(error).__name__
            client.wait_for_workers(4, timeout=120)
        now = client.run(os.getpid)
        peaks = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
    cluster.close()
    return result, len(pids - set(now.values())), max(peaks.values())


def cluster_figures(args):
    import dask.dataframe as dd

    import mspcmon
    from mspcmon import cluster as ours

    def timed(fit):
        def run(client):
            fit()  # the workers warm
            start = time.perf_counter()
            rows = fit()
            return rows / (time.perf_counter() - start)
        return run

    frames = [
        ("hand-written two-pass dask covariance (dask.dataframe.read_parquet)",
         timed(lambda: hand_written_dask_covariance(args.data)[0])),
        ("mspcmon.fit of dask.dataframe.read_parquet",
         timed(lambda: mspcmon.fit(dd.read_parquet(args.data), args.k).training_rows)),
    ]
    phases = [
        ("hand-written two-pass covariance, a task a row group (pyarrow, numpy)",
         timed(lambda: hand_written_row_groups_covariance(args.data)[0])),
        ("mspcmon.fit of cluster.ParquetRowGroups (a task a row group)",
         timed(lambda: mspcmon.fit(ours.ParquetRowGroups(args.data), args.k).training_rows)),
    ]
    if not args.no_dataframe:
        phases = frames[:1] + phases + frames[1:]
    figures = {"phases": [(label,) + on_a_cluster(run) for label, run in phases]}
    if args.score_copies:
        model = mspcmon.fit(args.data, args.k, budget_bytes=args.budget)
        figures["score"] = on_a_cluster(lambda client: score_rate(args, model))
        figures["score_rows"] = args.rows * args.score_copies
    if args.fleet:
        figures["fleet"] = on_a_cluster(lambda client: fleet_figures(args, client))[0]
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=5_000_000)
    parser.add_argument("--cols", type=int, default=50)
    parser.add_argument("-k", type=int, default=5)
    parser.add_argument("--row-group", type=int, default=1 << 18)
    parser.add_argument("--budget", type=int, default=64 << 20,
                        help="bytes of the out-of-core fit's blocks (default 64 MB)")
    parser.add_argument("--threads", type=int, default=4,
                        help="threads of the fit, of pyarrow's pool and of numpy's BLAS "
                             "(default 4)")
    parser.add_argument("--dir", help="where to write the data set (default: a temporary "
                                      "folder, removed afterwards)")
    parser.add_argument("--no-cluster", action="store_true")
    parser.add_argument("--no-single", action="store_true",
                        help="the cluster's measurements only")
    parser.add_argument("--no-dataframe", action="store_true",
                        help="leave out the two dask.dataframe paths (at 5e7 rows the "
                             "hand-written one dies of its workers' memory)")
    parser.add_argument("--fleet", type=int, default=100,
                        help="models of the train_many fleet (0: none; default 100)")
    parser.add_argument("--fleet-rows", type=int, default=100_000)
    parser.add_argument("--score-copies", type=int, default=10,
                        help="copies of the data set scored on the cluster (0: none; "
                             "default 10: 1e8 rows at 1e7)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--data", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args)

    holder = None
    if args.dir is None:
        holder = tempfile.TemporaryDirectory(prefix="mspcfit-ooc-")
        args.dir = holder.name
    args.data = os.path.join(args.dir, "rows-%dx%d.parquet" % (args.rows, args.cols))
    if not os.path.exists(args.data):
        start = time.perf_counter()
        generate(args.data, args.rows, args.cols, args.row_group)
        print("generated %s (%.1f GB on disk) in %.0f s"
              % (args.data, os.path.getsize(args.data) / 1e9, time.perf_counter() - start))
    if not args.no_single:
        single_machine_figures(args)
    if not args.no_cluster:
        cluster_table(args)
    if holder is not None:
        holder.cleanup()
    return 0


def single_machine_figures(args):
    measure("read", args)  # the page cache warm for every measurement
    rows = []
    for kind in ("read", "read_matrix", "ours", "numpy_chan"):
        figure = measure(kind, args)
        rows.append((kind, figure["rows"] / figure["seconds"], figure["peak"]))
    base = rows[0][1]
    print()
    print("%d x %d float64 Parquet, k = %d, budget %d MB, %d threads"
          % (args.rows, args.cols, args.k, args.budget >> 20, args.threads))
    print("| path | M rows/s | x read | x read into a matrix | peak RSS |")
    print("| --- | ---: | ---: | ---: | ---: |")
    labels = {"read": "read the row groups into numpy columns (pyarrow, zero-copy)",
              "read_matrix": "read the row groups into a numpy matrix of rows",
              "ours": "mspcmon.fit out of core (two passes)",
              "numpy_chan": "numpy one-pass Chan accumulation"}
    matrix_base = rows[1][1]
    for kind, rate, peak in rows:
        print("| %s | %.2f | %.2f | %.2f | %.2f GB |"
              % (labels[kind], rate / 1e6, rate / base, rate / matrix_base, peak / 1e9))


def cluster_table(args):
    figures = cluster_figures(args)
    print()
    print("LocalCluster, 4 workers x 2 GB (2 threads each), a new cluster for each row")
    print("| path | M rows/s | x hand-written | x hand-written by row groups "
          "| workers restarted | largest worker peak RSS |")
    print("| --- | ---: | ---: | ---: | ---: | ---: |")
    rates = dict((label, rate) for label, rate, _, _ in figures["phases"])
    hand = rates.get("hand-written two-pass dask covariance (dask.dataframe.read_parquet)")
    by_groups = rates["hand-written two-pass covariance, a task a row group (pyarrow, numpy)"]

    def ratio(rate, base):
        both = isinstance(rate, float) and isinstance(base, float)
        return "%.2f" % (rate / base) if both else "-"

    for label, rate, restarted, peak in figures["phases"]:
        shown = "%.2f" % (rate / 1e6) if isinstance(rate, float) else rate
        print("| %s | %s | %s | %s | %d | %.2f GB |"
              % (label, shown, ratio(rate, hand), ratio(rate, by_groups), restarted,
                 peak / 1e9))
    if args.score_copies:
        rate, restarted, peak = figures["score"]
        print("| Model.score of cluster.ParquetRowGroups, %d rows (%d links to the file): "
              "alarm count and max T2 | %.2f | | | %d | %.2f GB |"
              % (figures["score_rows"], args.score_copies, rate / 1e6, restarted,
                 peak / 1e9))
    if args.fleet:
        fleet = figures["fleet"]
        print("%d models x 50 x %d rows: %.1f s one after the other, %.1f s through "
              "train_many on the cluster (%.2fx faster)"
              % (args.fleet, args.fleet_rows, fleet["fleet_sequential"],
                 fleet["fleet_parallel"],
                 fleet["fleet_sequential"] / fleet["fleet_parallel"]))


if __name__ == "__main__":
    sys.exit(main())
