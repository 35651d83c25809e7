#!/usr/bin/env python3
"""Side-by-side timing of mspcfit against the numpy/scipy baseline (baseline.py).

Every measurement runs in a fresh worker process (this script started again
with --worker), so that the peak resident memory of one call can be read from
getrusage and compared with the resident size just before the call. The two
implementations are run interleaved, repetition by repetition, so that drift
on the machine hits both alike. Prints a markdown table.

    .venv/bin/python bench/run_bench.py             # all cases
    .venv/bin/python bench/run_bench.py --quick     # smoke run, small sizes
    .venv/bin/python bench/run_bench.py --only pca --cases 10000x20x5 --reps 7

The module is taken from <build>/python (default build/bench); the history
cases start our service <build>/services/mspcfit-service on a loopback address
with a store generated in a temporary directory, and run once more against a
server that hands out the same answers as Python's http.server writes them
(head and body in two sends, TCP_NODELAY off, keep-alive allowed).
"""
import argparse
import gc
import json
import os
import pathlib
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BENCH_DIR = pathlib.Path(__file__).resolve().parent
REPO = BENCH_DIR.parent

# (m, n, k); the last three are the big cases, run with fewer repetitions.
PCA_CASES = [
    (10_000, 20, 5),
    (100_000, 50, 10),
    (1_000_000, 50, 10),
    (200_000, 200, 20),
    (20_000, 1_000, 50),
    (50_000, 2_000, 100),
    (10_000, 4_000, 200),
]
IMPLS = ("mspcfit", "baseline", "lean")
BIG_CELLS = 10_000_000
SEED = 20240601


# ---------------------------------------------------------------- data


def correlated_matrix(m, n, k, seed):
    """m x n samples of k strong latent factors plus noise, columns with their
    own offsets and scales. Filled in row blocks of about 16 MB so that making
    the input leaves no large peak behind it."""
    import numpy as np

    rng = np.random.default_rng(seed)
    rank = min(n, 2 * k)
    strength = np.linspace(3.0, 0.5, rank)
    mixing = rng.standard_normal((rank, n))
    offsets = rng.uniform(-100.0, 100.0, n)
    scales = rng.uniform(0.5, 20.0, n)
    x = np.empty((m, n))
    block = max(1, (2 << 20) // n)
    for start in range(0, m, block):
        rows = min(block, m - start)
        part = (rng.standard_normal((rows, rank)) * strength) @ mixing
        part += 0.5 * rng.standard_normal((rows, n))
        part *= scales
        part += offsets
        x[start : start + rows] = part
    return x


def history_csv(path, points, spans, samples, seed):
    """One row per second over `spans` separated spans of `samples` seconds;
    the points follow a few shared random walks plus noise."""
    import numpy as np

    rng = np.random.default_rng(seed)
    factors = 4
    mixing = rng.standard_normal((factors, points))
    offsets = rng.uniform(0.0, 500.0, points)
    names = ["P%03d" % j for j in range(points)]
    base = 1_704_067_200  # 2024-01-01 00:00:00 UTC
    gap = samples + 1000
    with open(path, "w") as out:
        out.write("time," + ",".join(names) + "\n")
        for s in range(spans):
            walk = np.cumsum(rng.standard_normal((samples, factors)), axis=0)
            values = walk @ mixing + 0.2 * rng.standard_normal((samples, points)) + offsets
            for i in range(samples):
                stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(base + s * gap + i))
                out.write(stamp + "," + ",".join("%.6f" % v for v in values[i]) + "\n")
    span_text = ";".join(
        time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(base + s * gap))
        + ","
        + time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(base + s * gap + samples - 1))
        for s in range(spans)
    )
    return ",".join(names), span_text


# ---------------------------------------------------------------- workers


def resident_bytes():
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except OSError:
        return peak_bytes()


def peak_bytes():
    kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return kb if sys.platform == "darwin" else kb * 1024


def settle_memory():
    """Give freed memory back so that the resident size before a call holds
    the input and the loaded libraries, not freed temporaries."""
    gc.collect()
    try:
        import ctypes

        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass
    try:  # start the high-water mark afresh (Linux)
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


class LeanFit:
    """A numpy fit that does far less than the model: standardise, Z^T Z,
    numpy.linalg.eigh; no residuals, limits or document."""

    @staticmethod
    def pca(x, k):
        import numpy as np

        x = np.asarray(x, dtype=np.float64)
        z = (x - x.mean(axis=0)) / x.std(axis=0)
        values, vectors = np.linalg.eigh(z.T @ z / (x.shape[0] - 1))
        return json.dumps({"featValue": [float(values[-1])], "T2CUL_95": None})


def implementation(impl):
    if impl == "mspcfit":
        import mspcfit

        return mspcfit
    if impl == "lean":
        return LeanFit
    import baseline

    return baseline


def worker_pca(args):
    impl = implementation(args.impl)
    impl.pca(correlated_matrix(100, min(args.n, 20), 3, 1), 3)  # lazy imports, first-call set-up
    x = correlated_matrix(args.m, args.n, args.k, args.seed)
    settle_memory()
    before = resident_bytes()
    start = time.perf_counter()
    text = impl.pca(x, args.k)
    seconds = time.perf_counter() - start
    peak = peak_bytes()
    doc = json.loads(text)
    return {
        "seconds": seconds,
        "peak_above": peak - before,
        "input": x.nbytes,
        "text_bytes": len(text),
        "check": [round(doc["featValue"][0], 3), doc["T2CUL_95"]],
    }


def read_seconds(x, threads):
    """Seconds of a plain read of `x` on `threads` threads (numpy's sum of
    contiguous row slices, which releases the interpreter lock)."""
    import numpy as np

    bounds = np.linspace(0, x.shape[0], threads + 1).astype(int)
    parts = [x[bounds[t]:bounds[t + 1]] for t in range(threads)]
    sums = [0.0] * threads

    def read(t):
        sums[t] = float(parts[t].sum())

    workers = [threading.Thread(target=read, args=(t,)) for t in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return time.perf_counter() - start


def worker_probe(args):
    """The read bandwidth of the matrix on every core against the fit of it."""
    import mspcfit

    mspcfit.pca(correlated_matrix(100, 20, 3, 1), 3)
    x = correlated_matrix(args.m, args.n, args.k, args.seed)
    threads = os.cpu_count() or 1
    reads, fits = [], []
    for _ in range(args.reps):
        reads.append(read_seconds(x, threads))
        start = time.perf_counter()
        mspcfit.pca(x, args.k)
        fits.append(time.perf_counter() - start)
    return {"read": min(reads), "fit": statistics.median(fits), "bytes": x.nbytes, "threads": threads}


def worker_history(args):
    impl = implementation(args.impl)
    import config

    config._VOR_IP = args.vor_ip
    points, spans = args.points, args.spans
    first_point = points.split(",")[0]
    first_span = spans.split(";")[0]
    impl.get_history_value(first_point, first_span, args.interval)  # connection set-up, lazy imports
    if args.call == "main":
        impl.pca(correlated_matrix(100, 20, 3, 1), 3)
        info = {
            "Train_Data": {"points": points, "time": spans, "interval": args.interval},
            "Hyper_para": {"percent": args.k},
        }
        start = time.perf_counter()
        text = impl.main(info)
        seconds = time.perf_counter() - start
        doc = json.loads(text)
        check = [doc["featValue"][0], doc["T2CUL_95"]]
    else:
        start = time.perf_counter()
        matrix = impl.get_history_value(points, spans, args.interval)
        seconds = time.perf_counter() - start
        check = [list(matrix.shape), round(float(matrix.sum()), 3)]
    return {"seconds": seconds, "check": check}


def worker_threads(args):
    import config
    import mspcfit

    # one thread per fit, so that what is measured is whether two host
    # threads' fits run side by side (the lock released), not the fit's own threads
    config._THREADS = 1

    mspcfit.pca(correlated_matrix(100, 20, 3, 1), 3)
    a = correlated_matrix(args.m, args.n, args.k, args.seed)
    b = correlated_matrix(args.m, args.n, args.k, args.seed + 1)
    results = {}

    def one_after_the_other():
        start = time.perf_counter()
        mspcfit.pca(a, args.k)
        mspcfit.pca(b, args.k)
        return time.perf_counter() - start

    def two_at_once():
        threads = [threading.Thread(target=mspcfit.pca, args=(x, args.k)) for x in (a, b)]
        start = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return time.perf_counter() - start

    sequential, parallel = [], []
    for rep in range(args.reps):
        runs = (one_after_the_other, two_at_once) if rep % 2 == 0 else (two_at_once, one_after_the_other)
        for run in runs:
            (sequential if run is one_after_the_other else parallel).append(run())
    results["sequential"] = sequential
    results["parallel"] = parallel
    return results


WORKERS = {"pca": worker_pca, "history": worker_history, "threads": worker_threads, "probe": worker_probe}


class Unavailable(Exception):
    """The module does not offer the callable yet."""


def run_worker(cmd_args, args):
    env = dict(os.environ)
    paths = [str(pathlib.Path(args.build).resolve() / "python"), str(BENCH_DIR)]
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env["PYTHONWARNINGS"] = "ignore"
    cmd = [sys.executable, str(pathlib.Path(__file__).resolve()), "--worker"] + cmd_args
    proc = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=args.worker_timeout)
    for line in proc.stdout.splitlines():
        if line.startswith("RESULT "):
            result = json.loads(line[len("RESULT ") :])
            if "unavailable" in result:
                raise Unavailable(result["unavailable"])
            return result
    raise RuntimeError("worker %s failed (exit %s):\n%s%s" % (cmd_args, proc.returncode, proc.stdout, proc.stderr))


# ---------------------------------------------------------------- parent


def mb(value):
    return value / 1e6


def fmt_seconds(s):
    return "%.4f" % s if s < 1 else "%.2f" % s


def case_label(m, n, k):
    return "{:,} x {:,}, k={}".format(m, n, k)


def check_agreement(label, checks):
    first = checks["mspcfit"][0]
    for impl in ("baseline", "lean"):
        if impl not in checks or not checks[impl]:
            continue
        other = checks[impl][0]
        mine = first if impl == "baseline" else first[:1]
        other = other if impl == "baseline" else other[:1]
        if json.dumps(mine) != json.dumps(other):
            print("  note: %s: results differ: mspcfit %s, %s %s" % (label, mine, impl, other), file=sys.stderr)


def bench_pca(args, rows):
    cases = PCA_CASES
    if args.cases:
        wanted = {tuple(int(v) for v in c.split("x")) for c in args.cases.split(",")}
        cases = [c for c in cases if c in wanted] + sorted(wanted - set(cases))
    elif args.quick:
        cases = [PCA_CASES[0], (20_000, 50, 10)]
    impls = [i for i in IMPLS if i in args.impls.split(",")]
    for m, n, k in cases:
        reps = args.reps or (args.big_reps if m * n >= BIG_CELLS else 5)
        got = {i: [] for i in impls}
        for rep in range(reps):
            # interleaved, the order turned round every repetition
            order = impls[rep % len(impls):] + impls[:rep % len(impls)]
            for impl in order:
                cmd = ["pca", "--impl", impl, "--m", str(m), "--n", str(n), "--k", str(k), "--seed", str(SEED)]
                got[impl].append(run_worker(cmd, args))
        label = case_label(m, n, k)
        check_agreement(label, {i: [r["check"] for r in got[i]] for i in got})
        t = {i: statistics.median(r["seconds"] for r in got[i]) for i in got}
        peak = {i: statistics.median(r["peak_above"] for r in got[i]) for i in got}
        size = got["mspcfit"][0]["input"]

        def cell_seconds(impl):
            return fmt_seconds(t[impl]) if impl in t else ""

        def cell_ratio(impl):
            return "%.1fx" % (t[impl] / t["mspcfit"]) if impl in t else ""

        def cell_peak(impl):
            return "%.1f MB (%.2f)" % (mb(peak[impl]), peak[impl] / size) if impl in peak else ""

        # the peak above the input in n x n matrices, next to the document text
        square = n * n * 8
        text = got["mspcfit"][0]["text_bytes"]
        rows.append(
            [
                "pca " + label,
                cell_seconds("mspcfit"),
                cell_seconds("baseline"),
                cell_ratio("baseline"),
                cell_seconds("lean"),
                cell_ratio("lean"),
                cell_peak("mspcfit"),
                "%.2f n^2 + %.1f MB text" % ((peak["mspcfit"] - text) / square, mb(text)),
                cell_peak("baseline"),
                cell_peak("lean"),
                str(reps),
            ]
        )
        print_row(rows[-1])


def port_in_use(host, port):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def private_loopback():
    """A loopback address of this run's own, so that the service cannot meet
    another one on port 9000 (the module always asks port 9000)."""
    pid = os.getpid()
    return "127.%d.%d.%d" % (100 + pid % 100, (pid // 100) % 250 + 1, (pid // 25000) % 250 + 2)


def wait_for_port(host, port, proc, seconds=20.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("the service ended at start-up (exit %s)" % proc.returncode)
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the service did not listen on %s:%d" % (host, port))


def bare_fetch(host, points, spans):
    """Seconds for the requests of one get_history_value with the answers read
    and dropped: how much of the history path our service itself takes."""
    import http.client
    import urllib.parse

    start = time.perf_counter()
    for item in points.split(","):
        for span in spans.split(";"):
            st, et = span.split(",")[:2]
            query = urllib.parse.urlencode(
                {"ItemName": item, "StartingTime": st, "TerminalTime": et, "SamplingPeriod": "1000"})
            conn = http.client.HTTPConnection(host, 9000)
            conn.request("GET", "/vorwebapi/vortime/GetSamplingValueArrayFloat?" + query)
            conn.getresponse().read()
            conn.close()
    return time.perf_counter() - start


class TwoSendServer:
    """Our service's answers served again the way Python's http.server and
    many small servers write them: HTTP/1.1 with keep-alive allowed, the head
    and the body in two sends, TCP_NODELAY off. Every answer is fetched from
    our service once (`prefetch`) and then served from memory, so that this
    server adds little time of its own."""

    def __init__(self, host, upstream):
        import http.client
        import http.server
        import socketserver

        cache = {}
        self.cache = cache

        def fetch(target):
            conn = http.client.HTTPConnection(upstream, 9000)
            conn.request("GET", target)
            answer = conn.getresponse()
            body = answer.read()
            content_type = answer.getheader("Content-Type", "application/json")
            conn.close()
            return content_type, body

        self.fetch = fetch

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                content_type, body = cache.get(self.path) or fetch(self.path)
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()  # the head: one send
                self.wfile.write(body)  # the body: another

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True

        self.server = Server((host, 9000), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def prefetch(self, points, spans, interval):
        import urllib.parse

        for item in points.split(","):
            for span in spans.split(";"):
                st, et = span.split(",")[:2]
                query = urllib.parse.urlencode(
                    {"ItemName": item, "StartingTime": st, "TerminalTime": et, "SamplingPeriod": interval})
                target = "/vorwebapi/vortime/GetSamplingValueArrayFloat?" + query
                self.cache[target] = self.fetch(target)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


def two_send_loopback(vor_ip):
    """A second loopback address of this run's own, beside the service's."""
    parts = vor_ip.split(".")
    parts[-1] = str(int(parts[-1]) % 250 + 3)
    return ".".join(parts)


def bench_history(args, rows):
    points, spans, samples = (10, 2, 1000) if args.quick else (50, 4, 5000)
    k = 10 if points > 20 else 3
    service = pathlib.Path(args.service or pathlib.Path(args.build) / "services" / "mspcfit-service")
    if not service.exists():
        print("  note: %s not built; history cases skipped" % service, file=sys.stderr)
        return
    if port_in_use(args.vor_ip, 9000):
        raise RuntimeError("something already listens on %s:9000; pass another --vor-ip" % args.vor_ip)
    with tempfile.TemporaryDirectory(prefix="mspcfit-bench-") as tmp:
        csv = pathlib.Path(tmp) / "history.csv"
        store = pathlib.Path(tmp) / "history.sqlite"
        point_text, span_text = history_csv(csv, points, spans, samples, SEED)
        subprocess.run([str(service), "import", "--store", str(store), "--csv", str(csv)], check=True,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        cmd = [str(service), "serve", "--store", str(store), "--listen", "%s:9000" % args.vor_ip]
        if args.wrapped:
            cmd.append("--wrapped")
        # the service logs every request; a file, so that a full pipe never stalls it
        log = open(pathlib.Path(tmp) / "service.log", "wb")
        proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)
        two_send = None
        try:
            wait_for_port(args.vor_ip, 9000, proc)
            shape = "%d points x %d spans x %s samples" % (points, spans, "{:,}".format(samples))
            servers = [("", args.vor_ip)]
            if "two-send" in args.history_servers.split(","):
                two_send_ip = two_send_loopback(args.vor_ip)
                if port_in_use(two_send_ip, 9000):
                    raise RuntimeError("something already listens on %s:9000" % two_send_ip)
                two_send = TwoSendServer(two_send_ip, args.vor_ip)
                two_send.prefetch(point_text, span_text, "1000")
                servers.append((", two-send server", two_send_ip))
            if "service" not in args.history_servers.split(","):
                servers.pop(0)
            for label, host in servers:
                for call in ("main", "get_history_value"):
                    reps = args.reps or 5
                    got = {"mspcfit": [], "baseline": []}
                    for rep in range(reps):
                        order = ("mspcfit", "baseline") if rep % 2 == 0 else ("baseline", "mspcfit")
                        for impl in order:
                            wcmd = ["history", "--impl", impl, "--call", call, "--vor-ip", host,
                                    "--points", point_text, "--spans", span_text, "--interval", "1000",
                                    "--k", str(k)]
                            got[impl].append(run_worker(wcmd, args))
                    check_agreement(call, {i: [r["check"] for r in got[i]] for i in got})
                    t = {i: statistics.median(r["seconds"] for r in got[i]) for i in got}
                    rows.append([call + " " + shape + label, fmt_seconds(t["mspcfit"]),
                                 fmt_seconds(t["baseline"]), "%.1fx" % (t["baseline"] / t["mspcfit"]),
                                 "", "", "", "", "", "", str(reps)])
                    print_row(rows[-1])
            reps = args.reps or 3
            fetch = statistics.median(bare_fetch(args.vor_ip, point_text, span_text) for _ in range(reps))
            print("# the service alone: the same %d requests from http.client, answers read and not"
                  " parsed: %s s (median of %d)" % (points * spans, fmt_seconds(fetch), reps))
        finally:
            if two_send is not None:
                two_send.stop()
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            log.close()


def bench_probe(args, rows):
    """The fit of 1,000,000 x 50 against the bound of reading the input
    twice at the bandwidth that a plain read on every core reaches."""
    m, n, k = (100_000, 50, 10) if args.quick else (1_000_000, 50, 10)
    reps = args.reps or 5
    got = run_worker(["probe", "--m", str(m), "--n", str(n), "--k", str(k), "--seed", str(SEED),
                      "--reps", str(reps)], args)
    bandwidth = got["bytes"] / got["read"]
    bound = 2 * got["bytes"] / bandwidth
    print()
    print_row(["case", "read bandwidth", "two reads s", "mspcfit s", "ratio to two reads", "reps"])
    print_row(["---"] * 6)
    print_row(["pca " + case_label(m, n, k), "%.1f GB/s (%d threads)" % (bandwidth / 1e9, got["threads"]),
               fmt_seconds(bound), fmt_seconds(got["fit"]), "%.2fx" % (got["fit"] / bound), str(reps)])


def bench_threads(args, rows):
    m, n, k = (20_000, 20, 5) if args.quick else (200_000, 50, 10)
    reps = args.reps or 5
    cmd = ["threads", "--m", str(m), "--n", str(n), "--k", str(k), "--seed", str(SEED), "--reps", str(reps)]
    got = run_worker(cmd, args)
    seq = statistics.median(got["sequential"])
    par = statistics.median(got["parallel"])
    print()
    print_row(["case", "two threads s", "one thread, in turn s", "throughput ratio", "reps"])
    print_row(["---"] * 5)
    print_row(["2 x pca " + case_label(m, n, k) + ", one thread per fit", fmt_seconds(par), fmt_seconds(seq), "%.2fx" % (seq / par),
               str(reps)])


HEADER = ["case", "mspcfit s", "baseline s", "speed-up", "lean numpy fit s", "vs lean",
          "mspcfit peak above input", "mspcfit peak in n x n", "baseline peak above input",
          "lean peak above input", "reps"]


def print_row(row):
    print("| " + " | ".join(row) + " |", flush=True)


def machine_note():
    lines = ["cpus: %d" % os.cpu_count(), "python: %s" % sys.version.split()[0]]
    lines.append("OPENBLAS_CORETYPE: %s" % os.environ.get("OPENBLAS_CORETYPE", "(not set)"))
    lines.append("MSPCFIT_THREADS: %s" % os.environ.get("MSPCFIT_THREADS", "(not set: a fit uses every core)"))
    try:
        import numpy as np

        blas = np.show_config(mode="dicts")["Build Dependencies"]["blas"]
        lines.append("numpy %s, BLAS: %s %s" % (np.__version__, blas.get("name"), blas.get("version")))
    except Exception:  # older numpy has no mode argument; the note is informative only
        pass
    try:  # numpy's own OpenBLAS: its build, core and thread count
        import ctypes
        import glob

        import numpy as np

        libs = glob.glob(os.path.join(os.path.dirname(np.__file__), os.pardir, "numpy.libs", "libopenblas*"))
        if libs:
            lib = ctypes.CDLL(libs[0])
            lib.openblas_get_config64_.restype = ctypes.c_char_p
            lib.openblas_get_corename64_.restype = ctypes.c_char_p
            lines.append("numpy's OpenBLAS: %s, core %s, %d threads" % (
                lib.openblas_get_config64_().decode(), lib.openblas_get_corename64_().decode(),
                lib.openblas_get_num_threads64_()))
    except (OSError, AttributeError):
        pass
    try:
        import threadpoolctl

        for pool in threadpoolctl.threadpool_info():
            lines.append("threadpool: %s %s, %s threads" % (pool.get("internal_api"), pool.get("version"),
                                                            pool.get("num_threads")))
    except ImportError:
        pass
    return lines


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="smoke run: small sizes, one repetition")
    p.add_argument("--only", default="pca,probe,history,threads",
                   help="comma list of pca, probe, history, threads")
    p.add_argument("--impls", default=",".join(IMPLS),
                   help="pca implementations side by side (mspcfit always; baseline, lean)")
    p.add_argument("--cases", help="pca cases as MxNxK, comma separated (default: all)")
    p.add_argument("--reps", type=int, help="repetitions of every case (default 5, big pca cases --big-reps)")
    p.add_argument("--big-reps", type=int, default=3, help="repetitions of the pca cases of 10M cells or more")
    p.add_argument("--build", default=str(REPO / "build" / "bench"), help="build directory")
    p.add_argument("--service", help="the service program (default <build>/services/mspcfit-service)")
    p.add_argument("--vor-ip", help="loopback address for the service, port 9000 (default: one of this run's own)")
    p.add_argument("--wrapped", action="store_true", help="service answers the array as a JSON string")
    p.add_argument("--history-servers", default="service,two-send",
                   help="comma list of the history servers: service (ours), two-send (ours served again "
                        "in two sends without TCP_NODELAY, as Python's http.server writes)")
    p.add_argument("--fit-threads", help="MSPCFIT_THREADS for the pca and history cases (default: as set)")
    p.add_argument("--worker-timeout", type=float, default=1800.0, help="seconds one worker may take")
    # worker side
    p.add_argument("--worker", help=argparse.SUPPRESS)
    p.add_argument("--impl", choices=list(IMPLS), help=argparse.SUPPRESS)
    p.add_argument("--m", type=int, help=argparse.SUPPRESS)
    p.add_argument("--n", type=int, help=argparse.SUPPRESS)
    p.add_argument("--k", type=int, help=argparse.SUPPRESS)
    p.add_argument("--seed", type=int, default=SEED, help=argparse.SUPPRESS)
    p.add_argument("--call", help=argparse.SUPPRESS)
    p.add_argument("--points", help=argparse.SUPPRESS)
    p.add_argument("--spans", help=argparse.SUPPRESS)
    p.add_argument("--interval", help=argparse.SUPPRESS)
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    if args.worker:
        try:
            result = WORKERS[args.worker](args)
        except NotImplementedError as e:
            result = {"unavailable": str(e)}
        print("RESULT " + json.dumps(result), flush=True)
        return 0
    if args.fit_threads is not None:
        os.environ["MSPCFIT_THREADS"] = args.fit_threads
    if not args.vor_ip:
        args.vor_ip = private_loopback()
    if args.quick and not args.reps:
        args.reps = 1
    for line in machine_note():
        print("# " + line)
    rows = []
    print_row(HEADER)
    print_row(["---"] * len(HEADER))
    parts = args.only.split(",")
    for name, bench in (("pca", bench_pca), ("probe", bench_probe), ("history", bench_history),
                        ("threads", bench_threads)):
        if name in parts:
            try:
                bench(args, rows)
            except Unavailable as e:
                print("  note: %s cases skipped: %s" % (name, e), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
