"""Load on the module and on our service, bounded in count and time.

- Eight host threads call pca, main and clearmain at once against our service
  and must get exactly the documents that one thread gets.
- A burst of 16 client threads x 50 requests: every request is answered, with
  the same rows.
- Malformed queries, a span of decades at 1 ms, unknown points, constraints
  nested deeply or very long: a 4xx with a reason, never a crash, and the
  service answers the next request.
"""
import threading
import urllib.parse

import numpy as np
import pytest
import requests

import mspcfit
from service_fixture import CLEANING_PATH, HISTORY_PATH, csv_text

THREADS = 8
ROUNDS = 6              # calls of each callable per thread
BURST_THREADS = 16
BURST_REQUESTS = 50     # per burst thread
REQUEST_TIMEOUT_S = 20  # bounds every client request of these tests
JOIN_TIMEOUT_S = 120    # bounds every group of threads

POINTS = ["A", "B", "C"]
START = "2024-01-01 00:00:00"
END = "2024-01-01 00:30:00"
TIME = START + "," + END


def _stamp(seconds):
    return "2024-01-01 %02d:%02d:%02d" % (seconds // 3600, seconds // 60 % 60, seconds % 60)


@pytest.fixture
def service(history_service, monkeypatch):
    rng = np.random.default_rng(7)
    base = rng.normal(size=(200, 3))
    values = base @ np.array([[1.0, 0.5, 0.0], [0.0, 1.0, 0.3], [0.2, 0.0, 1.0]])
    rows = [(_stamp(10 * i),) + tuple(float(v) for v in values[i]) for i in range(200)]
    started = history_service(csv_text(POINTS, rows), threads=8)
    started.configure(monkeypatch)
    return started


def train_request():
    return {"Train_Data": {"points": ",".join(POINTS), "time": TIME, "interval": 10000},
            "Hyper_para": {"percent": 2}}


def clean_request():
    request = train_request()
    request["Train_Data"].update(dead="0,0,0", limit="1,0,0", uplow="-100,100;0,1;0,1")
    request["conditon"] = "[B]>-1000"
    return request


X = np.random.default_rng(3).normal(size=(300, 5))


def run_threads(count, work):
    """Runs work(index) on `count` threads; returns their results in order and
    fails on any exception or any thread still running after the bound."""
    results = [None] * count
    errors = []

    def run(index):
        try:
            results[index] = work(index)
        except BaseException as error:  # noqa: B902 -- reported below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(JOIN_TIMEOUT_S)
    assert not any(thread.is_alive() for thread in threads), "threads still running"
    assert not errors, errors[:3]
    return results


def test_threads_get_the_documents_of_one_thread(service):
    expected = {"pca": mspcfit.pca(X, 3), "main": mspcfit.main(train_request()),
                "clearmain": mspcfit.clearmain(clean_request())}
    assert '"CleanOrNot": true' in expected["clearmain"]
    start = threading.Barrier(THREADS)

    def work(index):
        start.wait(JOIN_TIMEOUT_S)
        seen = []
        for round_ in range(ROUNDS):
            # Each thread takes the callables in its own order.
            for name in sorted(expected, key=lambda n: hash((n, index, round_))):
                if name == "pca":
                    seen.append((name, mspcfit.pca(X, 3)))
                elif name == "main":
                    seen.append((name, mspcfit.main(train_request())))
                else:
                    seen.append((name, mspcfit.clearmain(clean_request())))
        return seen

    for seen in run_threads(THREADS, work):
        assert len(seen) == ROUNDS * 3
        for name, document in seen:
            assert document == expected[name], name


def history_params(item="A", start=START, end=END, period="10000"):
    return {"ItemName": item, "StartingTime": start, "TerminalTime": end,
            "SamplingPeriod": period}


def test_burst_of_concurrent_requests_is_answered(service):
    url = service.history_url
    expected = requests.get(url, params=history_params(), timeout=REQUEST_TIMEOUT_S)
    assert expected.status_code == 200 and len(expected.json()) == 181

    def work(index):
        answers = []
        with requests.Session() as session:
            for _ in range(BURST_REQUESTS):
                answer = session.get(url, params=history_params(), timeout=REQUEST_TIMEOUT_S)
                answers.append((answer.status_code, answer.text))
        return answers

    for answers in run_threads(BURST_THREADS, work):
        assert answers == [(200, expected.text)] * BURST_REQUESTS
    assert service.process.poll() is None


ITEMS = "[{'ItemName': 'A', 'ClearDeadZone': 'false'}, {'ItemName': 'B', 'ClearDeadZone': 'true'}]"
SPANS = "[{'StartingTime': '%s', 'TerminalTime': '%s'}]" % (START, END)


def cleaning_params(items=ITEMS, spans=SPANS, constraint="1==1 and ([A]>-1000)",
                    period="10000", dcount="4"):
    return {"ItemsInfo": items, "SamplingTimePeriods": spans, "Constraint": constraint,
            "SamplingPeriod": period, "DCount": dcount}


def without(params, name):
    return {k: v for k, v in params.items() if k != name}


DECADES = ("2000-01-01 00:00:00", "2030-01-01 00:00:00")

HISTORY_REFUSALS = [
    ("no_item", without(history_params(), "ItemName")),
    ("no_period", without(history_params(), "SamplingPeriod")),
    ("bad_stamp", history_params(start="2024-13-01 00:00:00")),
    ("stamp_with_zone", history_params(start="2024-01-01T00:00:00Z")),
    ("end_before_start", history_params(start=END, end=START)),
    ("negative_period", history_params(period="-5")),
    ("zero_period", history_params(period="0")),
    ("period_not_a_number", history_params(period="abc")),
    ("period_nan", history_params(period="nan")),
    ("period_infinite", history_params(period="1e999")),
    ("unknown_point", history_params(item="nope")),
    ("decades_at_1_ms", history_params(start=DECADES[0], end=DECADES[1], period="1")),
    ("decades_at_a_tiny_period", history_params(start=DECADES[0], end=DECADES[1],
                                                period="1e-300")),
    ("ten_thousand_years", history_params(start="0001-01-01 00:00:00",
                                          end="9999-12-31 23:59:59", period="0.001")),
]

CLEANING_REFUSALS = [
    ("no_constraint", without(cleaning_params(), "Constraint")),
    ("items_not_a_literal", cleaning_params(items="[{'ItemName': 'A'")),
    ("items_json_style", cleaning_params(items='[{"ItemName": 1}]')),
    ("items_nested_deeply", cleaning_params(items="[" * 200 + "]" * 200)),
    ("spans_bad_stamp", cleaning_params(
        spans="[{'StartingTime': 'yesterday', 'TerminalTime': '%s'}]" % END)),
    ("unknown_point", cleaning_params(
        items="[{'ItemName': 'nope', 'ClearDeadZone': 'false'}]", constraint="1==1")),
    ("decades_at_1_ms", cleaning_params(
        spans="[{'StartingTime': '%s', 'TerminalTime': '%s'}]" % DECADES, period="1")),
    ("constraint_unknown_point", cleaning_params(constraint="[nope]>1")),
    ("constraint_bad_syntax", cleaning_params(constraint="[A] > > 1")),
    # Nesting within the address length that reaches the parser...
    ("constraint_nested_parentheses", cleaning_params(constraint="(" * 300 + "1==1" + ")" * 300)),
    ("constraint_nested_not", cleaning_params(constraint="not " * 300 + "1==1")),
    ("constraint_nested_signs", cleaning_params(constraint="-" * 300 + "1==1")),
    # ... and texts beyond it, which the server refuses before any route.
    ("constraint_nested_beyond_the_address_limit",
     cleaning_params(constraint="(" * 5000 + "1==1" + ")" * 5000)),
    ("constraint_very_long", cleaning_params(constraint=" and ".join(["[A]>-1000"] * 8000))),
    # Some 6.5 MB once encoded: beyond the service's 4 MiB bound on the request target.
    ("items_very_long", cleaning_params(
        items="[" + ", ".join(["{'ItemName': 'A', 'ClearDeadZone': 'false'}"] * 100000) + "]")),
    ("period_not_a_number", cleaning_params(period="soon")),
]


def assert_refused(answer):
    assert 400 <= answer.status_code < 500, (answer.status_code, answer.text[:200])
    assert answer.text.strip() or answer.reason, "a refusal without a reason"


@pytest.mark.parametrize("params", [c[1] for c in HISTORY_REFUSALS],
                         ids=[c[0] for c in HISTORY_REFUSALS])
def test_history_route_refuses_bad_queries(service, params):
    assert_refused(requests.get(service.history_url, params=params, timeout=REQUEST_TIMEOUT_S))
    # Still serving.
    good = requests.get(service.history_url, params=history_params(), timeout=REQUEST_TIMEOUT_S)
    assert good.status_code == 200 and service.process.poll() is None


# Addresses beyond the server's limit: it answers 414 and closes without
# reading the rest, so the client, still sending, may see a reset instead.
BEYOND_THE_LIMIT = {"constraint_nested_beyond_the_address_limit", "constraint_very_long",
                    "items_very_long"}


@pytest.mark.parametrize("case,params", CLEANING_REFUSALS, ids=[c[0] for c in CLEANING_REFUSALS])
def test_cleaning_route_refuses_bad_queries(service, case, params):
    try:
        answer = requests.get(service.cleaning_url, params=params, timeout=REQUEST_TIMEOUT_S)
    except requests.exceptions.ConnectionError:
        assert case in BEYOND_THE_LIMIT, "the connection broke on a query the server reads"
    else:
        assert_refused(answer)
    good = requests.get(service.cleaning_url, params=cleaning_params(),
                        timeout=REQUEST_TIMEOUT_S)
    assert good.status_code == 200, good.text[:200]
    assert service.process.poll() is None


def test_malformed_request_lines_leave_the_service_answering(service):
    """Broken escapes and raw bytes in the query, a burst of them at once."""
    raw = [HISTORY_PATH + "?ItemName=%ZZ&StartingTime=%", HISTORY_PATH + "?" + "&" * 2000,
           CLEANING_PATH + "?ItemsInfo=" + urllib.parse.quote("[{'ItemName': '\udcff'}]",
                                                               errors="surrogatepass"),
           HISTORY_PATH + "?ItemName=A&ItemName=B&StartingTime=x"]

    def work(index):
        answer = requests.get(service.base_url + raw[index % len(raw)],
                              timeout=REQUEST_TIMEOUT_S)
        return answer.status_code

    assert all(400 <= status < 500 for status in run_threads(16, work))
    good = requests.get(service.history_url, params=history_params(), timeout=REQUEST_TIMEOUT_S)
    assert good.status_code == 200 and service.process.poll() is None
