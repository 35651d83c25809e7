"""mspcmon.check_request and `python -m mspcmon check-request`: the problems
of a training request, without a service and against our history service."""
import copy
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import mspcfit
import mspcmon
from service_fixture import csv_text
from mspcmon.request_check import ERROR, WARNING, dcount_of

MAIN = {"Train_Data": {"points": "A,B,C", "time": "2024-01-01 00:00:00,2024-01-01 01:00:00",
                       "interval": 60000},
        "Hyper_para": {"percent": 2}}
CLEAR = {"Train_Data": {"points": "A,B,C", "time": "2024-01-01 00:00:00,2024-01-01 01:00:00",
                        "interval": 60000, "dead": "0,0,0", "limit": "1,0,0",
                        "uplow": "0,100;;"},
         "conditon": "[B]>0", "Hyper_para": {"percent": 2}}

DROP = object()


def changed(base, train=None, hyper=None, **top):
    info = copy.deepcopy(base)
    for target, changes in ((info["Train_Data"], train or {}),
                            (info["Hyper_para"], hyper or {}), (info, top)):
        for key, value in changes.items():
            if value is DROP:
                del target[key]
            else:
                target[key] = value
    return info


def levels(problems):
    return [(p.level, p.key) for p in problems]


@pytest.mark.parametrize("base", [MAIN, CLEAR], ids=["main", "clearmain"])
def test_a_good_request_has_no_problem(base):
    assert mspcmon.check_request(base) == []


# (request, the expected problems as (level, key, words the message holds))
CASES = [
    ("condition misspelt", changed(CLEAR, condition="[B]>0", conditon=DROP),
     [(ERROR, "condition", '"conditon"')]),
    ("conditon missing", changed(CLEAR, conditon=DROP), [(ERROR, "conditon", "missing")]),
    ("percent at the top", changed(MAIN, hyper={"percent": DROP}, percent=2),
     [(ERROR, "percent", 'move it into "Hyper_para"'),
      (ERROR, "Hyper_para.percent", "stands at the top level")]),
    ("points misspelt", changed(MAIN, train={"points": DROP, "point": "A,B,C"}),
     [(ERROR, "Train_Data.points", '"point" is written instead')]),
    ("Hyper_para misspelt", changed(MAIN, Hyper_para=DROP, Hyper_param={"percent": 2}),
     [(ERROR, "Hyper_param", 'did you mean "Hyper_para"'), (ERROR, "Hyper_para", "missing")]),
    ("blank after a comma", changed(MAIN, train={"points": "A, B,C"}),
     [(ERROR, "Train_Data.points", "write 'B'")]),
    ("trailing comma", changed(MAIN, train={"points": "A,B,C,"}, hyper={"percent": 2}),
     [(ERROR, "Train_Data.points", "empty name")]),
    ("points as a list", changed(MAIN, train={"points": ["A", "B", "C"]}),
     [(ERROR, "Train_Data.points", '"A,B,C"')]),
    ("reversed span", changed(MAIN, train={"time": "2024-01-01 01:00:00,2024-01-01 00:00:00"}),
     [(ERROR, "Train_Data.time", "ends before it starts")]),
    ("stamp with T", changed(MAIN, train={"time": "2024-01-01T00:00:00,2024-01-01 01:00:00"}),
     [(ERROR, "Train_Data.time", "write '2024-01-01 00:00:00'")]),
    ("trailing semicolon", changed(MAIN, train={"time": MAIN["Train_Data"]["time"] + ";"}),
     [(ERROR, "Train_Data.time", "no \",\"")]),
    ("three fields", changed(MAIN, train={"time": MAIN["Train_Data"]["time"] + ",x"}),
     [(WARNING, "Train_Data.time", "only the first two")]),
    ("interval zero", changed(MAIN, train={"interval": 0}),
     [(ERROR, "Train_Data.interval", "positive")]),
    ("interval as text", changed(CLEAR, train={"interval": "10000"}),
     [(WARNING, "Train_Data.interval", "DCount is then 4")]),
    ("percent a share", changed(MAIN, hyper={"percent": 0.9}),
     [(ERROR, "Hyper_para.percent", "not a share of variance")]),
    ("percent zero", changed(MAIN, hyper={"percent": 0}),
     [(ERROR, "Hyper_para.percent", "T² and combined-index limits come out as -1")]),
    ("percent n", changed(MAIN, hyper={"percent": 3}),
     [(ERROR, "Hyper_para.percent", "Q and combined-index limits come out as -1")]),
    ("percent above n", changed(MAIN, hyper={"percent": 4}),
     [(ERROR, "Hyper_para.percent", "write k from 1 to 2")]),
    ("percent true", changed(MAIN, hyper={"percent": True}),
     [(ERROR, "Hyper_para.percent", "expected an integer")]),
    ("decimal limits", changed(CLEAR, train={"uplow": "0.24,0.26;;"}),
     [(ERROR, "Train_Data.uplow", "no range constraint is made")]),
    ("blank in limits", changed(CLEAR, train={"uplow": "2700, 2710;;"}),
     [(ERROR, "Train_Data.uplow", "write '2700,2710'")]),
    ("one limit", changed(CLEAR, train={"uplow": "5;;"}),
     [(ERROR, "Train_Data.uplow", "has one value")]),
    ("empty range", changed(CLEAR, train={"uplow": "100,0;;"}),
     [(ERROR, "Train_Data.uplow", "every row is dropped")]),
    ("inner minus", changed(CLEAR, train={"uplow": "5-3,100;;"}),
     [(WARNING, "Train_Data.uplow", "as a subtraction")]),
    ("negative bounds", changed(CLEAR, train={"uplow": "--5,-3;;"}),
     [(ERROR, "Train_Data.uplow", "every row is dropped")]),
    ("no pair", changed(CLEAR, train={"uplow": ""}, ),
     [(ERROR, "Train_Data.uplow", "no range constraint is made")]),
    ("ignored pair", changed(CLEAR, train={"uplow": "0,100;1,2;"}),
     [(WARNING, "Train_Data.uplow", "is ignored")]),
    ("too few flags", changed(CLEAR, train={"dead": "0,0"}),
     [(ERROR, "Train_Data.dead", "2 flags for 3 points")]),
    ("flag written true", changed(CLEAR, train={"dead": "true,0,0"}),
     [(ERROR, "Train_Data.dead", "write 1")]),
    ("dead flag set", changed(CLEAR, train={"dead": "1,0,0"}),
     [(WARNING, "Train_Data.dead", "every run of 4 or more equal values (DCount for interval 60000)")]),
    ("flag with a blank", changed(CLEAR, train={"limit": " 1,0,0"}),
     [(ERROR, "Train_Data.limit", "write 1")]),
    ("smote as text", changed(CLEAR, smote="false"),
     [(ERROR, "smote", "write false"), (ERROR, "smote_config", "missing")]),
    ("smote unknown point", changed(CLEAR, smote=True,
                                    smote_config=[{"smote_point": "D", "break_point_num": 3}]),
     [(ERROR, "smote_config[0].smote_point", "not among the points")]),
    ("smote count", changed(CLEAR, smote=True,
                            smote_config=[{"smote_point": "A", "break_point_num": 1.5}]),
     [(ERROR, "smote_config[0].break_point_num", "whole number >= 2")]),
    ("condition names another point", changed(CLEAR, conditon="[D]>0"),
     [(ERROR, "conditon", "[D] names no point")]),
    ("request as text", json.dumps(MAIN), [(ERROR, "info", "json.loads")]),
]


@pytest.mark.parametrize("info, expected", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_problems_without_a_service(info, expected):
    problems = mspcmon.check_request(info)
    assert levels(problems) == [(level, key) for level, key, _ in expected], problems
    for problem, (_, _, words) in zip(problems, expected):
        assert words in problem.message
        line = str(problem)
        assert "\n" not in line and line.startswith("%s: %s: " % (problem.level, problem.key))


@pytest.mark.parametrize("interval, dcount", [(10000, 60), (10000.0, 60), (100000, 6),
                                              (300000, 5), (180000, 4), ("10000", 4)])
def test_dcount_table(interval, dcount):
    assert dcount_of(interval) == dcount


# Each interval's DCount as clearmain sends it to the cleaning service: the
# checker reads clearmain's own table (one home), so the two cannot part.
@pytest.mark.parametrize("interval", [10000, 10000.0, 100000, 100000.0, 300000, 180000, 5000,
                                      10 ** 30, "10000", "300000.0"])
def test_dcount_is_the_one_clearmain_sends(monkeypatch, interval):
    import config
    from stub_server import StubServer
    with StubServer() as server:
        monkeypatch.setattr(config, "_CLEAN_IP", "%s:9000" % server.host)
        mspcfit.clearmain(changed(CLEAR, train={"interval": interval}))
        assert len(server.requests) == 1
        sent = [value for name, value in server.requests[0].query if name == "DCount"]
    assert sent == [str(dcount_of(interval))]


# The errors found while the request is read are those on which clearmain
# itself gives up before it sends anything.
@pytest.mark.parametrize("name", ["conditon missing", "condition misspelt", "too few flags",
                                  "one limit", "request as text"])
def test_errors_agree_with_clearmain_refusals(monkeypatch, name):
    import warnings
    import config
    from stub_server import free_loopback_host
    info = dict((case[0], case[1]) for case in CASES)[name]
    monkeypatch.setattr(config, "_CLEAN_IP", "%s:9000" % free_loopback_host())
    monkeypatch.setattr(config, "_WARN_FAILURES", True, raising=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert mspcfit.clearmain(info) == '[{"CleanOrNot": false}]'
    assert [str(w.message).split(" failed:")[0] for w in caught] == \
        ["clearmain: the failure result, because reading the request"]


def test_main_keys_read_by_clearmain_only_are_warned():
    problems = mspcmon.check_request(changed(MAIN, smote=False), kind="main")
    assert levels(problems) == [(WARNING, "smote")]
    problems = mspcmon.check_request(CLEAR, kind="main")
    assert levels(problems) == [(WARNING, "conditon"), (WARNING, "Train_Data.dead"),
                                (WARNING, "Train_Data.limit"), (WARNING, "Train_Data.uplow")]


def test_kind_is_checked():
    with pytest.raises(ValueError, match="kind must be 'main', 'clearmain' or None, got 'pca'"):
        mspcmon.check_request(MAIN, kind="pca")


# Against our history service -----------------------------------------------

START = "2024-01-01 00:00:00"


def stamp(seconds):
    return (np.datetime64(START) + np.timedelta64(int(seconds), "s")).astype(str).replace("T", " ")


@pytest.fixture
def plant(history_service, monkeypatch):
    """Points every 180 s over one hour: A and B vary, AI holds each reading
    for five samples (an analyser), S is stuck at 0.24987 (its spread is
    rounding noise in a numpy computation), K is stuck at 42.0."""
    rng = np.random.RandomState(7)
    stuck = (0.24987, float(np.nextafter(0.24987, 1.0)))
    rows = []
    for i in range(21):
        a = 50 + rng.normal()
        rows.append((stamp(180 * i), a, 2 * a + rng.normal(), float(1 + (i // 5)) + 0.5 * (i // 5),
                     stuck[i % 2], 42.0))
    service = history_service(csv_text(["A", "B", "AI", "S", "K"], rows))
    service.configure(monkeypatch)
    return service


def request_for(points, time=None, interval=180000, percent=1, **clear):
    info = {"Train_Data": {"points": points, "time": time or "%s,%s" % (stamp(0), stamp(3600)),
                           "interval": interval},
            "Hyper_para": {"percent": percent}}
    if clear:
        info["Train_Data"].update(dead=clear.get("dead", ",".join("0" * len(points.split(",")))),
                                  limit=",".join("0" * len(points.split(","))), uplow="")
        info["conditon"] = ""
    return info


def test_good_request_against_the_service(plant):
    info = request_for("A,B")
    assert mspcmon.check_request(info, service=plant.host) == []
    assert mspcmon.check_request(info, service="http://%s:9000" % plant.host) == []
    assert mspcmon.check_request(info, service=True) == []  # config._VOR_IP
    json.loads(mspcfit.main(info))  # and it trains


def test_the_plants_wrapped_answers_are_read(history_service):
    rows = [(stamp(180 * i), float(i), float(i * i % 7)) for i in range(21)]
    service = history_service(csv_text(["A", "B"], rows), wrapped=True)
    assert mspcmon.check_request(request_for("A,B"), service=service.host) == []
    problems = mspcmon.check_request(request_for("A,C"), service=service.host)
    assert levels(problems) == [(ERROR, "Train_Data.points")]


def test_unknown_point_is_named(plant):
    problems = mspcmon.check_request(request_for("A,XB"), service=plant.host)
    assert levels(problems) == [(ERROR, "Train_Data.points")]
    assert "404" in problems[0].message and "unknown point 'XB'" in problems[0].message


def test_blank_is_named_twice_with_the_service(plant):
    problems = mspcmon.check_request(request_for("A, B"), service=plant.host)
    assert levels(problems) == [(ERROR, "Train_Data.points")] * 2
    assert "write 'B'" in problems[0].message and "unknown point ' B'" in problems[1].message


@pytest.mark.parametrize("time, level, words", [
    ("%s,%s" % (stamp(86400), stamp(90000)), ERROR, "outside the stored data"),
    ("%s,%s" % (stamp(-3600), stamp(3600)), WARNING, "begin before the stored data"),
    ("%s,%s" % (stamp(0), stamp(7200)), WARNING, "end after the stored data"),
])
def test_spans_outside_the_stored_data(plant, time, level, words):
    problems = mspcmon.check_request(request_for("A,B", time=time), service=plant.host)
    assert levels(problems) == [(level, "Train_Data.time")], problems
    assert words in problems[0].message


@pytest.mark.parametrize("point, words", [("S", "constant over the request (0.24987 up to "
                                                  "rounding)"),
                                          ("K", "constant over the request (42.0)")])
def test_constant_column_is_named(plant, point, words):
    problems = mspcmon.check_request(request_for("A,B," + point, percent=1), service=plant.host)
    assert levels(problems) == [(ERROR, "Train_Data.points")]
    assert repr(point) in problems[0].message and words in problems[0].message


# Near-constant columns: C alternates v + d and v - d over 21 rows, d a
# multiple (`share`) of the fit's bound m |mean| eps on the standard
# deviation. The checker calls C constant exactly when the fit refuses it;
# far from the bound (share <= 0.5 or >= 2) the bound itself decides.
@pytest.mark.parametrize("value", [1000.0, 0.24987, -3.5e7])
@pytest.mark.parametrize("share", [0.25, 0.5, 0.9, 1.1, 2.0, 4.0, 100.0, 1e4])
def test_constant_column_answer_is_the_fits(history_service, value, share):
    m = 21
    d = share * m * abs(value) * np.finfo(float).eps
    rng = np.random.RandomState(3)
    a = 50 + rng.normal(size=m)
    b = 2 * a + rng.normal(size=m)
    c = np.array([value + d if i % 2 else value - d for i in range(m)])
    rows = [(stamp(180 * i), float(a[i]), float(b[i]), float(c[i])) for i in range(m)]
    service = history_service(csv_text(["A", "B", "C"], rows))
    problems = mspcmon.check_request(request_for("A,B,C"), service=service.host)
    checker_says_constant = any("'C' is constant" in p.message for p in problems)
    try:
        mspcfit.pca(np.column_stack([a, b, c]), 1)
        fit_says_constant = False
    except np.linalg.LinAlgError as error:
        assert "is constant" in str(error)
        fit_says_constant = True
    assert checker_says_constant == fit_says_constant, (problems, share)
    if share <= 0.5 or share >= 2:
        assert fit_says_constant == (share <= 0.5)


@pytest.mark.parametrize("interval, dcount, level", [
    (180000, 4, ERROR),    # held for 5 samples, DCount 4: every held run goes
    (300000, 5, None),     # every 300 s: the analyser's value changes within 3 samples
])
def test_held_analyser_values_against_dcount(plant, interval, dcount, level):
    info = request_for("A,B,AI", interval=interval, dead="0,0,1", clear=True)
    problems = mspcmon.check_request(info, service=plant.host)
    if level is None:
        assert problems == []
        return
    assert levels(problems) == [(level, "Train_Data.dead")]
    message = problems[0].message
    assert "DCount %d" % dcount in message and "'AI'" in message
    # The rows the service drops are the rows counted.
    assert "drops 20 of 21 rows" in message


def test_cleaning_service_agrees_on_the_dropped_rows(plant):
    import requests
    texts = {"ItemsInfo": "[{'ItemName': 'AI', 'ClearDeadZone': 'true'}]",
             "SamplingTimePeriods": "[{'StartingTime': '%s', 'TerminalTime': '%s'}]"
                                    % (stamp(0), stamp(3600)),
             "Constraint": "", "SamplingPeriod": "180000", "DCount": "4"}
    answer = requests.get(plant.cleaning_url, params=texts, timeout=30).json()
    assert (answer["BeforeCleanSamNum"], answer["AfterCleanSamNum"]) == (21, 1)


def test_reversed_span_is_not_asked(plant):
    problems = mspcmon.check_request(
        request_for("A,B", time="%s,%s" % (stamp(3600), stamp(0))), service=plant.host)
    assert levels(problems) == [(ERROR, "Train_Data.time")]
    assert plant.log().count("GetSamplingValueArrayFloat") == 0


def test_unreachable_service_is_one_error(monkeypatch):
    from stub_server import free_loopback_host
    problems = mspcmon.check_request(request_for("A,B"), service=free_loopback_host())
    assert levels(problems) == [(ERROR, "service")]


@pytest.mark.parametrize("service,base", [
    ("plant-db", "http://plant-db:9000"),
    ("plant-db:8080", "http://plant-db:8080"),
    ("http://10.1.2.3:8080/", "http://10.1.2.3:8080"),
    ("[::1]:8080", "http://[::1]:8080"),
    ("[::1]", "http://[::1]:9000"),
])
def test_service_address_gets_the_port_as_the_trainer_gives_it(service, base, monkeypatch):
    import config
    from mspcmon.service_routes import service_base
    assert service_base(service) == base
    if "://" not in service:
        # config._VOR_IP is read by the same rule as the trainer's.
        monkeypatch.setattr(config, "_VOR_IP", service)
        assert service_base(True) == base


# The trainer's port rule for config._VOR_IP, applied by the checker: an
# address names its own port when it ends in ":" and digits after a host
# with no ":" of its own, or after a bracketed IPv6 literal.
@pytest.mark.parametrize("authority, names_port", [
    ("plant-db", False), ("plant-db:8080", True), ("10.1.2.3:80", True), ("[::1]:8080", True),
    ("[::1]", False), ("::1", False), ("fe80::1:8080", False), ("plant-db:", False),
    (":8080", False), ("plant-db:80a", False), ("plant-db:\u0668\u0660", False),
    ("[::1:8080", False), ("a:b:8080", False), ("", False),
])
def test_port_rule_is_the_trainers(authority, names_port):
    from mspcmon import _core, request_probe, service_routes
    assert _core.carries_port(authority) is names_port
    expected = authority if names_port else authority + ":9000"
    assert _core.with_service_port(authority) == expected
    if authority:
        assert service_routes.service_base(authority) == "http://" + expected
    # No copy of the rule is left in the checker or beside the routes.
    for module in (request_probe, service_routes):
        assert not hasattr(module, "carries_port")
        assert not hasattr(module, "HISTORY_PORT")


def stored_period(service, point, start=START, end="2024-01-02 00:00:00"):
    import requests
    answer = requests.get("http://%s:%d/mspcfit/stored-period" % (service.host, service.port),
                          params={"ItemName": point, "StartingTime": start,
                                  "TerminalTime": end}, timeout=30)
    return answer.status_code, answer.text


def test_stored_period_route(history_service):
    # A every 10 s for 1500 samples; B every 180 s with one gap of 900 s; C once.
    rows = [(stamp(10 * i), float(i), None, None) for i in range(1500)]
    rows += [(stamp(180 * i + 5), None, 1.0, None) for i in range(40) if i not in (10, 11, 12, 13)]
    rows += [(stamp(7), None, None, 2.0)]
    rows.sort()
    service = history_service(csv_text(["A", "B", "C"], rows))
    # At most 1001 samples are looked at, whatever the span holds.
    # "Last" is the last stored sample at or before TerminalTime, wherever the span starts.
    assert stored_period(service, "A") == (
        200, '{"Samples": 1001, "MedianPeriod": 10000.0, "Last": "%s"}' % stamp(14990))
    assert json.loads(stored_period(service, "A", start=stamp(14990))[1]) == {
        "Samples": 1, "MedianPeriod": None, "Last": stamp(14990)}
    # The median is not moved by a gap: 35 spacings of 180 s and one of 900 s.
    assert json.loads(stored_period(service, "B")[1]) == {"Samples": 36,
                                                          "MedianPeriod": 180000.0,
                                                          "Last": stamp(180 * 39 + 5)}
    assert json.loads(stored_period(service, "C")[1]) == {"Samples": 1, "MedianPeriod": None,
                                                          "Last": stamp(7)}
    # A span ending between B's samples (a gap among them), and before its first one.
    for end, last in [(stamp(180 * 12), stamp(180 * 9 + 5)), (stamp(185), stamp(185)),
                      (stamp(184), stamp(5)), (stamp(4), None)]:
        assert json.loads(stored_period(service, "B", start=end, end=end)[1]) == {
            "Samples": int(end == last), "MedianPeriod": None, "Last": last}
    assert stored_period(service, "D")[0] == 404
    status, text = stored_period(service, "A", start="2024-01-02 00:00:00", end=START)
    assert status == 400 and "before" in text


@pytest.mark.parametrize("interval, warned", [(60000, True), (170000, True), (180000, False),
                                              (600000, False)])
def test_interval_against_the_stored_period(plant, interval, warned):
    problems = mspcmon.check_request(request_for("A,B", interval=interval), service=plant.host)
    found = [p for p in problems if p.key == "Train_Data.interval"]
    assert [p.level for p in found] == ([WARNING] if warned else [])
    if warned:
        assert ("stored (%r every 180000 ms, %r every 180000 ms)" % ("A", "B")
                in found[0].message)
        assert found[0].message.endswith("write an interval of at least 180000")


def test_a_service_without_the_stored_period_says_nothing(history_service, monkeypatch):
    from mspcmon import service_routes
    rows = [(stamp(180 * i), float(i), float(i * i % 7)) for i in range(21)]
    service = history_service(csv_text(["A", "B"], rows))
    monkeypatch.setattr(service_routes, "STORED_PERIOD_PATH", "/no/such/route")
    assert mspcmon.check_request(request_for("A,B", interval=60000),
                                 service=service.host) == []


# The command line ----------------------------------------------------------


def run_cli(tmp_path, info, *extra):
    path = tmp_path / "request.json"
    path.write_text(info if isinstance(info, str) else json.dumps(info), encoding="utf-8")
    env = dict(os.environ)
    done = subprocess.Popen([sys.executable, "-m", "mspcmon", "check-request", str(path)] +
                            list(extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=env, universal_newlines=True)
    out, err = done.communicate(timeout=60)
    return done.returncode, out, err


@pytest.mark.parametrize("info, status, first", [
    (MAIN, 0, "no problem found"),
    (changed(CLEAR, train={"uplow": "0,100;1,2;"}), 0, "warning: Train_Data.uplow: "),
    (changed(CLEAR, smote="false"), 1, "error: smote: "),
    ("{not json", 1, None),
])
def test_command_line(tmp_path, info, status, first):
    code, out, err = run_cli(tmp_path, info)
    assert code == status, (out, err)
    if first is None:
        assert out == "" and "not JSON" in err and len(err.splitlines()) == 1
    else:
        assert first in out.splitlines()[0]


def test_command_line_with_the_service(tmp_path, plant):
    code, out, _ = run_cli(tmp_path, request_for("A,XB"), "--service", plant.host)
    assert code == 1 and "unknown point 'XB'" in out


def test_command_line_missing_file(tmp_path):
    done = subprocess.Popen([sys.executable, "-m", "mspcmon", "check-request",
                             str(tmp_path / "none.json")], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True)
    out, err = done.communicate(timeout=60)
    assert done.returncode == 2 and "cannot read" in err


# The rows a request asks for ------------------------------------------------

DAY = "2024-01-01 00:00:00,2024-01-02 00:00:00"


@pytest.mark.parametrize("time, interval, rows", [
    ("2024-01-01 00:00:00,2024-01-01 01:00:00", 60000, 61),  # both ends on the grid
    ("2024-01-01 00:00:00,2024-01-01 01:00:00", 420000, 9),  # 3600 / 420 = 8.57: the end is off
    ("2024-01-01 00:00:00,2024-01-01 00:00:00", 60000, 1),
    ("2024-01-01 00:00:00,2024-01-01 00:00:01", 1000 / 3.0, 4),  # 3 periods of a third of 1 s
    ("2024-01-01 00:00:00,2024-01-01 01:00:00;2024-01-02 00:00:00,2024-01-02 00:30:00",
     "60000", 61 + 31),
    (DAY, 180000, 481),
    (DAY, 180, 480001),  # seconds written as milliseconds
])
def test_rows_of_the_spans(time, interval, rows):
    problems = mspcmon.check_request(changed(MAIN, train={"time": time, "interval": interval}),
                                     max_rows=None)
    assert problems.rows == rows


def test_rows_of_a_request_with_a_bad_span_are_unknown():
    problems = mspcmon.check_request(changed(MAIN, train={"time": "2024-01-01 01:00:00,"
                                                                  "2024-01-01 00:00:00"}))
    assert problems.rows is None and levels(problems) == [(ERROR, "Train_Data.time")]


@pytest.mark.parametrize("interval, warned", [(180, True), (999.5, True), (1000, False),
                                              (60000, False)])
def test_an_interval_that_looks_like_seconds_is_warned(interval, warned):
    problems = mspcmon.check_request(changed(MAIN, train={"interval": interval}))
    found = [p for p in problems if p.key == "Train_Data.interval"]
    assert [p.level for p in found] == ([WARNING] if warned else [])
    if warned:
        assert "for %s s write %s" % (("%g" % interval), "%g" % (interval * 1000)) \
            in found[0].message


@pytest.mark.parametrize("max_rows, warned", [(1440, True), (1441, False), (None, False)])
def test_rows_beyond_the_stated_bound_are_warned(max_rows, warned):
    problems = mspcmon.check_request(changed(MAIN, train={"time": DAY}), max_rows=max_rows)
    assert problems.rows == 1441
    assert levels(problems) == ([(WARNING, "Train_Data.time")] if warned else [])
    if warned:
        assert "1441 rows at interval 60000 ms, more than 1440" in problems[0].message


def test_command_line_prints_the_rows(tmp_path):
    code, out, _ = run_cli(tmp_path, changed(MAIN, train={"time": DAY}), "--max-rows", "1000")
    assert code == 0
    assert out.splitlines() == [
        "warning: Train_Data.time: the spans give 1441 rows at interval 60000 ms, more than "
        "1000: check the interval (milliseconds) and the spans, or state a larger bound",
        "%s: 1441 rows (the instants of its spans at its interval)" % (tmp_path / "request.json")]
