"""The grid row count has two homes by design: our service's (the native one, which
also answers the plant's requests) and mspcmon's grid_rows, which the request checker
runs against any service, a plant's too. Each case asks our running service for the
span and counts the rows it answers; grid_rows must count as many."""
import datetime

import pytest
import requests

from service_fixture import csv_text, import_csv, start_service
from mspcmon.history import grid_rows

DAY = "2024-01-01"

# (start, end, interval in ms): spans shorter than an interval, exact multiples, one
# millisecond either side of one, intervals that are no exact double (the quotient
# falls just below or above a whole number), and a span across midnight.
CASES = [
    ("00:00:00", "00:00:00", 1000.0),
    ("00:00:00", "00:00:00.500", 1000.0),
    ("00:00:00", "00:00:00.999", 1000.0),
    ("00:00:00", "00:00:01", 1000.0),
    ("00:00:00", "00:00:01.001", 1000.0),
    ("00:00:00", "00:01:00", 1000.0),
    ("00:00:00", "00:00:59.999", 1000.0),
    ("00:00:00", "00:01:00.001", 1000.0),
    ("00:00:00", "00:01:00", 10000.0),
    ("00:00:00", "00:01:09.999", 10000.0),
    ("00:00:00.250", "00:00:01.750", 500.0),
    ("00:00:00", "00:00:00.015", 7.5),
    ("00:00:00", "00:00:00.014", 7.5),
    ("00:00:00", "00:00:00.003", 0.1),      # 3 / 0.1 = 29.999999999999996
    ("00:00:00", "00:00:00.009", 0.3),      # 9 / 0.3 = 30.000000000000004
    ("00:00:00", "00:00:01", 1000.0 / 3),   # 3.0000000000000004 periods
    ("00:00:00", "00:00:00.001", 0.001),
    ("00:00:00", "23:59:59.999", 60000.0),
    ("00:00:00", "23:59:00", 60000.0),
    ("23:59:59", "+1 00:00:01", 3000.0),    # across midnight, shorter than an interval
    ("23:59:58", "+1 00:00:01", 1500.0),
]


def moment(text):
    """DAY's time "HH:MM:SS[.fff]", or the next day's with "+1 " in front."""
    date = datetime.datetime.strptime(DAY, "%Y-%m-%d")
    if text.startswith("+1 "):
        date += datetime.timedelta(days=1)
        text = text[3:]
    form = "%H:%M:%S.%f" if "." in text else "%H:%M:%S"
    clock = datetime.datetime.strptime(text, form)
    return date.replace(hour=clock.hour, minute=clock.minute, second=clock.second,
                        microsecond=clock.microsecond)


def stamp(t):
    text = t.strftime("%Y-%m-%d %H:%M:%S")
    return text + (".%03d" % (t.microsecond // 1000) if t.microsecond else "")


@pytest.fixture(scope="module")
def service_rows(tmp_path_factory):
    """How many rows our service answers for a span: a service of one point, started
    once for the table."""
    tmp = tmp_path_factory.mktemp("grid")
    csv = tmp / "one.csv"
    csv.write_text(csv_text(["A"], [(DAY + " 00:00:00", 1.0)]), encoding="utf-8")
    store = tmp / "one.sqlite"
    import_csv(store, csv)
    service = start_service(tmp, store)

    def rows(start, end, interval_ms):
        answer = requests.get(service.history_url, timeout=30, params={
            "ItemName": "A", "StartingTime": stamp(start), "TerminalTime": stamp(end),
            "SamplingPeriod": repr(interval_ms)})
        assert answer.status_code == 200, answer.text
        return len(answer.json())

    yield rows
    service.stop()


@pytest.mark.parametrize("start, end, interval_ms", CASES,
                         ids=["%s-%s@%r" % case for case in CASES])
def test_grid_rows_counts_what_our_service_answers(service_rows, start, end, interval_ms):
    start, end = moment(start), moment(end)
    assert grid_rows(start, end, interval_ms) == service_rows(start, end, interval_ms)


def test_a_reversed_span_has_no_rows_and_the_service_refuses_it(service_rows):
    """grid_rows counts 0 where the service refuses the span as reversed."""
    start, end = moment("00:00:01"), moment("00:00:00")
    assert grid_rows(start, end, 1000.0) == 0
    with pytest.raises(AssertionError, match="is before StartingTime"):
        service_rows(start, end, 1000.0)
