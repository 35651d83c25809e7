"""The live monitor against our history service, as a process: a kill -9
mid-run and a history outage lose no row and score none twice; the windows
it keeps cycle by cycle are those of the whole series. In-process: a point
whose feed stops is missing past its last stored sample, not held."""
import json
import signal
import sqlite3
import time

import numpy as np
import pytest

import live_plant as lp
import mspcmon
from mspcmon import alarm_windows
from mspcmon.live import settings as live_settings, store, watch

ROWS = 1500
FAULT = (700, 760)


def _stored(folder):
    db = sqlite3.connect(str(folder / "live.sqlite"))
    try:
        rows = db.execute("SELECT t_ms, status, t2, q, phi99, alarm FROM rows ORDER BY t_ms"
                          ).fetchall()
        found = db.execute("SELECT number, first_ms, last_ms, detail FROM windows "
                           "ORDER BY number").fetchall()
    finally:
        db.close()
    return rows, found


def _check_rows(folder, model, x):
    """Every instant of the data once, scored as the model scores the whole
    matrix; the windows those of the whole series."""
    rows, found = _stored(folder)
    last = lp.START_MS + (ROWS - 1) * lp.INTERVAL_MS
    instants = [r[0] for r in rows if r[0] <= last]
    assert instants == [lp.START_MS + i * lp.INTERVAL_MS for i in range(ROWS)]
    expected = model.score(x)
    got = np.array([r[2:5] for r in rows[:ROWS]], dtype=float)
    np.testing.assert_allclose(got[:, 0], expected["T2"], rtol=1e-9)
    np.testing.assert_allclose(got[:, 1], expected["Q"], rtol=1e-9)
    np.testing.assert_allclose(got[:, 2], expected["phi99"], rtol=1e-9)
    flags = expected["phi99"] > model.limits["phi"]["99"]
    batch = alarm_windows.alarm_windows(flags)
    kept = [(int((w[1] - lp.START_MS) // lp.INTERVAL_MS),
             int((w[2] - lp.START_MS) // lp.INTERVAL_MS) + 1) for w in found
            if w[2] <= last]
    assert kept == batch
    faulty = [w for w in found if w[1] <= lp.START_MS + FAULT[1] * lp.INTERVAL_MS
              and w[2] >= lp.START_MS + FAULT[0] * lp.INTERVAL_MS]
    assert len(faulty) == 1
    assert json.loads(faulty[0][3])["onset_top"][0]["name"] == "X4"
    _check_alarms(folder, [w[0] for w in found])


def _check_alarms(folder, windows):
    """Each alarm's changes once, in order, whatever stopped the watcher:
    one "opened" per alarm, one told event per told change, and its
    windows among the stored ones."""
    db = sqlite3.connect(str(folder / "live.sqlite"))
    try:
        opened = db.execute("SELECT number, COUNT(*) FROM alarm_changes WHERE kind = 'opened'"
                            " GROUP BY number").fetchall()
        told = db.execute("SELECT COUNT(*) FROM alarm_changes WHERE told = 1").fetchone()[0]
        events = db.execute("SELECT COUNT(*) FROM events").fetchone()[0]
        details = [json.loads(d) for d, in db.execute("SELECT detail FROM alarms")]
    finally:
        db.close()
    assert opened and all(count == 1 for _, count in opened)
    assert told == events
    assert all(set(d["windows"]) <= set(windows) for d in details)


@pytest.fixture
def plant(tmp_path):
    service = lp.Service(tmp_path)
    x = lp.with_fault(lp.samples(ROWS, seed=3), *FAULT)
    service.append(0, x)
    service.start()
    model = lp.train(tmp_path / "model.json")
    processes = []

    def run(settings_path):
        process = lp.watch_process(settings_path, service.host, tmp_path, "--no-dashboard")
        processes.append(process)
        return process

    yield service, model, x, run
    for process in processes:
        if process.poll() is None:
            process.kill()
            process.wait()
    service.stop()


def _until_row(folder, row, timeout_s=60):
    lp.wait_for(lambda: (lp.committed(folder)[1] or 0) >= lp.START_MS + row * lp.INTERVAL_MS,
                timeout_s, "row %d committed" % row)


def _finish(process, folder, model, x):
    """Lets `process` reach the last row, stops it and checks the store."""
    _until_row(folder, ROWS - 1, timeout_s=90)
    process.terminate()
    assert process.wait(timeout=10) == 0
    _check_rows(folder, model, x)


def test_kill_9_mid_run_loses_no_row_and_scores_none_twice(tmp_path, plant):
    service, model, x, run = plant
    # 300 rows a second on the simulated clock from two seconds on (once
    # the process is up), 25 rows a commit: the kill lands mid-run.
    path = lp.settings(tmp_path, tmp_path / "model.json", service.host, speed=3000,
                       max_rows=25, wall_origin=time.time() + 2)
    first = run(path)
    _until_row(tmp_path, 400)
    first.send_signal(signal.SIGKILL)
    first.wait(timeout=10)
    before = lp.committed(tmp_path)[0]
    assert 400 <= before < ROWS
    _finish(run(path), tmp_path, model, x)
    events = [json.loads(line) for line in (tmp_path / "events.jsonl").read_text().splitlines()]
    assert {(e["window"], e["event"]) for e in events} >= {(1, "opened")}


def test_history_outage_is_retried_and_caught_up(tmp_path, plant):
    service, model, x, run = plant
    path = lp.settings(tmp_path, tmp_path / "model.json", service.host, speed=2000,
                       max_rows=50, wall_origin=time.time() + 2)
    process = run(path)
    _until_row(tmp_path, 200)
    service.stop()
    log = tmp_path / "watch.log"
    lp.wait_for(lambda: "history unavailable, retrying in" in log.read_text(), 20,
                "the outage logged")
    stalled = lp.committed(tmp_path)[0]
    time.sleep(1.5)
    assert lp.committed(tmp_path)[0] == stalled  # nothing made up while it is down
    service.start()
    _finish(process, tmp_path, model, x)
    assert "retrying in 2 s" in log.read_text()  # the back-off doubles


@pytest.mark.parametrize("revision_rows", [0, 1000], ids=["revision off", "revised"])
def test_a_late_point_is_missing_past_its_last_sample_and_no_row_is_scored_twice(
        tmp_path, monkeypatch, revision_rows):
    import config

    x = lp.samples(200, seed=5)
    early = np.array(x[:160])
    early[100:, 3] = np.nan  # X4's feed stops after row 99; the others go on to row 159
    service = lp.Service(tmp_path)
    service.append(0, early)
    service.start()
    try:
        monkeypatch.setattr(config, "_VOR_IP", service.host)
        lp.train(tmp_path / "model.json")
        live = store.Store(tmp_path / "live.sqlite", 30.0)
        settings = live_settings.ModelSettings("plant", str(tmp_path / "model.json"), lp.POINTS,
                                       lp.INTERVAL_MS, 1.0, start_ms=lp.START_MS,
                                       lateness_s=30, revision_rows=revision_rows)
        clock = lp.FixedClock(lp.instant(150) + 30000)
        w = watch.ModelWatch(settings, live, clock)
        assert w.cycle() == 151  # rows 0 .. 150: older than the allowance
        service.append(100, x[100:200])  # X4's samples come in late, the rest goes on
        clock.now = lp.instant(199) + 30000
        assert w.cycle() == 49
        clock.now = lp.instant(209) + 30000  # nothing stored past row 199
        assert w.cycle() == 10
    finally:
        service.stop()
    rows = live.rows("plant")
    assert [r.t_ms for r in rows] == [lp.instant(i) for i in range(210)]
    model = mspcmon.from_document((tmp_path / "model.json").read_text(encoding="utf-8"))
    if revision_rows:
        # Rows 100 .. 150 are scored again once X4's samples are stored, as
        # the model scores the complete data; the gaps past row 199 stay.
        assert [r.status for r in rows] == [store.SCORED] * 200 + [store.GAP] * 10
        expected = model.score(x)
        np.testing.assert_allclose([r.q for r in rows[:200]], expected["Q"], rtol=1e-9)
        np.testing.assert_allclose([r.t2 for r in rows[:200]], expected["T2"], rtol=1e-9)
        assert sorted(live.revision_book().revised("plant", lp.instant(0), lp.instant(209))) \
            == [lp.instant(i) for i in range(100, 151)]
        return
    assert [r.status for r in rows] == ([store.SCORED] * 100 + [store.ESTIMATED] * 51
                                        + [store.SCORED] * 49 + [store.GAP] * 10)
    assert all(np.isnan(r.x[3]) for r in rows[100:151])
    # Rows 100 .. 150 are scored from X1 .. X3 alone and stay so once X4 comes in.
    seen = np.array(x)
    seen[100:151, 3] = np.nan
    expected = model.score(seen)
    np.testing.assert_allclose([r.q for r in rows[:200]], expected["Q"], rtol=1e-9)
    np.testing.assert_allclose([r.t2 for r in rows[:200]], expected["T2"], rtol=1e-9)
    held = np.array(x[100:151])
    held[:, 3] = x[99, 3]  # what the history answers for X4 there
    assert not np.allclose([r.q for r in rows[100:151]], model.score(held)["Q"], rtol=1e-3)


def test_a_service_without_the_route_is_not_asked_again_and_its_values_stand(
        tmp_path, monkeypatch, capsys):
    import config
    from stub_server import Answer, StubServer

    x = lp.samples(20)
    lp.train(tmp_path / "model.json")
    live = store.Store(tmp_path / "live.sqlite", 30.0)
    settings = live_settings.ModelSettings("plant", str(tmp_path / "model.json"), lp.POINTS,
                                   lp.INTERVAL_MS, 1.0, start_ms=lp.START_MS, lateness_s=0)
    clock = lp.FixedClock(lp.instant(9))
    with StubServer(default=Answer(status=404, body=b"not found")) as stub:
        monkeypatch.setattr(config, "_VOR_IP", stub.host)
        w = watch.ModelWatch(settings, live, clock, fetch=lp.FakeHistory(x),
                             last_stored=watch.last_stored_instants)
        assert w.cycle() == 10
        clock.now = lp.instant(19)
        assert w.cycle() == 10
    assert len(stub.requests) == 1
    assert "does not tell where the points' samples end" in capsys.readouterr().err
    assert [r.status for r in live.rows("plant")] == [store.SCORED] * 20
