"""Our service's HTTP transport: request targets far beyond 8 KiB (a cleaning request
for hundreds of points), the bound on them with its 414, and the option that sets it.
Expected series are the stored samples themselves (every instant is on the grid)."""
import json
import socket
import subprocess
from urllib.parse import quote

import numpy as np
import pytest
import requests

import mspcfit
from service_fixture import csv_text, service_binary

TIMEOUT_S = 60
POINTS = ["Plant unit %03d flow" % i for i in range(300)]
SECONDS = list(range(0, 600, 10))   # 60 instants, 10 s apart
PERIOD_MS = 10000
DEFAULT_BOUND = 2 * 1024 * 1024


def stamp(seconds):
    return "2024-01-01 00:%02d:%02d" % divmod(seconds, 60)


@pytest.fixture(scope="module")
def raw():
    """One column of values per point, seeded."""
    return np.random.default_rng(11).normal(size=(len(SECONDS), len(POINTS))).round(6)


@pytest.fixture
def plant(history_service, monkeypatch, raw):
    rows = [(stamp(s),) + tuple(raw[i]) for i, s in enumerate(SECONDS)]
    service = history_service(csv_text(POINTS, rows))
    service.configure(monkeypatch)
    monkeypatch.setattr(mspcfit.config, "_HTTP_TIMEOUT", float(TIMEOUT_S), raising=False)
    return service


def cleaning_texts(points):
    """The five parameters as the module writes them: the host's str() of the lists."""
    return {
        "ItemsInfo": str([{"ItemName": p, "ClearDeadZone": "false"} for p in points]),
        "SamplingTimePeriods": str([{"StartingTime": stamp(SECONDS[0]),
                                     "TerminalTime": stamp(SECONDS[-1])}]),
        "Constraint": "1==1 and ()",
        "SamplingPeriod": str(PERIOD_MS),
        "DCount": "60",
    }


def encoded_query(texts):
    return "&".join("%s=%s" % (k, quote(v, safe="")) for k, v in texts.items())


def test_cleaning_request_for_300_points_is_answered(plant, raw):
    url = plant.cleaning_url + "?" + encoded_query(cleaning_texts(POINTS))
    assert len(url) > 8192 * 2  # far beyond the request lines of common servers
    answer = requests.get(url, timeout=TIMEOUT_S)
    assert answer.status_code == 200, answer.text[:300]
    assert answer.headers["Content-Type"] == "application/json; charset=utf-8"
    body = answer.json()
    assert body["BeforeCleanSamNum"] == body["AfterCleanSamNum"] == len(SECONDS)
    np.testing.assert_allclose(np.array(body["ClearData"]).T, raw, rtol=1e-12, atol=0)


def test_clearmain_with_300_points_end_to_end(plant):
    n = len(POINTS)
    info = {"Train_Data": {"points": ",".join(POINTS),
                           "time": "%s,%s" % (stamp(SECONDS[0]), stamp(SECONDS[-1])),
                           "interval": PERIOD_MS, "dead": ",".join(["0"] * n),
                           "limit": ",".join(["0"] * n), "uplow": ";" * (n - 1)},
            "conditon": "1==1", "Hyper_para": {"percent": 2}}
    result = json.loads(mspcfit.clearmain(info))
    assert isinstance(result, dict), result
    assert result["CleanOrNot"] is True
    assert result["BeforeCleanSamNum"] == result["AfterCleanSamNum"] == len(SECONDS)
    assert "GET /vorwebapi/vortime/GetCleaningData 200 " in plant.log_with("GET /vorwebapi/vortime/GetCleaningData 200 ")


def padded_target(length):
    """A request target of exactly `length` bytes on a path no route takes."""
    prefix = "/nowhere?pad="
    return prefix + "a" * (length - len(prefix))


BOUND = 4096


@pytest.mark.parametrize("length,refused,reason", [
    (BOUND, False, None),
    (BOUND + 1, True, "request target of %d bytes is longer than the bound of %d bytes"
     % (BOUND + 1, BOUND)),
    # Beyond the bound and all room for header fields: refused before the line is whole.
    (BOUND + 200000, True, "request target longer than the bound of %d bytes" % BOUND),
])
def test_request_targets_beyond_the_bound_get_414(history_service, length, refused, reason):
    service = history_service(csv_text(["A"], [(stamp(0), 1.0)]),
                              extra_args=["--max-request-bytes", str(BOUND)])
    answer = requests.get(service.base_url + padded_target(length), timeout=TIMEOUT_S)
    if refused:
        assert answer.status_code == 414
        assert reason in answer.text and "--max-request-bytes" in answer.text
        assert answer.text.count("\n") == 1 and answer.text.endswith("\n")
        assert answer.headers["Content-Type"] == "text/plain; charset=utf-8"
    else:
        assert answer.status_code == 404
        assert answer.text == "no route for GET /nowhere\n"
    # The service goes on serving.
    rows = requests.get(service.history_url, params={
        "ItemName": "A", "StartingTime": stamp(0), "TerminalTime": stamp(0),
        "SamplingPeriod": "1000"}, timeout=TIMEOUT_S).json()
    assert rows == [[stamp(0), 1.0]]
    assert service.stop() == 0
    status = 414 if refused else 404
    assert any(line.startswith("GET /nowhere %d " % status) or
               line.startswith("GET - %d " % status) for line in service.log().splitlines())


@pytest.mark.parametrize("length,status", [
    (1024 * 1024, 404),            # a mebibyte is read (10 000 points' request: 1.2 MB)
    (DEFAULT_BOUND, 404),          # the default bound itself
    (DEFAULT_BOUND + 1, 414),
    (4 * 1024 * 1024, 414),        # the default before: 512 such lines held 2 GB
])
def test_default_bound_is_two_mebibytes(history_service, length, status):
    service = history_service(csv_text(["A"], [(stamp(0), 1.0)]))
    answer = requests.get(service.base_url + padded_target(length), timeout=TIMEOUT_S)
    assert answer.status_code == status
    if status == 414:
        assert "the bound of %d bytes" % DEFAULT_BOUND in answer.text


@pytest.mark.parametrize("headers", [
    {"X-Filler": "f" * 100000},                        # one field longer than 64 KiB
    {"X-Filler-%d" % i: "f" * 1000 for i in range(80)},  # many fields, 80 KB together
])
def test_header_fields_beyond_their_room_get_431(history_service, headers):
    service = history_service(csv_text(["A"], [(stamp(0), 1.0)]))
    answer = requests.get(service.base_url + "/nowhere", headers=headers, timeout=TIMEOUT_S)
    assert answer.status_code == 431
    assert answer.text == "request header fields longer than 65536 bytes\n"
    assert requests.get(service.base_url + "/nowhere", timeout=TIMEOUT_S).status_code == 404


@pytest.mark.parametrize("raw", [b"NOT A REQUEST\r\n\r\n", b"GET /x HTTP/9\r\n\r\n",
                                 b"GET /a b HTTP/1.1\r\n\r\n"])
def test_a_malformed_request_gets_400(history_service, raw):
    service = history_service(csv_text(["A"], [(stamp(0), 1.0)]))
    answer = raw_exchange(service, raw)
    assert answer.startswith(b"HTTP/1.1 400 ")
    assert b"malformed request: " in answer


@pytest.mark.parametrize("value", ["", "abc", "0", "255", "-5", "1073741825", "4 MiB"])
def test_the_bound_option_refuses_what_is_not_a_count_in_range(tmp_path, value):
    done = subprocess.run([str(service_binary()), "serve", "--store", str(tmp_path / "s.db"),
                           "--max-request-bytes", value, "--listen", "127.0.0.1:1"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=30)
    assert done.returncode == 2
    assert "--max-request-bytes '%s' is not 256 to 1073741824" % value in done.stderr


def test_a_connection_that_sent_nothing_does_not_hold_the_shutdown(history_service):
    service = history_service(csv_text(["A"], [(stamp(0), 1.0)]))
    with socket.create_connection((service.host, service.port), timeout=TIMEOUT_S) as idle:
        assert requests.get(service.base_url + "/nowhere", timeout=TIMEOUT_S).status_code == 404
        assert service.stop() == 0  # killed (not 0) had it waited out the stop time-out
        try:
            assert idle.recv(1) == b""
        except ConnectionResetError:
            pass
    assert service.log().splitlines()[-1] == "mspcfit-service: stopped"


def raw_exchange(service, data, pause_after=None, timeout=TIMEOUT_S):
    """Sends `data` (then, after the first answer bytes, `pause_after`); returns all read."""
    with socket.create_connection((service.host, service.port), timeout=timeout) as sock:
        sock.sendall(data)
        answer = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return answer
            answer += chunk
            if pause_after is not None:
                sock.sendall(pause_after)
                pause_after = None


def test_an_absolute_form_target_is_served(history_service):
    """RFC 9112 asks a server to accept "GET http://host:port/path" (it got 404)."""
    service = history_service(csv_text(["A"], [(stamp(0), 1.5)]))
    target = "%s/vorwebapi/vortime/GetSamplingValueArrayFloat?ItemName=A&StartingTime=%s" \
             "&TerminalTime=%s&SamplingPeriod=1000" % (service.base_url, quote(stamp(0)),
                                                     quote(stamp(0)))
    answer = raw_exchange(service, ("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target).encode())
    assert answer.startswith(b"HTTP/1.1 200 ")
    assert answer.endswith(b'[["2024-01-01 00:00:00",1.5]]')


def test_expect_100_continue_is_answered_before_the_body(history_service):
    """A client that sends "Expect: 100-continue" waits for 100 before its body: it was
    closed silently after 10 s."""
    service = history_service(csv_text(["A"], [(stamp(0), 1.5)]))
    head = (b"GET /nowhere HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
            b"Content-Length: 5\r\n\r\n")
    answer = raw_exchange(service, head, pause_after=b"hello", timeout=5)
    assert answer.startswith(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 ")
    assert answer.endswith(b"no route for GET /nowhere\n")


def test_a_request_that_does_not_come_whole_is_closed_with_a_log_line(history_service):
    service = history_service(csv_text(["A"], [(stamp(0), 1.5)]),
                              extra_args=["--request-read-timeout", "1"])
    with socket.create_connection((service.host, service.port), timeout=TIMEOUT_S) as sock:
        sock.sendall(b"GET /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n")
        assert sock.recv(65536) == b""  # closed at the request time-out (1 s)
    line = ("mspcfit-service: closed a connection from 127.0.0.1: its request did not come "
            "whole within 1 s\n")
    assert line in service.log_with(line)


@pytest.mark.parametrize("value", ["0", "3601", "1.5", "-1", ""])
def test_a_request_read_timeout_out_of_range_is_refused(tmp_path, value):
    done = subprocess.run([str(service_binary()), "serve", "--store", str(tmp_path / "none"),
                           "--request-read-timeout", value], stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=TIMEOUT_S)
    assert done.returncode == 2
    assert ("mspcfit-service: --request-read-timeout '%s' is not 1 to 3600 seconds\n" % value
            in done.stderr)
