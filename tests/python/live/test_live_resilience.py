"""The watcher keeps watching: no stored state, reloaded file, peer or
store file stops its loop or holds it longer than its bound; a failure is a
log line and a retry, and the other models go on."""
import re
import time

import numpy as np
import pytest

import live_plant as lp
import mspcmon
from mspcmon import alarm_windows

_row = lp.instant


def _batch(w, x, min_rows, merge_gap):
    model = w.loaded.model
    flags = model.score(x)["phi99"] > model.limits["phi"]["99"]
    return alarm_windows.alarm_windows(flags, min_rows, merge_gap)


def test_a_window_open_longer_than_the_retention_keeps_its_rows_across_a_restart(tmp_path):
    x = lp.with_fault(lp.samples(420, seed=5), 40, 200)  # 160 rows of alarm
    # 36 rows of retention (6 minutes at 10 s), cycles of 7 rows
    w, live, clock, _ = lp.model_watch(tmp_path, x, max_rows=7, retention_days=0.1 / 24)
    clock.now = _row(150)
    w.cycle()
    open_window = live.open_window("plant")
    assert open_window is not None and open_window.first_ms <= _row(40)
    assert live.rows("plant")[0].t_ms <= open_window.first_ms  # none of its rows cut
    live.close()
    w, live, clock, _ = lp.model_watch(tmp_path, x, max_rows=7, retention_days=0.1 / 24)
    clock.now = _row(259)
    w.cycle()
    batch = _batch(w, x[:260], 5, 5)
    assert lp.kept_windows(live) == batch
    assert any(a <= 40 and b >= 200 for a, b in batch)
    clock.now = _row(419)
    w.cycle()
    # once no later window can join it, retention takes its rows again
    assert [r.t_ms for r in live.rows("plant")] == [_row(i) for i in range(419 - 36, 420)]


def _by_name(x):
    """A fake history of the plant's columns of `x`, answering the points asked."""
    def fetch(points, first_ms, last_ms, interval_ms):
        first, last = (first_ms - lp.START_MS) // interval_ms, (last_ms - lp.START_MS) // interval_ms
        return x[first:last + 1][:, [lp.POINTS.index(p) for p in points]]
    return fetch


def _deep(path):
    path.write_text("[" * 200000 + "]" * 200000, encoding="utf-8")


def _other_points(path):
    mspcmon.fit(lp.samples(400, seed=9)[:, :3], 1, names=["X1", "X2", "Y9"]).save(str(path))


@pytest.mark.parametrize("replace, message", [
    (lambda folder: _deep(folder / "model.json"), "nested too deeply"),
    (lambda folder: _deep(folder / "model.companion.json"), "nested too deeply"),
    (lambda folder: _other_points(folder / "model.json"), "not in the model: X3, X4"),
], ids=["deep document", "deep companion", "other points than the settings'"])
def test_a_replaced_model_that_does_not_fit_is_refused_and_the_old_one_kept(
        tmp_path, capsys, replace, message):
    lp.train(tmp_path / "model.json", names=lp.POINTS)
    x = lp.samples(60)
    w, live, clock, _ = lp.model_watch(tmp_path, x)
    clock.now = _row(10)
    w.cycle()
    old = w.loaded.digest
    replace(tmp_path)
    clock.now = _row(20)
    assert w.cycle() == 10
    err = capsys.readouterr().err
    assert "the previous model stays" in err and message in err
    assert w.loaded.digest == old and live.last_instant("plant") == _row(20)


def test_a_model_on_other_points_is_switched_to_where_the_settings_name_none(tmp_path, capsys):
    lp.train(tmp_path / "model.json", names=lp.POINTS)
    x = lp.with_fault(lp.samples(120), 10, 40)
    w, live, clock, _ = lp.model_watch(tmp_path, x, points=None, fetch=_by_name(x))
    clock.now = _row(25)  # a window open on X1 .. X4
    w.cycle()
    assert live.open_window("plant") is not None
    new = mspcmon.fit(lp.samples(400, seed=9)[:, [0, 1, 3]], 1, names=["X1", "X2", "X4"])
    new.save(str(tmp_path / "model.json"))
    new = mspcmon.load(str(tmp_path / "model.json"))  # as the monitor reads it
    clock.now = _row(60)
    assert w.cycle() == 35
    assert "its points are now X1, X2, X4 (were X1, X2, X3, X4)" in capsys.readouterr().err
    rows = live.rows("plant", _row(26))
    assert all(len(r.x) == 3 for r in rows)
    np.testing.assert_allclose([r.q for r in rows], new.score(x[26:61][:, [0, 1, 3]])["Q"],
                               rtol=1e-9)
    first = live.windows("plant")[-1]
    assert first.first_ms <= _row(10) and first.closed  # closed at the switch
    live.close()
    w, live, clock, _ = lp.model_watch(tmp_path, x, points=None, fetch=_by_name(x))  # restart
    clock.now = _row(119)
    assert w.cycle() == 59
    assert "its points are now" not in capsys.readouterr().err
    assert all(len(r.x) == 3 for r in live.rows("plant", _row(26)))


@pytest.mark.parametrize("status, body, turned_off", [
    (500, b"internal error", False),
    (503, b"reopening the store", False),
    (502, b"bad gateway", False),
    (404, b"no route for GET /mspcfit/stored-period", True),
], ids=["500", "503", "502", "404 of the route"])
def test_only_a_404_of_the_stored_period_route_turns_late_detection_off(
        tmp_path, monkeypatch, capsys, status, body, turned_off):
    import config
    from stub_server import Answer, StubServer

    from mspcmon.live import watch

    x = lp.samples(20)
    last = b'{"First": "2024-01-01 00:00:00", "Last": "2024-01-01 00:03:10"}'  # row 19
    with StubServer([Answer(status=status, body=body)], default=Answer(body=last)) as stub:
        monkeypatch.setattr(config, "_VOR_IP", stub.host)
        w, live, clock, _ = lp.model_watch(tmp_path, x)
        w.last_stored = watch.last_stored_instants
        clock.now = _row(9)
        committed = w.cycle()
        err = capsys.readouterr().err
        if turned_off:
            assert committed == 10 and w.last_stored is None
            assert "does not tell where the points' samples end" in err
        else:
            assert committed == 0 and w.last_stored is not None
            assert "history unavailable, retrying in 1 s" in err and "status %d" % status in err
            w.due = 0.0
            assert w.cycle() == 10
            assert len(stub.requests) == 1 + len(lp.POINTS)
    assert [r.t_ms for r in live.rows("plant")] == [_row(i) for i in range(10)]


@pytest.mark.parametrize("interval_ms", [500, 1500, 250, 10000])
def test_an_interval_off_the_whole_second_is_fetched_at_its_own_instants(
        tmp_path, monkeypatch, interval_ms):
    import config

    from mspcmon.live import watch

    x = lp.samples(40, seed=4)
    service = lp.Service(tmp_path)
    service.append(0, x, interval_ms=interval_ms)
    service.start()
    try:
        monkeypatch.setattr(config, "_VOR_IP", service.host)
        w, live, clock, _ = lp.model_watch(tmp_path, x, interval_ms=interval_ms,
                                           fetch=watch.fetch_history)
        clock.now = lp.START_MS + 29 * interval_ms
        assert w.cycle() == 30
        clock.now = lp.START_MS + 39 * interval_ms
        assert w.cycle() == 10
    finally:
        service.stop()
    rows = live.rows("plant")
    assert [r.t_ms for r in rows] == [lp.START_MS + i * interval_ms for i in range(40)]
    np.testing.assert_array_equal([r.x for r in rows], x)  # each instant's own samples
    assert [r.status for r in rows] == [0] * 40


@pytest.mark.parametrize("behaviour", ["never_answers", "half_then_silent"])
def test_a_silent_history_holds_the_loop_no_longer_than_its_bound_and_others_go_on(
        tmp_path, monkeypatch, capsys, behaviour):
    import config
    import loopback_server

    from mspcmon.live import alarms, clock as live_clock, settings as live_settings, store, watch

    lp.train(tmp_path / "model.json")
    live = store.Store(tmp_path / "live.sqlite")

    def settings(name, timeout_s):
        return live_settings.ModelSettings(
            name, str(tmp_path / "model.json"), lp.POINTS, lp.INTERVAL_MS, 0.05,
            start_ms=lp.START_MS, lateness_s=0, rule=alarms.Rule(), fetch_timeout_s=timeout_s)

    # the plant's clock: 10 rows a second from now on
    ticking = live_clock.ScaledClock(lp.START_MS, time.time(), 100)
    with loopback_server.LoopbackServer(getattr(loopback_server, behaviour)) as server:
        monkeypatch.setattr(config, "_VOR_IP", server.host)
        stalled = watch.ModelWatch(settings("stalled", 0.3), live, ticking)
        going = watch.ModelWatch(settings("going", 30.0), live, ticking,
                                 fetch=lp.FakeHistory(lp.samples(1000)))
        cycles = []
        real_cycle = going.cycle
        going.cycle = lambda: cycles.append(real_cycle())
        watch.Watcher([stalled, going], live).run(cycles=30)
        attempts = server.connections
    err = capsys.readouterr().err
    assert "model stalled: history unavailable, retrying in 1 s: the history has not " \
           "answered within 0.3 s (fetch_timeout_s)" in err
    assert "has not ended yet" in err  # the held request is not asked again meanwhile
    assert attempts == 1
    assert live.last_instant("stalled") is None
    # every round but those of the stalled model alone (its back-offs) ran a cycle
    assert len(cycles) >= 25 and sum(cycles) == live.row_count("going") > 0


def _backup_of_ten_rows(folder):
    """A store of the plant's rows 0 .. 9, as a restored backup would be."""
    folder.mkdir()
    w, live, clock, _ = lp.model_watch(folder, lp.samples(60))
    clock.now = _row(9)
    w.cycle()
    live.close()
    return folder / "live.sqlite"


@pytest.mark.parametrize("how", ["deleted", "replaced"])
def test_a_store_deleted_or_replaced_while_running_is_reopened_at_the_next_round(
        tmp_path, capsys, how):
    import os
    import sqlite3

    from mspcmon.live import store, watch

    w, live, clock, _ = lp.model_watch(tmp_path, lp.samples(60))
    watcher = watch.Watcher([w], live)
    clock.now = _row(19)
    watcher.run(cycles=1)
    path = tmp_path / "live.sqlite"
    if how == "deleted":
        os.remove(str(path))
    else:
        os.replace(str(_backup_of_ten_rows(tmp_path / "backup")), str(path))
    clock.now = _row(39)
    w.due = 0.0
    watcher.run(cycles=1)
    assert re.search("the store %s was %s.* while the watcher ran: opened the file now there"
                     % (re.escape(str(path)), how), capsys.readouterr().err)
    live.close()
    reader = store.Store(path, read_only=True)  # what a reader of the path sees
    assert [r.t_ms for r in reader.rows("plant")] == [_row(i) for i in range(40)]
    assert reader.models()["plant"]["names"] == lp.POINTS
    reader.close()
    db = sqlite3.connect(str(path))
    assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    db.close()


def test_a_store_replaced_by_a_file_that_is_no_store_stops_the_watcher_naming_it(tmp_path):
    import os

    from mspcmon.live import watch

    w, live, clock, _ = lp.model_watch(tmp_path, lp.samples(60))
    watcher = watch.Watcher([w], live)
    clock.now = _row(19)
    watcher.run(cycles=1)
    path = tmp_path / "live.sqlite"
    os.remove(str(path))
    path.write_bytes(b"this is not a store\n" * 200)
    with pytest.raises(watch.StoreLost, match="cannot be opened again.*stopping") as caught:
        watcher.run(cycles=1)
    assert str(path) in str(caught.value)


def test_an_unexpected_failure_of_one_models_cycle_is_logged_and_the_others_go_on(
        tmp_path, capsys):
    from mspcmon.live import alarms, settings as live_settings, store, watch

    lp.train(tmp_path / "model.json")
    live = store.Store(tmp_path / "live.sqlite")

    def model(name):
        settings = live_settings.ModelSettings(
            name, str(tmp_path / "model.json"), lp.POINTS, lp.INTERVAL_MS, 0.0,
            start_ms=lp.START_MS, lateness_s=0, rule=alarms.Rule())
        return watch.ModelWatch(settings, live, lp.FixedClock(lp.START_MS + 100 * lp.INTERVAL_MS),
                                fetch=lp.FakeHistory(lp.samples(200)))

    failing, going = model("failing"), model("going")

    def broken():
        raise RuntimeError("a fault of this model alone")

    failing.cycle = broken
    watch.Watcher([failing, going], live).run(cycles=1)
    err = capsys.readouterr().err
    assert "model failing: the cycle failed, retrying in 1 s: RuntimeError: a fault of this " \
        "model alone" in err
    assert live.row_count("going") > 0
