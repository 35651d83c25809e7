"""GET /mspcfit/holes: the stretches of a span in which a point has no stored
sample, longer than MinIntervals sampling periods. The history route draws a
straight line across them (and holds the last value past the last sample);
this route makes them known. Expected stretches and rows are counted by hand
from the fixture's minutes."""
import pytest
import requests

from service_fixture import csv_text

TIMEOUT_S = 10
DAY = "2024-01-01 "


def stamp(minute):
    return DAY + "%02d:%02d:00" % divmod(minute, 60)


def fixture_rows():
    """A every minute 00:00..00:30 without 00:11..00:19; B every minute up to
    00:15; C every minute from 00:20 to 00:30."""
    rows = []
    for minute in range(31):
        a = float(minute) if not 11 <= minute <= 19 else None
        b = float(minute) if minute <= 15 else None
        c = float(minute) if minute >= 20 else None
        rows.append((stamp(minute), a, b, c))
    return csv_text(["A", "B", "C"], rows)


def holes(service, point, start, end, period, min_intervals):
    return requests.get(service.base_url + "/mspcfit/holes", timeout=TIMEOUT_S, params={
        "ItemName": point, "StartingTime": start, "TerminalTime": end,
        "SamplingPeriod": period, "MinIntervals": min_intervals})


@pytest.fixture
def service(history_service):
    return history_service(fixture_rows(), max_samples=100000)


def hole(start_minute, end_minute, rows):
    return {"From": stamp(start_minute), "To": stamp(end_minute), "Rows": rows}


@pytest.mark.parametrize("point, start, end, period, min_intervals, expected", [
    # 00:10 to 00:20 is 10 minutes: longer than 5 or 9 intervals, not than 10;
    # it fills the nine instants 00:11..00:19.
    ("A", 0, 30, "60000", "5", [hole(10, 20, 9)]),
    ("A", 0, 30, "60000", "9", [hole(10, 20, 9)]),
    ("A", 0, 30, "60000", "10", []),
    # at 30 s: 00:10:30, 00:11:00, ... 00:19:30 are 19 instants
    ("A", 0, 30, "30000", "10", [hole(10, 20, 19)]),
    # B ends at 00:15: the history route holds its last value to 00:30
    # (00:16..00:30, 15 instants, the span's end included)
    ("B", 0, 30, "60000", "5", [hole(15, 30, 15)]),
    # C begins at 00:20: 00:00..00:19 hold its first value (20 instants)
    ("C", 0, 30, "60000", "5", [hole(0, 20, 20)]),
    # a span inside A's hole: both ends are instants of the hole (00:12..00:18)
    ("A", 12, 18, "60000", "3", [hole(12, 18, 7)]),
    # every minute stored: no hole even for one interval
    ("A", 0, 10, "60000", "1", []),
], ids=["hole-10-over-5", "hole-10-over-9", "hole-10-not-over-10", "finer-grid",
        "past-the-last-sample", "before-the-first-sample", "span-inside-the-hole",
        "no-hole"])
def test_holes_of_a_span(service, point, start, end, period, min_intervals, expected):
    answer = holes(service, point, stamp(start), stamp(end), period, min_intervals)
    assert answer.status_code == 200, answer.text
    assert answer.headers["Content-Type"] == "application/json; charset=utf-8"
    assert answer.json() == {"Holes": expected, "Count": len(expected),
                             "Rows": sum(h["Rows"] for h in expected),
                             "Listed": len(expected)}


def test_the_history_answer_is_still_the_straight_line(service):
    """The route tells of the hole; the history answer itself is unchanged
    (peers rely on it): A runs 10 -> 20 across its hole."""
    answer = requests.get(service.history_url, timeout=TIMEOUT_S, params={
        "ItemName": "A", "StartingTime": stamp(10), "TerminalTime": stamp(20),
        "SamplingPeriod": "60000"})
    assert [row[1] for row in answer.json()] == [float(m) for m in range(10, 21)]


@pytest.mark.parametrize("change, status, reason", [
    ({"MinIntervals": None}, 400, "missing query parameter MinIntervals"),
    ({"ItemName": None}, 400, "missing query parameter ItemName"),
    ({"MinIntervals": "0"}, 400, "MinIntervals '0' is not a whole number from 1 to 1000000000"),
    ({"MinIntervals": "1e1"}, 400, "MinIntervals '1e1' is not a whole number from 1 to "
                                   "1000000000"),
    ({"MinIntervals": "+5"}, 400, "MinIntervals '+5' is not a whole number from 1 to 1000000000"),
    ({"MinIntervals": "5.0"}, 400, "MinIntervals '5.0' is not a whole number from 1 to "
                                   "1000000000"),
    ({"MinIntervals": ""}, 400, "MinIntervals '' is not a whole number from 1 to 1000000000"),
    ({"MinIntervals": "1000000001"}, 400, "MinIntervals '1000000001' is not a whole number from "
                                          "1 to 1000000000"),
    ({"SamplingPeriod": "0"}, 400, "SamplingPeriod '0' is not a positive number of milliseconds"),
    ({"StartingTime": "2024-01-01"}, 400, "StartingTime '2024-01-01' is not a time stamp "
                                          "YYYY-MM-DD HH:MM:SS"),
    ({"StartingTime": stamp(30), "TerminalTime": stamp(0)}, 400,
     "TerminalTime '2024-01-01 00:00:00' is before StartingTime '2024-01-01 00:30:00'"),
    ({"ItemName": "Z"}, 404, "unknown point 'Z'"),
    ({"SamplingPeriod": "1"}, 400, "the span holds 1800001 samples, more than the cap of "
                                   "100000"),
], ids=["no-min-intervals", "no-item", "zero", "exponent", "sign", "decimal", "empty",
        "too-large", "bad-period", "bad-stamp", "reversed", "unknown-point", "too-many"])
def test_refusals_name_the_parameter(service, change, status, reason):
    params = {"ItemName": "A", "StartingTime": stamp(0), "TerminalTime": stamp(30),
              "SamplingPeriod": "60000", "MinIntervals": "5"}
    for name, value in change.items():
        if value is None:
            del params[name]
        else:
            params[name] = value
    answer = requests.get(service.base_url + "/mspcfit/holes", params=params, timeout=TIMEOUT_S)
    assert (answer.status_code, answer.text.strip()) == (status, reason)


def test_the_answer_lists_a_thousand_holes_and_counts_the_rest(history_service):
    """1,003 samples ten minutes apart: 1,002 holes of nine rows each at one
    minute; the answer lists the first 1,000 and counts all of them."""
    rows = [("2024-01-%02d %02d:%02d:00" % (1 + m // 1440, m // 60 % 24, m % 60), 1.0)
            for m in range(0, 10030, 10)]
    service = history_service(csv_text(["D"], rows))
    answer = holes(service, "D", rows[0][0], rows[-1][0], "60000", "5")
    assert answer.status_code == 200, answer.text
    body = answer.json()
    assert (body["Count"], body["Listed"], len(body["Holes"]), body["Rows"]) == (
        1002, 1000, 1000, 1002 * 9)
    assert body["Holes"][999] == {"From": "2024-01-07 22:30:00", "To": "2024-01-07 22:40:00",
                                  "Rows": 9}
