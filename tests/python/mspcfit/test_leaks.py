"""Reference and memory leaks of the five callables.

Each case calls one callable many times on one path (success, binding error,
missing key, bad answer, refused connection, failure result, LinAlgError,
k > n), the way the interpreter's own leak hunting does: warm-up runs first,
then several measured runs, each of CALLS calls; a leak is reported only when
EVERY measured run grows the count. The count is sys.gettotalrefcount() on a
debug interpreter, else sys.getallocatedblocks(). A run grows when its count
rises by at least one per call: the interpreter's free lists and caches fill
up over the first thousand calls or so and add some blocks to a run now and
then (tens, not in proportion to the calls), while a leak adds at least one
with every call that takes the leaking path. The process RSS over all measured runs must stay within a
small bound.

The services run in a child process, so that their own objects and threads
are not counted: a small HTTP server whose answer is chosen by the request
(the point name for the history route, the route for the cleaning one).
"""
import subprocess
import sys
import warnings

import numpy as np
import pytest

import config
import mspcfit
from leak_measure import CALLS, RSS_BOUND, leaks, measure
from stub_server import free_loopback_host

WARMUP_FITS = 800

SERVER = r'''
import random, socketserver, sys, urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

class ThreadingHTTPServer(socketserver.ThreadingMixIn, HTTPServer):  # 3.7 has its own
    pass

def rows(name):
    # Columns that differ from point to point and are not collinear.
    n = len(name)
    return "[" + ", ".join("[%d, %s]" % (i, (i * 7 + n * 3 + i * i * n) % 11 + 0.5)
                           for i in range(12)) + "]"

HISTORY = {
    "html": (500, "text/html", "<html><body>500</body></html>"),
    "short": (200, "application/json", "[[0], [1]]"),
    "objects": (200, "application/json", '[[0, {"v": 1}], [1, {"v": 2}]]'),
    "wrapped": (200, "application/json", '"[[0, 1.5], [1, 2.5], [2, 0.5]]"'),
}
CLEAN = ('{"ClearData": [[1.0, 2.5, 3.0, 0.5, 4.0], [2.0, 1.0, 5.5, 3.0, 0.0]], '
         '"BeforeCleanSamNum": 7, "AfterCleanSamNum": 5}')

class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        route, _, query = self.path.partition("?")
        if route.endswith("GetCleaningData"):
            answer = (500, "text/html", "<html>bad</html>") if "bad" in query else \
                (200, "application/json", CLEAN)
        else:
            name = dict(urllib.parse.parse_qsl(query)).get("ItemName", "")
            answer = HISTORY.get(name, (200, "application/json", rows(name)))
        status, kind, body = answer
        payload = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

for _ in range(50):
    host = "127.0.0.%d" % random.randint(2, 254)
    try:
        server = ThreadingHTTPServer((host, 9000), Handler)
        break
    except OSError:
        continue
else:
    sys.exit(3)
server.daemon_threads = True
print(host, flush=True)
server.serve_forever()
'''


@pytest.fixture(scope="module")
def service():
    """The answering server in a child process; its loopback address."""
    process = subprocess.Popen([sys.executable, "-c", SERVER], stdout=subprocess.PIPE,
                               universal_newlines=True)
    try:
        host = process.stdout.readline().strip()
        assert host, "the leak test server did not start"
        yield host
    finally:
        process.terminate()
        process.wait(timeout=10)


@pytest.fixture
def configured(service, monkeypatch, warmed_up):
    monkeypatch.setattr(config, "_VOR_IP", service)
    monkeypatch.setattr(config, "_CLEAN_IP", "%s:9000" % service)
    monkeypatch.setattr(config, "_HTTP_TIMEOUT", 10.0, raising=False)
    return service


@pytest.fixture(scope="module")
def warmed_up():
    """The fit's first few hundred calls fill caches of the host's packages
    (weak references and sets that stop growing after about 500 calls); they
    are filled once here, before any case is measured."""
    for _ in range(WARMUP_FITS):
        mspcfit.pca(X, 1)
        mspcfit.pca(X_INT, 2)


class _Sink:
    """Standard output that keeps nothing (pca prints an empty line for k > n)."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


X = np.array([[1.0, 2.0, 0.5], [2.0, 3.5, 1.0], [3.0, 2.0, 4.0], [4.5, 1.0, 2.0],
              [0.5, 0.0, 3.0], [2.5, 4.0, 1.5]])
X_INT = [[1, 1], [2, 3], [3, 2], [5, 4]]
TIME = "2024-01-01 00:00:00,2024-01-01 00:01:00"


def train(points="pa,pbb,pccc", percent=1):
    return {"Train_Data": {"points": points, "time": TIME, "interval": 10000},
            "Hyper_para": {"percent": percent}}


def clean(points="pa,pbb", condition="[pa]>0", **extra):
    request = {"Train_Data": {"points": points, "time": TIME, "interval": 10000,
                              "dead": "1,0", "limit": "1,0", "uplow": "0,100;0,1"},
               "conditon": condition, "Hyper_para": {"percent": 1}}
    request.update(extra)
    return request


FAILURE = '[{"CleanOrNot": false}]'


def warned(call):
    """`call` with config._WARN_FAILURES true and its warnings ignored."""
    def run():
        config._WARN_FAILURES = True
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return call()
        finally:
            del config._WARN_FAILURES
    return run


# (case id, call); every call checks its own outcome, so a case that stops
# taking its path fails instead of measuring another one.
CASES = [
    ("pca_array", lambda: mspcfit.pca(X, 1)),
    ("pca_list_of_int_rows", lambda: mspcfit.pca(X_INT, 2)),
    ("pca_keywords", lambda: mspcfit.pca(XMat=X, k=3)),
    ("pca_k_greater_than_n", lambda: mspcfit.pca(X, 5)),
    ("pca_linalg_error", lambda: mspcfit.pca([[1.0, 2.0], [1.0, 3.0]], 1)),
    ("pca_nan", lambda: mspcfit.pca([[1.0, np.nan], [2.0, 3.0]], 1)),
    ("pca_binding_error", lambda: mspcfit.pca(X)),
    ("pca_fractional_k", lambda: mspcfit.pca(X, 0.5)),
    ("isnumber_true", lambda: mspcfit.isnumber(["10", "-20"])),
    ("isnumber_attribute_error", lambda: mspcfit.isnumber(["10", 5])),
    ("isnumber_binding_error", lambda: mspcfit.isnumber(limits=["1"])),
    ("history", lambda: mspcfit.get_history_value("pa,pbb", TIME + ";" + TIME, 10000)),
    ("history_wrapped", lambda: mspcfit.get_history_value("wrapped", TIME, "10000")),
    ("history_objects", lambda: mspcfit.get_history_value("objects", TIME, 10000)),
    ("history_html", lambda: mspcfit.get_history_value("html", TIME, 10000)),
    ("history_short_rows", lambda: mspcfit.get_history_value("short", TIME, 10000)),
    ("history_index_error_span", lambda: mspcfit.get_history_value("pa", TIME + ";", 10000)),
    ("history_binding_error", lambda: mspcfit.get_history_value("pa", TIME, 1, 2)),
    ("main", lambda: mspcfit.main(train())),
    ("main_missing_key", lambda: mspcfit.main({"Train_Data": {"points": "pa", "time": TIME,
                                                              "interval": 1}, "Hyper_para": {}})),
    ("main_bad_answer", lambda: mspcfit.main(train("pa,html"))),
    ("main_k_greater_than_n", lambda: mspcfit.main(train(percent=4))),
    ("main_binding_error", lambda: mspcfit.main(info=train())),
    ("clearmain", lambda: mspcfit.clearmain(clean())),
    ("clearmain_missing_key", lambda: mspcfit.clearmain({"Train_Data": {}})),
    ("clearmain_bad_answer", lambda: mspcfit.clearmain(clean(condition="bad"))),
    ("clearmain_smote_unknown_point", lambda: mspcfit.clearmain(
        clean(smote=True, smote_config=[{"smote_point": "zz", "break_point_num": 2}]))),
    ("clearmain_binding_error", lambda: mspcfit.clearmain(clean(), clean())),
    ("clearmain_warned_missing_key", warned(lambda: mspcfit.clearmain({"Train_Data": {}}))),
    ("clearmain_warned_bad_answer", warned(lambda: mspcfit.clearmain(clean(condition="bad")))),
]

# What each case must do, checked once before it is measured.
OUTCOMES = {
    "pca_k_greater_than_n": None.__class__,
    "pca_linalg_error": np.linalg.LinAlgError,
    "pca_nan": np.linalg.LinAlgError,
    "pca_binding_error": TypeError,
    "pca_fractional_k": TypeError,
    "isnumber_attribute_error": AttributeError,
    "isnumber_binding_error": TypeError,
    "history_html": ValueError,  # json.JSONDecodeError
    "history_short_rows": IndexError,
    "history_index_error_span": IndexError,
    "history_binding_error": TypeError,
    "main_missing_key": KeyError,
    "main_bad_answer": ValueError,
    # None.replace, or an error of the module's own that says why.
    "main_k_greater_than_n": (AttributeError, ValueError),
    "main_binding_error": TypeError,
    "clearmain_binding_error": TypeError,
}
FAILING_CLEARMAIN = {"clearmain_missing_key", "clearmain_bad_answer",
                     "clearmain_smote_unknown_point", "clearmain_warned_missing_key",
                     "clearmain_warned_bad_answer"}


# Calls per measured run of the cases that send no request: over a long
# suite the block count drifts by a few dozen blocks a run whatever is called
# (threads and caches that earlier tests left), and a leak of one block a call
# must stand above that; the cases that talk to the stub server keep CALLS.
LOCAL_CALLS = 300


def local_calls(case):
    return LOCAL_CALLS if case.startswith(("pca", "isnumber")) else CALLS


def check_outcome(case, call):
    expected = OUTCOMES.get(case)
    if expected is None.__class__:
        assert call() is None
    elif expected is not None:
        with pytest.raises(expected):
            call()
    elif case in FAILING_CLEARMAIN:
        assert call() == FAILURE
    else:
        assert call() is not None


@pytest.mark.parametrize("case,call", CASES, ids=[c[0] for c in CASES])
def test_no_leak(configured, monkeypatch, case, call):
    monkeypatch.setattr(sys, "stdout", _Sink())
    check_outcome(case, call)
    calls = local_calls(case)
    name, deltas, rss_growth = measure(call, calls)
    assert not leaks(deltas, calls), \
        "%s grows in every run: %s deltas %s over %d calls each" % (case, name, deltas, calls)
    assert rss_growth < RSS_BOUND, "RSS grew by %d bytes" % rss_growth


def test_refused_connections_do_not_leak(monkeypatch):
    """The transport-error path: a connection that nobody accepts."""
    monkeypatch.setattr(sys, "stdout", _Sink())
    monkeypatch.setattr(config, "_VOR_IP", free_loopback_host())
    monkeypatch.setattr(config, "_CLEAN_IP", "%s:9000" % free_loopback_host())
    for call, check in [
        (lambda: mspcfit.get_history_value("pa", TIME, 1), mspcfit.requests.exceptions.ConnectionError),
        (lambda: mspcfit.main(train()), mspcfit.requests.exceptions.ConnectionError),
        (lambda: mspcfit.clearmain(clean()), FAILURE),
    ]:
        if isinstance(check, str):
            assert call() == check
        else:
            with pytest.raises(check):
                call()
        name, deltas, rss_growth = measure(call)
        assert not leaks(deltas), "%s deltas %s" % (name, deltas)
        assert rss_growth < RSS_BOUND


def test_the_measure_sees_a_leak_of_one_object_a_call():
    kept = []
    name, deltas, _ = measure(lambda: kept.append(object()))
    assert leaks(deltas), "%s deltas %s" % (name, deltas)
    kept.clear()
    name, deltas, _ = measure(lambda: [object() for _ in range(3)])
    assert not leaks(deltas), "%s deltas %s" % (name, deltas)
