"""The watch cycle with the sensor checks beside the model (a frozen sensor
named as such, the checks' state resumed after a restart) and with a
model per operating mode (each row scored by its mode's model only, the
hold carried across cycles and restarts)."""
import sys

import numpy as np
import pytest

import live_plant as lp
import mspcmon
from mspcmon import sensor_checks
from mspcmon.live import alarms, settings as live_settings, store, watch
from mspcmon.mode_rule import NO_MODE, TRANSITION
from repo_paths import BENCH


def _watch(tmp_path, x, name="plant", points=lp.POINTS, document="model.json"):
    live = store.Store(tmp_path / "live.sqlite")
    settings = live_settings.ModelSettings(name, str(tmp_path / document), points,
                                           lp.INTERVAL_MS, 1.0, start_ms=lp.START_MS,
                                           lateness_s=0.0, rule=alarms.Rule())
    clock = lp.FixedClock(lp.START_MS)
    return watch.ModelWatch(settings, live, clock, fetch=lp.FakeHistory(x)), live, clock


@pytest.fixture
def frozen_plant(tmp_path):
    """A model with its sensor checks beside it, and rows where X2 holds
    its reading of row 199 from row 200 on."""
    lp.train(tmp_path / "model.json", names=lp.POINTS)
    training = lp.samples(600, seed=1)
    checks = sensor_checks.learn(training, names=lp.POINTS)
    document = (tmp_path / "model.json").read_text()
    sensor_checks.write(checks.bound_to(document), tmp_path / "model.sensors.json")
    x = lp.samples(320, seed=4)
    x[200:, 1] = x[199, 1]
    return x, int(checks.limits["frozen_rows"][1])


def _run(tmp_path, x, stops, restart_at=None):
    """Cycles up to each row of `stops`; a new watcher (a restart, the store
    opened again) before the cycle at `restart_at`."""
    w, live, clock = _watch(tmp_path, x)
    for stop in stops:
        if stop == restart_at:
            live.close()
            w, live, clock = _watch(tmp_path, x)
        clock.now = lp.instant(stop)
        w.cycle()
    return live


def _sensor_alarms(live, point):
    return [a for a in live.alarm_book().alarms() if a.model == "plant/" + point]


def _told(live, model):
    return live.events(model)


def test_load_gives_the_model_with_its_sensor_checks(tmp_path, frozen_plant):
    model = mspcmon.load(str(tmp_path / "model.json"))
    assert model.sensor_checks is not None
    assert model.sensor_checks.names == tuple(lp.POINTS)
    (tmp_path / "model.sensors.json").unlink()
    assert mspcmon.load(str(tmp_path / "model.json")).sensor_checks is None


def test_a_frozen_sensor_is_named_frozen_since_its_run_began(tmp_path, frozen_plant):
    x, frozen_rows = frozen_plant
    live = _run(tmp_path, x, [150, 260])
    found = _sensor_alarms(live, "X2")
    assert len(found) == 1
    alarm = found[0]
    assert alarm.top == ["X2 frozen"]
    # the run of equal readings begins at row 199; it is frozen once it is
    # frozen_rows readings long
    assert alarm.since_ms == lp.instant(199)
    assert alarm.opened_ms == lp.instant(199 + frozen_rows - 1)
    told = [body for kind, _, body in _told(live, "plant/X2") if kind == "opened"]
    assert len(told) == 1 and told[0]["top"] == ["X2 frozen"]


@pytest.mark.parametrize("restart_at", [202, 203], ids=["restart in the run",
                                                        "restart a row later"])
def test_the_checks_resume_after_a_restart(tmp_path, frozen_plant, restart_at):
    x, frozen_rows = frozen_plant
    assert restart_at < 199 + frozen_rows - 1  # the run is not yet long enough
    whole = _sensor_alarms(_run(tmp_path, x, [150, 201, 260]), "X2")
    (tmp_path / "live.sqlite").unlink()
    for side in ("live.sqlite-wal", "live.sqlite-shm"):
        if (tmp_path / side).exists():
            (tmp_path / side).unlink()
    resumed = _sensor_alarms(_run(tmp_path, x, [150, 201, restart_at, 260], restart_at),
                             "X2")
    assert [(a.top, a.since_ms, a.opened_ms) for a in resumed] == \
        [(a.top, a.since_ms, a.opened_ms) for a in whole]
    assert resumed[0].opened_ms == lp.instant(199 + frozen_rows - 1)


def test_without_the_state_a_restart_would_count_the_run_afresh(tmp_path, frozen_plant):
    # the fault the kept state prevents: the same rows checked from the
    # restart on alone name the freeze later and from the restart
    x, frozen_rows = frozen_plant
    checks = sensor_checks.load(str(tmp_path / "model.json"))
    found = checks.check(x[202:260])
    first = int(np.flatnonzero(found.flags["frozen"][:, 1])[0]) + 202
    assert first > 199 + frozen_rows - 1


# -- modes ----------------------------------------------------------------------

def _plant():
    sys.path.insert(0, str(BENCH))
    try:
        import two_grade_plant
    finally:
        sys.path.remove(str(BENCH))
    return two_grade_plant


@pytest.fixture
def modes_plant(tmp_path):
    plant = _plant()
    X, names, _, _ = plant.make(rows_per_run=200, runs=4, ramp=10, seed=1)
    model = mspcmon.fit_modes(X, 2, plant.RULE, names=names, hold=10)
    model.save(str(tmp_path / "modes.json"))
    fresh, _, _, switches = plant.make(rows_per_run=200, runs=4, ramp=10, seed=2)
    return mspcmon.load(str(tmp_path / "modes.json")), fresh, names, switches


@pytest.mark.parametrize("stops, restart_at", [
    ([829], None),
    ([100, 205, 209, 215, 420, 829], None),
    ([100, 205, 209, 215, 420, 829], 209),
], ids=["one cycle", "in pieces through the holds", "restart in a hold"])
def test_watch_scores_each_row_by_its_mode_only(tmp_path, modes_plant, stops, restart_at):
    model, fresh, names, switches = modes_plant
    w, live, clock = _watch(tmp_path, fresh, points=names, document="modes.json")
    for stop in stops:
        if stop == restart_at:
            live.close()
            w, live, clock = _watch(tmp_path, fresh, points=names, document="modes.json")
        clock.now = lp.instant(stop)
        w.cycle()
    rows = live.rows("plant")
    want = model.score(fresh[:len(rows)])
    modes = [m for _, m in live.watch_state().modes("plant")]
    assert modes == list(want["mode"])
    assert {TRANSITION, NO_MODE, "grade A", "grade B"} <= set(modes)
    q = np.array([np.nan if r.q is None else r.q for r in rows])
    np.testing.assert_array_equal(q, want["Q"])
    for name in model.mode_names:
        mine = np.flatnonzero(want["mode"] == name)
        own = model.models[name].score(fresh[mine][:, 1:])
        np.testing.assert_array_equal(q[mine], own["Q"])
    idle = np.isin(want["mode"], [NO_MODE, TRANSITION])
    assert not any(r.alarm for r, out in zip(rows, idle) if out)
    assert live.watch_state().mode_at("plant", rows[300].t_ms) == want["mode"][300]


def test_a_store_written_before_the_modes_table_reads(tmp_path):
    import sqlite3

    store.Store(tmp_path / "old.sqlite").close()
    db = sqlite3.connect(str(tmp_path / "old.sqlite"))
    db.execute("DROP TABLE row_modes")
    db.commit()
    db.close()
    old = store.Store(tmp_path / "old.sqlite", read_only=True)
    assert old.watch_state().mode_at("plant", lp.START_MS) is None


def test_modes_given_per_row_are_refused_by_the_monitor(tmp_path):
    from mspcmon.live import loader

    rng = np.random.RandomState(1)
    model = mspcmon.fit_modes(rng.standard_normal((200, 3)), 1, names=["p", "q", "r"],
                              modes=["a"] * 100 + ["b"] * 100)
    model.save(str(tmp_path / "given.json"))
    with pytest.raises(loader.LoadError, match="given per row"):
        loader.load(str(tmp_path / "given.json"))


def test_a_sensor_alarm_keeps_its_name_when_it_returns(tmp_path, frozen_plant):
    # X2 frozen for 30 rows only; 90 minutes (the off-delay) later its alarm
    # returns to normal, told with the same top
    x = lp.samples(800, seed=4)
    x[200:230, 1] = x[199, 1]
    live = _run(tmp_path, x, [150, 260, 799])
    alarm = _sensor_alarms(live, "X2")[0]
    assert alarm.state == "normal" and alarm.top == ["X2 frozen"]
    told = {kind: body for kind, _, body in _told(live, "plant/X2")}
    assert told["returned"]["top"] == ["X2 frozen"] == told["opened"]["top"]


def test_checks_of_an_earlier_fit_do_not_stop_the_model_loading(tmp_path, frozen_plant):
    from mspcmon.warning_types import MonitoringWarning

    lp.train(tmp_path / "model.json", names=lp.POINTS, k=2)  # fitted again, checks left
    with pytest.warns(MonitoringWarning, match="not used.*another document"):
        model = mspcmon.load(str(tmp_path / "model.json"))
    assert model.sensor_checks is None and model.k == 2
