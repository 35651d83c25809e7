"""Late samples: one point's feed held back for 30 simulated minutes (store
and forward), its rows scored without it, then its samples delivered: the
rows are scored again as the model scores the complete data, a fault
hidden in that stretch raises an alarm marked late, every instant keeps one
row, and a kill -9 during the revision changes nothing of that."""
import json
import os
import signal
import sqlite3
import subprocess
import sys

import numpy as np
import pytest

import live_plant as lp
from mspcmon import alarm_windows
from mspcmon.live import alarm_states, alarms, settings as live_settings, store, watch
from mspcmon.live.clock import stamp
from repo_paths import REPO

_row = lp.instant
HELD = 100  # X4's samples from this row on are held back ...
DELIVERED = 280  # ... until the clock reaches this row: 180 rows, 30 minutes at 10 s
FAULT = (150, 190)  # a shift of X4 alone: the rows without X4 show nothing of it
ROWS = 320
_HERE = os.path.dirname(os.path.abspath(__file__))


class LateFeed(object):
    """A history of `x` on the plant's grid that answers by point and holds
    back X4's samples from row HELD on until deliver(). Where it tells where
    each point's stored samples end (`tells`, as our service does), it
    answers X4's last value after them (as our service holds it); where it
    does not (a plant's history), it answers them as missing (NaN)."""

    def __init__(self, x, tells):
        self.x = x
        self.tells = tells
        self.held = True
        self.asked = []

    def deliver(self):
        self.held = False

    def __call__(self, points, first_ms, last_ms, interval_ms):
        self.asked.append((list(points), first_ms, last_ms))
        first = (first_ms - lp.START_MS) // interval_ms
        last = (last_ms - lp.START_MS) // interval_ms
        out = np.array(self.x[first:last + 1][:, [lp.POINTS.index(p) for p in points]])
        if self.held and "X4" in points:
            late = np.arange(first, last + 1) >= HELD
            out[late, points.index("X4")] = self.x[HELD - 1, 3] if self.tells else np.nan
        return out

    def last_stored(self, points, end_ms):
        return [_row(HELD - 1) if p == "X4" and self.held else end_ms for p in points]


def _plant():
    return lp.with_fault(lp.samples(ROWS, seed=11), *FAULT)


def _watch(folder, x, tells=True, alarm_rule=None, **revision):
    """(ModelWatch, Store, clock, LateFeed) on the plant in `folder` (its
    store there: a second call is a restart)."""
    if not (folder / "model.json").exists():
        lp.train(folder / "model.json")
    live = store.Store(folder / "live.sqlite", 30.0)
    settings = live_settings.ModelSettings(
        "plant", str(folder / "model.json"), lp.POINTS, lp.INTERVAL_MS, 1.0,
        start_ms=lp.START_MS, lateness_s=0, rule=alarms.Rule(), alarm_rule=alarm_rule,
        **revision)
    clock = lp.FixedClock(lp.START_MS)
    feed = LateFeed(x, tells)
    w = watch.ModelWatch(settings, live, clock, fetch=feed)
    if tells:
        w.last_stored = feed.last_stored
    return w, live, clock, feed


def _up_to_delivery(w, clock, feed):
    """Two cycles while X4 is held back, then its samples delivered."""
    clock.now = _row(200)
    assert w.cycle() == 201
    clock.now = _row(DELIVERED - 1)
    assert w.cycle() == DELIVERED - 1 - 200
    feed.deliver()
    clock.now = _row(DELIVERED + 20)


def _table(folder, sql):
    db = sqlite3.connect(str(folder / "live.sqlite"))
    try:
        return db.execute(sql).fetchall()
    finally:
        db.close()


@pytest.mark.parametrize("tells", [True, False], ids=["our service", "a history that does not tell"])
def test_late_samples_rescore_their_rows_and_a_hidden_fault_raises_a_late_alarm(tmp_path,
                                                                                tells):
    x = _plant()
    w, live, clock, feed = _watch(tmp_path, x, tells)
    _up_to_delivery(w, clock, feed)
    rows = live.rows("plant")
    assert [r.status for r in rows[HELD:]] == [store.ESTIMATED] * (DELIVERED - 1 - HELD + 1)
    assert not any(r.alarm for r in rows) and live.alarm_book().alarms("plant") == []
    assert w.cycle() == 21  # rows 280 .. 300, then the revision of rows 100 .. 279
    assert w.reviser.revised == DELIVERED - HELD
    rows = live.rows("plant")
    assert [r.t_ms for r in rows] == [_row(i) for i in range(DELIVERED + 21)]
    assert _table(tmp_path, "SELECT COUNT(*), COUNT(DISTINCT t_ms) FROM rows") == [(301, 301)]
    assert {r.status for r in rows} == {store.SCORED}
    expected = w.loaded.model.score(x[:DELIVERED + 21])
    for column, got in (("T2", [r.t2 for r in rows]), ("Q", [r.q for r in rows]),
                        ("phi99", [r.phi99 for r in rows])):
        np.testing.assert_allclose(got, expected[column], rtol=1e-9)
    revised = live.revision_book().revised("plant", _row(0), _row(DELIVERED + 20))
    assert sorted(revised) == [_row(i) for i in range(HELD, DELIVERED)]
    assert {(r.found_ms, r.times, r.was_status) for r in revised.values()} == {
        (clock.now, 1, store.ESTIMATED)}
    assert _table(tmp_path, "SELECT COUNT(*) FROM provisional") == [(0,)]
    # the windows are those of the complete series
    flags = expected["phi99"] > w.loaded.model.limits["phi"]["99"]
    assert lp.kept_windows(live) == alarm_windows.alarm_windows(flags)
    (window,) = [k for k in live.windows("plant") if k.first_ms <= _row(FAULT[1])]
    assert window.first_ms >= _row(FAULT[0]) and window.detail["onset_top"][0]["name"] == "X4"
    (alarm,) = live.alarm_book().alarms("plant")
    assert alarm.since_ms == window.first_ms and alarm.state == "active"
    assert window.number in alarm.windows
    opened = [json.loads(b) for b, in _table(tmp_path, "SELECT body FROM events "
                                                       "WHERE kind = 'opened'")]
    assert len(opened) == 1 and opened[0]["late"] is True
    assert opened[0]["found"] == "2024-01-01 00:50:00"  # the clock at row 300
    assert opened[0]["since"] == stamp(window.first_ms) <= opened[0]["start"]
    # the next cycle leaves the revised rows as they are
    clock.now = _row(DELIVERED + 21)
    assert w.cycle() == 1 and w.reviser.asked == 0


def _windows_and_alarms(live):
    windows = [(w.first_ms, w.last_ms, w.alarm_rows, w.closed)
               for w in reversed(live.windows("plant"))]
    first = {w.number: w.first_ms for w in live.windows("plant")}
    alarms_ = [(a.since_ms, a.opened_ms, a.condition, a.closed_ms,
                sorted(first[n] for n in a.windows))
               for a in reversed(live.alarm_book().alarms("plant"))]
    return windows, alarms_


@pytest.mark.parametrize("faults", [
    [(150, 190)],
    [(80, 130)],
    [(60, 95), (110, 200)],
    [(120, 140), (230, 270)],
    [(260, 300)],
    [(20, 40), (140, 170)],
], ids=["inside the stretch", "begun before it, hidden in it",
        "one before it joined with one inside", "two inside", "begun inside, shown after",
        "one long before, one inside"])
def test_after_the_revision_windows_and_alarms_are_those_of_the_complete_data(tmp_path,
                                                                              faults):
    x = lp.samples(ROWS, seed=11)
    for fault in faults:
        x = lp.with_fault(x, *fault)
    found = {}
    for name in ("late", "complete"):
        (tmp_path / name).mkdir()
        w, live, clock, feed = _watch(tmp_path / name, x)
        if name == "complete":
            feed.deliver()
        _up_to_delivery(w, clock, feed)
        w.cycle()
        found[name] = [_windows_and_alarms(live)]
        clock.now = _row(ROWS - 1)  # the cycles after the revision go on from it
        w.cycle()
        found[name].append(_windows_and_alarms(live))
    model = w.loaded.model
    for (windows, _), rows in zip(found["late"], (DELIVERED + 21, ROWS)):
        flags = model.score(x[:rows])["phi99"] > model.limits["phi"]["99"]
        assert [((a - lp.START_MS) // lp.INTERVAL_MS, (b - lp.START_MS) // lp.INTERVAL_MS + 1)
                for a, b, _, _ in windows] == alarm_windows.alarm_windows(flags)
    assert found["late"] == found["complete"]
    assert found["late"][0][1]  # each pattern raises an alarm


def test_a_late_alarm_is_told_its_whole_story_each_change_marked_late(tmp_path):
    # short delays: the alarm of rows 150 .. 190 opens after 6 rows of its
    # window, returns 30 rows after its close and closes 60 rows later, all
    # before the samples come in
    rule = alarm_states.AlarmRule(on_delay_s=60, off_delay_s=300, reactivate_s=600)
    told = {}
    for name in ("late", "complete"):
        (tmp_path / name).mkdir()
        w, live, clock, feed = _watch(tmp_path / name, _plant(), alarm_rule=rule)
        if name == "complete":
            feed.deliver()
        _up_to_delivery(w, clock, feed)
        w.cycle()
        told[name] = [(k, json.loads(b)) for k, b in _table(
            tmp_path / name, "SELECT kind, body FROM events ORDER BY id")]
    assert [k for k, _ in told["late"]] == ["opened", "returned", "closed"]
    assert all(b["late"] is True and b["found"] == "2024-01-01 00:50:00"
               for _, b in told["late"])
    strip = [(k, {n: v for n, v in b.items() if n not in ("late", "found")})
             for k, b in told["late"]]
    assert strip == told["complete"]


def test_an_acknowledged_alarm_keeps_its_number_and_acknowledgement_and_is_told_revised(
        tmp_path):
    x = lp.with_fault(lp.samples(ROWS, seed=11), 260, 300)  # begun in the stretch
    w, live, clock, feed = _watch(tmp_path, x)
    _up_to_delivery(w, clock, feed)
    w.settings.revision_rows = 0  # this cycle: the rows from 280 on only, the alarm opens
    w.cycle()
    (alarm,) = live.alarm_book().alarms("plant")
    assert alarm.since_ms >= _row(DELIVERED)
    live.alarm_book().acknowledge(alarm.number, "operator", clock.now)
    w.settings.revision_rows = 1000
    clock.now += lp.INTERVAL_MS
    w.cycle()
    (after,) = live.alarm_book().alarms("plant")
    model = w.loaded.model
    flags = model.score(x)["phi99"] > model.limits["phi"]["99"]
    assert after.number == alarm.number and after.acked["by"] == "operator"
    assert after.since_ms == _row(int(np.flatnonzero(flags[250:])[0]) + 250) < alarm.since_ms
    kind, body = [(k, json.loads(b)) for k, b in _table(tmp_path, "SELECT kind, body "
                                                        "FROM events")][-1]
    assert kind == "revised" and body["late"] is True and body["acknowledged"] is True
    assert body["was"]["since"] == stamp(alarm.since_ms)
    assert body["since"] == stamp(after.since_ms)


def test_a_window_the_complete_samples_do_not_show_is_withdrawn_with_its_alarm(tmp_path):
    # X1 shifted: the rows without X4 alarm too; the complete rows are made
    # to show nothing, as a sample that explains the excursion would
    x = lp.samples(ROWS, seed=11)
    x[150:190, 0] += 1.5
    w, live, clock, feed = _watch(tmp_path, x)
    _up_to_delivery(w, clock, feed)
    (before,) = live.alarm_book().alarms("plant")
    assert [k.number for k in live.windows("plant")] == before.windows
    scored = w.scored_rows

    def quiet(times, matrix, lead=0):
        rows, statistic, limit = scored(times, matrix, lead)
        return [r._replace(alarm=False) for r in rows], statistic, limit

    w.scored_rows = quiet
    w.cycle()
    assert live.windows("plant") == []
    (after,) = live.alarm_book().alarms("plant")
    assert after.number == before.number and after.state == "closed"
    kinds = [(k, json.loads(b)) for k, b in _table(tmp_path, "SELECT kind, body FROM events")]
    assert kinds[-1][0] == "withdrawn" and kinds[-1][1]["late"] is True
    assert [k for k, _, _ in live.window_events("plant")][0] == "withdrawn"


def test_the_row_api_shows_the_revised_rows_and_a_store_written_before_still_opens(
        tmp_path):
    from mspcmon.live import dashboard

    x = _plant()
    w, live, clock, feed = _watch(tmp_path, x)
    _up_to_delivery(w, clock, feed)
    w.cycle()
    meta = live.models()["plant"]
    view = dashboard.rows_view(live, "plant", meta, "day", None)
    assert [t for t, r in zip(view["t"], view["revised"]) if r] == \
        [_row(i) for i in range(HELD, DELIVERED)]
    one = dashboard.instant_view(live, "plant", meta, _row(HELD))
    assert one["revised"]["was"] == "estimated" and one["revised"]["times"] == 1
    assert dashboard.instant_view(live, "plant", meta, _row(HELD - 1))["revised"] is None
    live.close()
    # a store of the version before: without the revision's tables
    db = sqlite3.connect(str(tmp_path / "live.sqlite"))
    db.executescript("DROP TABLE provisional; DROP TABLE revised_rows;")
    db.close()
    reader = store.Store(tmp_path / "live.sqlite", read_only=True)
    assert not any(dashboard.rows_view(reader, "plant", meta, "day", None)["revised"])
    reader.close()
    w, live, clock, feed = _watch(tmp_path, x)  # the watcher makes them, empty
    assert len(live.rows("plant")) == DELIVERED + 21
    clock.now = _row(DELIVERED + 21)
    assert w.cycle() == 1


def test_at_most_revision_rows_instants_are_asked_again_a_cycle_oldest_first(tmp_path):
    x = _plant()
    w, live, clock, feed = _watch(tmp_path, x, revision_rows=50)
    _up_to_delivery(w, clock, feed)
    feed.asked.clear()
    w.cycle()
    assert feed.asked[-1] == (["X4"], _row(HELD), _row(HELD + 49))
    statuses = [r.status for r in live.rows("plant")]
    assert statuses[HELD:HELD + 50] == [store.SCORED] * 50
    assert statuses[HELD + 50:DELIVERED] == [store.ESTIMATED] * (DELIVERED - HELD - 50)
    for _ in range(3):
        clock.now += lp.INTERVAL_MS
        w.cycle()
    rows = live.rows("plant")
    assert {r.status for r in rows} == {store.SCORED}
    expected = w.loaded.model.score(x[:len(rows)])
    np.testing.assert_allclose([r.q for r in rows], expected["Q"], rtol=1e-9)
    assert len(live.alarm_book().alarms("plant")) == 1


def test_samples_that_arrive_after_the_horizon_leave_their_rows_as_they_are(tmp_path):
    x = _plant()
    # a horizon of 10 minutes: at row 300 only rows 240 .. 279 of the stretch are within it
    w, live, clock, feed = _watch(tmp_path, x, revision_s=600)
    _up_to_delivery(w, clock, feed)
    w.cycle()
    statuses = [r.status for r in live.rows("plant")]
    assert statuses[HELD:240] == [store.ESTIMATED] * (240 - HELD)
    assert statuses[240:DELIVERED] == [store.SCORED] * (DELIVERED - 240)
    assert sorted(live.revision_book().revised("plant", _row(0), clock.now)) == \
        [_row(i) for i in range(240, DELIVERED)]


def test_nothing_is_asked_again_while_the_feed_is_still_down(tmp_path):
    w, live, clock, feed = _watch(tmp_path, _plant())
    clock.now = _row(200)
    w.cycle()
    clock.now = _row(230)
    w.cycle()
    assert all(first > _row(200) for _, first, _ in feed.asked[1:])
    assert w.reviser.asked == 0


def test_a_history_that_does_not_tell_is_asked_again_less_often_while_nothing_comes_in(
        tmp_path):
    w, live, clock, feed = _watch(tmp_path, _plant(), tells=False)
    asked = []
    for cycle in range(1, 13):
        clock.now = _row(200 + cycle)
        feed.asked.clear()
        w.cycle()
        if any(first <= _row(HELD) for _, first, _ in feed.asked):
            asked.append(cycle)
    assert asked == [1, 3, 6, 11]  # then 1, 2, 4 cycles skipped
    feed.deliver()
    for _ in range(8):  # within the 8 cycles of the next pause
        clock.now += lp.INTERVAL_MS
        w.cycle()
    assert {r.status for r in live.rows("plant")} == {store.SCORED}


# -- kill -9 during the revision -----------------------------------------------

_KILL_AT = {
    # the rows replaced, before their marks and the windows
    "rows": ("mspcmon.live.revision_store", "RevisionBook", "mark_revised"),
    # the windows written, the alarms found again but not written
    "windows": ("mspcmon.live.revision", "_Recount", "_reconcile"),
    # every write done, before the commit
    "commit": ("mspcmon.live.store", "Store", "transaction"),
}


def run_and_kill(folder, point):
    """Run in a child process: the plant up to the delivery, then the
    revision's cycle, killed (SIGKILL) at `point` of the revision."""
    import contextlib
    import importlib
    import pathlib

    module, cls, name = _KILL_AT[point]
    owner = getattr(importlib.import_module(module), cls)
    real = getattr(owner, name)

    def die(*args, **kwargs):
        if point != "commit":
            real(*args, **kwargs)
        os.kill(os.getpid(), signal.SIGKILL)

    @contextlib.contextmanager
    def die_at_commit(self):
        with real(self) as value:
            yield value
            os.kill(os.getpid(), signal.SIGKILL)

    folder = pathlib.Path(folder)
    w, live, clock, feed = _watch(folder, _plant(), tells=False)
    _up_to_delivery(w, clock, feed)
    setattr(owner, name, die_at_commit if point == "commit" else die)
    w.cycle()


def _state(folder):
    """Everything the store holds of the plant but wall times."""
    return {
        "rows": _table(folder, "SELECT * FROM rows ORDER BY t_ms"),
        "revised": _table(folder, "SELECT model, t_ms, found_ms, times, was_status "
                                  "FROM revised_rows ORDER BY t_ms"),
        "provisional": _table(folder, "SELECT * FROM provisional ORDER BY t_ms, point"),
        "windows": _table(folder, "SELECT * FROM windows ORDER BY number"),
        "window_events": _table(folder, "SELECT kind, t_ms, body FROM window_events "
                                        "ORDER BY id"),
        "alarms": _table(folder, "SELECT * FROM alarms ORDER BY number"),
        "changes": _table(folder, "SELECT number, kind, t_ms, by, state, told, detail "
                                  "FROM alarm_changes ORDER BY id"),
        "events": _table(folder, "SELECT kind, t_ms, body FROM events ORDER BY id"),
        "progress": _table(folder, "SELECT * FROM progress"),
    }


@pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="kill -9 is POSIX's")
@pytest.mark.parametrize("point", sorted(_KILL_AT))
def test_kill_9_during_the_revision_changes_nothing(tmp_path, point):
    whole = tmp_path / "whole"
    killed = tmp_path / "killed"
    for folder in (whole, killed):
        folder.mkdir()
        lp.train(folder / "model.json")
    w, live, clock, feed = _watch(whole, _plant(), tells=False)
    _up_to_delivery(w, clock, feed)
    w.cycle()
    live.close()
    code = ("import sys; sys.path[:0] = [%r, %r]; import test_live_revision as t; "
            "t.run_and_kill(%r, %r)" % (_HERE, os.path.dirname(_HERE), str(killed), point))
    child = subprocess.run([sys.executable, "-c", code], cwd=str(REPO), timeout=120,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert child.returncode == -signal.SIGKILL, child.stderr.decode(errors="replace")
    before = _state(killed)
    assert before["revised"] == [] and before["alarms"] == []  # the revision left nothing
    assert len(before["rows"]) == DELIVERED + 21
    w, live, clock, feed = _watch(killed, _plant(), tells=False)  # the restart
    feed.deliver()
    clock.now = _row(DELIVERED + 20)
    assert w.cycle() == 0 and w.reviser.revised == DELIVERED - HELD
    live.close()
    assert _state(killed) == _state(whole)
