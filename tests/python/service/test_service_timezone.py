"""`mspcfit-service import --timezone ZONE`: local stamps of a tz database zone
stored as UTC instants. The fall-back hour of a file keeps both passes (in file
order, the first is daylight-saving time), a stamp of a skipped hour is refused
naming its line. The expected instants are worked out by hand from the zones'
offsets (New York: EDT UTC-4 until 2024-11-03 02:00, EST UTC-5 after; EST until
2024-03-10 02:00, then EDT; Berlin: CEST UTC+2 until 2024-10-27 03:00, then CET
UTC+1; Kolkata: UTC+5:30 all year)."""
import sqlite3
import subprocess

import pytest

from service_fixture import service_binary

EPOCH = "1970-01-01 00:00:00"


def utc_stamps(store):
    """The stored samples of A as (UTC stamp, value), in time order."""
    with sqlite3.connect(str(store)) as db:
        return db.execute("SELECT strftime('%Y-%m-%d %H:%M:%S', time_ms / 1000, 'unixepoch'),"
                          " value FROM samples WHERE point = 'A' ORDER BY time_ms").fetchall()


def run_import(tmp_path, stamps, zone):
    csv_path = tmp_path / "local.csv"
    lines = ["time,A"] + ["%s,%d" % (stamp, i + 1) for i, stamp in enumerate(stamps)]
    csv_path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    store = tmp_path / "store.sqlite"
    done = subprocess.run([str(service_binary()), "import", "--store", str(store), "--csv",
                           str(csv_path), "--timezone", zone], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    return done, store, csv_path


@pytest.mark.parametrize("zone, local, utc", [
    # fall back: 01:00 and 01:30 come twice, first EDT, then EST
    ("America/New_York",
     ["2024-11-03 00:30:00", "2024-11-03 01:00:00", "2024-11-03 01:30:00",
      "2024-11-03 01:00:00", "2024-11-03 01:30:00", "2024-11-03 02:00:00"],
     ["2024-11-03 04:30:00", "2024-11-03 05:00:00", "2024-11-03 05:30:00",
      "2024-11-03 06:00:00", "2024-11-03 06:30:00", "2024-11-03 07:00:00"]),
    # spring forward: 02:00 to 02:59 do not exist; 01:30 EST, 03:00 EDT
    ("America/New_York",
     ["2024-03-10 01:30:00", "2024-03-10 03:00:00", "2024-03-10 03:30:00"],
     ["2024-03-10 06:30:00", "2024-03-10 07:00:00", "2024-03-10 07:30:00"]),
    ("Europe/Berlin",
     ["2024-10-27 02:30:00", "2024-10-27 02:30:00", "2024-10-27 03:00:00"],
     ["2024-10-27 00:30:00", "2024-10-27 01:30:00", "2024-10-27 02:00:00"]),
    ("Asia/Kolkata", ["2024-01-01 05:30:00"], ["2024-01-01 00:00:00"]),
    ("UTC", ["2024-01-01 05:30:00"], ["2024-01-01 05:30:00"]),
], ids=["new-york-fall-back", "new-york-spring-forward", "berlin-fall-back",
        "kolkata-half-hour", "utc"])
def test_local_stamps_are_stored_as_utc_instants(tmp_path, zone, local, utc):
    done, store, _ = run_import(tmp_path, local, zone)
    assert done.returncode == 0, done.stderr
    assert "stored %d new samples, replaced none" % len(local) in done.stderr
    assert utc_stamps(store) == [(stamp, float(i + 1)) for i, stamp in enumerate(utc)]


def test_a_stamp_of_a_skipped_hour_is_refused_with_its_line(tmp_path):
    done, store, csv_path = run_import(
        tmp_path, ["2024-03-10 01:30:00", "2024-03-10 02:30:00"], "America/New_York")
    assert done.returncode == 1
    assert done.stderr == ("mspcfit-service: %s: line 3, column 1: time stamp "
                           "'2024-03-10 02:30:00' is no time of America/New_York: its clocks "
                           "skip that hour (a daylight-saving change)\n" % csv_path)
    with sqlite3.connect(str(store)) as db:  # nothing committed
        assert db.execute("SELECT count(*) FROM samples").fetchone() == (0,)


@pytest.mark.parametrize("zone, message", [
    ("Mars/Base", "--timezone 'Mars/Base': the system's time zone database "
                  "(/usr/share/zoneinfo) holds no such zone (is the tzdata package installed?)"),
    ("../../etc/passwd", "--timezone '../../etc/passwd' is not a time zone name such as "
                         "America/New_York"),
    ("/etc/localtime", "--timezone '/etc/localtime' is not a time zone name such as "
                       "America/New_York"),
    ("EST5EDT,M3.2.0,M11.1.0", "--timezone 'EST5EDT,M3.2.0,M11.1.0' is not a time zone name "
                               "such as America/New_York"),
], ids=["unknown", "path-up", "absolute-path", "posix-rule"])
def test_a_zone_the_database_does_not_hold_is_refused(tmp_path, zone, message):
    done, store, _ = run_import(tmp_path, ["2024-01-01 00:00:00"], zone)
    assert done.returncode == 2
    assert done.stderr.splitlines()[0] == "mspcfit-service: " + message
    assert not store.exists()


# serve --timezone: requests and answers in the zone's clocks ---------------

FALL_BACK = ["2024-11-03 00:30:00", "2024-11-03 01:00:00", "2024-11-03 01:30:00",
             "2024-11-03 01:00:00", "2024-11-03 01:30:00", "2024-11-03 02:00:00"]


@pytest.fixture
def new_york(tmp_path):
    """A store of the New York fall-back file (values 1 to 6 at 04:30 to 07:00
    UTC, every 30 min), served with and without --timezone America/New_York."""
    from service_fixture import start_service
    done, store, _ = run_import(tmp_path, FALL_BACK, "America/New_York")
    assert done.returncode == 0, done.stderr
    services = [start_service(tmp_path, store, extra_args=["--timezone", "America/New_York"]),
                start_service(tmp_path, store)]
    yield services
    for service in services:
        service.stop()


def get(service, path, **params):
    import requests
    return requests.get(service.base_url + path, params=params, timeout=10)


HISTORY = "/vorwebapi/vortime/GetSamplingValueArrayFloat"


@pytest.mark.parametrize("zoned, start, end, rows", [
    # in New York's clocks: the repeated hour is written twice, as a local
    # historian writes it; 00:30 EDT is 04:30 UTC, 02:00 EST 07:00 UTC
    (True, "2024-11-03 00:30:00", "2024-11-03 02:00:00",
     [["2024-11-03 00:30:00", 1.0], ["2024-11-03 01:00:00", 2.0], ["2024-11-03 01:30:00", 3.0],
      ["2024-11-03 01:00:00", 4.0], ["2024-11-03 01:30:00", 5.0], ["2024-11-03 02:00:00", 6.0]]),
    # a stamp of the repeated hour in a request is its first pass (EDT)
    (True, "2024-11-03 01:30:00", "2024-11-03 01:30:00", [["2024-11-03 01:30:00", 3.0]]),
    # without --timezone the stored UTC instants as they stand
    (False, "2024-11-03 04:30:00", "2024-11-03 05:30:00",
     [["2024-11-03 04:30:00", 1.0], ["2024-11-03 05:00:00", 2.0], ["2024-11-03 05:30:00", 3.0]]),
], ids=["zoned-fall-back", "zoned-repeated-stamp", "utc"])
def test_history_in_the_declared_zone(new_york, zoned, start, end, rows):
    service = new_york[0 if zoned else 1]
    answer = get(service, HISTORY, ItemName="A", StartingTime=start, TerminalTime=end,
                 SamplingPeriod="1800000")
    assert answer.status_code == 200, answer.text
    assert answer.json() == rows


def test_the_stored_period_route_tells_the_declared_zone(new_york):
    zoned, plain = new_york
    params = dict(ItemName="A", StartingTime="2024-11-03 00:00:00",
                  TerminalTime="2024-11-03 03:00:00")
    assert get(zoned, "/mspcfit/stored-period", **params).text == (
        '{"Samples": 6, "MedianPeriod": 1800000.0, "Last": "2024-11-03 02:00:00", '
        '"TimeZone": "America/New_York"}')
    # without --timezone the answer is as before, without the field (in UTC)
    params.update(StartingTime="2024-11-03 04:00:00", TerminalTime="2024-11-03 08:00:00")
    assert get(plain, "/mspcfit/stored-period", **params).text == (
        '{"Samples": 6, "MedianPeriod": 1800000.0, "Last": "2024-11-03 07:00:00"}')


def test_a_request_stamp_of_a_skipped_hour_is_refused(new_york):
    answer = get(new_york[0], HISTORY, ItemName="A", StartingTime="2024-03-10 02:30:00",
                 TerminalTime="2024-03-10 04:00:00", SamplingPeriod="60000")
    assert (answer.status_code, answer.text.strip()) == (
        400, "StartingTime '2024-03-10 02:30:00' is no time of America/New_York: its clocks "
             "skip that hour (a daylight-saving change)")
