"""Our history data service: sampling, answer forms, refusals, shutdown."""
import concurrent.futures
import datetime
import signal
import subprocess

import numpy as np
import pytest
import requests

from service_fixture import csv_text, import_csv, service_binary

EPOCH = datetime.datetime(1970, 1, 1)
T0 = datetime.datetime(2024, 3, 1, 12, 0, 0)


def stamp(t):
    return t.strftime("%Y-%m-%d %H:%M:%S")


def ms(t):
    return (t - EPOCH) // datetime.timedelta(milliseconds=1)


def at(seconds):
    return T0 + datetime.timedelta(seconds=seconds)


# Irregular samples; B lacks some instants (empty cells), C is a single sample.
SAMPLE_SECONDS = [0, 10, 25, 30, 60]
A_VALUES = [1.0, 3.0, -2.0, 0.5, 7.25]
B_VALUES = [2.0, None, 4.0, None, 10.0]
C_VALUES = [None, None, 5.5, None, None]
ROWS = [(stamp(at(s)), a, b, c) for s, a, b, c in zip(SAMPLE_SECONDS, A_VALUES, B_VALUES, C_VALUES)]


def query(point, start, end, period):
    return {"ItemName": point, "StartingTime": start, "TerminalTime": end,
            "SamplingPeriod": period}


def expected_rows(point_values, start_s, end_s, period_ms):
    """Grid and numpy.interp of the stored samples of one point."""
    xs = np.array([ms(at(s)) for s, v in zip(SAMPLE_SECONDS, point_values) if v is not None],
                  dtype=float)
    ys = np.array([v for v in point_values if v is not None])
    start, end = ms(at(start_s)), ms(at(end_s))
    grid = np.arange(start, end + 1, period_ms, dtype=float)
    values = np.interp(grid, xs, ys)
    times = [stamp(EPOCH + datetime.timedelta(milliseconds=int(t))) for t in grid]
    return times, values


@pytest.fixture
def service(history_service):
    return history_service(csv_text(["A", "B", "C"], ROWS))


@pytest.mark.parametrize("point,values", [("A", A_VALUES), ("B", B_VALUES), ("C", C_VALUES)])
@pytest.mark.parametrize("start_s,end_s,period_ms", [
    (-20, 80, 5000),    # starts before the first sample and ends past the last
    (0, 60, 10000),     # both ends on stored samples, end on the grid
    (3, 57, 7000),      # end off the grid: the last instant is 52 s
    (25, 25, 1000),     # one instant, exactly on a sample
    (61, 90, 15000),    # entirely past the last sample
    (-50, -10, 20000),  # entirely before the first sample
    (12, 13, 250),      # sub-second instants between two samples
])
def test_sampling_matches_numpy_interp(service, point, values, start_s, end_s, period_ms):
    answer = requests.get(service.history_url, params=query(
        point, stamp(at(start_s)), stamp(at(end_s)), period_ms))
    assert answer.status_code == 200, answer.text
    assert answer.headers["Content-Type"] == "application/json; charset=utf-8"
    rows = answer.json()
    times, want = expected_rows(values, start_s, end_s, period_ms)
    got_times = [row[0][:19] for row in rows]  # sub-second instants carry ".mmm"
    assert got_times == times
    np.testing.assert_allclose([row[1] for row in rows], want, rtol=1e-14, atol=0)


def test_sub_second_instants_carry_milliseconds(service):
    rows = requests.get(service.history_url, params=query(
        "A", stamp(at(0)), stamp(at(1)), 250)).json()
    assert [r[0] for r in rows] == ["2024-03-01 12:00:00", "2024-03-01 12:00:00.250",
                                    "2024-03-01 12:00:00.500", "2024-03-01 12:00:00.750",
                                    "2024-03-01 12:00:01"]


@pytest.mark.parametrize("period", ["10000", "10000.0", "1e4", "10000.00", 10000, 10000.0])
def test_period_texts_of_one_number_give_one_answer(service, period):
    reference = requests.get(service.history_url, params=query(
        "A", stamp(at(0)), stamp(at(60)), "10000")).text
    assert requests.get(service.history_url, params=query(
        "A", stamp(at(0)), stamp(at(60)), period)).text == reference


@pytest.mark.parametrize("value", [0.1, 1.0, -2.5, 1e-05, 0.0001, 123456789.125, 1e16, 1.5e+300,
                                   2.0 / 3.0, 5e-324, -7e22])
def test_values_are_written_in_shortest_round_trip_form(history_service, value):
    service = history_service(csv_text(["V"], [(stamp(at(0)), value)]))
    text = requests.get(service.history_url, params=query(
        "V", stamp(at(0)), stamp(at(0)), 1000)).text
    assert text == '[["%s",%s]]' % (stamp(at(0)), repr(value))


def test_wrapped_answer_is_the_array_text_between_two_quotes(history_service):
    csv = csv_text(["A"], [(r[0], r[1]) for r in ROWS])
    plain = history_service(csv)
    wrapped = history_service(csv, wrapped=True)
    params = query("A", stamp(at(-5)), stamp(at(65)), 5000)
    plain_text = requests.get(plain.history_url, params=params).text
    answer = requests.get(wrapped.history_url, params=params)
    assert answer.headers["Content-Type"] == "application/json; charset=utf-8"
    assert answer.text == '"' + plain_text + '"'
    # The module's client unwraps by these two replacements.
    assert answer.text.replace('"[', "[").replace(']"', "]") == plain_text


GOOD = query("A", stamp(at(0)), stamp(at(60)), 1000)


@pytest.mark.parametrize("change,status,reason", [
    ({"ItemName": "Z"}, 404, "unknown point 'Z'"),
    ({"ItemName": "a"}, 404, "unknown point 'a'"),
    ({"ItemName": ""}, 404, "unknown point ''"),
    ({"StartingTime": "2024-03-01T12:00:00"}, 400, "StartingTime '2024-03-01T12:00:00'"),
    ({"StartingTime": "2024-02-30 12:00:00"}, 400, "StartingTime '2024-02-30 12:00:00'"),
    ({"TerminalTime": "2024-03-01 24:00:00"}, 400, "TerminalTime '2024-03-01 24:00:00'"),
    ({"TerminalTime": "yesterday"}, 400, "TerminalTime 'yesterday'"),
    ({"SamplingPeriod": "0"}, 400, "SamplingPeriod '0'"),
    ({"SamplingPeriod": "-1000"}, 400, "SamplingPeriod '-1000'"),
    ({"SamplingPeriod": "1s"}, 400, "SamplingPeriod '1s'"),
    ({"SamplingPeriod": "nan"}, 400, "SamplingPeriod 'nan'"),
    ({"SamplingPeriod": "inf"}, 400, "SamplingPeriod 'inf'"),
    ({"SamplingPeriod": ""}, 400, "SamplingPeriod ''"),
    ({"StartingTime": stamp(at(61)), "TerminalTime": stamp(at(60))}, 400, "is before StartingTime"),
    ({"SamplingPeriod": "1"}, 400, "60001 samples, more than the cap of 1000"),
    ({"ItemName": None}, 400, "missing query parameter ItemName"),
    ({"SamplingPeriod": None}, 400, "missing query parameter SamplingPeriod"),
])
def test_bad_requests_get_a_4xx_with_a_one_line_reason(history_service, change, status, reason):
    service = history_service(csv_text(["A"], [(r[0], r[1]) for r in ROWS]), max_samples=1000)
    params = {k: v for k, v in {**GOOD, **change}.items() if v is not None}
    answer = requests.get(service.history_url, params=params)
    assert answer.status_code == status
    assert reason in answer.text
    assert answer.text.count("\n") == 1 and answer.text.endswith("\n")


def test_the_cap_admits_exactly_its_count(history_service):
    service = history_service(csv_text(["A"], [(r[0], r[1]) for r in ROWS]), max_samples=61)
    answer = requests.get(service.history_url, params=GOOD)
    assert answer.status_code == 200 and len(answer.json()) == 61


NAMES = ["Feed flow 1", "Temperatur Kühler", "温度 Reaktor", "a+b=c&d", "quote \" comma ,"]


def test_names_with_blanks_and_non_ascii_letters(history_service):
    rows = [(stamp(at(0)),) + tuple(float(i) for i in range(len(NAMES))),
            (stamp(at(10)),) + tuple(float(i + 10) for i in range(len(NAMES)))]
    service = history_service(csv_text(NAMES, rows))
    for i, name in enumerate(NAMES):
        answer = requests.get(service.history_url, params=query(
            name, stamp(at(0)), stamp(at(10)), 5000))
        assert answer.status_code == 200, (name, answer.text)
        assert [r[1] for r in answer.json()] == [i, i + 5.0, i + 10.0]
    # A blank sent as "+" in the raw query.
    raw = service.history_url + "?ItemName=Feed+flow+1&StartingTime=2024-03-01+12:00:00" \
        "&TerminalTime=2024-03-01+12:00:10&SamplingPeriod=10000"
    assert requests.get(raw).json() == [["2024-03-01 12:00:00", 0.0], ["2024-03-01 12:00:10", 10.0]]


def test_concurrent_requests_answer_as_serial_ones(history_service):
    service = history_service(csv_text(["A", "B", "C"], ROWS), threads=4)
    cases = [query(p, stamp(at(s)), stamp(at(s + 40)), 1000 + 250 * s)
             for p in ("A", "B", "C") for s in range(0, 20, 4)]
    serial = [requests.get(service.history_url, params=c, timeout=10).text for c in cases]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        parallel = list(pool.map(
            lambda c: requests.get(service.history_url, params=c, timeout=10).text, cases * 4))
    assert parallel == serial * 4


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_ends_the_service_cleanly_and_every_request_was_logged(service, sig):
    requests.get(service.history_url, params=query("A", stamp(at(0)), stamp(at(10)), 5000))
    requests.get(service.history_url, params=query("Z", stamp(at(0)), stamp(at(10)), 5000))
    assert service.stop(sig) == 0
    log = service.log().splitlines()
    path = "/vorwebapi/vortime/GetSamplingValueArrayFloat"
    assert any(line.startswith("GET %s 200 " % path) and line.endswith(" ms") for line in log)
    assert any(line.startswith("GET %s 404 " % path) for line in log)
    assert log[-1] == "mspcfit-service: stopped"


@pytest.mark.parametrize("csv,reason", [
    ("when,A\n2024-03-01 12:00:00,1\n", "header must start with the column \"time\""),
    ("time,A,A\n", "point name 'A' is empty or repeated"),
    ("time,A\n2024-03-01 12:00,1\n", "line 2, column 1: time stamp '2024-03-01 12:00'"),
    ("time,A\n2024-03-01 12:00:00,one\n", "line 2, column 2: value 'one' is not a finite number"),
    # "nan" is no sample, as an empty cell (test_service_import_counts.py); "inf" is refused
    ("time,A\n2024-03-01 12:00:00,inf\n", "value 'inf' is not a finite number"),
    ("time,A,B\n2024-03-01 12:00:00,1\n", "line 2: 2 fields, the header has 3"),
])
def test_import_refuses_a_bad_csv_naming_the_place(tmp_path, csv, reason):
    (tmp_path / "bad.csv").write_text(csv, encoding="utf-8")
    done = subprocess.run([str(service_binary()), "import", "--store", str(tmp_path / "s.db"),
                           "--csv", str(tmp_path / "bad.csv")], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True, timeout=30)
    assert done.returncode == 1
    assert reason in done.stderr


def test_import_again_replaces_samples_at_the_same_instants(history_service, tmp_path):
    first = tmp_path / "first.csv"
    first.write_text(csv_text(["A"], [(stamp(at(0)), 1.0), (stamp(at(10)), 2.0)]), "utf-8")
    service = history_service(first)
    second = tmp_path / "second.csv"
    second.write_text(csv_text(["A"], [(stamp(at(10)), 4.0), (stamp(at(20)), 6.0)]), "utf-8")
    import_csv(service.store, second)
    rows = requests.get(service.history_url, params=query(
        "A", stamp(at(0)), stamp(at(20)), 5000)).json()
    assert [r[1] for r in rows] == [1.0, 2.5, 4.0, 5.0, 6.0]


def test_a_second_server_on_a_taken_address_is_refused(service):
    done = subprocess.run([str(service_binary()), "serve", "--store", str(service.store),
                           "--listen", "%s:%d" % (service.host, service.port)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=30)
    assert done.returncode == 3
    assert "cannot listen on %s:9000" % service.host in done.stderr
    answer = requests.get(service.history_url, params=query("A", stamp(at(0)), stamp(at(0)), 1000))
    assert answer.json() == [[stamp(at(0)), 1.0]]
