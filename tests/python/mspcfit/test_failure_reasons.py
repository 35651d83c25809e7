"""What a user learns from a failure: the history service's status and reason
in the JSON error of get_history_value and main, and clearmain's optional
warning of the failure it turns into its failure result."""
import importlib
import importlib.util
import json
import warnings

import pytest

import config
import mspcfit
from service_fixture import csv_text
from stub_server import Answer

FAILURE = '[{"CleanOrNot": false}]'


@pytest.fixture(autouse=True)
def bounded_requests(monkeypatch):
    """A service that stops answering fails the test instead of hanging it."""
    monkeypatch.setattr(config, "_HTTP_TIMEOUT", 5.0, raising=False)


def plain(status, body):
    return Answer(status=status, body=body, headers={"Content-Type": "text/plain; charset=utf-8"})


def reference_error(body):
    with pytest.raises(json.JSONDecodeError) as caught:
        json.loads(body)
    return caught.value


@pytest.mark.parametrize("status, body, reason", [
    (404, "unknown point ' XMEAS(2)'", "unknown point ' XMEAS(2)'"),
    (400, "TerminalTime is before StartingTime\n", "TerminalTime is before StartingTime"),
    (500, "<html>\r\n<h1>Internal error</h1>\r\n</html>", "<html>"),
    (503, "", ""),
    (400, "  bad stamp 'x'  \nsecond line", "  bad stamp 'x'"),
])
def test_error_status_with_a_body_that_is_not_json(stub, status, body, reason):
    stub(plain(status, body))
    with pytest.raises(json.JSONDecodeError) as caught:
        mspcfit.get_history_value("A", "t0,t1", 1)
    reference = reference_error(body)
    error = caught.value
    # Class, document and position are the JSON reader's own.
    assert type(error) is json.JSONDecodeError
    assert (error.doc, error.pos, error.lineno, error.colno) == \
        (reference.doc, reference.pos, reference.lineno, reference.colno)
    expected_msg = "%s (HTTP %d from the history service: %s)" % (reference.msg, status, reason)
    assert error.msg == expected_msg
    assert str(error) == "%s: line %d column %d (char %d)" % (
        expected_msg, reference.lineno, reference.colno, reference.pos)


def test_long_reason_is_cut_at_a_character(stub):
    body = "é" * 150  # 300 bytes of UTF-8
    stub(plain(400, body))
    with pytest.raises(json.JSONDecodeError) as caught:
        mspcfit.get_history_value("A", "t0,t1", 1)
    reason = caught.value.msg.split("history service: ", 1)[1]
    assert reason == "é" * 100 + "...)"
    assert caught.value.doc == body


@pytest.mark.parametrize("status", [200, 299, 399])
def test_no_status_below_400_in_the_message(stub, status):
    stub(plain(status, "<html>oops</html>"))
    with pytest.raises(json.JSONDecodeError) as caught:
        mspcfit.get_history_value("A", "t0,t1", 1)
    assert caught.value.msg == reference_error("<html>oops</html>").msg


def test_error_status_with_json_body_is_processed(stub):
    stub(Answer(status=500, body="[[0,1],[0,2]]"))
    assert mspcfit.get_history_value("A", "t0,t1", 1).tolist() == [[1], [2]]


def test_main_against_our_service_names_the_blank(history_service, monkeypatch):
    rows = [("2024-01-01 00:00:%02d" % s, float(s), float(s * s)) for s in range(0, 60, 10)]
    service = history_service(csv_text(["XMEAS(1)", "XMEAS(2)"], rows))
    service.configure(monkeypatch)
    info = {"Train_Data": {"points": "XMEAS(1), XMEAS(2)",
                           "time": "2024-01-01 00:00:00,2024-01-01 00:00:50",
                           "interval": 10000},
            "Hyper_para": {"percent": 1}}
    with pytest.raises(json.JSONDecodeError) as caught:
        mspcfit.main(info)
    assert str(caught.value) == ("Expecting value (HTTP 404 from the history service: "
                                 "unknown point ' XMEAS(2)'): line 1 column 1 (char 0)")
    assert caught.value.doc == "unknown point ' XMEAS(2)'\n"


# clearmain's warning --------------------------------------------------------

REQUEST = {
    "Train_Data": {"points": "P1,P2", "time": "S1,E1", "interval": 10000, "dead": "0,0",
                   "limit": "0,0", "uplow": ";"},
    "conditon": "",
    "Hyper_para": {"percent": 1},
}


def with_changes(**top):
    info = json.loads(json.dumps(REQUEST))
    info.update(top)
    return info


def cleaned(body):
    return Answer(body=json.dumps(body))


ANSWER = {"ClearData": [[1, 2, 3, 4], [4, 5, 7, 6]], "BeforeCleanSamNum": 4,
          "AfterCleanSamNum": 4}

CASES = [
    # (request, answer of the service, the expected warning text)
    ({"condition": "[P1]>0", "conditon": None}, None,
     "clearmain: the failure result, because reading the request failed: KeyError: 'conditon'"),
    ({}, plain(404, "unknown point 'P2'"),
     "clearmain: the failure result, because the cleaning service call failed (HTTP 404 from "
     "the cleaning service: unknown point 'P2'): JSONDecodeError: Expecting value: line 1 "
     "column 1 (char 0)"),
    ({}, plain(500, "<html>\r\n<h1>oops</h1>"),
     "clearmain: the failure result, because the cleaning service call failed (HTTP 500 from "
     "the cleaning service: <html>): JSONDecodeError: Expecting value: line 1 column 1 "
     "(char 0)"),
    ({"smote": True}, cleaned(ANSWER),
     "clearmain: the failure result, because the oversampling (smote) failed: "
     "KeyError: 'smote_config'"),
    ({"Hyper_para": {"percent": 1.5}}, cleaned(ANSWER), None),
    ({}, cleaned({"ClearData": ANSWER["ClearData"], "BeforeCleanSamNum": 4}),
     "clearmain: the failure result, because the result document failed: "
     "KeyError: 'AfterCleanSamNum'"),
    ({"Train_Data": dict(REQUEST["Train_Data"], points="P1,P2,P3", dead="0,0,0",
                                       limit="0,0,0")}, cleaned(ANSWER),
     "clearmain: the failure result, because the cleaning service call failed: ValueError: "
     "\"ClearData\" holds 2 series for the 3 points P1,P2,P3 of the request"),
    ({}, cleaned(dict(ANSWER, ClearData=ANSWER["ClearData"] * 2)),
     "clearmain: the failure result, because the cleaning service call failed: ValueError: "
     "\"ClearData\" holds 4 series for the 2 points P1,P2 of the request"),
    ({}, cleaned(dict(ANSWER, ClearData=[["1", "2"], ["3", "4"], ["5", "6"]])),  # by the host
     "clearmain: the failure result, because the cleaning service call failed: ValueError: "
     "\"ClearData\" holds 3 series for the 2 points P1,P2 of the request"),
    ({"Hyper_para": {"percent": 3}}, cleaned(ANSWER),
     "clearmain: the failure result, because the fit (pca) failed: ValueError: "
     "percent (3) exceeds the number of points (2)"),
]


def request_of(changes):
    info = with_changes(**changes)
    if changes.get("conditon", 0) is None:
        del info["conditon"]
    return info


@pytest.mark.parametrize("changes, reply, expected", CASES)
def test_failure_warned_when_asked(stub, monkeypatch, changes, reply, expected):
    stub(default=reply or cleaned(ANSWER))
    monkeypatch.setattr(config, "_WARN_FAILURES", True, raising=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert mspcfit.clearmain(request_of(changes)) == FAILURE
    messages = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert len(messages) == 1, messages
    if expected is None:  # the fit's own message: only its step and class are fixed
        assert messages[0].startswith(
            "clearmain: the failure result, because the fit (pca) failed: TypeError: ")
    else:
        assert messages[0] == expected


@pytest.mark.parametrize("setting", [None, False, 0, ""])
def test_no_warning_unless_asked(stub, monkeypatch, setting):
    stub(default=cleaned(ANSWER))
    if setting is None:
        monkeypatch.delattr(config, "_WARN_FAILURES", raising=False)
    else:
        monkeypatch.setattr(config, "_WARN_FAILURES", setting, raising=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert mspcfit.clearmain(request_of(CASES[0][0])) == FAILURE
    assert caught == []


def test_success_is_not_warned(stub, monkeypatch):
    stub(default=cleaned(ANSWER))
    monkeypatch.setattr(config, "_WARN_FAILURES", True, raising=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = json.loads(mspcfit.clearmain(with_changes()))
    assert result["CleanOrNot"] is True and caught == []


def test_warning_made_an_error_is_raised(stub, monkeypatch):
    stub(default=cleaned(ANSWER))
    monkeypatch.setattr(config, "_WARN_FAILURES", True, raising=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="KeyError: 'conditon'"):
            mspcfit.clearmain(request_of(CASES[0][0]))


def fresh_config():
    """A fresh copy of the sibling module config, read from the environment
    now; the module the tests share stays as it is."""
    spec = importlib.util.spec_from_file_location("config_copy", config.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("word, value", [("1", True), ("TRUE", True), (" yes ", True),
                                         ("on", True), ("0", False), ("false", False),
                                         ("No", False), ("off", False)])
def test_environment_setting(monkeypatch, word, value):
    monkeypatch.setenv("MSPCFIT_WARN_FAILURES", word)
    assert fresh_config()._WARN_FAILURES is value


@pytest.mark.parametrize("word", [None, ""])
def test_environment_setting_absent(monkeypatch, word):
    if word is None:
        monkeypatch.delenv("MSPCFIT_WARN_FAILURES", raising=False)
    else:
        monkeypatch.setenv("MSPCFIT_WARN_FAILURES", word)
    assert not hasattr(fresh_config(), "_WARN_FAILURES")


def test_environment_setting_refused(monkeypatch):
    monkeypatch.setenv("MSPCFIT_WARN_FAILURES", "maybe")
    with pytest.raises(ValueError, match="MSPCFIT_WARN_FAILURES.*'maybe'"):
        fresh_config()
