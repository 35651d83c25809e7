"""mspcfit.clearmain: the cleaning request as the service reads it, the answer,
oversampling, the result members and the guard, against a loopback stub of
the cleaning service (and, at the end, against our own service).

The stub server runs on a thread of this process: every exchange that
completes shows that clearmain lets go of the interpreter lock while it waits.
"""
import copy
import json
import os
import re
import signal
import threading
import traceback
import urllib.parse

import numpy as np
import pytest

import mspcfit
from stub_server import PORT, Answer, StubServer, free_loopback_host

FAILURE = '[{"CleanOrNot": false}]'
ROUTE = "/vorwebapi/vortime/GetCleaningData"

# The worked request: two points, dead flags 1 and 0, both limit flags 1, the
# pairs 0,100 and -5,5, the condition [P1]=3 and two spans.
WORKED = {
    "Train_Data": {
        "points": "P1,P2",
        "time": "S1,E1;S2,E2",
        "interval": 10000,
        "dead": "1,0",
        "limit": "1,1",
        "uplow": "0,100;-5,5",
    },
    "conditon": "[P1]=3",
    "Hyper_para": {"percent": 1},
}
WORKED_TEXTS = {
    "ItemsInfo": "[{'ItemName': 'P1', 'ClearDeadZone': 'true'}, "
                 "{'ItemName': 'P2', 'ClearDeadZone': 'false'}]",
    "SamplingTimePeriods": "[{'StartingTime': 'S1', 'TerminalTime': 'E1'}, "
                           "{'StartingTime': 'S2', 'TerminalTime': 'E2'}]",
    "Constraint": "[P1]>0 and [P1]<100 and [P2]>-5 and [P2]<5  and ([P1]==3)",
    "SamplingPeriod": "10000",
    "DCount": "60",
}
ANSWER = {"ClearData": [[1, 2, 3, 4], [4, 5, 7, 6]], "BeforeCleanSamNum": 10,
          "AfterCleanSamNum": 4}


def request(train=None, **top):
    """The worked request with some entries of "Train_Data" or of the top
    level replaced; a value of DROP removes the entry."""
    info = copy.deepcopy(WORKED)
    for target, changes in ((info["Train_Data"], train or {}), (info, top)):
        for key, value in changes.items():
            if value is DROP:
                target.pop(key, None)
            else:
                target[key] = value
    return info


DROP = object()


def answer(body=None, **kwargs):
    text = body if isinstance(body, (str, bytes)) else json.dumps(body or ANSWER)
    return Answer(body=text, **kwargs)


class StubPca:
    """Stands in for the fit: records what it is given, answers `document`."""

    def __init__(self, document='{"a": 1}', error=None):
        self.document = document
        self.error = error
        self.calls = []

    def __call__(self, data, k):
        self.calls.append((np.array(data), data, k))
        if self.error is not None:
            raise self.error
        return self.document


class StubSmote:
    def __init__(self, result=None, error=None):
        self.result = result
        self.error = error
        self.calls = []

    def __call__(self, data, smote_index, smote_num):
        self.calls.append((np.array(data), smote_index, smote_num))
        if self.error is not None:
            raise self.error
        return self.result if self.result is not None else data


class Script:
    """The answers of the stub service for one test: `replies` in turn, then
    `default`."""

    def __init__(self):
        self.replies = []
        self.default = answer()

    def __call__(self, sent):
        return self.replies.pop(0) if self.replies else self.default


@pytest.fixture(scope="module")
def cleaning_server():
    script = Script()
    server = StubServer(default=script).start()
    server.script = script
    yield server
    server.stop()


@pytest.fixture
def cleaning(cleaning_server, monkeypatch):
    """start(*replies) -> the stub cleaning service, named by config._CLEAN_IP,
    with the requests of earlier tests forgotten."""

    def start(*replies, default=None):
        cleaning_server.requests.clear()
        cleaning_server.script.replies = list(replies)
        cleaning_server.script.default = default or answer()
        monkeypatch.setattr(mspcfit.config, "_CLEAN_IP", "%s:%d" % (cleaning_server.host, PORT))
        monkeypatch.setattr(mspcfit.config, "_HTTP_TIMEOUT", 5.0, raising=False)
        return cleaning_server

    return start


@pytest.fixture
def pca(monkeypatch):
    stub = StubPca()
    monkeypatch.setattr(mspcfit, "pca", stub)
    return stub


@pytest.fixture
def smote(monkeypatch):
    stub = StubSmote()
    monkeypatch.setattr(mspcfit, "smote", stub)
    return stub


def sent_texts(server):
    """The parameters of the one request sent, each value percent-decoded."""
    assert len(server.requests) == 1
    sent = server.requests[0]
    assert sent.method == "GET" and sent.route == ROUTE
    # Every value is encoded: only the separators stand bare.
    assert re.fullmatch(r"[A-Za-z0-9._~%=&-]*", sent.raw_query), sent.raw_query
    pairs = [field.split("=", 1) for field in sent.raw_query.split("&")]
    return [(name, urllib.parse.unquote(value, errors="strict")) for name, value in pairs]


def expected_texts(**changes):
    texts = dict(WORKED_TEXTS, **changes)
    return [(name, texts[name]) for name in
            ("ItemsInfo", "SamplingTimePeriods", "Constraint", "SamplingPeriod", "DCount")]


# ---------------------------------------------------------------------------
# The request as the service reads it.

REQUEST_CASES = [
    ("worked form", {}, {}, {}),
    ("limit flags 0", {"limit": "0,0"}, {}, {"Constraint": "1==1 and ([P1]==3)"}),
    ("decimal pair adds nothing", {"uplow": "0.5,100;-5,5"}, {},
     {"Constraint": "[P2]>-5 and [P2]<5  and ([P1]==3)"}),
    ("pair of three values", {"uplow": "0,100,7;-5,5"}, {}, {}),
    ("pair with a blank adds nothing", {"uplow": "0, 100;-5,5"}, {},
     {"Constraint": "[P2]>-5 and [P2]<5  and ([P1]==3)"}),
    ("pairs of unflagged points not split", {"limit": "1,0", "uplow": "0,100;x"}, {},
     {"Constraint": "[P1]>0 and [P1]<100  and ([P1]==3)"}),
    ("flags beyond the points ignored", {"dead": "1,0,1", "limit": "1,1,1"}, {}, {}),
    ("dead flag true or blank-1 is not 1", {"dead": "true, 1"}, {},
     {"ItemsInfo": "[{'ItemName': 'P1', 'ClearDeadZone': 'false'}, "
                   "{'ItemName': 'P2', 'ClearDeadZone': 'false'}]"}),
    ("interval 100000", {"interval": 100000}, {}, {"SamplingPeriod": "100000", "DCount": "6"}),
    ("interval 300000", {"interval": 300000}, {}, {"SamplingPeriod": "300000", "DCount": "5"}),
    ("interval 10000.0", {"interval": 10000.0}, {}, {"SamplingPeriod": "10000.0"}),
    ("interval 100000.0", {"interval": 100000.0}, {},
     {"SamplingPeriod": "100000.0", "DCount": "6"}),
    ("interval text 10000", {"interval": "10000"}, {}, {"DCount": "4"}),
    ("other interval", {"interval": 5000}, {}, {"SamplingPeriod": "5000", "DCount": "4"}),
    ("multi-line condition", {}, {"conditon": "[P1]=3\nor [P2]>1\r\n"},
     {"Constraint": "[P1]>0 and [P1]<100 and [P2]>-5 and [P2]<5  and ([P1]==3 or [P2]>1\r )"}),
    ("== gives four equals signs", {}, {"conditon": "[P1]==3"},
     {"Constraint": "[P1]>0 and [P1]<100 and [P2]>-5 and [P2]<5  and ([P1]====3)"}),
    (">=, <= kept, != doubled", {"limit": "0,0"}, {"conditon": "[P1]>=1 or [P2]<=2 or [P1]!=0"},
     {"Constraint": "1==1 and ([P1]>=1 or [P2]<=2 or [P1]!==0)"}),
    ("empty condition", {"limit": "0,0"}, {"conditon": ""}, {"Constraint": "1==1 and ()"}),
    ("& # + % in the condition", {"limit": "0,0"},
     {"conditon": "[P1]=3 & [P2]#1 + 50% ?x=1"},
     {"Constraint": "1==1 and ([P1]==3 & [P2]#1 + 50% ?x==1)"}),
    ("quote, line feed, non-ASCII in names", {"points": "P'1,\u00dc\nX"}, {},
     {"ItemsInfo": "[{'ItemName': \"P'1\", 'ClearDeadZone': 'true'}, "
                   "{'ItemName': '\u00dc\\nX', 'ClearDeadZone': 'false'}]",
      "Constraint": "[P'1]>0 and [P'1]<100 and [\u00dc X]>-5 and [\u00dc X]<5  and ([P1]==3)"}),
    ("& and = in a name", {"points": "A&B=1,P2", "limit": "0,0"}, {},
     {"ItemsInfo": "[{'ItemName': 'A&B=1', 'ClearDeadZone': 'true'}, "
                   "{'ItemName': 'P2', 'ClearDeadZone': 'false'}]",
      "Constraint": "1==1 and ([P1]==3)"}),
    ("span fields beyond two ignored, one span", {"time": "S1,E1,X"}, {},
     {"SamplingTimePeriods": "[{'StartingTime': 'S1', 'TerminalTime': 'E1'}]"}),
]


@pytest.mark.parametrize("train, top, changes", [case[1:] for case in REQUEST_CASES],
                         ids=[case[0] for case in REQUEST_CASES])
def test_request_texts(cleaning, pca, train, top, changes):
    server = cleaning()
    result = mspcfit.clearmain(request(train, **top))
    assert sent_texts(server) == expected_texts(**changes)
    assert result != FAILURE


def test_address_taken_as_format_of_the_setting(cleaning, pca, monkeypatch):
    server = cleaning()

    class Address:
        def __format__(self, spec):
            assert spec == ""
            return "%s:%d" % (server.host, PORT)

    monkeypatch.setattr(mspcfit.config, "_CLEAN_IP", Address())
    assert mspcfit.clearmain(request()) != FAILURE
    assert sent_texts(server) == expected_texts()


# ---------------------------------------------------------------------------
# Every ordinary failure gives the failure result.

class Raising(dict):
    """A mapping whose item access raises `error` for `key`."""

    def __init__(self, data, key, error):
        super().__init__(data)
        self.key, self.error = key, error

    def __getitem__(self, key):
        if key == self.key:
            raise self.error
        return super().__getitem__(key)


BUILDING_FAILURES = [
    ("no Train_Data", lambda: request(Train_Data=DROP)),
    ("no conditon", lambda: request(conditon=DROP)),
    ("no Hyper_para", lambda: request(Hyper_para=DROP)),
    ("no percent", lambda: request(Hyper_para={})),
] + [
    ("no " + key, lambda key=key: request({key: DROP}))
    for key in ("time", "points", "interval", "dead", "limit", "uplow")
] + [
    ("conditon not text", lambda: request(conditon=3)),
    ("time not text", lambda: request({"time": ["S1", "E1"]})),
    ("points not text", lambda: request({"points": 5})),
    ("dead not text", lambda: request({"dead": None})),
    ("limit not text", lambda: request({"limit": 1})),
    ("uplow not text", lambda: request({"uplow": (0, 100)})),
    ("request as JSON text", lambda: json.dumps(WORKED)),
    ("fewer dead flags than points", lambda: request({"dead": "1"})),
    ("fewer limit flags than points", lambda: request({"limit": "1"})),
    ("flagged point without a pair", lambda: request({"uplow": "0,100"})),
    ("pair of a single value", lambda: request({"uplow": "5;-5,5"})),
    ("span without a comma", lambda: request({"time": "S1,E1;S2"})),
    ("interval whose == fails", lambda: request({"interval": np.array([1, 2])})),
]


@pytest.mark.parametrize("make", [case[1] for case in BUILDING_FAILURES],
                         ids=[case[0] for case in BUILDING_FAILURES])
def test_building_failures_send_nothing(cleaning, pca, make):
    server = cleaning()
    assert mspcfit.clearmain(make()) == FAILURE
    assert server.requests == []
    assert pca.calls == []


def test_isnumber_looked_up_at_the_call(cleaning, pca, monkeypatch):
    server = cleaning()
    seen = []
    monkeypatch.setattr(mspcfit, "isnumber", lambda limits: seen.append(limits) or 1)
    assert mspcfit.clearmain(request({"uplow": "a,b;-5,5"})) != FAILURE
    assert seen == [["a", "b"], ["-5", "5"]]
    assert dict(sent_texts(server))["Constraint"] == \
        "[P1]>a and [P1]<b and [P2]>-5 and [P2]<5  and ([P1]==3)"


def test_unreachable_service(pca, monkeypatch):
    monkeypatch.setattr(mspcfit.config, "_CLEAN_IP", "%s:%d" % (free_loopback_host(), PORT))
    assert mspcfit.clearmain(request()) == FAILURE
    assert pca.calls == []


def test_missing_address(pca, monkeypatch):
    monkeypatch.delattr(mspcfit.config, "_CLEAN_IP")
    assert mspcfit.clearmain(request()) == FAILURE


ANSWER_FAILURES = [
    ("status 500 with HTML", answer("<html>Server Error</html>", status=500)),
    ("empty body", answer("")),
    ("not JSON", answer("{ClearData: [[1]]}")),
    ("JSON array", answer([ANSWER])),
    ("no ClearData", answer({"BeforeCleanSamNum": 1, "AfterCleanSamNum": 1})),
    ("ClearData not iterable", answer({"ClearData": 5, "BeforeCleanSamNum": 1,
                                       "AfterCleanSamNum": 1})),
    ("connection dropped", Answer(close=True)),
    ("time-out", answer(delay=1.5)),
]


@pytest.mark.parametrize("reply", [case[1] for case in ANSWER_FAILURES],
                         ids=[case[0] for case in ANSWER_FAILURES])
def test_answer_failures(cleaning, pca, monkeypatch, reply):
    server = cleaning(reply)
    monkeypatch.setattr(mspcfit.config, "_HTTP_TIMEOUT", 0.5)
    assert mspcfit.clearmain(request()) == FAILURE
    assert len(server.requests) == 1
    assert pca.calls == []


@pytest.mark.parametrize("missing", ["BeforeCleanSamNum", "AfterCleanSamNum"])
def test_missing_count_after_the_fit(cleaning, pca, missing):
    body = {key: value for key, value in ANSWER.items() if key != missing}
    cleaning(answer(body))
    assert mspcfit.clearmain(request()) == FAILURE
    assert len(pca.calls) == 1  # the model was fitted, its result dropped


SMOTE_FAILURES = [
    ("point not among the points", {"smote_config": [{"smote_point": "P9",
                                                      "break_point_num": 1}]}),
    ("no smote_config", {}),
    ("smote_config not a list", {"smote_config": 5}),
    ("entry not a mapping", {"smote_config": ["P1"]}),
    ("entry without smote_point", {"smote_config": [{"break_point_num": 1}]}),
    ("entry without break_point_num", {"smote_config": [{"smote_point": "P1"}]}),
    # A tuple is one value to look for, not the arguments of `index`.
    ("tuple smote_point", {"smote_config": [{"smote_point": ("P2",), "break_point_num": 1}]}),
    ("tuple with a start", {"smote_config": [{"smote_point": ("P2", 0),
                                              "break_point_num": 1}]}),
]


@pytest.mark.parametrize("top", [case[1] for case in SMOTE_FAILURES],
                         ids=[case[0] for case in SMOTE_FAILURES])
def test_oversampling_failures(cleaning, pca, smote, top):
    cleaning()
    assert mspcfit.clearmain(request(smote=True, **top)) == FAILURE
    assert pca.calls == []


@pytest.mark.parametrize("stub_pca, stub_smote", [
    (StubPca(error=ValueError("cannot fit")), None),
    (StubPca(document=None), None),              # the replacement fails
    (StubPca(document='[1, 2]'), None),          # no members can be set
    (StubPca(document='{"a": '), None),          # not JSON
    (StubPca(), StubSmote(error=RuntimeError("smote failed"))),
    (StubPca(error=MemoryError()), None),
], ids=["pca raises", "pca answers None", "pca answers a list", "pca answers broken JSON",
        "smote raises", "pca out of memory"])
def test_fit_failures(cleaning, monkeypatch, stub_pca, stub_smote):
    cleaning()
    monkeypatch.setattr(mspcfit, "pca", stub_pca)
    top = {}
    if stub_smote is not None:
        monkeypatch.setattr(mspcfit, "smote", stub_smote)
        top = {"smote": True, "smote_config": []}
    assert mspcfit.clearmain(request(**top)) == FAILURE


def test_own_pca_with_too_many_components(cleaning, capsys):
    cleaning()
    assert mspcfit.clearmain(request(Hyper_para={"percent": 3})) == FAILURE
    assert capsys.readouterr().out == "\n"


def test_smote_read_failing_otherwise_than_by_key_error(cleaning, pca):
    cleaning()
    info = Raising(request(), "smote", IndexError("no smote"))
    assert mspcfit.clearmain(info) == FAILURE
    assert pca.calls == []


# ---------------------------------------------------------------------------
# Interrupts pass through with the callable's frame.

@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupt_in_pca_passes_through(cleaning, monkeypatch, error):
    cleaning()
    monkeypatch.setattr(mspcfit, "pca", StubPca(error=error("stop")))
    with pytest.raises(error) as caught:
        mspcfit.clearmain(request())
    names = [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
    assert "mspcfit.clearmain" in names
    assert names.index("mspcfit.clearmain") < names.index("__call__")


def test_interrupt_while_building_passes_through(cleaning):
    server = cleaning()
    info = Raising(request(), "conditon", KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt) as caught:
        mspcfit.clearmain(info)
    names = [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
    assert "mspcfit.clearmain" in names
    assert server.requests == []


def test_interrupt_during_the_exchange_passes_through(cleaning, pca):
    """A Ctrl-C that arrives while the answer is awaited ends the call with
    KeyboardInterrupt once the answer is in, before any fit."""
    cleaning(answer(delay=0.6))
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt) as caught:
            mspcfit.clearmain(request())
    finally:
        timer.join()
    names = [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
    assert "mspcfit.clearmain" in names
    assert pca.calls == []


@pytest.mark.parametrize("call, message", [
    (lambda: mspcfit.clearmain(info=WORKED), "clearmain() takes no keyword arguments"),
    (lambda: mspcfit.clearmain(WORKED, 1), "clearmain() takes exactly one argument (2 given)"),
])
def test_binding_errors_are_raised(call, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        call()


# ---------------------------------------------------------------------------
# The answer, oversampling and the result.

def members(text):
    return json.loads(text, object_pairs_hook=lambda pairs: pairs)


@pytest.mark.parametrize("clear_data, dtype", [
    ([[1, 2, 3, 4], [4, 5, 7, 6]], np.int64),
    ([[1, 2, 3, 4], [4, 5, 7, 6.5]], np.float64),
    ([[1e2, -0.0, 2.5e-3], [float("nan"), float("inf"), -3]], np.float64),
    ([[1, 2], [3, "x"]], None),          # not numbers: the host's array decides
    ([[1, 2, 3], [4, 5]], None),         # ragged
], ids=["integers", "mixed", "exponents and constants", "text value", "ragged"])
def test_matrix_handed_to_pca(cleaning, pca, clear_data, dtype):
    body = dict(ANSWER, ClearData=clear_data)
    cleaning(answer(json.dumps(body)))
    result = mspcfit.clearmain(request())
    if dtype is None:
        # What the host's np.array makes of it, or its error.
        try:
            expected = np.array(clear_data).T
        except ValueError:
            assert result == FAILURE
            return
        assert np.array_equal(pca.calls[0][0], expected)
        return
    got = pca.calls[0][0]
    expected = np.array(clear_data, dtype=dtype).T
    assert got.shape == expected.shape and got.dtype == dtype
    np.testing.assert_array_equal(got, expected)
    assert pca.calls[0][2] == 1


class DefaultInt32Numpy:
    """numpy as it is on Windows before numpy 2: its default integer, the
    dtype of host ints, has 32 bits; everything else is numpy itself."""

    @staticmethod
    def dtype(spec, *args, **kwargs):
        return np.dtype(np.int32) if spec is int else np.dtype(spec, *args, **kwargs)

    def __getattr__(self, name):
        return getattr(np, name)


@pytest.mark.parametrize("values, dtype", [
    ([1, -7, 2**31 - 1], np.int32),
    ([-2**31, 0, 5], np.int32),
    ([1, 2**31, 3], np.int64),
    ([-2**31 - 1, 0, 2], np.int64),
], ids=["fits", "lowest int32", "above int32", "below int32"])
def test_integer_matrix_type_is_the_history_paths(cleaning, pca, monkeypatch, values, dtype):
    monkeypatch.setattr(mspcfit, "np", DefaultInt32Numpy())
    series = [values, values[::-1]]
    server = cleaning(answer(dict(ANSWER, ClearData=series)))
    assert mspcfit.clearmain(request()) != FAILURE
    cleaned = pca.calls[0][1]
    # The raw-history path, from the same stub, with the same values.
    monkeypatch.setattr(mspcfit.config, "_VOR_IP", server.host)
    server.script.replies = [Answer(body=json.dumps([[0, v] for v in s])) for s in series]
    history = mspcfit.get_history_value("P1,P2", "t0,t1", 1)
    assert cleaned.dtype == history.dtype == dtype
    np.testing.assert_array_equal(cleaned, np.array(series).T)
    np.testing.assert_array_equal(history, np.array(series).T)


def test_three_points_of_100(cleaning, pca):
    rng = np.random.default_rng(7)
    series = rng.normal(size=(3, 100)).round(6).tolist()
    cleaning(answer({"ClearData": series, "BeforeCleanSamNum": 120, "AfterCleanSamNum": 100}))
    mspcfit.clearmain(request({"points": "A,B,C", "dead": "0,0,0", "limit": "0,0,0"}))
    got = pca.calls[0][0]
    assert got.shape == (100, 3)
    np.testing.assert_array_equal(got, np.array(series).T)


@pytest.mark.parametrize("before, after", [
    (10, 4), ("12", "10"), (2.5, 1.25), (None, [1, {"x": "\u00e9"}]), (10 ** 30, -1),
], ids=["integers", "texts", "fractions", "other JSON", "big integer"])
def test_counts_travel_unchanged(cleaning, pca, before, after):
    cleaning(answer({"ClearData": [[1, 2], [3, 5]], "BeforeCleanSamNum": before,
                     "AfterCleanSamNum": after, "Other": "ignored"}))
    result = mspcfit.clearmain(request())
    assert result == json.dumps({"a": 1, "BeforeCleanSamNum": before, "AfterCleanSamNum": after,
                                 "CleanOrNot": True})


def test_counts_as_written_by_the_service(cleaning, pca):
    body = ('{"AfterCleanSamNum": 2.50, "ClearData": [[1, 2], [3, 5]], '
            '"BeforeCleanSamNum": "1\\u00e9"}')
    cleaning(answer(body))
    assert members(mspcfit.clearmain(request()))[-3:] == [
        ("BeforeCleanSamNum", "1\u00e9"), ("AfterCleanSamNum", 2.5), ("CleanOrNot", True)]


def test_nan_written_as_minus_one_infinity_kept(cleaning, pca):
    cleaning()
    pca.document = '{"a": NaN, "b": [Infinity, -Infinity, NaN, 1.5], "K": 1}'
    assert mspcfit.clearmain(request()) == (
        '{"a": -1, "b": [Infinity, -Infinity, -1, 1.5], "K": 1, "BeforeCleanSamNum": 10, '
        '"AfterCleanSamNum": 4, "CleanOrNot": true}')


def test_rebound_pca_goes_through_the_host_json(cleaning, pca):
    cleaning()
    # Written in a form json.dumps would not write: read and written again.
    pca.document = '{"a":1.0,"b":"\u00e9", "CleanOrNot": 0}'
    assert mspcfit.clearmain(request()) == (
        '{"a": 1.0, "b": "\\u00e9", "CleanOrNot": true, "BeforeCleanSamNum": 10, '
        '"AfterCleanSamNum": 4}')


def test_own_pca_document_with_the_three_members(cleaning):
    series = [[1.0, 2.0, 3.0, 4.0, 2.5], [2.0, 1.0, 4.0, 3.0, 3.5], [5, 3, 1, 1, 2]]
    cleaning(answer({"ClearData": series, "BeforeCleanSamNum": 7, "AfterCleanSamNum": 5}))
    info = request({"points": "A,B,C", "dead": "0,0,0", "limit": "0,0,0"},
                   Hyper_para={"percent": 2})
    result = mspcfit.clearmain(info)
    # The fit's own document of the same matrix, with the members added as the
    # host's json adds them.
    document = json.loads(mspcfit.pca(np.array(series).T, 2).replace("NaN", "-1"))
    document.update(BeforeCleanSamNum=7, AfterCleanSamNum=5, CleanOrNot=True)
    assert result == json.dumps(document)
    names = [name for name, _ in members(result)]
    assert len(names) == 27
    assert names[-3:] == ["BeforeCleanSamNum", "AfterCleanSamNum", "CleanOrNot"]


CHARSET_TEXT = '{"ClearData": [[1, 2, 3], [4, 6, 5]], "BeforeCleanSamNum": "caf\u00e9 %s", ' \
    '"AfterCleanSamNum": 3}'


@pytest.mark.parametrize("body,content_type,codec", [
    (CHARSET_TEXT.encode("utf-8") % b"\xe2\x98\x83", "application/json", "utf-8"),
    (CHARSET_TEXT.encode("utf-8") % b"\xe2\x98\x83", "application/json; charset=UTF-8", "utf-8"),
    (CHARSET_TEXT.encode("utf-8") % b"\xff", "application/json", "utf-8"),
    (CHARSET_TEXT.encode("latin-1") % b"\xe9", "application/json; charset=ISO-8859-1",
     "latin-1"),
    ((CHARSET_TEXT % "\u6e29").encode("utf-16"), "application/json; charset=utf-16", "utf-16"),
    ((CHARSET_TEXT % "\u6e29").encode("gbk"), "application/json; charset=gbk", "gbk"),
    (CHARSET_TEXT.encode("utf-8") % b"\xe2\x98\x83", "application/json; charset=x-nonesuch",
     "utf-8"),
], ids=["utf-8 undeclared", "utf-8", "invalid utf-8", "latin-1", "utf-16", "gbk",
        "unknown charset"])
def test_answer_read_as_the_host_decodes_its_charset(cleaning, pca, body, content_type, codec):
    cleaning(Answer(body=body, headers={"Content-Type": content_type}))
    result = mspcfit.clearmain(request())
    # The host's text of the answer: its declared codec, undecodable bytes replaced.
    want = json.loads(body.decode(codec, "replace"))
    got = json.loads(result)
    assert got["BeforeCleanSamNum"] == want["BeforeCleanSamNum"]
    assert got["AfterCleanSamNum"] == want["AfterCleanSamNum"]
    np.testing.assert_array_equal(pca.calls[0][0], np.array(want["ClearData"]).T)


# --- oversampling

@pytest.mark.parametrize("top", [{}, {"smote": False}, {"smote": 0}, {"smote": ""},
                                 {"smote": None, "smote_config": 5}],
                         ids=["no key", "False", "0", "empty text", "None"])
def test_no_oversampling(cleaning, pca, smote, top):
    cleaning()
    assert mspcfit.clearmain(request(**top)) != FAILURE
    assert smote.calls == []
    np.testing.assert_array_equal(pca.calls[0][0], np.array(ANSWER["ClearData"]).T)


@pytest.mark.parametrize("points, config, index, num", [
    ("P1,P2", [{"smote_point": "P2", "break_point_num": 3}], [1], [3]),
    ("P1,P2", [{"smote_point": "P2", "break_point_num": "3"},
               {"smote_point": "P1", "break_point_num": [1, 2]}], [1, 0], ["3", [1, 2]]),
    ("P1,P1", [{"smote_point": "P1", "break_point_num": 0.5}], [0], [0.5]),
    ("P1,P2", [], [], []),
], ids=["one point", "two points, values unchanged", "first of twins", "empty config"])
def test_oversampling(cleaning, pca, smote, points, config, index, num):
    cleaning()
    smote.result = np.array([[9.0, 8.0], [7.0, 6.0], [5.0, 4.0]])
    info = request({"points": points}, smote="false", smote_config=config)
    assert mspcfit.clearmain(info) != FAILURE
    assert len(smote.calls) == 1
    data, got_index, got_num = smote.calls[0]
    np.testing.assert_array_equal(data, np.array(ANSWER["ClearData"]).T)
    assert got_index == index and got_num == num
    assert pca.calls[0][1] is smote.result


def test_nothing_of_the_request_changes(cleaning, pca, smote):
    cleaning()
    info = request(smote=True, smote_config=[{"smote_point": "P1", "break_point_num": 2}])
    before = copy.deepcopy(info)
    mspcfit.clearmain(info)
    assert info == before


# ---------------------------------------------------------------------------
# End to end against our cleaning service.

E2E_SECONDS = [0, 10, 20, 30, 40, 50, 60]
E2E_RAW = {"A": [0.0, 10.0, 10.0, 10.0, 40.0, 35.0, 50.0],
           "B": [5.0, 5.0, 5.0, 8.0, 9.0, 9.0, 9.0]}


def e2e_stamp(seconds):
    return "2024-01-01 00:%02d:%02d" % divmod(seconds, 60)


@pytest.fixture
def our_service(history_service, monkeypatch):
    from service_fixture import csv_text
    rows = [(e2e_stamp(s),) + tuple(E2E_RAW[p][i] for p in E2E_RAW)
            for i, s in enumerate(E2E_SECONDS)]
    service = history_service(csv_text(list(E2E_RAW), rows))
    service.configure(monkeypatch)
    monkeypatch.setattr(mspcfit.config, "_HTTP_TIMEOUT", 30.0, raising=False)
    return service


def fetched_cleaned(service, texts):
    """The service's answer to the request texts, fetched with requests."""
    import requests
    answer = requests.get(service.cleaning_url, params=texts, timeout=30)
    assert answer.status_code == 200, answer.text
    return answer.json()


def test_end_to_end_against_our_service(our_service):
    spans = "%s,%s;%s,%s" % (e2e_stamp(0), e2e_stamp(30), e2e_stamp(30), e2e_stamp(60))
    info = {"Train_Data": {"points": "A,B", "time": spans, "interval": 2000, "dead": "0,1",
                           "limit": "1,0", "uplow": "1,45;0,0"},
            "conditon": "[B]<=9", "Hyper_para": {"percent": 1}}
    # The texts written by hand, as the service must read them.
    texts = {
        "ItemsInfo": "[{'ItemName': 'A', 'ClearDeadZone': 'false'}, "
                     "{'ItemName': 'B', 'ClearDeadZone': 'true'}]",
        "SamplingTimePeriods": "[{'StartingTime': '%s', 'TerminalTime': '%s'}, "
                               "{'StartingTime': '%s', 'TerminalTime': '%s'}]"
                               % (e2e_stamp(0), e2e_stamp(30), e2e_stamp(30), e2e_stamp(60)),
        "Constraint": "[A]>1 and [A]<45  and ([B]<=9)",
        "SamplingPeriod": "2000",
        "DCount": "4",
    }
    body = fetched_cleaned(our_service, texts)
    xmat = np.array(body["ClearData"]).T
    assert xmat.shape[0] >= 2 and body["AfterCleanSamNum"] < body["BeforeCleanSamNum"]

    document = json.loads(mspcfit.pca(xmat, 1).replace("NaN", "-1"))
    document.update(BeforeCleanSamNum=body["BeforeCleanSamNum"],
                    AfterCleanSamNum=body["AfterCleanSamNum"], CleanOrNot=True)
    assert mspcfit.clearmain(info) == json.dumps(document)


def test_end_to_end_unknown_point(our_service):
    info = {"Train_Data": {"points": "A,Z", "time": "%s,%s" % (e2e_stamp(0), e2e_stamp(60)),
                           "interval": 2000, "dead": "0,0", "limit": "0,0", "uplow": ";"},
            "conditon": "1==1", "Hyper_para": {"percent": 1}}
    result = mspcfit.clearmain(info)
    assert "GetCleaningData 404" in our_service.log_with("GetCleaningData 404")
    assert result == FAILURE
