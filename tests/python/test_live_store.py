"""The live monitor against our history service, as a process: a kill -9
mid-run and a history outage lose no row and score none twice; the windows
it keeps cycle by cycle are those of the whole series."""
import json
import signal
import sqlite3
import time

import numpy as np
import pytest

import live_plant as lp
from mspcmon import windows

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
    batch = windows.alarm_windows(flags)
    kept = [(int((w[1] - lp.START_MS) // lp.INTERVAL_MS),
             int((w[2] - lp.START_MS) // lp.INTERVAL_MS) + 1) for w in found
            if w[2] <= last]
    assert kept == batch
    faulty = [w for w in found if w[1] <= lp.START_MS + FAULT[1] * lp.INTERVAL_MS
              and w[2] >= lp.START_MS + FAULT[0] * lp.INTERVAL_MS]
    assert len(faulty) == 1
    assert json.loads(faulty[0][3])["onset_top"][0]["name"] == "X4"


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
