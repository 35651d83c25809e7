"""POST /mspcfit/import: samples written over HTTP, read back by the history
route like any imported point. The expected values are the posted ones (the
history route answers a stored sample at its own instant), and the refusals
name the line and column of the body as `import --csv` does."""
import http.client

import pytest
import requests

from service_fixture import HISTORY_PATH, csv_text

TIMEOUT_S = 10
IMPORT_PATH = "/mspcfit/import"


def post(service, body, timeout=TIMEOUT_S):
    return requests.post(service.base_url + IMPORT_PATH, data=body.encode("utf-8"),
                         headers={"Content-Type": "text/csv"}, timeout=timeout)


def history(service, point, start, end, period="60000"):
    answer = requests.get(service.history_url, timeout=TIMEOUT_S, params={
        "ItemName": point, "StartingTime": start, "TerminalTime": end,
        "SamplingPeriod": period})
    return answer


@pytest.fixture
def service(history_service):
    return history_service(csv_text(["FI-101"], [("2024-01-01 00:00:00", 1.0)]),
                           extra_args=["--max-import-rows", "50", "--max-import-bytes", "4096"])


def test_posted_samples_are_read_back_as_any_point(service):
    body = csv_text(["m.T2", "m.Q"], [("2024-01-01 00:00:00", 1.5, 0.25),
                                      ("2024-01-01 00:01:00", 2.5, None),
                                      ("2024-01-01 00:02:00", 0.1, 0.75)])
    answer = post(service, body)
    assert answer.status_code == 200, answer.text
    assert answer.json() == {"Rows": 3, "Samples": 5, "Missing": 1, "Replaced": 0}
    rows = history(service, "m.T2", "2024-01-01 00:00:00", "2024-01-01 00:02:00").json()
    assert rows == [["2024-01-01 00:00:00", 1.5], ["2024-01-01 00:01:00", 2.5],
                    ["2024-01-01 00:02:00", 0.1]]
    # no sample at 00:01: the line between 0.25 and 0.75
    rows = history(service, "m.Q", "2024-01-01 00:00:00", "2024-01-01 00:02:00").json()
    assert rows[1] == ["2024-01-01 00:01:00", 0.5]


def test_a_body_sent_twice_leaves_the_store_as_once(service):
    """At-least-once senders resend: the second copy replaces the first."""
    body = csv_text(["m.T2"], [("2024-01-01 00:00:00", 3.0), ("2024-01-01 00:01:00", 4.0)])
    assert post(service, body).json()["Replaced"] == 0
    assert post(service, body).json() == {"Rows": 2, "Samples": 2, "Missing": 0, "Replaced": 2}
    newer = csv_text(["m.T2"], [("2024-01-01 00:01:00", 5.0)])
    assert post(service, newer).json()["Replaced"] == 1
    rows = history(service, "m.T2", "2024-01-01 00:00:00", "2024-01-01 00:01:00").json()
    assert rows == [["2024-01-01 00:00:00", 3.0], ["2024-01-01 00:01:00", 5.0]]


LONG_NAME = "p" * 257


@pytest.mark.parametrize("body, status, message", [
    ("time,m.T2\n2024-01-01 00:00:00,abc\n", 400,
     "body: line 2, column 2: value 'abc' is not a finite number"),
    ("time,m.T2\n2024-01-01 00:00:00,1e999\n", 400,
     "body: line 2, column 2: value '1e999' is not a finite number"),
    ("time,m.T2\n2024-01-01 00:00:00,inf\n", 400,
     "body: line 2, column 2: value 'inf' is not a finite number"),
    ("time,m.T2\n2024-13-01 00:00:00,1\n", 400,
     "body: line 2, column 1: time stamp '2024-13-01 00:00:00' is not of the form"),
    ("time,m.T2\n2024-01-01 00:00:00,1\n2024-01-01 00:00:00,2\n", 400,
     "body: line 3, column 1: time stamp '2024-01-01 00:00:00' names an instant of an "
     "earlier row"),
    ("time,m.T2,m.T2\n2024-01-01 00:00:00,1,2\n", 400,
     "body: line 1, column 3: point name 'm.T2' is empty or repeated"),
    ("time,,m.Q\n2024-01-01 00:00:00,1,2\n", 400,
     "body: line 1, column 2: point name '' is empty or repeated"),
    ("time,%s\n2024-01-01 00:00:00,1\n" % LONG_NAME, 400,
     "body: line 1, column 2: point name of 257 bytes is longer than the bound of 256 bytes"),
    ("time,m.T2\n2024-01-01 00:00:00,1,2\n", 400, "body: line 2: 3 fields, the header has 2"),
    ("point,time,value\n", 400, 'body: the header must start with the column "time"'),
    ("", 400, 'body: the header must start with the column "time"'),
    ("time,m.T2\n" + "".join("2024-01-01 00:%02d:00,1\n" % m for m in range(51)), 400,
     "body: line 52: more than 50 rows"),
], ids=["word", "overflow", "inf", "month-13", "repeated-instant", "repeated-name",
        "empty-name", "long-name", "wide-row", "long-form-header", "empty", "too-many-rows"])
def test_a_bad_body_is_refused_whole_naming_where(service, body, status, message):
    answer = post(service, "time,m.T2\n2024-01-01 00:00:00,7\n")
    assert answer.status_code == 200
    answer = post(service, body)
    assert answer.status_code == status, answer.text
    assert message in answer.text
    # one transaction: nothing of the refused body was written (the rows
    # before the bad line at 00:00 among them)
    rows = history(service, "m.T2", "2024-01-01 00:00:00", "2024-01-01 00:00:00").json()
    assert rows == [["2024-01-01 00:00:00", 7.0]]


def test_a_body_beyond_its_bound_is_refused_before_it_is_read(service):
    body = "time,m.T2\n" + "2024-01-01 00:00:00,1\n" * 200  # 4,410 bytes > 4,096
    answer = post(service, body)
    assert answer.status_code == 413
    assert "request body longer than the bound of 4096 bytes (--max-import-bytes)" \
        in answer.text


def test_a_chunked_body_is_read_to_its_end(service):
    connection = http.client.HTTPConnection(service.host, service.port, timeout=TIMEOUT_S)
    try:
        connection.putrequest("POST", IMPORT_PATH)
        connection.putheader("Transfer-Encoding", "chunked")
        connection.endheaders()
        for piece in (b"time,m.T2\n2024-01-01 00:00:00,", b"9.5\n"):
            connection.send(b"%x\r\n%s\r\n" % (len(piece), piece))
        connection.send(b"0\r\n\r\n")
        answer = connection.getresponse()
        assert answer.status == 200, answer.read()
    finally:
        connection.close()
    rows = history(service, "m.T2", "2024-01-01 00:00:00", "2024-01-01 00:00:00").json()
    assert rows == [["2024-01-01 00:00:00", 9.5]]


def test_other_routes_still_drop_a_body(service):
    answer = requests.post(service.base_url + HISTORY_PATH, data=b"x" * 10, timeout=TIMEOUT_S)
    assert answer.status_code == 404
    assert "no route for POST " + HISTORY_PATH in answer.text
    answer = requests.get(service.base_url + IMPORT_PATH, timeout=TIMEOUT_S)
    assert answer.status_code == 404
