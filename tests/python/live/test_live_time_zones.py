"""`watch` follows a history kept in a zone's clocks: our service started
with `serve --timezone ZONE` over samples imported with `import --timezone
ZONE`, or a history in local time that declares nothing and the watch
settings' "timezone". The rows are stored by their true instants (UTC), as
measured, and an injected fault's window opens at the same instant as on a
history in UTC.

The local stamps are worked out by hand: the plant's row 0 is 2024-01-01
00:00:00 UTC, which is 2023-12-31 19:00:00 in New York (EST, UTC-5 in
winter) and 2024-01-01 08:00:00 in Shanghai (CST, UTC+8 all year). The
fall-back night of New York: 2024-11-03 01:00 to 01:59 comes twice, first
EDT (05:00 to 05:59 UTC), then EST (06:00 to 06:59 UTC); 02:00 EST is 07:00
UTC."""
import calendar
import datetime
import subprocess

import numpy as np
import pytest

import live_plant as lp
from service_fixture import csv_text, service_binary, start_service

ROWS = 60
FAULT_ROW = 30
UTC0 = datetime.datetime(2024, 1, 1)  # the plant's row 0, lp.START_MS
# 2024-11-03 04:00:00 UTC = 00:00:00 EDT, the first row of the fall-back night
FALL_BACK_MS = 1730606400000
TEN_MIN_MS = 600000


def local_rows(x, hours, first=UTC0, step=datetime.timedelta(milliseconds=lp.INTERVAL_MS)):
    """CSV rows of x, stamped in the clocks of a zone `hours` off UTC."""
    return [((first + i * step + datetime.timedelta(hours=hours)).strftime("%Y-%m-%d %H:%M:%S"),)
            + tuple(float(v) for v in row) for i, row in enumerate(x)]


def serve(folder, rows, zone=None, import_zone=None):
    """Our service over the rows imported (with --timezone import_zone when
    given) and serving with --timezone zone when given."""
    folder.mkdir()
    csv_path, store = folder / "plant.csv", folder / "plant.sqlite"
    csv_path.write_text(csv_text(lp.POINTS, rows), encoding="utf-8")
    args = [str(service_binary()), "import", "--store", str(store), "--csv", str(csv_path)]
    done = subprocess.run(args + ([] if import_zone is None else ["--timezone", import_zone]),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return start_service(folder, store, extra_args=[] if zone is None else ["--timezone", zone])


def plant():
    return lp.with_fault(lp.samples(ROWS, seed=3), FAULT_ROW, ROWS)


def watched(folder, monkeypatch, service, x, **options):
    """(ModelWatch, Store, FixedClock) of the plant against `service`."""
    import config

    from mspcmon.live import watch

    monkeypatch.setattr(config, "_VOR_IP", service.host)
    folder.mkdir(exist_ok=True)
    w, live, clock, _ = lp.model_watch(folder, x, fetch=watch.fetch_history, **options)
    return w, live, clock


def run_plant(folder, monkeypatch, service, x, **options):
    """Watches rows 0 to 29, then 30 to 59; returns the Store."""
    w, live, clock = watched(folder, monkeypatch, service, x, **options)
    try:
        clock.now = lp.instant(FAULT_ROW - 1)
        assert w.cycle() == FAULT_ROW
        clock.now = lp.instant(ROWS - 1)
        assert w.cycle() == ROWS - FAULT_ROW
    finally:
        service.stop()
    return live


def assert_measured(live, x, first_ms=lp.START_MS, interval_ms=lp.INTERVAL_MS):
    rows = live.rows("plant")
    assert [r.t_ms for r in rows] == [first_ms + i * interval_ms for i in range(len(x))]
    assert [r.status for r in rows] == [0] * len(x)  # scored, none estimated, no gap
    np.testing.assert_array_equal([r.x for r in rows], x)


@pytest.fixture(scope="module")
def utc_windows(tmp_path_factory):
    """The windows of the plant watched on a history in UTC."""
    folder = tmp_path_factory.mktemp("utc")
    x = plant()
    monkeypatch = pytest.MonkeyPatch()
    try:
        live = run_plant(folder / "watch", monkeypatch, serve(folder / "service",
                                                              local_rows(x, 0)), x)
    finally:
        monkeypatch.undo()
    assert_measured(live, x)
    windows = lp.kept_windows(live)
    assert windows and windows[0][0] == FAULT_ROW  # the fault's first row
    return windows


@pytest.mark.parametrize("zone, hours", [("America/New_York", -5), ("Asia/Shanghai", 8)],
                         ids=["utc-5", "utc+8"])
def test_a_history_declaring_its_zone_is_watched_at_true_instants(
        tmp_path, monkeypatch, capsys, utc_windows, zone, hours):
    x = plant()
    service = serve(tmp_path / "service", local_rows(x, hours), zone=zone, import_zone=zone)
    live = run_plant(tmp_path / "watch", monkeypatch, service, x)
    assert_measured(live, x)
    assert lp.kept_windows(live) == utc_windows
    assert "the history's stamps are in %s, as the history service declares" % zone \
        in capsys.readouterr().err


def test_a_history_in_local_time_is_told_far_from_now_then_followed_by_its_setting(
        tmp_path, monkeypatch, capsys, utc_windows):
    # a historian in New York's clocks that declares no zone
    x = plant()
    rows = local_rows(x, -5)
    service = serve(tmp_path / "service", rows)
    w, live, clock = watched(tmp_path / "unset", monkeypatch, service, x)
    try:
        clock.now = lp.instant(FAULT_ROW - 1)
        w.cycle()
        clock.now = lp.instant(ROWS - 1)
        w.cycle()
    finally:
        service.stop()
    err = capsys.readouterr().err
    # the newest sample, 2023-12-31 19:09:50 read as UTC, 5 h behind row 59
    assert err.count("is 5 h 00 min behind now") == 1, err
    assert "(2023-12-31 19:09:50, read in UTC)" in err
    assert "UTC-05:00" in err and "set 'timezone'" in err
    assert {r.status for r in live.rows("plant")} == {2}  # gaps, but said
    service = serve(tmp_path / "service-again", rows)
    live = run_plant(tmp_path / "set", monkeypatch, service, x, timezone="America/New_York")
    assert_measured(live, x)
    assert lp.kept_windows(live) == utc_windows
    assert "behind now" not in capsys.readouterr().err


def test_a_setting_that_contradicts_the_declared_zone_is_refused_naming_both(
        tmp_path, monkeypatch, capsys):
    x = plant()
    service = serve(tmp_path / "service", local_rows(x, 8), zone="Asia/Shanghai",
                    import_zone="Asia/Shanghai")
    w, live, clock = watched(tmp_path / "watch", monkeypatch, service, x,
                             timezone="America/New_York")
    try:
        clock.now = lp.instant(ROWS - 1)
        assert w.cycle() == 0
    finally:
        service.stop()
    assert ("its 'timezone' is 'America/New_York', but the history service declares its "
            "stamps in 'Asia/Shanghai'") in capsys.readouterr().err
    assert live.rows("plant") == []


@pytest.mark.parametrize("nows", [
    # rows 14 and 16 (06:20 and 06:40 UTC) are 01:20 and 01:40 EST, the
    # second pass: a span ends there, then one starts and ends there
    [14, 16, 24],
    [24],
], ids=["spans-ending-and-starting-in-the-second-pass", "one-span-over-the-night"])
def test_a_fall_back_night_is_watched_at_each_instant_once(tmp_path, monkeypatch, nows):
    # 25 rows every 10 min from 00:00 EDT (04:00 UTC) to 03:00 EST (08:00 UTC)
    x = lp.samples(25, seed=5)
    rows = local_rows(x, 0, datetime.datetime(2024, 11, 3, 4),
                      datetime.timedelta(milliseconds=TEN_MIN_MS))
    # stamped by hand in New York's clocks: -4 h up to 05:50 UTC, -5 h from 06:00
    for i, row in enumerate(rows):
        utc = datetime.datetime(2024, 11, 3, 4) + i * datetime.timedelta(minutes=10)
        local = utc - datetime.timedelta(hours=4 if i < 12 else 5)
        rows[i] = (local.strftime("%Y-%m-%d %H:%M:%S"),) + row[1:]
    assert [r[0][11:16] for r in rows[10:15]] == ["01:40", "01:50", "01:00", "01:10", "01:20"]
    service = serve(tmp_path / "service", rows, zone="America/New_York",
                    import_zone="America/New_York")
    w, live, clock = watched(tmp_path / "watch", monkeypatch, service, x,
                             interval_ms=TEN_MIN_MS)
    w.settings.start_ms = FALL_BACK_MS
    try:
        for row in nows:
            clock.now = FALL_BACK_MS + row * TEN_MIN_MS
            w.cycle()
    finally:
        service.stop()
    assert_measured(live, x, FALL_BACK_MS, TEN_MIN_MS)


def test_a_models_timezone_overrides_the_top_level_one(tmp_path):
    from mspcmon.live import settings

    parsed = settings.parse({"timezone": "Asia/Shanghai", "models": [
        {"name": "a", "document": "m.json", "interval_ms": 1000, "timezone": "America/New_York"},
        {"name": "b", "document": "m.json", "interval_ms": 1000}]}, str(tmp_path))
    assert [m.timezone for m in parsed.models] == ["America/New_York", "Asia/Shanghai"]
    unset = settings.parse({"models": [{"name": "a", "document": "m.json",
                                        "interval_ms": 1000}]}, str(tmp_path))
    assert unset.models[0].timezone is None  # the service's zone, or UTC


def utc_ms(text):
    return calendar.timegm(datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S").timetuple()) \
        * 1000


@pytest.mark.parametrize("zone, utc, local", [
    ("America/New_York", "2024-01-01 05:00:00", "2024-01-01 00:00:00"),
    ("America/New_York", "2024-11-03 05:30:00", "2024-11-03 01:30:00"),  # EDT, first pass
    ("America/New_York", "2024-11-03 06:30:00", "2024-11-03 01:30:00"),  # EST, second pass
    ("America/New_York", "2024-03-10 07:00:00", "2024-03-10 03:00:00"),  # after 02:00 skipped
    ("Asia/Shanghai", "2024-01-01 00:00:00", "2024-01-01 08:00:00"),
    ("Asia/Kolkata", "2024-01-01 00:00:00", "2024-01-01 05:30:00"),
])
def test_stamps_are_written_in_the_zones_clocks(zone, utc, local):
    from mspcmon.live import clock

    assert clock.stamp(utc_ms(utc), clock.time_zone(zone)) == local
    assert clock.stamp(utc_ms(utc) + 500, clock.time_zone(zone)) == local + ".500"


@pytest.mark.parametrize("latest, instant", [
    (None, "2024-11-03 05:30:00"),                 # a repeated hour: its first pass
    ("2024-11-03 06:29:59", "2024-11-03 05:30:00"),  # the second pass is not yet
    ("2024-11-03 06:30:00", "2024-11-03 06:30:00"),  # the second pass, at or before latest
])
def test_a_stamp_of_a_repeated_hour_reads_as_its_first_pass_unless_told(latest, instant):
    from mspcmon.live import clock

    zone = clock.time_zone("America/New_York")
    assert clock.parse("2024-11-03 01:30:00", zone,
                       None if latest is None else utc_ms(latest)) == utc_ms(instant)
    assert clock.reads_back(utc_ms("2024-11-03 05:30:00"), zone)
    assert not clock.reads_back(utc_ms("2024-11-03 06:30:00"), zone)
