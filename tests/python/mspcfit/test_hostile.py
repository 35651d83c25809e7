"""The module's clients against services that misbehave.

A raw-socket server on 127.0.0.X:9000 answers every request with one scripted
misbehaviour: a reset, a body cut short, a drip of one byte a second (slower than
the time-out, which bounds each wait for data), a body
of 200 MB, bytes that are not UTF-8, a redirect loop, an HTML error page,
JSON of the wrong shape. get_history_value and main must end with the
documented exception (never a crash, a hang or a partial result); clearmain
with its failure result. Every call runs under a watchdog, and every server
stops itself after a bounded time.
"""
import json
import os
import socket
import struct
import threading
import time

import numpy as np
import pytest
import requests

import config
import mspcfit
from loopback_server import LoopbackServer, read_head
from stub_server import PORT, free_loopback_host

HISTORY_PATH = "/vorwebapi/vortime/GetSamplingValueArrayFloat"
FAILURE = '[{"CleanOrNot": false}]'
WATCHDOG_S = 30.0        # no single call may take longer than this
HUGE_WATCHDOG_S = 300.0  # nor one that reads 200 MB (the host's JSON reader under a sanitizer)
SERVER_LIFETIME_S = 60.0  # a drip or a stream gives up after this
DRIP_S = 1.0             # a drip sends one byte every DRIP_S seconds
DRIP_TIMEOUT_S = 0.5     # the time-out bounds each wait, so it must be below DRIP_S


# ---------------------------------------------------------------- the server

def one_request(behaviour):
    """A LoopbackServer behaviour that reads and records the request head of
    a connection and hands it to `behaviour(server, sock, head)`, which
    writes whatever it likes."""
    def serve(server, sock):
        head = read_head(sock)
        if head is None:
            return
        server.record(head)
        behaviour(server, sock, head)
    return serve


def respond(status, body, headers=()):
    """A behaviour that sends one complete answer."""
    def behaviour(server, sock, head):
        lines = ["HTTP/1.1 %s" % status, "Content-Length: %d" % len(body), "Connection: close"]
        lines += list(headers)
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
    return behaviour


def reset(server, sock, head):
    # SO_LINGER with a zero time-out: close() sends a RST instead of a FIN.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def cut_short(server, sock, head):
    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 b"Content-Length: 1000\r\n\r\n[[0, 1], [1, 2], [2,")


def drip(server, sock, head):
    sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 b"Content-Length: 100000\r\n\r\n")
    deadline = time.monotonic() + SERVER_LIFETIME_S
    body = b"[[0, 1]" + b", [0, 1]" * 20000
    for byte in body:
        if server.stopping.is_set() or time.monotonic() > deadline:
            return
        sock.sendall(bytes([byte]))
        server.stopping.wait(DRIP_S)


def redirect_loop(server, sock, head):
    target = head.split(b" ", 2)[1].decode("latin-1")
    sock.sendall(("HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
                  % target).encode("latin-1"))


HUGE_ROW = b'["2024-01-01 00:00:00.000", 1.5], '
HUGE_ROWS = 200 * 2**20 // len(HUGE_ROW)


def stream_huge(body_start, row, rows, body_end):
    """A behaviour that streams a body of len(row) * rows bytes in chunks."""
    def behaviour(server, sock, head):
        length = len(body_start) + len(row) * rows + len(body_end)
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                     b"Content-Length: %d\r\n\r\n" % length + body_start)
        per_chunk = 1 << 15
        chunk = row * per_chunk
        left = rows
        while left and not server.stopping.is_set():
            count = min(left, per_chunk)
            sock.sendall(chunk if count == per_chunk else row * count)
            left -= count
        sock.sendall(body_end)
    return behaviour


# ------------------------------------------------------------- the helpers

def bounded(call, *args, limit=WATCHDOG_S):
    """Runs call(*args) on a thread; fails when it has not ended in `limit`
    seconds. Returns ("ok", result) or ("raised", exception)."""
    outcome = {}

    def run():
        try:
            outcome["ok"] = call(*args)
        except BaseException as error:  # noqa: B902 -- reported to the test
            outcome["raised"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(limit)
    assert not thread.is_alive(), "%s hangs on this answer" % call.__name__
    kind = "ok" if "ok" in outcome else "raised"
    return kind, outcome[kind]


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def under_asan():
    return "asan" in os.environ.get("LD_PRELOAD", "")


TRAIN = {"points": "A", "time": "2024-01-01 00:00:00,2024-01-01 00:01:00", "interval": 10000}


def train_request(points="A"):
    return {"Train_Data": dict(TRAIN, points=points), "Hyper_para": {"percent": 1}}


def clean_request(points="A,B"):
    return {"Train_Data": dict(TRAIN, points=points, dead="0,0", limit="0,0", uplow="0,1;0,1"),
            "conditon": "", "Hyper_para": {"percent": 1}}


@pytest.fixture
def hostile(monkeypatch):
    """hostile(behaviour) -> a started LoopbackServer that config points at,
    serving one_request(behaviour); stopped at teardown."""
    started = []

    def start(behaviour, timeout=None):
        server = LoopbackServer(one_request(behaviour)).start()
        started.append(server)
        monkeypatch.setattr(config, "_VOR_IP", server.host)
        monkeypatch.setattr(config, "_CLEAN_IP", server.address)
        if timeout is not None:
            monkeypatch.setattr(config, "_HTTP_TIMEOUT", timeout, raising=False)
        return server

    yield start
    for server in started:
        server.stop()


# --------------------------------------------------------------- the cases

E = requests.exceptions

# (case id, behaviour, time-out setting, exception of get_history_value)
TRANSPORT_CASES = [
    ("reset", reset, None, E.ConnectionError),
    ("cut_short", cut_short, None, E.RequestException),
    ("drip", drip, DRIP_TIMEOUT_S, E.Timeout),
    ("redirect_loop", redirect_loop, None, E.RequestException),
]

# (case id, answer body, headers, exception); the body is sent complete.
BODY_CASES = [
    ("html_500", b"<html><body><h1>500 Internal Server Error</h1></body></html>",
     ("Content-Type: text/html",), json.JSONDecodeError),
    ("empty_body", b"", (), json.JSONDecodeError),
    ("not_utf8_outside_strings", b"\xff\xfe[[0, 1]]",
     ("Content-Type: application/json; charset=utf-8",), json.JSONDecodeError),
    ("string_unwrapping_to_numbers", b'"[1, 2]"', (), TypeError),
    ("string_not_an_array", b'"abc"', (), IndexError),
    ("null", b"null", (), TypeError),
    ("a_number", b"5", (), TypeError),
    ("rows_of_one_element", b"[[0], [1]]", (), IndexError),
    ("empty_rows", b"[[], []]", (), IndexError),
    ("rows_of_numbers", b"[0, 1]", (), TypeError),
]


def status_line(status):
    return {500: "500 Internal Server Error"}.get(status, "200 OK")


@pytest.mark.parametrize("case,behaviour,timeout,error", TRANSPORT_CASES,
                         ids=[c[0] for c in TRANSPORT_CASES])
def test_history_transport_failures_raise_the_client_error(hostile, case, behaviour, timeout,
                                                           error):
    hostile(behaviour, timeout)
    kind, value = bounded(mspcfit.get_history_value, "A", TRAIN["time"], 10000)
    assert kind == "raised", "a result from a broken exchange: %r" % (value,)
    assert isinstance(value, error), repr(value)
    # The class comes from the module's requests global.
    assert isinstance(value, mspcfit.requests.exceptions.RequestException)


def test_refused_connection_raises_connection_error(monkeypatch):
    monkeypatch.setattr(config, "_VOR_IP", free_loopback_host())
    kind, value = bounded(mspcfit.get_history_value, "A", TRAIN["time"], 10000)
    assert kind == "raised" and isinstance(value, E.ConnectionError), repr(value)
    kind, value = bounded(mspcfit.main, train_request())
    assert kind == "raised" and isinstance(value, E.ConnectionError), repr(value)
    monkeypatch.setattr(config, "_CLEAN_IP", "%s:%d" % (free_loopback_host(), PORT))
    assert bounded(mspcfit.clearmain, clean_request()) == ("ok", FAILURE)


@pytest.mark.parametrize("case,body,headers,error", BODY_CASES, ids=[c[0] for c in BODY_CASES])
@pytest.mark.parametrize("status", [200, 500])
def test_history_bad_answers_raise_the_documented_error(hostile, case, body, headers, error,
                                                        status):
    hostile(respond(status_line(status), body, headers))
    kind, value = bounded(mspcfit.get_history_value, "A", TRAIN["time"], 10000)
    assert kind == "raised", "a result from a bad answer: %r" % (value,)
    assert isinstance(value, error), repr(value)


@pytest.mark.parametrize("case,body,headers,error",
                         [c for c in BODY_CASES if c[0] in ("html_500", "rows_of_one_element",
                                                           "string_unwrapping_to_numbers")],
                         ids=["html_500", "rows_of_one_element", "string_unwrapping_to_numbers"])
def test_main_passes_the_history_error_on(hostile, case, body, headers, error):
    hostile(respond("500 Internal Server Error", body, headers))
    kind, value = bounded(mspcfit.main, train_request())
    assert kind == "raised" and isinstance(value, error), repr(value)


@pytest.mark.parametrize("case,behaviour,timeout", [c[:3] for c in TRANSPORT_CASES],
                         ids=[c[0] for c in TRANSPORT_CASES])
def test_main_passes_transport_errors_on(hostile, case, behaviour, timeout):
    hostile(behaviour, timeout)
    kind, value = bounded(mspcfit.main, train_request())
    assert kind == "raised" and isinstance(value, E.RequestException), repr(value)


@pytest.mark.parametrize("body", [
    b'[[0, {"v": 1}], [1, {"v": 2}]]',
    b'[[0, "\xff"], [1, "x"]]',
], ids=["values_that_are_objects", "not_utf8_inside_strings"])
def test_values_that_are_not_numbers_reach_the_matrix_and_the_fit_refuses_them(hostile, body):
    hostile(respond("200 OK", body, ("Content-Type: application/json; charset=utf-8",)))
    kind, value = bounded(mspcfit.get_history_value, "A", TRAIN["time"], 10000)
    assert kind == "ok", repr(value)
    assert value.shape == (2, 1)
    assert not np.issubdtype(value.dtype, np.number)
    kind, value = bounded(mspcfit.main, train_request())
    assert kind == "raised" and isinstance(value, (TypeError, ValueError)), repr(value)


CLEAN_BODIES = [
    b"<html><body>500</body></html>",
    b"",
    b"\xff\xfe{}",
    b'"{\\"ClearData\\": [[1, 2]]}"',
    b"[1, 2]",
    b'{"ClearData": 5, "BeforeCleanSamNum": 1, "AfterCleanSamNum": 1}',
    b'{"ClearData": [[1, 2], [3]], "BeforeCleanSamNum": 1, "AfterCleanSamNum": 1}',
    b'{"ClearData": [[{"v": 1}, 2, 3], [3, 4, 5]], "BeforeCleanSamNum": 1, "AfterCleanSamNum": 1}',
    b'{"ClearData": [[1, 2, 3], [3, 5, 4]], "BeforeCleanSamNum": 3}',
]


@pytest.mark.parametrize("body", CLEAN_BODIES)
def test_clearmain_fails_softly_on_bad_answers(hostile, body):
    hostile(respond("500 Internal Server Error", body, ("Content-Type: text/html",)))
    assert bounded(mspcfit.clearmain, clean_request()) == ("ok", FAILURE)


@pytest.mark.parametrize("case,behaviour,timeout", [c[:3] for c in TRANSPORT_CASES],
                         ids=[c[0] for c in TRANSPORT_CASES])
def test_clearmain_fails_softly_on_transport_failures(hostile, case, behaviour, timeout):
    hostile(behaviour, timeout)
    assert bounded(mspcfit.clearmain, clean_request()) == ("ok", FAILURE)


def test_a_200_mb_history_answer_is_read_whole_and_memory_returns(hostile):
    hostile(stream_huge(b"[", HUGE_ROW, HUGE_ROWS, b'["end", 2.5]]'))
    before = rss_bytes()
    kind, value = bounded(mspcfit.get_history_value, "A", TRAIN["time"], 10000,
                          limit=HUGE_WATCHDOG_S)
    assert kind == "ok", repr(value)
    assert value.shape == (HUGE_ROWS + 1, 1) and value.dtype == np.float64
    assert value[0, 0] == 1.5 and value[-1, 0] == 2.5
    del value
    if not under_asan():  # the sanitizer keeps freed memory in quarantine
        assert rss_bytes() - before < 64 * 2**20


def test_a_200_mb_cleaning_answer_that_is_no_json_fails_softly(hostile):
    hostile(stream_huge(b'{"ClearData": [[', b"1.5, " * 8, 200 * 2**20 // 40, b"x"))
    before = rss_bytes()
    assert bounded(mspcfit.clearmain, clean_request(), limit=HUGE_WATCHDOG_S) == ("ok", FAILURE)
    if not under_asan():
        assert rss_bytes() - before < 64 * 2**20
