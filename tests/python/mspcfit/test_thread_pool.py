"""The threads of a fit in the host's process: the automatic count follows
the CPUs the process may use (its affinity mask), config._THREADS overrides
it, the pool is kept between calls, a forked child fits again, many host
threads may fit at once, and the host exits while a fit runs."""
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import config
import mspcfit

LINUX = sys.platform.startswith("linux")
TIMEOUT_S = 120


def run_script(body, *args):
    """Runs `body` in a fresh interpreter (bounded in time); its last line of
    output, split into words."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(body)] + [str(a) for a in args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT_S,
                          universal_newlines=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()[-1].split()


# Counts the process's threads (Linux: /proc/self/task) before the first fit,
# after it and after a second one: the workers the pool started and kept.
COUNT_WORKERS = """
    import os, sys
    cpus = int(sys.argv[1]); threads = sys.argv[2]
    if cpus:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
    import numpy as np
    import config, mspcfit
    if threads != "auto":
        config._THREADS = int(threads)
    elif hasattr(config, "_THREADS"):
        del config._THREADS
    x = np.random.default_rng(1).standard_normal((60000, 19)) @ np.eye(19) + np.arange(19)
    tasks = lambda: len(os.listdir("/proc/self/task"))
    before = tasks()
    mspcfit.pca(x, 4)
    first = tasks()
    mspcfit.pca(x, 4)
    print(first - before, tasks() - first)
"""


def usable_cpus():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else 0


@pytest.mark.skipif(not LINUX, reason="counts threads in /proc/self/task")
@pytest.mark.parametrize("cpus, threads, workers", [
    (1, "auto", 0),   # one CPU: the caller alone
    (2, "auto", 1),   # two CPUs: the caller and one worker
    (3, "auto", 2),
    (2, "4", 3),      # config._THREADS overrides the mask
    (3, "1", 0),
])
def test_automatic_count_follows_the_affinity_mask(cpus, threads, workers):
    if usable_cpus() < cpus:
        pytest.skip("needs %d CPUs" % cpus)
    started, later = run_script(COUNT_WORKERS, cpus, threads)
    assert (int(started), int(later)) == (workers, 0)


@pytest.mark.skipif(not LINUX or not os.path.exists("/usr/bin/taskset"), reason="needs taskset")
def test_a_process_started_on_two_cpus_by_taskset_fits_on_two_threads():
    if usable_cpus() < 2:
        pytest.skip("needs 2 CPUs")
    first_two = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2])
    done = subprocess.run(["/usr/bin/taskset", "-c", first_two, sys.executable, "-c",
                           textwrap.dedent(COUNT_WORKERS), "0", "auto"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT_S,
                          universal_newlines=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1", "0"]


# A child forked after fits (the pool's workers running in the parent) fits
# again on threads of its own, with the parent's result.
FORK_AND_FIT = """
    import os, time
    import numpy as np
    import config, mspcfit
    config._THREADS = 4
    x = np.random.default_rng(2).standard_normal((60000, 19)) + np.arange(19)
    parent = mspcfit.pca(x, 4)
    pid = os.fork()
    if pid == 0:
        ok = mspcfit.pca(x, 4) == parent and mspcfit.pca(x, 3) is not None
        os._exit(0 if ok else 3)
    deadline = time.time() + 60
    while time.time() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        status = "hung"
    print(status, mspcfit.pca(x, 4) == parent)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_a_forked_child_fits_again():
    assert run_script(FORK_AND_FIT) == ["0", "True"]


# A matrix without work (no rows or no columns) starts no thread, whatever
# the thread setting, and the empty matrix keeps its error.
NO_WORK = """
    import os, sys
    import numpy as np
    import config, mspcfit
    rows, cols, threads = (int(a) for a in sys.argv[1:4])
    if threads:
        config._THREADS = threads
    elif hasattr(config, "_THREADS"):
        del config._THREADS
    tasks = lambda: len(os.listdir("/proc/self/task"))
    before = tasks()
    try:
        mspcfit.pca(np.empty((rows, cols)), 0)
        outcome = "fitted"
    except np.linalg.LinAlgError as error:
        outcome = str(error).replace(" ", "_")
    print(tasks() - before, outcome)
"""


@pytest.mark.skipif(not LINUX, reason="counts threads in /proc/self/task")
@pytest.mark.parametrize("rows, cols, outcome", [
    (0, 3, "pca:_XMat_has_no_rows;_a_fit_needs_at_least_two_rows"),
    (0, 0, "pca:_XMat_has_no_rows;_a_fit_needs_at_least_two_rows"),
    (5, 0, "fitted"),
], ids=["no rows", "no rows or columns", "no columns"])
@pytest.mark.parametrize("threads", [1, 0, 1024], ids=["_THREADS=1", "automatic", "_THREADS=1024"])
def test_a_matrix_without_work_starts_no_thread(rows, cols, outcome, threads):
    assert run_script(NO_WORK, rows, cols, threads) == ["0", outcome]


# The host ends while a fit runs on a daemon thread: the process exits.
EXIT_DURING_FIT = """
    import threading, time
    import numpy as np
    import config, mspcfit
    config._THREADS = 4
    x = np.random.default_rng(3).standard_normal((200000, 30)) + np.arange(30)
    started = threading.Event()
    def fit_forever():
        while True:
            started.set()
            mspcfit.pca(x, 5)
    threading.Thread(target=fit_forever, daemon=True).start()
    started.wait()
    time.sleep(0.2)
    print("exiting")
"""


def test_the_host_exits_while_a_fit_runs():
    assert run_script(EXIT_DURING_FIT) == ["exiting"]


def correlated(m, n, seed):
    rng = np.random.default_rng(seed)
    return rng.standard_normal((m, n)) @ rng.standard_normal((n, n)) + 10.0 * np.arange(n)


def test_many_host_threads_fit_at_once(monkeypatch):
    monkeypatch.setattr(config, "_THREADS", 0, raising=False)
    inputs = [correlated(20000 + 1000 * i, 7 + i, i) for i in range(6)]
    alone = [mspcfit.pca(x, 3) for x in inputs]
    got = [[] for _ in inputs]

    def fit(i):
        for _ in range(3):
            got[i].append(mspcfit.pca(inputs[i], 3))

    workers = [threading.Thread(target=fit, args=(i,)) for i in range(len(inputs))]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=TIMEOUT_S)
    assert not any(w.is_alive() for w in workers)
    assert got == [[doc] * 3 for doc in alone]
