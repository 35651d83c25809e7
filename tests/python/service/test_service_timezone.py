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
