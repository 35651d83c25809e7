"""The watch cycle in-process, on a fake history: lateness, gaps and
estimated rows, reloading a replaced document, windows independent of how
rows are cut into cycles, retention, and the notification command."""
import json
import os
import sys

import numpy as np
import pytest

import live_plant as lp
import mspcmon
from mspcmon import alarm_windows
from mspcmon.live import alarms, loader, notify, settings as live_settings, store, watch


_row = lp.instant


@pytest.fixture
def setup(tmp_path):
    lp.train(tmp_path / "model.json")

    def make(x, lateness_s=0.0, max_rows=10000, retention_days=30.0, **rule):
        live = store.Store(tmp_path / "live.sqlite", retention_days)
        settings = live_settings.ModelSettings("plant", str(tmp_path / "model.json"), lp.POINTS,
                                       lp.INTERVAL_MS, 1.0, start_ms=lp.START_MS,
                                       lateness_s=lateness_s, rule=alarms.Rule(**rule),
                                       max_rows=max_rows)
        clock = lp.FixedClock(lp.START_MS)
        fake = lp.FakeHistory(x)
        return watch.ModelWatch(settings, live, clock, fetch=fake), live, clock, fake

    return make


def test_the_span_stops_short_of_now_by_the_lateness_allowance(setup):
    w, live, clock, fake = setup(lp.samples(100), lateness_s=60)
    clock.now = _row(20) + 5000  # 20 rows and a half in; 6 rows not yet due
    assert w.cycle() == 15
    assert fake.spans == [(_row(0), _row(14))]
    clock.now = _row(21) + 5000
    w.cycle()
    assert fake.spans[-1] == (_row(15), _row(15))
    assert live.last_instant("plant") == _row(15)


def test_a_row_without_data_is_a_gap_and_one_with_some_is_estimated(setup):
    x = lp.samples(30)
    x[10] = np.nan
    x[11, 2] = np.nan
    x[12, 0] = np.inf  # cannot be scored: missing
    w, live, clock, _ = setup(x)
    clock.now = _row(29)
    w.cycle()
    rows = live.rows("plant")
    assert [r.status for r in rows[9:14]] == [store.SCORED, store.GAP, store.ESTIMATED,
                                               store.ESTIMATED, store.SCORED]
    assert np.isnan(rows[10].q) and not rows[10].alarm
    expected = w.loaded.model
    np.testing.assert_allclose(rows[11].q, expected.score(x[11:12])["Q"][0], rtol=1e-12)


def test_a_replaced_document_is_reloaded_and_a_broken_one_refused(setup, tmp_path, capsys):
    w, live, clock, _ = setup(lp.samples(50))
    old_digest = w.loaded.digest
    (tmp_path / "model.json").write_text("{not json", encoding="utf-8")
    clock.now = _row(5)
    w.cycle()
    assert w.loaded.digest == old_digest
    assert "the previous model stays" in capsys.readouterr().err
    new = mspcmon.fit(lp.samples(400, seed=9), 2)
    (tmp_path / "model.json").write_text(new.document(), encoding="utf-8")
    clock.now = _row(10)
    w.cycle()
    assert w.loaded.model.k == 2 and w.loaded.digest != old_digest
    assert "reloaded" in capsys.readouterr().err
    assert live.models()["plant"]["k"] == 2


def test_the_points_come_from_the_companion_in_the_models_order(tmp_path):
    names = ["B", "A", "D", "C"]
    lp.train(tmp_path / "named.json", names=names)
    assert loader.load(str(tmp_path / "named.json")).names == names
    assert loader.load(str(tmp_path / "named.json"), ["A", "B", "C", "D"]).names == names
    with pytest.raises(loader.LoadError, match="missing: D; not in the model: E"):
        loader.load(str(tmp_path / "named.json"), ["A", "B", "C", "E"])
    with pytest.raises(loader.LoadError, match="none.json"):
        loader.load(str(tmp_path / "named.json"), companion_path=str(tmp_path / "none.json"))
    lp.train(tmp_path / "plain.json")
    with pytest.raises(loader.LoadError, match="no companion"):
        loader.load(str(tmp_path / "plain.json"))


def test_a_companion_of_another_document_is_refused_at_reload(setup, tmp_path, capsys):
    w, live, clock, _ = setup(lp.samples(50))
    other = mspcmon.fit(lp.samples(400, seed=9), 1, names=lp.POINTS)
    (tmp_path / "model.companion.json").write_text(other.companion_json(), encoding="utf-8")
    clock.now = _row(5)
    w.cycle()
    assert "another document" in capsys.readouterr().err
    assert w.loaded.names == lp.POINTS and live.last_instant("plant") == _row(5)


@pytest.mark.parametrize("cut", [1, 3, 7, 50, 1000])
def test_windows_do_not_depend_on_how_rows_are_cut_into_cycles(setup, cut):
    x = lp.samples(600, seed=5)
    # 60 and 50 faulty rows 20 apart: joined as the second opens; 30 and 45
    # rows 25 apart: joined once the second outgrows the gap; 3 rows: no
    # window
    for first, last in ((100, 160), (180, 230), (300, 303), (400, 430), (455, 500)):
        x = lp.with_fault(x, first, last)
    w, live, clock, _ = setup(x, max_rows=cut, min_rows=3, merge_gap=2)
    clock.now = _row(599)
    w.cycle()
    model = w.loaded.model
    flags = model.score(x)["phi99"] > model.limits["phi"]["99"]
    batch = alarm_windows.alarm_windows(flags, 3, 2)
    kept = [((k.first_ms - lp.START_MS) // lp.INTERVAL_MS,
             (k.last_ms - lp.START_MS) // lp.INTERVAL_MS + 1)
            for k in reversed(live.windows("plant"))]
    assert kept == batch
    assert any(a <= 100 and b >= 230 for a, b in batch)
    assert any(a <= 400 and b >= 500 for a, b in batch)
    kinds = [kind for kind, _, _ in live.window_events("plant", 1000)]
    if cut < 25:  # the second of 400-430 and 455-500 was opened before it was joined
        assert "joined" in kinds
    # the mean contributions are those over each window's rows
    first = live.windows("plant")[-1]
    a, b = batch[0]
    rbc = model.contributions(x[a:b], index="phi", level="99")
    np.testing.assert_allclose(first.detail["mean"], np.nanmean(rbc, axis=0), rtol=1e-9)
    onset_rows = np.flatnonzero(flags[a:b])[:alarms.DEFAULT_ONSET_ROWS]
    np.testing.assert_allclose(first.detail["onset_mean"], rbc[onset_rows].mean(axis=0),
                               rtol=1e-9)


def test_retention_keeps_the_last_days_only(setup):
    w, live, clock, _ = setup(lp.samples(2000), retention_days=0.1 / 24)  # 6 minutes
    clock.now = _row(1999)
    w.cycle()
    rows = live.rows("plant")
    assert rows[0].t_ms == _row(1999) - 6 * 60000
    assert rows[-1].t_ms == _row(1999)


def test_the_command_gets_the_event_on_stdin_and_nothing_in_its_arguments(tmp_path):
    got = tmp_path / "got.json"
    hostile = "X1; rm -rf / $(touch %s)" % (tmp_path / "pwned")
    script = "import sys; open(sys.argv[1], 'w').write(sys.stdin.read())"
    tell = notify.Notifier(path=str(tmp_path / "events.jsonl"),
                           command=[sys.executable, "-c", script, str(got)])
    event = {"event": "opened", "model": "plant", "window": 1, "top": [hostile]}
    tell(event)
    assert json.loads(got.read_text()) == event
    assert json.loads((tmp_path / "events.jsonl").read_text()) == event
    assert not (tmp_path / "pwned").exists()


@pytest.mark.parametrize("command, url", [("prog --flag", None), ([], None),
                                          (None, "file:///etc/passwd"),
                                          (None, "http://plant.example:99999/hook"),
                                          (None, "http://:80/hook")])
def test_a_command_must_be_an_argument_list_and_the_url_http(command, url):
    with pytest.raises(ValueError):
        notify.Notifier(command=command, url=url)


def test_the_url_gets_the_event_as_a_json_post():
    from stub_server import Answer, StubServer

    with StubServer(default=Answer(status=204, body=b"")) as stub:
        tell = notify.Notifier(path=os.devnull, url="http://%s:9000/hook" % stub.host)
        event = {"event": "closed", "model": "plant", "window": 3, "top": ["X4"]}
        tell(event)
    assert [(r.method, r.path) for r in stub.requests] == [("POST", "/hook")]
    assert json.loads(stub.requests[0].body.decode("utf-8")) == event
    assert stub.requests[0].headers["Content-Type"] == "application/json"


@pytest.mark.parametrize("change, message", [
    ({"colour": "red"}, "unknown key 'colour'"),
    ({"models": []}, "'models' must be a non-empty list"),
    ({"models": [{"name": "a b", "document": "m.json", "interval_ms": 1000}]}, "'name' is"),
    ({"models": [{"name": "a", "document": "m.json", "interval_ms": 0}]}, "'interval_ms' is 0"),
    ({"models": [{"name": "a", "document": "m.json", "interval_ms": 0.5}]},
     "'interval_ms' is 0.5, expected a whole number of milliseconds"),
    ({"models": [{"name": "a", "document": "m.json", "interval_ms": 1500.5}]},
     "'interval_ms' is 1500.5"),
    ({"notify": {"command": "mail -s alarm"}}, "run without a shell"),
    ({"clock": {"origin": "yesterday", "wall_origin": 1, "speed": 2}}, "'yesterday'"),
    ({"notify": {"timeout_s": 0}}, "notify timeout_s is 0"),
    ({"notify": {"timeout_s": True}}, "notify timeout_s is True"),
    ({"dashboard": {"allowed_hosts": ["plant.example:8050"]}}, "'allowed_hosts' is"),
    ({"dashboard": {"allowed_hosts": "plant.example"}}, "'allowed_hosts' is"),
    ({"dashboard": {"hosts": []}}, "unknown key 'hosts'"),
    ({"timezone": "Mars/Base"}, "settings: 'timezone': 'Mars/Base' is not a time zone"),
    ({"models": [{"name": "a", "document": "m.json", "interval_ms": 1000,
                  "revision_rows": -1}]}, "'revision_rows' is -1, expected a whole number"),
    ({"models": [{"name": "a", "document": "m.json", "interval_ms": 1000,
                  "revision_rows": 2.5}]}, "'revision_rows' is 2.5"),
    ({"models": [{"name": "a", "document": "m.json", "interval_ms": 1000,
                  "revision_s": -60}]}, "'revision_s' is -60, expected a positive number"),
    ({"models": [{"name": "a", "document": "m.json", "interval_ms": 1000,
                  "timezone": "../etc/passwd"}]},
     "model a: 'timezone': '../etc/passwd' is not a time zone"),
])
def test_bad_watch_settings_are_refused_with_one_line_naming_the_key(tmp_path, capsys,
                                                                     change, message):
    from mspcmon import cli

    lp.train(tmp_path / "m.json", names=lp.POINTS)
    content = {"models": [{"name": "a", "document": "m.json", "interval_ms": 1000}]}
    content.update(change)
    (tmp_path / "watch.json").write_text(json.dumps(content), encoding="utf-8")
    status = cli.main(["watch", "--settings", str(tmp_path / "watch.json"), "--no-dashboard",
                       "--cycles", "1"])
    err = capsys.readouterr().err
    assert status == 1 and message in err and len(err.strip().splitlines()) == 1


def test_a_store_that_cannot_be_written_is_retried_and_loses_nothing(setup, capsys):
    import sqlite3

    w, live, clock, _ = setup(lp.samples(60))
    real = live.commit_cycle
    failures = []

    def full_disk(*args):
        if not failures:
            failures.append(1)
            raise sqlite3.OperationalError("database or disk is full")
        return real(*args)

    live.commit_cycle = full_disk
    clock.now = _row(29)
    watcher = watch.Watcher([w], live)
    watcher.run(cycles=1)
    assert "the store cannot be written, retrying in 1 s" in capsys.readouterr().err
    assert live.last_instant("plant") is None
    w.due = 0.0
    watcher.run(cycles=1)
    assert [r.t_ms for r in live.rows("plant")] == [_row(i) for i in range(30)]


def test_last_stored_instants_are_asked_up_to_now_and_only_of_points_not_known_to_reach(setup):
    w, live, clock, _ = setup(lp.samples(40), lateness_s=50)  # 5 rows of allowance
    asked = []

    def told(points, end_ms):
        asked.append((list(points), end_ms))
        return [_row(12) if p == "X2" else end_ms for p in points]  # X2's feed stops

    w.last_stored = told
    clock.now = _row(20)
    assert w.cycle() == 16  # rows 0 .. 15
    assert asked == [(lp.POINTS, _row(20))]
    clock.now = _row(24)
    assert w.cycle() == 4  # rows 16 .. 19: only X2 is not known to reach row 19
    assert asked[1:] == [(["X2"], _row(24))]
    rows = live.rows("plant")
    assert [r.status for r in rows] == [store.SCORED] * 13 + [store.ESTIMATED] * 7
    assert all(np.isnan(r.x[1]) for r in rows[13:]) and not np.isnan(rows[12].x[1])
