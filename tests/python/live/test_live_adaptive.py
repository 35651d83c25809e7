"""An adaptive model under the live monitor: its state is committed with
each cycle's rows, so that a restart, or a kill -9 of the process, goes on
from the last committed instant as an uninterrupted run does; its moves
are logged in the store with their instants."""
import json
import signal
import sqlite3
import time

import numpy as np
import pytest

import live_plant as lp
import mspcmon
from mspcmon.live import adaptive_state, store

ROWS = 1200
FAULT = (700, 1200)


def _data():
    return lp.with_fault(lp.samples(ROWS, seed=3), *FAULT)


def _adaptive(path):
    model = mspcmon.fit_adaptive(lp.samples(600, seed=1), 1, names=lp.POINTS, forgetting=0.99,
                                 refresh_every=10)
    model.save(str(path))
    return mspcmon.load(str(path))


def _stored(folder):
    db = sqlite3.connect(str(folder / "live.sqlite"))
    try:
        rows = np.array(db.execute("SELECT t2, q FROM rows ORDER BY t_ms").fetchall(),
                        dtype=float)
        state = db.execute("SELECT state FROM adaptive_state").fetchone()[0]
        moves = db.execute("SELECT t_ms, body FROM adaptive_updates ORDER BY rowid").fetchall()
    finally:
        db.close()
    return rows, json.loads(state), [(t, json.loads(body)) for t, body in moves]


def _uninterrupted(folder, x):
    """The document's model after scoring x at once, and its statistics."""
    model = mspcmon.load(str(folder / "model.json"))
    return model, model.score(x)


def _check(folder, x):
    """The stored rows scored as the model scores the whole series at
    once, the stored state its state, each move at its row's instant."""
    rows, state, moves = _stored(folder)
    # rows after the data's last are gaps: scored (NaN) and refused too
    gaps = np.full((rows.shape[0] - ROWS, x.shape[1]), np.nan)
    model, expected = _uninterrupted(folder, np.vstack([x, gaps]))
    np.testing.assert_allclose(rows[:ROWS, 0], expected["T2"][:ROWS], rtol=1e-9)
    np.testing.assert_allclose(rows[:ROWS, 1], expected["Q"][:ROWS], rtol=1e-9)
    for name in mspcmon.adaptive.COUNTS:
        assert state["state"][name] == model.state[name], name
    assert state["state"]["drift"]["tripped"]["row"] == model.state["drift"]["tripped"]["row"]
    np.testing.assert_allclose(state["state"]["moments"]["comoment"], model.moments[2],
                               rtol=1e-9)
    assert [entry["row"] for _, entry in moves] == [entry["row"] for entry in model.updates]
    assert all(t == lp.instant(entry["row"]) for t, entry in moves)
    stopped = [entry for _, entry in moves if entry["event"] == "stopped"]
    assert len(stopped) == 1 and FAULT[0] <= stopped[0]["row"] < FAULT[0] + 60
    assert not expected["updated"][FAULT[0]:].any()


def test_a_restart_goes_on_from_the_committed_state(tmp_path):
    x = _data()
    _adaptive(tmp_path / "model.json")
    w, live, clock, _ = lp.model_watch(tmp_path, x, max_rows=23)
    clock.now = lp.instant(450)
    w.cycle()
    assert w.loaded.model.state["rows_seen"] == 451
    live.close()
    # a new monitor on the same store: the state of instant 450, not the document's
    w, live, clock, _ = lp.model_watch(tmp_path, x, max_rows=23)
    assert w.loaded.model.state["rows_seen"] == 451
    clock.now = lp.instant(ROWS - 1)
    w.cycle()
    assert adaptive_state.updates(live, "plant", limit=1)[0][1]["event"] == "stopped"
    live.close()
    _check(tmp_path, x)


def test_another_document_starts_from_its_own_state(tmp_path):
    x = _data()
    _adaptive(tmp_path / "model.json")
    w, live, clock, _ = lp.model_watch(tmp_path, x, max_rows=50)
    clock.now = lp.instant(300)
    w.cycle()
    live.close()
    other = mspcmon.fit_adaptive(lp.samples(600, seed=2), 1, names=lp.POINTS)
    other.save(str(tmp_path / "model.json"))
    w, live, clock, _ = lp.model_watch(tmp_path, x, max_rows=50)
    assert w.loaded.model.state["rows_seen"] == 0
    live.close()


@pytest.fixture
def plant(tmp_path):
    service = lp.Service(tmp_path)
    x = _data()
    service.append(0, x)
    service.start()
    processes = []

    def run(settings_path):
        process = lp.watch_process(settings_path, service.host, tmp_path, "--no-dashboard")
        processes.append(process)
        return process

    yield service, x, run
    for process in processes:
        if process.poll() is None:
            process.kill()
            process.wait()
    service.stop()


def _until_row(folder, row, timeout_s=60):
    lp.wait_for(lambda: (lp.committed(folder)[1] or 0) >= lp.instant(row), timeout_s,
                "row %d committed" % row)


def test_kill_9_under_watch_resumes_with_the_state_of_an_uninterrupted_run(tmp_path, plant):
    service, x, run = plant
    _adaptive(tmp_path / "model.json")
    path = lp.settings(tmp_path, tmp_path / "model.json", service.host, speed=3000,
                       max_rows=25, wall_origin=time.time() + 2)
    first = run(path)
    _until_row(tmp_path, 300)
    first.send_signal(signal.SIGKILL)
    first.wait(timeout=10)
    assert 300 <= lp.committed(tmp_path)[0] < ROWS
    second = run(path)
    _until_row(tmp_path, ROWS - 1, timeout_s=90)
    second.terminate()
    assert second.wait(timeout=10) == 0
    _check(tmp_path, x)


def test_a_cycle_whose_commit_fails_is_scored_again_from_the_committed_state(tmp_path,
                                                                            monkeypatch):
    from mspcmon.live import watch

    x = _data()
    _adaptive(tmp_path / "model.json")
    w, live, clock, _ = lp.model_watch(tmp_path, x, max_rows=100)
    commit, failures = live.commit_cycle, []

    def full_disk_once(*args, **kwargs):
        if not failures:
            failures.append(1)
            raise sqlite3.OperationalError("database or disk is full")
        return commit(*args, **kwargs)

    monkeypatch.setattr(live, "commit_cycle", full_disk_once)
    clock.now = lp.instant(ROWS - 1)
    watch.Watcher._cycle(w)  # the first commit fails: logged, backed off
    assert failures and lp.committed(tmp_path)[0] == 0
    assert w.loaded.model.state["rows_seen"] == 0
    w.backoff_s, w.due = 0.0, 0.0
    watch.Watcher._cycle(w)
    live.close()
    _check(tmp_path, x)


def test_the_dashboard_shows_the_model_as_it_scores_now(tmp_path):
    from mspcmon.live import dashboard

    x = _data()
    _adaptive(tmp_path / "model.json")
    w, live, clock, _ = lp.model_watch(tmp_path, x, max_rows=100)
    clock.now = lp.instant(650)
    w.cycle()
    model = w.loaded.model
    assert model.state["refreshes"] > 10
    reader = store.Store(tmp_path / "live.sqlite", read_only=True)
    meta = reader.models()["plant"]
    assert meta["limits"] == model.limits and meta["adaptive"]["accepted"] > 500
    t_ms = lp.instant(640)
    shown = dashboard.instant_view(reader, "plant", meta, t_ms)
    expected = model.contributions(x[640:641], index="phi", method="rbc", level="99")[0]
    np.testing.assert_allclose(shown["contributions"], expected, rtol=1e-12)
    reader.close()
    live.close()


def test_a_late_sample_does_not_score_a_row_of_an_adaptive_model_again(tmp_path):
    x = _data()
    feed = {"x": np.array(x)}
    feed["x"][100:110, 2] = np.nan  # X3 comes in late on these rows

    def by_point(points, first_ms, last_ms, interval_ms):
        first = (first_ms - lp.START_MS) // interval_ms
        last = (last_ms - lp.START_MS) // interval_ms
        return feed["x"][first:last + 1][:, [lp.POINTS.index(p) for p in points]]

    _adaptive(tmp_path / "model.json")
    w, live, clock, _ = lp.model_watch(tmp_path, x, max_rows=50, fetch=by_point)
    clock.now = lp.instant(200)
    w.cycle()
    feed["x"] = x  # the late samples are in now
    clock.now = lp.instant(300)
    w.cycle()
    w.cycle()
    assert w.reviser.revised == 0
    assert w.loaded.model.state["rows_seen"] == 301  # each row scored once
    estimated = [r.status for r in live.rows("plant", lp.instant(100), lp.instant(109))]
    assert estimated == [store.ESTIMATED] * 10
    live.close()
