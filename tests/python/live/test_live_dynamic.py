"""A dynamic model under watch: each instant scored with the rows before it
(its lags), whether they came in the same cycle, an earlier one or before a
restart, as DynamicModel.score scores the same rows (to the last bits, which
depend on how the native scoring cuts rows into blocks)."""
import numpy as np
import pytest

import live_plant as lp
import mspcmon
from mspcmon.live import alarms, settings as live_settings, store, watch

LAGS = 2


@pytest.fixture
def dynamic_setup(tmp_path):
    model = mspcmon.fit_dynamic(lp.samples(600, seed=1), 3, lags=LAGS, names=lp.POINTS)
    model.save(str(tmp_path / "dynamic.json"))
    x = lp.with_fault(lp.samples(120), 80, 120)
    x[40, 1] = np.nan  # estimated, and so are the two lagged rows holding it

    def make():
        live = store.Store(tmp_path / "live.sqlite")
        settings = live_settings.ModelSettings(
            "plant", str(tmp_path / "dynamic.json"), lp.POINTS, lp.INTERVAL_MS, 1.0,
            start_ms=lp.START_MS, lateness_s=0.0, rule=alarms.Rule(index="Q", level="99"))
        return watch.ModelWatch(settings, live, lp.FixedClock(lp.START_MS),
                                fetch=lp.FakeHistory(x)), live

    return mspcmon.load(str(tmp_path / "dynamic.json")), x, make


def _stored(live):
    rows = live.rows("plant")
    return (np.array([r.q for r in rows]), np.array([r.t2 for r in rows]),
            [r.status for r in rows])


@pytest.mark.parametrize("cuts", [[119], [0, 1, 2, 50, 51, 119], list(range(120))],
                         ids=["one cycle", "cycles cut inside the history", "a row a cycle"])
def test_watch_scores_what_the_model_scores(dynamic_setup, cuts):
    model, x, make = dynamic_setup
    w, live = make()
    for last in cuts:
        w.clock.now = lp.instant(last)
        w.cycle()
    q, t2, status = _stored(live)
    expected = model.score(x)
    assert status[:LAGS] == [store.GAP] * LAGS  # no history before the first instant
    assert np.isnan(q[:LAGS]).all()
    np.testing.assert_allclose(q[LAGS:], expected["Q"][LAGS:], rtol=1e-12)
    np.testing.assert_allclose(t2[LAGS:], expected["T2"][LAGS:], rtol=1e-12)
    assert status[40:43] == [store.ESTIMATED] * 3
    assert live.windows("plant"), "the fault on X4 opens a window"


def test_a_restarted_watcher_takes_the_history_from_the_store(dynamic_setup):
    model, x, make = dynamic_setup
    w, live = make()
    w.clock.now = lp.instant(60)
    w.cycle()
    live.close()
    w, live = make()  # a new watcher on the same store resumes at row 61
    w.clock.now = lp.instant(119)
    w.cycle()
    q, _, status = _stored(live)
    assert status[61] != store.GAP
    np.testing.assert_allclose(q[LAGS:], model.score(x)["Q"][LAGS:], rtol=1e-12)


def test_window_contributions_are_folded_with_their_history(dynamic_setup):
    model, x, make = dynamic_setup
    w, live = make()
    for last in range(80, 120, 3):  # the window's rows come over several cycles
        w.clock.now = lp.instant(last)
        w.cycle()
    w.clock.now = lp.instant(119)
    w.cycle()
    detail = live.windows("plant")[0].detail
    assert detail["onset_top"][0]["name"] == "X4" and detail["mean_top"][0]["name"] == "X4"
    # the mean over the window, from contributions folded with their history
    rbc = model.contributions(x, index="Q")
    first = (live.windows("plant")[0].first_ms - lp.START_MS) // lp.INTERVAL_MS
    last = (live.windows("plant")[0].last_ms - lp.START_MS) // lp.INTERVAL_MS
    np.testing.assert_allclose(detail["mean"], np.nanmean(rbc[first:last + 1], axis=0),
                               rtol=1e-9)


def test_a_late_sample_does_not_revise_a_dynamic_model(tmp_path, dynamic_setup):
    # a late sample would change every row its lags reach: the rows stay as
    # they were scored
    _, x, _ = dynamic_setup
    feed = {"x": np.array(x)}

    def by_point(points, first_ms, last_ms, interval_ms):
        first = (first_ms - lp.START_MS) // interval_ms
        last = (last_ms - lp.START_MS) // interval_ms
        return feed["x"][first:last + 1][:, [lp.POINTS.index(p) for p in points]]

    live = store.Store(tmp_path / "late.sqlite")
    settings = live_settings.ModelSettings(
        "plant", str(tmp_path / "dynamic.json"), lp.POINTS, lp.INTERVAL_MS, 1.0,
        start_ms=lp.START_MS, lateness_s=0.0, rule=alarms.Rule(index="Q", level="99"))
    w = watch.ModelWatch(settings, live, lp.FixedClock(lp.START_MS), fetch=by_point)
    w.clock.now = lp.instant(60)
    w.cycle()
    feed["x"][40, 1] = 1.0  # the late sample is in now
    w.clock.now = lp.instant(119)
    w.cycle()
    w.cycle()
    assert w.reviser.revised == 0
    assert [r.status for r in live.rows("plant", lp.instant(40), lp.instant(42))] == \
        [store.ESTIMATED] * 3
    live.close()
