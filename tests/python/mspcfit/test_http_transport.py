"""The transport of the module's clients, set beside the host's HTTP stack
(requests) against the same loopback servers: a fresh connection per request,
Ctrl-C during and between requests, the proxy decision, the time-out as a
bound on each wait, parameters of None, and the bound on an answer's size.
"""
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import requests

import config
import mspcfit
from loopback_server import (LoopbackServer, answer_bytes, keep_alive, never_answers,
                             read_head, request_line, request_target)
from repo_paths import HELPERS

HERE = str(HELPERS)
HISTORY_PATH = "/vorwebapi/vortime/GetSamplingValueArrayFloat"
CLEANING_PATH = "/vorwebapi/vortime/GetCleaningData"
FAILURE = '[{"CleanOrNot": false}]'
WATCHDOG_S = 20.0

SPAN = "2024-01-01 00:00:00,2024-01-01 00:01:00"
# Rows whose values depend on the point, so that main and clearmain can fit them.
ROWS = {"A": [1.0, 2.0, 3.0, 4.0, 5.0], "B": [2.0, 1.0, 4.0, 3.0, 6.0]}
CLEANED = {"ClearData": [ROWS["A"], ROWS["B"]], "BeforeCleanSamNum": 7, "AfterCleanSamNum": 5}


def history_body(point):
    values = ROWS.get(point, ROWS["A"])
    return json.dumps([["t%d" % i, v] for i, v in enumerate(values)]).encode()


def point_of(head):
    target = request_target(head)
    query = target.split("?", 1)[1] if "?" in target else ""
    for pair in query.split("&"):
        if pair.startswith("ItemName="):
            return pair[len("ItemName="):]
    return ""


def service_answer(head):
    """What our service would answer: cleaned data or the rows of the point."""
    if CLEANING_PATH.encode() in head.split(b"\r\n", 1)[0]:
        return answer_bytes(json.dumps(CLEANED).encode())
    return answer_bytes(history_body(point_of(head)))


def train_request(points="A,B", time_text=SPAN + ";" + SPAN, interval=10000):
    return {"Train_Data": {"points": points, "time": time_text, "interval": interval,
                           "dead": "0,0", "limit": "0,0", "uplow": "0,1;0,1"},
            "conditon": "", "Hyper_para": {"percent": 1}}


CALLS = {
    "get_history_value": lambda: mspcfit.get_history_value("A,B", SPAN + ";" + SPAN, 10000),
    "main": lambda: mspcfit.main(train_request()),
    "clearmain": lambda: mspcfit.clearmain(train_request()),
}


@pytest.fixture
def served(monkeypatch):
    """served(behaviour) -> a started LoopbackServer that config points at."""
    started = []

    def start(behaviour):
        server = LoopbackServer(behaviour).start()
        started.append(server)
        monkeypatch.setattr(config, "_VOR_IP", server.host)
        monkeypatch.setattr(config, "_CLEAN_IP", server.address)
        monkeypatch.delattr(config, "_HTTP_TIMEOUT", raising=False)
        monkeypatch.delattr(config, "_MAX_ANSWER_BYTES", raising=False)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture(autouse=True)
def no_proxy_settings(monkeypatch):
    """No proxy variable of the machine reaches these tests."""
    for name in list(os.environ):
        if name.lower().endswith("_proxy") or name == "REQUEST_METHOD":
            monkeypatch.delenv(name)


def bounded(call, limit=WATCHDOG_S):
    """("ok", result) or ("raised", exception) of call(), run on a thread
    that must end within `limit` seconds."""
    outcome = {}

    def run():
        try:
            outcome["ok"] = call()
        except Exception as error:  # reported to the test
            outcome["raised"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(limit)
    assert not thread.is_alive(), "the call hangs"
    kind = "ok" if "ok" in outcome else "raised"
    return kind, outcome[kind]


# ------------------------------------------------------ a fresh connection per request

def test_the_server_would_let_a_client_reuse_its_connection(served):
    server = served(keep_alive(service_answer))
    with requests.Session() as session:
        for _ in range(3):
            session.get("http://%s%s" % (server.address, HISTORY_PATH), timeout=5)
    assert server.connections == 1 and len(server.heads) == 3


@pytest.mark.parametrize("call,count", [("get_history_value", 4), ("main", 4), ("clearmain", 1)])
def test_every_request_opens_a_connection_of_its_own(served, call, count):
    server = served(keep_alive(service_answer))
    kind, value = bounded(CALLS[call])
    assert kind == "ok", repr(value)
    assert len(server.heads) == count
    assert server.connections == count


def test_fresh_connections_give_the_same_matrix(served):
    served(keep_alive(service_answer))
    matrix = mspcfit.get_history_value("A,B", SPAN + ";" + SPAN, 10000)
    want = np.array([ROWS["A"] * 2, ROWS["B"] * 2]).T
    np.testing.assert_array_equal(matrix, want)


# ------------------------------------------------------------------------ Ctrl-C

# Runs one call against a server of its own and sends itself SIGINT after
# SIGNAL_AT seconds; prints what ended the call, when, and how many requests
# the server saw.
CTRL_C_SCRIPT = r"""
import json, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[3])
from loopback_server import LoopbackServer, answer_bytes, never_answers, read_head
import config, mspcfit, requests

SIGNAL_AT = %(signal_at)r
SLOW_S = %(slow)r
ROWS = b'[["t0", 1.0], ["t1", 2.0], ["t2", 4.0]]'

def slow(server, sock):
    head = read_head(sock)
    if head is None:
        return
    server.record(head)
    if server.wait(SLOW_S):
        sock.sendall(answer_bytes(ROWS))

server = LoopbackServer({"never": never_answers, "slow": slow}[sys.argv[2]]).start()
config._VOR_IP = server.host
config._CLEAN_IP = server.address
SPANS = ";".join(["2024-01-01 00:00:00,2024-01-01 00:01:00"] * 2)
TRAIN = {"Train_Data": {"points": "A,B,C", "time": SPANS, "interval": 10000, "dead": "0,0,0",
                        "limit": "0,0,0", "uplow": "0,1;0,1;0,1"},
         "conditon": "", "Hyper_para": {"percent": 1}}
URL = "http://%%s:9000/vorwebapi/vortime/GetSamplingValueArrayFloat" %% server.host

def host_stack():
    for _ in range(6):
        requests.get(URL, params={"ItemName": "A"})

call = {"requests": host_stack,
        "get_history_value": lambda: mspcfit.get_history_value("A,B,C", SPANS, 10000),
        "main": lambda: mspcfit.main(TRAIN),
        "clearmain": lambda: mspcfit.clearmain(TRAIN)}[sys.argv[1]]
threading.Timer(SIGNAL_AT, os.kill, (os.getpid(), signal.SIGINT)).start()
started = time.monotonic()
try:
    call()
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "KeyboardInterrupt"
except BaseException as error:
    outcome = type(error).__name__
print(json.dumps({"outcome": outcome, "elapsed": time.monotonic() - started,
                  "requests": len(server.heads)}))
sys.stdout.flush()
os._exit(0)
"""
SIGNAL_AT_S = 0.75
SLOW_S = 0.5            # each answer of the slow server: six take 3 s
INTERRUPT_BOUND_S = 1.0  # the interrupt must end the call within this after the signal


def run_with_ctrl_c(call, behaviour):
    script = CTRL_C_SCRIPT % {"signal_at": SIGNAL_AT_S, "slow": SLOW_S}
    process = subprocess.Popen([sys.executable, "-c", script, call, behaviour, HERE],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = process.communicate(timeout=WATCHDOG_S)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail("%s ignored Ctrl-C for %s s" % (call, WATCHDOG_S))
    assert process.returncode == 0, err.decode(errors="replace")
    return json.loads(out.decode().strip().splitlines()[-1])


@pytest.mark.skipif(sys.platform == "win32", reason="sends itself SIGINT")
@pytest.mark.parametrize("call,behaviour,most_requests", [
    ("requests", "never", 1),
    ("get_history_value", "never", 1),
    ("main", "never", 1),
    ("clearmain", "never", 1),
    # SIGINT comes during the second of six slow requests.
    ("requests", "slow", 2),
    ("get_history_value", "slow", 2),
    ("main", "slow", 2),
])
def test_ctrl_c_ends_the_call_as_it_ends_the_hosts_stack(call, behaviour, most_requests):
    """With no time-out set, a server that never answers: Ctrl-C still ends
    the call with KeyboardInterrupt at once, as it ends requests; against
    slow answers it ends the call before the remaining requests."""
    report = run_with_ctrl_c(call, behaviour)
    assert report["outcome"] == "KeyboardInterrupt", report
    assert report["elapsed"] < SIGNAL_AT_S + INTERRUPT_BOUND_S, report
    assert report["requests"] <= most_requests, report


# ------------------------------------------------------------------------ proxies

PROXY_CASES = [
    # (id, environment, where the request goes)
    ("HTTP_PROXY", {"HTTP_PROXY": "http://{proxy}"}, "proxy"),
    ("http_proxy", {"http_proxy": "http://{proxy}"}, "proxy"),
    ("proxy without scheme", {"http_proxy": "{proxy}"}, "proxy"),
    ("ALL_PROXY", {"ALL_PROXY": "http://{proxy}"}, "proxy"),
    ("https_proxy only", {"https_proxy": "http://{proxy}"}, "direct"),
    ("NO_PROXY names the host", {"HTTP_PROXY": "http://{proxy}", "NO_PROXY": "{target}"},
     "direct"),
    ("no_proxy names the host among others", {"http_proxy": "http://{proxy}",
                                              "no_proxy": "example.invalid, {target}"},
     "direct"),
    ("NO_PROXY star", {"HTTP_PROXY": "http://{proxy}", "NO_PROXY": "*"}, "direct"),
    ("NO_PROXY another host", {"HTTP_PROXY": "http://{proxy}", "NO_PROXY": "example.invalid"},
     "proxy"),
    ("nothing set", {}, "direct"),
]


@pytest.fixture
def proxy_pair(served, monkeypatch):
    """(target, proxy): the service config names and a proxy stub, both
    answering as the service, both recording what they receive."""
    proxy = LoopbackServer(keep_alive(service_answer)).start()
    target = served(keep_alive(service_answer))
    yield target, proxy
    proxy.stop()


def set_environment(monkeypatch, environment, target, proxy):
    for name, value in environment.items():
        monkeypatch.setenv(name, value.format(proxy=proxy.address, target=target.host))


@pytest.mark.parametrize("case,environment,route", PROXY_CASES, ids=[c[0] for c in PROXY_CASES])
def test_history_requests_take_the_proxy_the_hosts_stack_takes(proxy_pair, monkeypatch, case,
                                                               environment, route):
    target, proxy = proxy_pair
    set_environment(monkeypatch, environment, target, proxy)
    params = {"ItemName": "A", "StartingTime": "t0", "TerminalTime": "t1", "SamplingPeriod": "10"}
    url = "http://%s%s" % (target.address, HISTORY_PATH)
    requests.get(url, params=params, timeout=5)
    reference = (len(target.heads), len(proxy.heads))
    assert reference == ((1, 0) if route == "direct" else (0, 1))

    mspcfit.get_history_value("A", "t0,t1", 10)
    assert (len(target.heads) - reference[0], len(proxy.heads) - reference[1]) == reference
    if route == "proxy":
        # The proxy is asked for the absolute address, as requests asks for it.
        sent = [request_target(head) for head in proxy.heads]
        assert sent[0] == sent[1]
        assert sent[1].startswith("http://%s%s?" % (target.address, HISTORY_PATH))
        assert request_line(proxy.heads[1]).startswith("GET ")


def test_the_cleaning_request_takes_the_proxy_too(proxy_pair, monkeypatch):
    target, proxy = proxy_pair
    set_environment(monkeypatch, {"HTTP_PROXY": "http://{proxy}"}, target, proxy)
    result = json.loads(mspcfit.clearmain(train_request()))
    assert result["CleanOrNot"] is True and result["AfterCleanSamNum"] == 5
    assert target.heads == []
    assert request_target(proxy.heads[0]).startswith("http://%s%s?" % (target.address,
                                                                       CLEANING_PATH))
    set_environment(monkeypatch, {"NO_PROXY": "{target}"}, target, proxy)
    assert json.loads(mspcfit.clearmain(train_request()))["CleanOrNot"] is True
    assert len(target.heads) == 1 and len(proxy.heads) == 1


# Every form of no_proxy entry that requests reads (names, suffixes, "*",
# IPv4 addresses and networks, "host:port"), on hosts it does and does not
# name: (environment beside http_proxy, config._VOR_IP). "{target}" is the
# served loopback address 127.0.0.X; the names do not resolve.
NAME = "hist.plant.invalid"
NO_PROXY_FORMS = [
    ({"no_proxy": "localhost"}, "localhost"),
    ({"no_proxy": NAME}, NAME),
    ({"no_proxy": ".plant.invalid"}, NAME),
    ({"no_proxy": "plant.invalid"}, NAME),
    ({"no_proxy": "ant.invalid"}, NAME),  # a bare suffix, read differently by requests' releases
    ({"no_proxy": "other.invalid"}, NAME),
    ({"no_proxy": "*"}, NAME),
    ({"no_proxy": NAME + ":9000"}, NAME),
    ({"no_proxy": NAME + ":9001"}, NAME),
    ({"no_proxy": "a.invalid , " + NAME + " ,b.invalid"}, NAME),
    ({"no_proxy": ",,"}, NAME),
    ({"no_proxy": "127.0.0.0/8"}, "{target}"),
    ({"no_proxy": "{target}/32"}, "{target}"),
    ({"no_proxy": "10.0.0.0/8"}, "{target}"),
    ({"no_proxy": "127.0.0.0/33"}, "{target}"),
    ({"no_proxy": "127.0.0.0/0"}, "{target}"),
    ({"no_proxy": "{target}"}, "{target}"),
    ({"no_proxy": "127.0.0.1"}, "{target}"),
    ({"no_proxy": "{target}:9000"}, "{target}"),
    ({"NO_PROXY": "127.0.0.0/8"}, "{target}"),
    ({"no_proxy": "", "NO_PROXY": "127.0.0.0/8"}, "{target}"),
    ({"no_proxy": NAME + ":8080"}, NAME + ":8080"),
    ({"no_proxy": NAME + ":9000"}, NAME + ":8080"),
]


def route_taken(call, proxy):
    """"proxy" when `proxy` received the request that call() sends, else
    "direct" (the call may then fail: the names do not resolve)."""
    before = len(proxy.heads)
    try:
        call()
    except Exception:  # a direct request to a name that does not resolve
        pass
    return "proxy" if len(proxy.heads) > before else "direct"


@pytest.mark.parametrize("environment,host", NO_PROXY_FORMS,
                         ids=["%s@%s" % (",".join("%s=%s" % item for item in sorted(e.items())), h)
                              for e, h in NO_PROXY_FORMS])
def test_the_no_proxy_setting_is_read_as_requests_reads_it(proxy_pair, monkeypatch, environment,
                                                           host):
    target, proxy = proxy_pair
    set_environment(monkeypatch, dict(environment, http_proxy="http://{proxy}"), target, proxy)
    host = host.format(target=target.host)
    monkeypatch.setattr(config, "_VOR_IP", host)
    monkeypatch.setattr(config, "_HTTP_TIMEOUT", 5, raising=False)
    authority = host if host.endswith(":8080") else host + ":9000"
    url = "http://%s%s" % (authority, HISTORY_PATH)
    decided = "direct" if requests.utils.should_bypass_proxies(url, None) else "proxy"
    assert route_taken(lambda: requests.get(url, timeout=5), proxy) == decided
    assert route_taken(lambda: mspcfit.get_history_value("A", "t0,t1", 10), proxy) == decided


# ------------------------------------------------------------------------ time-out

TIMEOUT_S = 0.4
STEADY_ROWS = [["t%d" % i, i * 0.5] for i in range(120)]


def stalls_before_the_answer(server, sock):
    never_answers(server, sock)


def stalls_in_the_body(server, sock):
    head = read_head(sock)
    server.record(head)
    body = json.dumps(STEADY_ROWS).encode()
    sock.sendall(answer_bytes(body)[:-len(body) // 2])
    while server.wait(0.05):
        pass


def streams_steadily(server, sock):
    """The whole answer over about 1.2 s, three times the time-out, a piece
    every 0.1 s."""
    head = read_head(sock)
    server.record(head)
    if CLEANING_PATH.encode() in head:
        body = json.dumps(CLEANED).encode()
    else:
        body = json.dumps(STEADY_ROWS).encode()
    whole = answer_bytes(body)
    pieces = 12
    step = -(-len(whole) // pieces)
    for start in range(0, len(whole), step):
        sock.sendall(whole[start:start + step])
        if not server.wait(0.1):
            return


@pytest.mark.parametrize("behaviour,ends", [
    (stalls_before_the_answer, "timeout"),
    (stalls_in_the_body, "timeout"),
    (streams_steadily, "answer"),
], ids=["stalls before the answer", "stalls in the body", "streams steadily"])
def test_the_time_out_bounds_each_wait_as_in_the_hosts_stack(served, monkeypatch, behaviour,
                                                             ends):
    server = served(behaviour)
    url = "http://%s%s" % (server.address, HISTORY_PATH)
    started = time.monotonic()
    try:
        reference = [row[1] for row in requests.get(url, timeout=TIMEOUT_S).json()]
    except requests.exceptions.Timeout:
        reference = "timeout"
    except requests.exceptions.ConnectionError as error:
        # requests reports a read time-out in the body as a ConnectionError
        # ("Read timed out"); the module raises its Timeout in both places.
        assert "Read timed out" in str(error)
        reference = "timeout"
    assert (reference == "timeout") == (ends == "timeout")
    if ends == "answer":
        assert time.monotonic() - started > 2 * TIMEOUT_S  # longer than the time-out in all

    monkeypatch.setattr(config, "_HTTP_TIMEOUT", TIMEOUT_S, raising=False)
    started = time.monotonic()
    kind, value = bounded(lambda: mspcfit.get_history_value("A", SPAN, 10000))
    elapsed = time.monotonic() - started
    if ends == "timeout":
        assert kind == "raised" and isinstance(value, requests.exceptions.Timeout), repr(value)
        assert elapsed >= TIMEOUT_S
    else:
        assert kind == "ok", repr(value)
        assert elapsed > 2 * TIMEOUT_S
        np.testing.assert_array_equal(value, np.array([reference]).T)


@pytest.mark.parametrize("behaviour,result", [
    (stalls_in_the_body, "failure"),
    (streams_steadily, "document"),
], ids=["stalls in the body", "streams steadily"])
def test_the_cleaning_call_keeps_the_same_time_out(served, monkeypatch, behaviour, result):
    served(behaviour)
    monkeypatch.setattr(config, "_HTTP_TIMEOUT", TIMEOUT_S, raising=False)
    kind, text = bounded(lambda: mspcfit.clearmain(train_request()))
    assert kind == "ok", repr(text)
    if result == "failure":
        assert text == FAILURE
    else:
        assert json.loads(text)["CleanOrNot"] is True


# -------------------------------------------------------------- parameters of None

def test_an_interval_of_none_sends_no_sampling_period_as_the_hosts_stack(served):
    server = served(keep_alive(service_answer))
    params = {"ItemName": "A", "StartingTime": "t0", "TerminalTime": "t1",
              "SamplingPeriod": None}
    requests.get("http://%s%s" % (server.address, HISTORY_PATH), params=params, timeout=5)
    mspcfit.get_history_value("A", "t0,t1", None)
    mspcfit.main(train_request(points="A,B", time_text="t0,t1", interval=None))
    targets = [request_target(head) for head in server.heads]
    assert targets[0] == HISTORY_PATH + "?ItemName=A&StartingTime=t0&TerminalTime=t1"
    assert targets[1:] == [targets[0], targets[0],
                           targets[0].replace("ItemName=A", "ItemName=B")]


# ------------------------------------------------------------ the declared length

TWO_ROWS = b'[["t0", 1.5], ["t1", 2.5]]'


@pytest.mark.parametrize("lengths", [
    [b"9", b"%d" % len(TWO_ROWS)],
    [b"9, %d" % len(TWO_ROWS)],
    [b"%d" % len(TWO_ROWS), b"%d" % len(TWO_ROWS)],
], ids=["two lines differ", "one line, two values", "the same length twice"])
def test_a_length_declared_twice_is_read_as_the_hosts_stack_reads_it(served, lengths):
    """Two different lengths: the error class requests raises (the body
    cannot be delimited); one length stated twice is that length."""
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    head += b"".join(b"Content-Length: " + value + b"\r\n" for value in lengths)
    server = served(keep_alive(head + b"\r\n" + TWO_ROWS))
    url = "http://%s%s" % (server.address, HISTORY_PATH)
    expected = bounded(lambda: requests.get(url, timeout=5).json())
    kind, value = bounded(lambda: mspcfit.get_history_value("A", "t0,t1", 10))
    if expected[0] == "ok":
        assert kind == "ok" and value.tolist() == [[row[1]] for row in expected[1]]
        return
    assert kind == "raised" and type(value) is type(expected[1]), repr(value)
    assert "Content-Length 9 and %d" % len(TWO_ROWS) in str(value)
    assert mspcfit.clearmain(train_request()) == FAILURE


# ------------------------------------------------------------ the bound on an answer

def history_answer_of(size):
    """An answer body of exactly `size` bytes: one row, padded with blanks."""
    body = b'[["t0", 1.5]]'
    return body + b" " * (size - len(body))


@pytest.mark.parametrize("bound,size,ok", [
    (100, 100, True),
    (100, 101, False),
    (1, 13, False),
    (2 ** 70, 100, True),   # more than memory holds: no bound in effect
], ids=["exactly the bound", "one byte over", "bound of one", "huge bound"])
def test_an_answer_beyond_the_bound_ends_the_request(served, monkeypatch, bound, size, ok):
    server = served(keep_alive(answer_bytes(history_answer_of(size))))
    monkeypatch.setattr(config, "_MAX_ANSWER_BYTES", bound, raising=False)
    kind, value = bounded(lambda: mspcfit.get_history_value("A", "t0,t1", 10))
    if ok:
        assert kind == "ok" and value.tolist() == [[1.5]]
        return
    assert kind == "raised", repr(value)
    assert isinstance(value, requests.exceptions.RequestException)
    assert not isinstance(value, requests.exceptions.Timeout)
    message = str(value)
    assert "config._MAX_ANSWER_BYTES" in message and str(bound) in message
    assert "http://%s%s" % (server.address, HISTORY_PATH) in message


def test_a_long_answer_without_length_is_cut_at_the_bound(served, monkeypatch):
    """A chunked answer of 256 MiB with a bound of 1 MiB: the request ends
    long before the server could send it all."""
    sent = {"bytes": 0, "finished": False}

    def endless(server, sock):
        head = read_head(sock)
        server.record(head)
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     b"Transfer-Encoding: chunked\r\n\r\n")
        piece = b"[" + b'["t", 1.5], ' * 5000
        chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
        while sent["bytes"] < 256 * 2 ** 20 and not server.stopping.is_set():
            sock.sendall(chunk)
            sent["bytes"] += len(piece)
        sent["finished"] = True

    served(endless)
    monkeypatch.setattr(config, "_MAX_ANSWER_BYTES", 2 ** 20, raising=False)
    kind, value = bounded(lambda: mspcfit.get_history_value("A", "t0,t1", 10))
    assert kind == "raised" and isinstance(value, requests.exceptions.RequestException), value
    time.sleep(0.2)
    assert not sent["finished"] and sent["bytes"] < 64 * 2 ** 20


def test_the_cleaning_answer_beyond_the_bound_is_the_failure_result(served, monkeypatch):
    served(keep_alive(service_answer))
    size = len(json.dumps(CLEANED))
    monkeypatch.setattr(config, "_MAX_ANSWER_BYTES", size - 1, raising=False)
    assert mspcfit.clearmain(train_request()) == FAILURE
    monkeypatch.setattr(config, "_MAX_ANSWER_BYTES", size, raising=False)
    assert json.loads(mspcfit.clearmain(train_request()))["CleanOrNot"] is True


@pytest.mark.parametrize("bound", [0, -1, 1.5, 1000.0, "1000", True, [1]])
def test_a_bound_that_is_no_whole_number_of_bytes_is_refused(served, monkeypatch, bound):
    server = served(keep_alive(service_answer))
    monkeypatch.setattr(config, "_MAX_ANSWER_BYTES", bound, raising=False)
    with pytest.raises(ValueError) as error:
        mspcfit.get_history_value("A", "t0,t1", 10)
    assert "config._MAX_ANSWER_BYTES" in str(error.value) and repr(bound) in str(error.value)
    assert server.heads == []  # refused before any request


@pytest.mark.parametrize("environment,expected", [
    ({"MSPCFIT_MAX_ANSWER_BYTES": "1234"}, 1234),
    ({"MSPCFIT_MAX_ANSWER_BYTES": ""}, None),
    ({}, None),
])
def test_the_bound_comes_from_the_environment(environment, expected):
    env = {k: v for k, v in os.environ.items() if k != "MSPCFIT_MAX_ANSWER_BYTES"}
    env.update(environment)
    out = subprocess.check_output(
        [sys.executable, "-c", "import config; print(getattr(config, '_MAX_ANSWER_BYTES', None))"],
        env=env, timeout=WATCHDOG_S)
    assert out.decode().strip() == repr(expected)
