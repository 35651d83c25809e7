"""get_history_value: requests, answers, the sample matrix and its failures."""
import json
import traceback
import types

import numpy as np
import pytest
import requests

import config
import mspcfit
from service_fixture import HISTORY_PATH, csv_text
from loopback_server import LoopbackServer, answer_bytes, keep_alive, request_target
from stub_server import PORT, Answer, free_loopback_host


def frames(error):
    """The module's frames of the traceback, outermost first."""
    return [frame.name for frame in traceback.extract_tb(error.__traceback__)
            if frame.name.startswith("mspcfit.")]


Q = "ItemName=%s&StartingTime=%s&TerminalTime=%s&SamplingPeriod=%s"


@pytest.mark.parametrize("points,time,interval,queries", [
    ("A,B", "t0,t1;t2,t3", 60,
     [Q % ("A", "t0", "t1", "60"), Q % ("A", "t2", "t3", "60"),
      Q % ("B", "t0", "t1", "60"), Q % ("B", "t2", "t3", "60")]),
    ("A, B", "2024-01-01 00:00:00,2024-01-01 01:00:00", "60",
     [Q % ("A", "2024-01-01+00%3A00%3A00", "2024-01-01+01%3A00%3A00", "60"),
      Q % ("+B", "2024-01-01+00%3A00%3A00", "2024-01-01+01%3A00%3A00", "60")]),
    ("\u6e29\u5ea6,caf\u00e9,a&b=c+d", "t0,t1", 1.5,
     [Q % ("%E6%B8%A9%E5%BA%A6", "t0", "t1", "1.5"), Q % ("caf%C3%A9", "t0", "t1", "1.5"),
      Q % ("a%26b%3Dc%2Bd", "t0", "t1", "1.5")]),
    ("A,", "t0,t1", 10, [Q % ("A", "t0", "t1", "10"), Q % ("", "t0", "t1", "10")]),
    ("A", "t0,t1,t9", 10, [Q % ("A", "t0", "t1", "10")]),
    ("A", "t0,t1", 60.0, [Q % ("A", "t0", "t1", "60.0")]),
    ("A", "t0,t1", 0.1, [Q % ("A", "t0", "t1", "0.1")]),
    ("A", "t0,t1", "1 min", [Q % ("A", "t0", "t1", "1+min")]),
])
def test_requests_in_order_with_exact_queries(stub, points, time, interval, queries):
    server = stub(default=Answer(body="[[0, 1]]"))
    mspcfit.get_history_value(points, time, interval)
    assert [r.route for r in server.requests] == [HISTORY_PATH] * len(queries)
    assert [r.raw_query for r in server.requests] == queries
    assert all(r.method == "GET" for r in server.requests)
    assert all(r.headers["Content-Type"] == "application/json;charset=utf-8"
               for r in server.requests)


def test_keywords_bind_like_positions(stub):
    server = stub(default=Answer(body="[[0, 1]]"))
    mspcfit.get_history_value(interval=5, time="t0,t1", points="A")
    mspcfit.get_history_value("A", interval=5, time="t0,t1")
    assert [r.raw_query for r in server.requests] == [Q % ("A", "t0", "t1", "5")] * 2


@pytest.mark.parametrize("bodies,want,dtype", [
    (["[[0,1],[0,2]]", "[[0,3]]", "[[0,4],[0,5]]", "[[0,6]]"],
     [[1, 4], [2, 5], [3, 6]], np.int64),
    (['"[[0,1],[0,2]]"', '"[[0,3]]"', "[[0,4],[0,5]]", '"[[0,6]]"'],
     [[1, 4], [2, 5], [3, 6]], np.int64),
    (["[[0,1],[0,2.5]]", "[[0,3]]", "[[0,4],[0,5]]", "[[0,6]]"],
     [[1, 4], [2.5, 5], [3, 6]], np.float64),
    (["[[0,1e0],[0,NaN]]", "[[0,-Infinity]]", "[[0,0.1],[0,5]]", "[[0,Infinity]]"],
     [[1, 0.1], [np.nan, 5], [-np.inf, np.inf]], np.float64),
])
def test_matrix_columns_are_points_rows_are_instants(stub, bodies, want, dtype):
    stub(*[Answer(body=b) for b in bodies])
    got = mspcfit.get_history_value("A,B", "t0,t1;t2,t3", 1)
    assert got.dtype == dtype
    np.testing.assert_array_equal(got, np.array(want, dtype=dtype))


def test_one_point_gives_one_column(stub):
    stub(Answer(body="[[0,1.5],[0,2.5]]"))
    assert mspcfit.get_history_value("A", "t0,t1", 1).shape == (2, 1)


def test_values_that_are_not_numbers_reach_the_matrix(stub):
    stub(Answer(body='[[0,null],[0,"x"],[0,true],[0,{"k":1}],[0,123456789012345678901234]]'))
    got = mspcfit.get_history_value("A", "t0,t1", 1)
    want = np.transpose(np.array([[None, "x", True, {"k": 1}, 123456789012345678901234]],
                                 dtype=object))
    assert got.dtype == want.dtype and got.shape == want.shape
    assert got[:, 0].tolist() == want[:, 0].tolist()


def test_empty_answers_give_zero_rows(stub):
    stub(default=Answer(body="[]"))
    got = mspcfit.get_history_value("A,B,C", "t0,t1", 1)
    assert got.shape == (0, 3)


class SplitsIntoNothing(str):
    """A text whose own split gives no entries."""

    def split(self, sep=None, maxsplit=-1):
        return []


def test_points_that_split_into_nothing_give_numpys_empty_matrix(stub):
    server = stub(default=Answer(body="[[0, 1]]"))
    got = mspcfit.get_history_value(SplitsIntoNothing("A,B"), "t0,t1", 1)
    want = np.transpose(np.array([]))
    assert server.requests == []
    assert got.shape == want.shape and got.dtype == want.dtype


@pytest.mark.parametrize("body,headers,want", [
    ('[[0,"\u00e9"]]'.encode("latin-1"), {"Content-Type": "application/json; charset=ISO-8859-1"},
     "\u00e9"),
    ('[[0,"\u00e9"]]'.encode("utf-16"), {"Content-Type": "application/json; charset=utf-16"},
     "\u00e9"),
    ('[[0,"\u6e29"]]'.encode("utf-8"), {"Content-Type": "application/json"}, "\u6e29"),
])
def test_body_decoded_by_declared_charset(stub, body, headers, want):
    stub(Answer(body=body, headers=headers))
    assert mspcfit.get_history_value("A", "t0,t1", 1)[0, 0] == want


def test_error_status_with_usable_body_is_processed(stub):
    stub(Answer(status=500, body="[[0,7]]"))
    assert mspcfit.get_history_value("A", "t0,t1", 1).tolist() == [[7]]


def test_redirect_is_followed(stub):
    server = stub(Answer(status=302, body="", headers={"Location": "/elsewhere"}),
                  Answer(body="[[0,3]]"))
    assert mspcfit.get_history_value("A", "t0,t1", 1).tolist() == [[3]]
    assert server.requests[1].path == "/elsewhere"


@pytest.mark.parametrize("time,sent", [("t0,t1;", 1), (";t0,t1", 0), ("", 0), ("t0,t1;t2", 1)])
def test_span_without_comma_fails_after_earlier_requests(stub, time, sent):
    server = stub(default=Answer(body="[[0,1]]"))
    with pytest.raises(IndexError, match="^list index out of range$") as error:
        mspcfit.get_history_value("A,B", time, 1)
    assert len(server.requests) == sent
    assert all("ItemName=A&" in r.raw_query for r in server.requests)
    assert frames(error.value) == ["mspcfit.get_history_value"]


def test_unequal_lengths_are_refused_after_all_requests(stub):
    server = stub(Answer(body="[[0,1],[0,2]]"), Answer(body="[[0,1]]"))
    with pytest.raises(ValueError) as error:
        mspcfit.get_history_value("A,B", "t0,t1", 1)
    assert str(error.value) == ("get_history_value: the points delivered different numbers "
                                "of values: 'A': 2, 'B': 1")
    assert len(server.requests) == 2


@pytest.mark.parametrize("body", ["<html>oops</html>", "", "[[0,1] [0,2]]", '[[0,"a\\x"]]',
                                  "[[0,1]] extra", "\ufeff[[0,1]]"])
def test_answer_that_is_not_json_raises_the_json_error(stub, body):
    stub(Answer(body=body))
    with pytest.raises(json.JSONDecodeError) as error:
        mspcfit.get_history_value("A", "t0,t1", 1)
    with pytest.raises(json.JSONDecodeError) as reference:
        json.loads(body)
    assert (error.value.msg, error.value.pos, error.value.doc) == \
        (reference.value.msg, reference.value.pos, reference.value.doc)


@pytest.mark.parametrize("body,error_type,message", [
    ("[[0,1],[0]]", IndexError, "list index out of range"),
    ("5", TypeError, "'int' object is not iterable"),
    ("[5]", TypeError, "'int' object is not subscriptable"),
    ('{"a": 1}', IndexError, "string index out of range"),
])
def test_answer_of_another_shape_gives_the_host_error(stub, body, error_type, message):
    stub(Answer(body=body))
    with pytest.raises(error_type, match="^%s$" % message):
        mspcfit.get_history_value("A", "t0,t1", 1)


def test_refused_connection_is_a_requests_connection_error(monkeypatch):
    host = free_loopback_host()
    monkeypatch.setattr(config, "_VOR_IP", host)
    with pytest.raises(requests.exceptions.ConnectionError) as error:
        mspcfit.get_history_value("A", "t0,t1", 1)
    assert "http://%s:9000%s?ItemName=A&" % (host, HISTORY_PATH) in str(error.value)
    assert frames(error.value) == ["mspcfit.get_history_value"]


def test_address_with_a_nul_is_never_sent(stub, monkeypatch):
    server = stub(default=Answer(body="[[0,1]]"))
    # Cut at the NUL, the address would still reach the stub, on another route.
    monkeypatch.setattr(config, "_VOR_IP", "%s:%d/cut?\0" % (server.host, PORT))
    with pytest.raises(requests.exceptions.ConnectionError, match="NUL") as error:
        mspcfit.get_history_value("A", "t0,t1", 1)
    assert server.requests == []
    assert frames(error.value) == ["mspcfit.get_history_value"]


def test_time_out_when_config_sets_one(stub, monkeypatch):
    stub(Answer(body="[[0,1]]", delay=2.0))
    monkeypatch.setattr(config, "_HTTP_TIMEOUT", 0.5, raising=False)
    with pytest.raises(requests.exceptions.Timeout) as error:
        mspcfit.get_history_value("A", "t0,t1", 1)
    assert "'A'" in str(error.value) and "'t0,t1'" in str(error.value)
    assert HISTORY_PATH + "?ItemName=A&" in str(error.value)


def test_no_time_out_when_config_has_none(stub, monkeypatch):
    stub(Answer(body="[[0,1]]", delay=0.3))
    monkeypatch.delattr(config, "_HTTP_TIMEOUT", raising=False)
    assert mspcfit.get_history_value("A", "t0,t1", 1).tolist() == [[1]]


def test_rebound_config_switches_the_address(stub, monkeypatch):
    first = stub(default=Answer(body="[[0,1]]"))
    second = stub(default=Answer(body="[[0,2]]"))
    monkeypatch.setattr(mspcfit, "config", types.SimpleNamespace(_VOR_IP=first.host))
    assert mspcfit.get_history_value("A", "t0,t1", 1).tolist() == [[1]]
    monkeypatch.setattr(mspcfit, "config", types.SimpleNamespace(_VOR_IP=second.host))
    assert mspcfit.get_history_value("A", "t0,t1", 1).tolist() == [[2]]
    assert (len(first.requests), len(second.requests)) == (1, 1)


@pytest.mark.parametrize("port,vor_ip", [
    (0, "{host}:{port}"),   # a port of the system's choice, named in the setting
    (PORT, "{host}"),       # a host alone: port 9000
    (PORT, "{host}:9000"),  # port 9000 named
], ids=["host and port", "host alone", "host and port 9000"])
def test_a_vor_ip_that_names_a_port_is_used_as_it_is(monkeypatch, port, vor_ip):
    with LoopbackServer(keep_alive(answer_bytes(b'[["t0", 1.5]]')), port=port) as server:
        monkeypatch.setattr(config, "_VOR_IP", vor_ip.format(host=server.host, port=server.port))
        assert mspcfit.get_history_value("A", "t0,t1", 1).tolist() == [[1.5]]
        assert [request_target(head).split("?")[0] for head in server.heads] == [HISTORY_PATH]


@pytest.mark.parametrize("change,error_type,message", [
    ("delete config", NameError, "name 'config' is not defined"),
    ("config without address", AttributeError, "_VOR_IP"),
    ("points not text", AttributeError, "'int' object has no attribute 'split'"),
    ("time not text", AttributeError, "'NoneType' object has no attribute 'split'"),
])
def test_failures_before_any_request(stub, monkeypatch, change, error_type, message):
    server = stub(default=Answer(body="[[0,1]]"))
    args = ["A", "t0,t1", 1]
    if change == "delete config":
        monkeypatch.delattr(mspcfit, "config")
    elif change == "config without address":
        monkeypatch.setattr(mspcfit, "config", types.SimpleNamespace())
    elif change == "points not text":
        args[0] = 5
    else:
        args[1] = None
    with pytest.raises(error_type, match=message) as error:
        mspcfit.get_history_value(*args)
    assert server.requests == []
    assert frames(error.value) == ["mspcfit.get_history_value"]


M = "get_history_value() takes exactly 3 positional arguments (%d given)"


@pytest.mark.parametrize("args,kwargs,message", [
    ((), {}, M % 0),
    (("A", "t"), {}, M % 2),
    (("A", "t", 1, 2), {}, M % 4),
    (("A", "t", 1, 2), {"points": "A"}, M % 4),
    ((), {"time": "t", "interval": 1}, M % 0),
    (("A",), {"interval": 1}, M % 1),
    ((), {"points": "A", "time": "t"}, M % 2),
    (("A", "t", 1), {"bogus": 1}, "get_history_value() got an unexpected keyword argument 'bogus'"),
    (("A",), {"points": "A", "time": "t", "interval": 1},
     "get_history_value() got multiple values for keyword argument 'points'"),
])
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as error:
        mspcfit.get_history_value(*args, **kwargs)
    assert str(error.value) == message
    assert frames(error.value) == ["mspcfit.get_history_value"]


def test_non_text_keyword_is_refused():
    with pytest.raises(TypeError, match=r"^get_history_value\(\) keywords must be strings$"):
        mspcfit.get_history_value("A", "t", 1, **{1: 2})


# --- against our history data service -------------------------------------

def test_matrix_matches_the_service_answers(history_service, monkeypatch):
    rows = [("2024-03-01 12:00:%02d" % s, 1.0 + s, 0.5 * s) for s in (0, 10, 20, 30)]
    service = history_service(csv_text(["A", "B"], rows))
    service.configure(monkeypatch)
    spans = "2024-03-01 12:00:00,2024-03-01 12:00:15;2024-03-01 12:00:20,2024-03-01 12:00:30"
    got = mspcfit.get_history_value("A,B", spans, 5000)
    columns = []
    for point in ("A", "B"):
        values = []
        for span in spans.split(";"):
            start, end = span.split(",")
            answer = requests.get(service.history_url, params={
                "ItemName": point, "StartingTime": start, "TerminalTime": end,
                "SamplingPeriod": 5000})
            values += [row[1] for row in json.loads(answer.text)]
        columns.append(values)
    np.testing.assert_array_equal(got, np.transpose(np.array(columns)))
    assert got.shape == (7, 2)
