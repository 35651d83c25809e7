"""mspcmon.stamps, the one time-stamp reader of the package, pinned to the
reader of our history service: for every text of the table below, the
service is asked whether it takes the text (as a request's StartingTime and
in a CSV import) and which instant it stores; the Python reader must agree.

The expected instants are written out independently of both (calendar.timegm
of the fields, or the day count by hand for year 0)."""
import calendar
import datetime

import numpy as np
import pytest
import requests

from service_fixture import csv_text, import_csv, start_service

import mspcmon
from mspcmon import history, stamp_order, stamps
from mspcmon.live import clock
from mspcmon.report import score_report


def _ms(year, month, day, hour=0, minute=0, second=0, millis=0):
    return calendar.timegm((year, month, day, hour, minute, second)) * 1000 + millis


# (case name, text, instant in ms or None when the service refuses it)
CASES = [
    ("plain", "2024-01-01 00:00:00", _ms(2024, 1, 1)),
    ("last second of a day", "2024-06-30 23:59:59", _ms(2024, 6, 30, 23, 59, 59)),
    ("leap day", "2024-02-29 12:30:45", _ms(2024, 2, 29, 12, 30, 45)),
    ("leap day of a 400th year", "2000-02-29 00:00:00", _ms(2000, 2, 29)),
    ("tenths", "2024-01-01 00:00:00.5", _ms(2024, 1, 1, millis=500)),
    ("hundredths", "2024-01-01 00:00:00.25", _ms(2024, 1, 1, millis=250)),
    ("milliseconds", "2024-01-01 00:00:00.125", _ms(2024, 1, 1, millis=125)),
    ("before 1970", "1969-12-31 23:59:59.999", -1),
    ("first year", "0001-01-01 00:00:00", _ms(1, 1, 1)),
    # 719528 days from 0000-01-01 (a leap year) to 1970-01-01
    ("year zero", "0000-01-01 00:00:00", -719528 * 86400000),
    ("last instant", "9999-12-31 23:59:59.999", _ms(9999, 12, 31, 23, 59, 59, 999)),
    ("T separator", "2024-01-01T00:00:00", None),
    ("missing seconds", "2024-01-01 00:00", None),
    ("date only", "2024-01-01", None),
    ("29 February of a common year", "2023-02-29 00:00:00", None),
    ("29 February of a century", "1900-02-29 00:00:00", None),
    ("31 April", "2024-04-31 00:00:00", None),
    ("day 0", "2024-01-00 00:00:00", None),
    ("month 0", "2024-00-10 00:00:00", None),
    ("month 13", "2024-13-01 00:00:00", None),
    ("24:00", "2024-01-01 24:00:00", None),
    ("minute 60", "2024-01-01 00:60:00", None),
    ("leap second", "2024-06-30 23:59:60", None),
    ("four digits of a second", "2024-01-01 00:00:00.1234", None),
    ("microseconds", "2024-01-01 00:00:00.123456", None),
    ("a dot without digits", "2024-01-01 00:00:00.", None),
    ("one-digit fields", "2024-1-1 0:0:0", None),
    ("leading space", " 2024-01-01 00:00:00", None),
    ("trailing space", "2024-01-01 00:00:00 ", None),
    ("two spaces", "2024-01-01  00:00:00", None),
    ("tab for the space", "2024-01-01\t00:00:00", None),
    ("zone Z", "2024-01-01 00:00:00Z", None),
    ("zone offset", "2024-01-01 00:00:00+01:00", None),
    ("signed year", "+2024-01-01 00:00:00", None),
    ("sign in a field", "2024-01-01 00:00:-1", None),
    ("Arabic-Indic digits", "\u0662\u0660\u0662\u0664-01-01 00:00:00", None),
    ("full-width digits", "\uff12\uff10\uff12\uff14-01-01 00:00:00", None),
    ("empty", "", None),
]
NAMES = [name for name, _, _ in CASES]
_EARLIEST, _LATEST = "0000-01-01 00:00:00", "9999-12-31 23:59:59.999"


@pytest.fixture(scope="module")
def native(tmp_path_factory):
    """{text: (taken by a CSV import, taken as StartingTime, the instant the
    service stores for it in ms or None)}, asked of our service."""
    folder = tmp_path_factory.mktemp("stamps")
    imported = []
    for number, (_, text, _) in enumerate(CASES):
        csv_path = folder / ("case-%d.csv" % number)
        csv_path.write_text(csv_text(["p"], [(_quoted(text), 1.0)]), encoding="utf-8")
        try:
            import_csv(folder / ("case-%d.sqlite" % number), csv_path)
            imported.append(number)
        except RuntimeError as error:
            assert "is not of the form" in str(error), error
    # One point per imported case, named by its number, with its one sample.
    rows = [(_quoted(CASES[n][1]),) + tuple(1.0 if m == n else None for m in imported)
            for n in imported]
    csv_path = folder / "all.csv"
    csv_path.write_text(csv_text(["c%d" % n for n in imported], rows), encoding="utf-8")
    import_csv(folder / "all.sqlite", csv_path)
    service = start_service(folder, folder / "all.sqlite")
    try:
        found = {}
        with requests.Session() as session:
            url = service.base_url + "/mspcfit/stored-period"
            for number, (_, text, _) in enumerate(CASES):
                point = "c%d" % (number if number in imported else imported[0])
                asked = session.get(url, timeout=30, params={
                    "ItemName": point, "StartingTime": text, "TerminalTime": _LATEST})
                assert asked.status_code in (200, 400), asked.text
                stored = None
                if number in imported:
                    answer = session.get(url, timeout=30, params={
                        "ItemName": point, "StartingTime": _EARLIEST,
                        "TerminalTime": _LATEST})
                    assert answer.status_code == 200, answer.text
                    stored = stamps.parse_ms(answer.json()["Last"])
                    assert stored is not None, answer.text
                found[text] = (number in imported, asked.status_code == 200, stored)
        return found
    finally:
        service.stop()


def _quoted(text):
    """The CSV cell of a stamp, quoted so that the importer sees it whole
    (csv_text quotes point names, not stamps)."""
    return '"%s"' % text.replace('"', '""') if any(c in text for c in ',"\r\n') else text


@pytest.mark.parametrize("name, text, expected", CASES, ids=NAMES)
def test_the_reader_takes_what_the_service_takes(native, name, text, expected):
    imported, asked, stored = native[text]
    assert imported == asked == (expected is not None)
    assert stored == expected
    assert stamps.parse_ms(text) == expected


@pytest.mark.parametrize("name, text, expected", CASES, ids=NAMES)
def test_every_caller_reads_the_instant_of_the_reader(name, text, expected):
    moment = history.parse_stamp(text)
    if expected is None or text.startswith("0000"):  # a datetime has no year 0
        assert moment is None
        assert stamps.parse_datetime(text) is None
    else:
        assert calendar.timegm(moment.timetuple()) * 1000 + moment.microsecond // 1000 == expected
        assert stamps.parse_datetime(text) == moment
    if expected is None:
        with pytest.raises(ValueError, match="time stamp"):
            clock.parse(text)
    else:
        assert clock.parse(text) == expected


@pytest.mark.parametrize("name, text, expected", [c for c in CASES if not c[1].startswith("0000")],
                         ids=[n for n in NAMES if n != "year zero"])
def test_the_request_checker_refuses_what_the_service_refuses(name, text, expected):
    problems = mspcmon.check_request({
        "Train_Data": {"points": "A", "time": text + ",9999-12-31 23:59:59", "interval": 60000},
        "Hyper_para": {"percent": 1}}, kind="main")
    refused = [p for p in problems if p.key == "Train_Data.time" and repr(text) in p.message
               and "is not a time stamp the history service reads" in p.message]
    assert bool(refused) == (expected is None), list(problems)


# The cases a table's bytes can hold (no year 0: a datetime has none).
ASCII_CASES = [c for c in CASES
               if all(ord(ch) < 128 for ch in c[1]) and not c[1].startswith("0000")]


@pytest.mark.parametrize("name, text, expected", ASCII_CASES, ids=[c[0] for c in ASCII_CASES])
def test_a_tables_instants_are_the_readers(name, text, expected):
    """A table's stamps (bytes, read in one numpy pass where they can be)
    are the reader's instants, the cell's blanks around them left out."""
    want = stamps.parse_datetime(text.strip())
    for column in ([text], ["2024-01-01 00:00:00", text, "2024-01-01 00:00:00"]):
        found = stamp_order.instants(np.array([cell.encode("ascii") for cell in column]))
        if want is None:
            assert found is None
        else:
            assert found[len(column) // 2] == np.datetime64(want, "us")


def _report_axis(text):
    """What the report draws a row labelled `text` at: (instant or row, kind)."""
    positions, kind = score_report.axis_positions([text], "time")
    return positions[0], kind


@pytest.mark.parametrize("name, text, expected", CASES, ids=NAMES)
def test_a_report_label_is_a_stamp_of_the_service(name, text, expected):
    if expected is not None and not text.startswith("0000"):
        assert stamps.read_label(text) == stamps.parse_datetime(text)
        assert _report_axis(text) == (stamps.parse_datetime(text), "time")


@pytest.mark.parametrize("text, expected", [
    ("2024-01-01T00:00:00", datetime.datetime(2024, 1, 1)),
    (" 2024-01-01 00:00:00\n", datetime.datetime(2024, 1, 1)),
    ("2024-01-01T12:00:00.123456", datetime.datetime(2024, 1, 1, 12, 0, 0, 123456)),
    ("2024-01-01 00:00:00.1234", datetime.datetime(2024, 1, 1, 0, 0, 0, 123400)),
    ("2024-02-30T00:00:00", None),
    ("2024-01-01T24:00:00", None),
    ("2024-01-01 00:00", None),
    ("2024-1-1 0:0:0", None),
    ("2024-01-01 00:00:00.1234567", None),
    ("2024-01-01 00:00:00Z", None),
    ("row 1", None),
])
def test_a_report_label_may_be_written_as_iso_8601(text, expected):
    """Labels come from a user's CSV file: a spreadsheet's white space and
    ISO 8601's 'T' and microseconds are read too, the calendar as strictly."""
    assert stamps.read_label(text) == expected
    assert _report_axis(text) == ((expected, "time") if expected else (0, "row"))
