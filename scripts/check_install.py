"""Checks an installation of mspcfit on a host, after the install of the
offline bundle (docs/windows.md; the bundle carries this file) or any other:

    py -3.6 check_install.py [core] [report] [live]     (default: all three)

core: the interpreter (64-bit, the oldest release the pinned packages
support, which mspcmon checks at import too), the modules mspcfit, smote and
mspcmon load, and a fit of seeded numbers agrees with numpy: the model's
eigenvalues are those of the correlation matrix (scaled by n/(n-1): the
model's standard deviations divide by n), and the mean T2 of the training
rows is k(n-1)/n. report: matplotlib draws and writes a PNG without a
screen. live: the dashboard serves an empty live store on 127.0.0.1 (its
model list and the chart library). Ends with "check_install: all checks
passed", or names each failing part and exits with 1.
"""
import json
import os
import socket
import struct
import sys
import tempfile
import urllib.request

PARTS = ("core", "report", "live")


def check_core():
    if struct.calcsize("P") != 8:
        raise RuntimeError("this is a 32-bit interpreter; the wheels are for 64-bit CPython")
    import numpy as np

    import mspcfit  # noqa: F401
    import mspcmon
    import smote  # noqa: F401

    rng = np.random.RandomState(7)
    x = rng.normal(size=(200, 4))
    x[:, 1] += x[:, 0]
    n, k = x.shape[0], 2
    model = mspcmon.fit(x, k)
    expected = np.linalg.eigvalsh(np.corrcoef(x.T))[::-1][:k] * n / (n - 1)
    if not np.allclose(model.eigenvalues, expected, rtol=1e-9, atol=0):
        raise RuntimeError("eigenvalues %s, numpy's %s" % (model.eigenvalues, expected))
    mean_t2 = float(np.mean(model.score(x)["T2"]))
    if abs(mean_t2 - k * (n - 1) / n) > 1e-9:
        raise RuntimeError("mean T2 of the training rows %r, expected %r"
                           % (mean_t2, k * (n - 1) / n))
    return "mspcfit, smote and mspcmon load; a fit agrees with numpy"


def check_report():
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot

    import mspcmon.report.charts  # noqa: F401  (the report's charts)

    figure = pyplot.figure(figsize=(2, 2))
    figure.gca().plot([0, 1, 2], [1, 0, 1], label="T\u00b2")
    figure.gca().legend()
    with tempfile.TemporaryDirectory(prefix="check_install") as folder:
        path = os.path.join(folder, "chart.png")
        figure.savefig(path)
        with open(path, "rb") as stream:
            if stream.read(8) != b"\x89PNG\r\n\x1a\n":
                raise RuntimeError("matplotlib wrote no PNG")
    pyplot.close(figure)
    return "matplotlib %s draws the charts" % matplotlib.__version__


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def check_live():
    from mspcmon.live import dashboard, store

    with tempfile.TemporaryDirectory(prefix="check_install") as folder:
        path = os.path.join(folder, "live.sqlite")
        store.Store(path).close()
        port = free_port()
        server = dashboard.start(path, ("127.0.0.1", port))
        try:
            base = "http://127.0.0.1:%d" % port
            # no proxy for the loopback address, whatever the host's settings say
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            with opener.open(base + "/api/models", timeout=10) as answer:
                models = json.loads(answer.read().decode("utf-8"))
            with opener.open(base + "/lib/plotly.min.js", timeout=10) as answer:
                library = answer.read()
        finally:
            server.stop()
    if models != {"models": []} or len(library) < 100000:
        raise RuntimeError("the dashboard answered %r and a chart library of %d bytes"
                           % (models, len(library)))
    return "the dashboard serves on 127.0.0.1"


def main(argv):
    parts = argv or list(PARTS)
    unknown = [p for p in parts if p not in PARTS]
    if unknown:
        print("check_install: unknown part %s (expected %s)" % (unknown, ", ".join(PARTS)))
        return 2
    print("check_install: CPython %s at %s" % (sys.version.split()[0], sys.executable))
    failed = []
    for part in parts:
        try:
            print("check_install: %s: %s" % (part, globals()["check_" + part]()))
        except ImportError as error:
            extra = "" if part == "core" else "[%s]" % part
            print("check_install: %s: FAILED, not installed (pip install \"mspcfit%s\"; "
                  "docs/windows.md): %s" % (part, extra, error))
            failed.append(part)
        except Exception as error:  # every failure is reported, part by part
            print("check_install: %s: FAILED: %s: %s" % (part, type(error).__name__, error))
            failed.append(part)
    if failed:
        print("check_install: failed: %s" % ", ".join(failed))
        return 1
    print("check_install: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
