"""`python -m mspcmon alarms`: list, ack, shelve, unshelve from the command
line on the store of the watch settings (the clock of the settings standing
at a fixed instant), each write kept with who and when; and the alarm
figures of --report, worked by hand."""
import getpass
import json

import pytest

from mspcmon.cli import main
from mspcmon.live import alarm_states, store
from mspcmon.live.clock import parse, stamp

MIN = 60000
T0 = parse("2024-01-01 00:00:00")
NOW = T0 + 30 * MIN


def _event(kind, ms, window):
    return (kind, T0 + ms, {"window": window, "first": stamp(T0 + ms), "top": ["X4"],
                            "mean_top": ["X1"]})


def _cycle(live, model, rule, events, now_ms, rows=()):
    layer = alarm_states.Layer(alarm_states.AlarmRule(**rule), model, "phi", "99")
    live.commit_cycle(model, list(rows), [], [], T0 + now_ms,
                      alarms=lambda book: book.advance(layer, events, [], [], T0 + now_ms))


def _row(ms):
    return store.Row(T0 + ms, store.SCORED, 1.0, 1.0, 1.0, 1.0, False, [0.0], [0.0])


@pytest.fixture
def site(tmp_path):
    """Watch settings whose clock stands at NOW, and their store with alarm
    1 of model "plant" open since minute 10."""
    path = tmp_path / "watch.json"
    path.write_text(json.dumps({
        "store": "live.sqlite",
        "clock": {"origin": stamp(NOW), "wall_origin": 1000.0, "speed": 1, "until": stamp(NOW)},
        "models": [{"name": "plant", "document": "model.json", "interval_ms": 60000}]}))
    live = store.Store(tmp_path / "live.sqlite")
    live.set_model("plant", {})
    _cycle(live, "plant", {}, [_event("opened", 10 * MIN, 1)], 12 * MIN, [_row(0)])
    yield str(path), live
    live.close()


def _run(capsys, *argv):
    status = main(["alarms"] + list(argv))
    out = capsys.readouterr()
    return status, out.out, out.err


def test_ack_shelve_unshelve_and_list(site, capsys):
    settings, live = site
    assert _run(capsys, "--settings", settings, "ack", "1", "--by", "ann")[0] == 0
    status, out, _ = _run(capsys, "--settings", settings, "shelve", "1", "--until",
                          "2024-01-01 08:00:00", "--reason", "pump P-101 in maintenance")
    assert status == 0 and "alarm 1 (plant): shelved by %s" % getpass.getuser() in out
    status, out, _ = _run(capsys, "--settings", settings, "list")
    assert out.splitlines()[1].split()[:5] == ["1", "plant", "shelved", "2024-01-01",
                                               "00:10:00"]
    assert "acknowledged by ann at 2024-01-01 00:30:00" in out
    assert 'until 2024-01-01 08:00:00: "pump P-101 in maintenance"' in out
    assert _run(capsys, "--settings", settings, "unshelve", "1", "--by", "bob")[0] == 0
    record = [(kind, t - T0, by, state) for _, _, kind, t, _, by, state, _, _
              in live.alarm_book().changes(1)]
    assert record == [("opened", 10 * MIN, "monitor", "active"),
                      ("acknowledged", 30 * MIN, "ann", "acknowledged"),
                      ("shelved", 30 * MIN, getpass.getuser(), "shelved"),
                      ("unshelved", 30 * MIN, "bob", "acknowledged")]
    told = [(b["event"], b["alarm"], b["state"], b.get("by"))
            for _, _, b in reversed(live.events("plant"))]
    assert told == [("opened", 1, "active", None), ("acknowledged", 1, "acknowledged", "ann"),
                    ("shelved", 1, "shelved", getpass.getuser()),
                    ("unshelved", 1, "acknowledged", "bob")]


@pytest.mark.parametrize("argv, message", [
    (["ack", "7"], "there is no alarm 7"),
    (["unshelve", "1"], "alarm 1 is not shelved"),
    (["shelve", "1", "--until", "2024-01-01 00:20:00", "--reason", "x"], "is not after now"),
], ids=["unknown alarm", "not shelved", "a shelf ending in the past"])
def test_a_write_that_does_not_apply_is_one_line_and_status_1(site, capsys, argv, message):
    settings, live = site
    status, _, err = _run(capsys, "--settings", settings, *argv)
    assert status == 1 and message in err and len(err.splitlines()) == 1
    assert len(live.alarm_book().changes()) == 1


def test_report_figures_worked_by_hand(site, capsys):
    settings, live = site
    # plant: alarm 1 opened at minute 10; its window closes at 12, it returns
    # at 22 (off-delay 10 min), is re-activated at 25 and 38: three
    # annunciations within 28 minutes, over the 2 h from its first row.
    rule = {"off_delay_s": 600, "reactivate_s": 1800}
    for opened, closed, window in ((25, 27, 2), (38, 40, 3)):
        _cycle(live, "plant", rule, [_event("closed", (opened - 13) * MIN, window - 1),
                                     _event("opened", opened * MIN, window)], opened * MIN)
    _cycle(live, "plant", rule, [], 120 * MIN)
    # flood: 11 alarms opened within 10 minutes (no delays: each closes
    # as its window does), minutes 0 to 5, over 1 h
    live.set_model("flood", {})
    flood = {"off_delay_s": 0, "reactivate_s": 0}
    for k in range(11):
        _cycle(live, "flood", flood, [_event("opened", k * 30000, 10 + k),
                                      _event("closed", k * 30000 + 6000, 10 + k)],
               k * 30000 + 6000, [_row(k * 30000)])
    _cycle(live, "flood", flood, [], 60 * MIN)
    status, out, _ = _run(capsys, "--settings", settings, "--report", "--chatter", "3",
                          "--chatter-s", "1800")
    assert status == 0
    lines = out.splitlines()

    def at(head):
        return lines.index(next(line for line in lines if line.startswith(head)))

    plant = lines[at("model plant"):]
    assert "(2.0 h): 1 alarms opened, 3 annunciations" in plant[0]
    assert plant[1].startswith("  per hour 1.50")
    assert plant[2].startswith("  per 10 minutes 0.25 on average, 1 at most")
    assert plant[3].endswith(": 0") and plant[4] == "  chattering alarms: 1"
    flood_at = at("model flood")
    assert "(1.0 h): 11 alarms opened, 11 annunciations" in lines[flood_at]
    assert "11 at most" in lines[flood_at + 2] and lines[flood_at + 3].endswith(": 1")
    site_at = at("site")
    assert "(2.0 h): 12 alarms opened, 14 annunciations" in lines[site_at]
    assert lines[site_at + 3].endswith(": 1")
    # the longest standing: alarm 1, open from minute 10 to the end (110 min)
    assert lines[site_at + 5] == "  longest standing: alarm 1 (plant, active) 110 min"
