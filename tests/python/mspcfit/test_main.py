"""main: the six request reads, the history requests, the fit and NaN as -1."""
import json
import traceback

import numpy as np
import pytest
import requests

import config
import mspcfit
from service_fixture import csv_text
from stub_server import Answer, StubServer

INFO = {"Train_Data": {"points": "A,B", "time": "t0,t1;t2,t3", "interval": 60},
        "Hyper_para": {"percent": 1}}


@pytest.fixture
def stub(monkeypatch):
    server = StubServer(default=Answer(body="[[0,1],[0,2],[0,4]]")).start()
    monkeypatch.setattr(config, "_VOR_IP", server.host)
    yield server
    server.stop()


def frames(error):
    return [frame.name for frame in traceback.extract_tb(error.__traceback__)
            if frame.name.startswith("mspcfit.")]


def without(path):
    """INFO without the entry at `path` (a tuple of keys)."""
    info = {key: dict(value) for key, value in INFO.items()}
    target = info
    for key in path[:-1]:
        target = target[key]
    del target[path[-1]]
    return info


@pytest.mark.parametrize("info,error_type,message", [
    (without(("Train_Data",)), KeyError, "'Train_Data'"),
    (without(("Train_Data", "points")), KeyError, "'points'"),
    (without(("Train_Data", "time")), KeyError, "'time'"),
    (without(("Train_Data", "interval")), KeyError, "'interval'"),
    (without(("Hyper_para",)), KeyError, "'Hyper_para'"),
    (without(("Hyper_para", "percent")), KeyError, "'percent'"),
    (json.dumps(INFO), TypeError, "string indices must be integers"),
    ({"Train_Data": [1], "Hyper_para": {"percent": 1}}, TypeError,
     "list indices must be integers or slices, not str"),
])
def test_request_errors_before_any_request(stub, info, error_type, message):
    with pytest.raises(error_type) as error:
        mspcfit.main(info)
    assert str(error.value).startswith(message)
    assert stub.requests == []
    assert frames(error.value) == ["mspcfit.main"]


@pytest.mark.parametrize("args,kwargs,message", [
    ((INFO, INFO), {}, "main() takes exactly one argument (2 given)"),
    ((), {}, "main() takes exactly one argument (0 given)"),
    ((), {"info": INFO}, "main() takes no keyword arguments"),
    ((INFO,), {"info": INFO}, "main() takes no keyword arguments"),
])
def test_binding_errors_carry_no_frame(args, kwargs, message):
    with pytest.raises(TypeError) as error:
        mspcfit.main(*args, **kwargs)
    assert str(error.value) == message
    assert frames(error.value) == []


def test_stub_pca_is_used_and_its_nan_written_as_minus_one(stub, monkeypatch):
    main = mspcfit.main  # a reference taken before the rebinding
    calls = []

    def fake_pca(xmat, k):
        calls.append((xmat, k))
        return '{"a": NaN, "b": [NaN, Infinity], "NaNNaN": 1}'

    monkeypatch.setattr(mspcfit, "pca", fake_pca)
    assert main(INFO) == '{"a": -1, "b": [-1, Infinity], "-1-1": 1}'
    (xmat, k), = calls
    assert k == 1
    np.testing.assert_array_equal(xmat, [[1, 1], [2, 2], [4, 4], [1, 1], [2, 2], [4, 4]])
    assert [q.query[0][1] for q in stub.requests] == ["A", "A", "B", "B"]


def test_stub_get_history_value_gets_the_three_values_by_position(monkeypatch):
    calls = []
    monkeypatch.setattr(mspcfit, "get_history_value",
                        lambda *args, **kwargs: calls.append((args, kwargs)) or "X")
    monkeypatch.setattr(mspcfit, "pca", lambda x, k: "%s %s NaN" % (x, k))
    assert mspcfit.main(INFO) == "X 1 -1"
    assert calls == [(("A,B", "t0,t1;t2,t3", 60), {})]


def test_deleted_pca_fails_after_all_requests(stub, monkeypatch):
    monkeypatch.delattr(mspcfit, "pca")
    with pytest.raises(NameError, match="^name 'pca' is not defined$") as error:
        mspcfit.main(INFO)
    assert len(stub.requests) == 4
    assert frames(error.value) == ["mspcfit.main"]


def test_history_failure_carries_both_frames_outermost_first(stub):
    info = {"Train_Data": {"points": "A,B", "time": "t0,t1;", "interval": 60},
            "Hyper_para": {"percent": 1}}
    with pytest.raises(IndexError) as error:
        mspcfit.main(info)
    assert frames(error.value) == ["mspcfit.main", "mspcfit.get_history_value"]
    assert len(stub.requests) == 1


def test_percent_above_the_number_of_points_is_a_clear_error(stub, capsys):
    info = {"Train_Data": {"points": "A,B", "time": "t0,t1", "interval": 60},
            "Hyper_para": {"percent": 3}}
    with pytest.raises(ValueError, match=r"^percent \(3\) exceeds the number of points \(2\)$"):
        mspcfit.main(info)
    assert len(stub.requests) == 2
    assert capsys.readouterr().out == "\n"  # the fit's own empty line


# --- end to end against our history data service ---------------------------

ROWS = [("2024-03-01 12:00:%02d" % s, a, b, c) for s, a, b, c in [
    (0, 1.0, 2.0, 0.5), (10, 2.5, 1.0, 0.25), (20, 0.5, 3.5, 1.5),
    (30, 4.0, 0.5, 2.0), (40, 3.0, 2.5, 0.75), (50, 1.5, 4.0, 1.25)]]
SPANS = "2024-03-01 12:00:00,2024-03-01 12:00:20;2024-03-01 12:00:30,2024-03-01 12:00:50"


def fetched_matrix(service, points, spans, interval):
    """The sample matrix fetched independently with requests and json."""
    columns = []
    for point in points.split(","):
        values = []
        for span in spans.split(";"):
            start, end = span.split(",")[:2]
            text = requests.get(service.history_url, params={
                "ItemName": point, "StartingTime": start, "TerminalTime": end,
                "SamplingPeriod": interval}).text
            values += [row[1] for row in json.loads(text)]
        columns.append(values)
    return np.transpose(np.array(columns))


def strict_json(text):
    def refuse(token):
        raise ValueError("not standard JSON: %s" % token)
    return json.loads(text, parse_constant=refuse)


@pytest.fixture
def service(history_service, monkeypatch):
    service = history_service(csv_text(["A", "B", "C"], ROWS))
    service.configure(monkeypatch)
    return service


@pytest.mark.parametrize("percent", [1, 2])
def test_main_end_to_end_matches_pca_of_the_same_matrix(service, percent):
    info = {"Train_Data": {"points": "A,B,C", "time": SPANS, "interval": 5000},
            "Hyper_para": {"percent": percent}, "conditon": "ignored"}
    xmat = fetched_matrix(service, "A,B,C", SPANS, 5000)
    assert xmat.shape == (10, 3)
    assert mspcfit.main(info) == mspcfit.pca(xmat, percent).replace("NaN", "-1")


def test_percent_equal_to_points_writes_minus_one_limits(service):
    info = {"Train_Data": {"points": "A,B", "time": SPANS, "interval": "5000"},
            "Hyper_para": {"percent": 2}}
    document = strict_json(mspcfit.main(info))
    for key in ("QCUL_95", "QCUL_99", "Kesi_95", "Kesi_99"):
        assert document[key] == -1, key
    for key in ("Kesi_95_line", "Kesi_99_line"):
        assert document[key] and all(v == -1 for v in np.ravel(document[key])), key
