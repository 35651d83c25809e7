"""The alarm layer above the windows: one alarm per excursion, its delays,
re-activation and closing, worked by hand on a minute grid (rule: on-delay
0, off-delay 10 min, re-activation 30 min unless a case says otherwise),
the same whether the window events come in one cycle or one a cycle."""
import pytest

from mspcmon.live import alarm_states, store
from mspcmon.live.clock import stamp

MIN = 60000
RULE = {"off_delay_s": 600, "reactivate_s": 1800}


def _event(kind, minute, window, joined=None, top="V"):
    body = {"window": window, "first": stamp(minute * MIN), "top": [top],
            "mean_top": ["M"]}
    if joined is not None:
        body["joined"] = joined
    return (kind, minute * MIN, body)


# (name, rule keywords, window events (kind, minute, window[, joined]), last minute,
#  expected changes (kind, minute, alarm index in order of opening))
CASES = [
    ("one window: opened, returned 10 min after its close, closed 30 min later", {},
     [("opened", 10, 1), ("closed", 20, 1)], 100,
     [("opened", 10, 0), ("returned", 30, 0), ("closed", 60, 0)]),
    ("a window within the off-delay keeps it active", {},
     [("opened", 10, 1), ("closed", 20, 1), ("opened", 25, 2), ("closed", 40, 2)], 100,
     [("opened", 10, 0), ("returned", 50, 0), ("closed", 80, 0)]),
    ("a window after the return re-activates the same alarm", {},
     [("opened", 10, 1), ("closed", 20, 1), ("opened", 45, 2), ("closed", 50, 2)], 120,
     [("opened", 10, 0), ("returned", 30, 0), ("reactivated", 45, 0), ("returned", 60, 0),
      ("closed", 90, 0)]),
    ("a window after the closing opens a new alarm", {},
     [("opened", 10, 1), ("closed", 20, 1), ("opened", 70, 2)], 75,
     [("opened", 10, 0), ("returned", 30, 0), ("closed", 60, 0), ("opened", 70, 1)]),
    ("a window shorter than the on-delay opens none", {"on_delay_s": 300},
     [("opened", 10, 1), ("closed", 14, 1), ("opened", 20, 2), ("closed", 40, 2)], 100,
     [("opened", 25, 0), ("returned", 50, 0), ("closed", 80, 0)]),
    ("a reopened window re-activates", {},
     [("opened", 10, 1), ("closed", 20, 1), ("reopened", 40, 1), ("closed", 44, 1)], 60,
     [("opened", 10, 0), ("returned", 30, 0), ("reactivated", 40, 0), ("returned", 54, 0)]),
    ("a joined window stays the alarm's", {},
     [("opened", 10, 1), ("closed", 20, 1), ("opened", 25, 2), ("joined", 28, 1, 2),
      ("closed", 35, 1)], 100,
     [("opened", 10, 0), ("returned", 45, 0), ("closed", 75, 0)]),
    ("at the off-delay's end exactly the return comes first", {},
     [("opened", 10, 1), ("closed", 20, 1), ("opened", 30, 2)], 31,
     [("opened", 10, 0), ("returned", 30, 0), ("reactivated", 30, 0)]),
]


def _run(rule, events, last_minute, one_a_cycle):
    layer = alarm_states.Layer(alarm_states.AlarmRule(**dict(RULE, **rule)), "m", "phi", "99")
    alarm, pending, changes, opened = None, None, [], []
    made = [(e[0], e[1], e[2], e[3] if len(e) > 3 else None) for e in events]
    cycles = ([[_event(*e)] for e in made] if one_a_cycle else [[_event(*e) for e in made]])
    for number, cycle in enumerate(cycles):
        now = cycle[-1][1] if one_a_cycle else last_minute * MIN
        alarm, pending, _, found = layer.advance(alarm, pending, cycle, [], [], now)
        changes += found
    alarm, pending, _, found = layer.advance(alarm, pending, [], [], [], last_minute * MIN)
    changes += found
    for change in changes:
        if all(a is not change.alarm for a in opened):
            opened.append(change.alarm)
    return [(c.kind, c.t_ms // MIN, next(i for i, a in enumerate(opened) if a is c.alarm))
            for c in changes], opened


@pytest.mark.parametrize("one_a_cycle", [False, True], ids=["one cycle", "one event a cycle"])
@pytest.mark.parametrize("rule, events, last, expected", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_alarm_changes(rule, events, last, expected, one_a_cycle):
    assert _run(rule, events, last, one_a_cycle)[0] == expected


@pytest.mark.parametrize("tell_updates", [False, True])
def test_the_alarm_keeps_its_windows_and_its_newest_windows_top(tell_updates):
    layer = alarm_states.Layer(alarm_states.AlarmRule(tell_updates=tell_updates, **RULE), "m",
                               "phi", "99")
    alarm, _, _, first = layer.advance(None, None, [_event("opened", 10, 1, top="A")], [],
                                       [(10 * MIN, 2.0)], 10 * MIN)
    alarm, _, _, then = layer.advance(alarm, None, [
        _event("closed", 20, 1), _event("opened", 25, 2, top="B")], [],
        [(25 * MIN, 3.0), (26 * MIN, 4.0)], 26 * MIN)
    assert alarm.windows == [1, 2] and alarm.top == ["B"] and alarm.peak == 4.0
    assert alarm.state == "active" and alarm.since_ms == 10 * MIN
    # a new top variable, a peak twice the first: updates, told only when asked
    assert [(c.kind, c.extra, c.told) for c in first + then] == [
        ("opened", {}, True), ("updated", {"why": "top variable", "was": "A"}, tell_updates),
        ("updated", {"why": "worse", "was": 2.0}, tell_updates)]


def test_the_alarm_keeps_its_top_through_cycles_in_which_its_windows_do_not_change():
    layer = alarm_states.Layer(alarm_states.AlarmRule(**RULE), "m", "phi", "99")
    alarm, _, _, _ = layer.advance(None, None, [_event("opened", 10, 1, top="A")], [], [],
                                   10 * MIN)
    alarm, _, _, _ = layer.advance(alarm, None, [_event("closed", 20, 1, top="A")], [], [],
                                   20 * MIN)
    alarm, _, _, changes = layer.advance(alarm, None, [], [], [], 35 * MIN)  # returned at 30
    assert [c.kind for c in changes] == ["returned"]
    assert alarm.top == ["A"] and alarm.mean_top == ["M"]
    alarm, _, _, changes = layer.advance(alarm, None, [], [], [], 61 * MIN)  # closed at 60
    assert [(c.kind, c.snapshot["top"]) for c in changes] == [("closed", ["A"])]


def _book(tmp_path):
    live = store.Store(tmp_path / "live.sqlite")
    return live, live.alarm_book()


def _cycle(live, layer, events, now_minute):
    with live._db:
        live.alarm_book().advance(layer, events, [], [], now_minute * MIN)


def test_numbers_are_kept_and_never_given_twice_and_only_alarms_are_told(tmp_path):
    live, book = _book(tmp_path)
    layer = alarm_states.Layer(alarm_states.AlarmRule(**RULE), "m", "phi", "99")
    _cycle(live, layer, [_event("opened", 10, 1)], 12)
    _cycle(live, layer, [_event("closed", 20, 1), _event("opened", 25, 2)], 26)
    assert [a.number for a in book.alarms()] == [1]
    _cycle(live, layer, [_event("closed", 30, 2)], 200)  # returned at 40, closed at 70
    _cycle(live, layer, [_event("opened", 210, 3)], 211)
    assert [(a.number, a.state) for a in book.alarms()] == [(2, "active"), (1, "closed")]
    told = [(b["event"], b["alarm"], b["state"], b["windows"])
            for _, _, b in reversed(live.events("m"))]
    assert told == [("opened", 1, "active", [1]), ("returned", 1, "normal", [1, 2]),
                    ("closed", 1, "closed", [1, 2]), ("opened", 2, "active", [3])]
    # retention drops the closed alarm; its number is not given again
    with live._db:
        book.drop_closed_before("m", 100 * MIN)
    _cycle(live, layer, [_event("closed", 215, 3)], 400)
    _cycle(live, layer, [_event("opened", 500, 4)], 501)
    assert [a.number for a in book.alarms()] == [3, 2]


def test_acknowledge_shelve_and_their_record(tmp_path):
    live, book = _book(tmp_path)
    layer = alarm_states.Layer(alarm_states.AlarmRule(**RULE), "m", "phi", "99")
    _cycle(live, layer, [_event("opened", 10, 1)], 12)
    book.acknowledge(1, "ann", 13 * MIN)
    assert book.alarm(1).state == "acknowledged"
    with pytest.raises(Exception, match="acknowledged by ann"):
        book.acknowledge(1, "bob", 14 * MIN)
    book.shelve(1, "bob", 15 * MIN, 100 * MIN, "valve in maintenance")
    # shelved: the return and the re-activation are recorded, not told
    _cycle(live, layer, [_event("closed", 20, 1)], 31)
    _cycle(live, layer, [_event("opened", 40, 2)], 41)
    assert book.alarm(1).state == "shelved" and book.alarm(1).acked is None
    assert book.expire_shelves(99 * MIN) == [] and book.expire_shelves(100 * MIN) == [1]
    assert book.alarm(1).state == "active"
    record = [(kind, t // MIN, by, state, told) for _, _, kind, t, _, by, state, told, _
              in book.changes(1)]
    assert record == [("opened", 10, "monitor", "active", True),
                      ("acknowledged", 13, "ann", "acknowledged", True),
                      ("shelved", 15, "bob", "shelved", True),
                      ("returned", 30, "monitor", "shelved", False),
                      ("reactivated", 40, "monitor", "shelved", False),
                      ("unshelved", 100, "shelf end", "active", True)]
    told = [b["event"] for _, _, b in reversed(live.events("m"))]
    assert told == ["opened", "acknowledged", "shelved", "unshelved"]


@pytest.mark.parametrize("write, message", [
    (lambda b: b.acknowledge(9, "ann", 20 * MIN), "no alarm 9"),
    (lambda b: b.unshelve(1, "ann", 20 * MIN), "not shelved"),
    (lambda b: b.shelve(1, "ann", 20 * MIN, 20 * MIN, "x"), "not after now"),
    (lambda b: b.shelve(1, "ann", 20 * MIN, 30 * MIN, " "), "needs a reason"),
    (lambda b: b.shelve(1, "ann", 20 * MIN, 20 * MIN + 7 * 1440 * MIN + 1, "x"),
     "more than 7 days after now"),
    (lambda b: b.shelve(1, "ann", 20 * MIN, 30 * MIN, "pump\nout"), "one line"),
    (lambda b: b.shelve(1, "ann", 20 * MIN, 30 * MIN, "x" * 501), "at most 500"),
], ids=["unknown number", "unshelve unshelved", "shelf ending now", "no reason",
        "shelf over a week", "reason of two lines", "reason too long"])
def test_writes_that_do_not_apply_are_refused_and_change_nothing(tmp_path, write, message):
    live, book = _book(tmp_path)
    layer = alarm_states.Layer(alarm_states.AlarmRule(**RULE), "m", "phi", "99")
    _cycle(live, layer, [_event("opened", 10, 1)], 12)
    with pytest.raises(Exception, match=message):
        write(book)
    assert len(book.changes()) == 1 and len(live.events("m")) == 1


@pytest.mark.parametrize("key, value", [
    ("off_delay_s", -1), ("reactivate_s", "1h"), ("on_delay_s", True), ("tell_updates", 1),
    ("tell_windows", "yes")])
def test_alarm_settings_that_cannot_be_used_are_refused_naming_the_key(key, value):
    from mspcmon.live import settings

    with pytest.raises(settings.SettingsError, match="model m: %s is" % key):
        settings.parse({"models": [{"name": "m", "document": "d.json", "interval_ms": 1000,
                                    key: value}]}, ".")


@pytest.mark.parametrize("tell_windows", [False, True])
def test_window_events_are_kept_and_told_only_when_asked(tmp_path, tell_windows):
    import live_plant as lp

    x = lp.with_fault(lp.samples(200), 100, 140)
    w, live, clock, _ = lp.model_watch(tmp_path, x)
    w.settings.alarm_rule = alarm_states.AlarmRule(tell_windows=tell_windows)
    clock.now = lp.instant(199)
    w.cycle()
    windows = [k for k, _, _ in reversed(live.window_events("plant"))]
    told = [b["event"] for _, _, b in reversed(live.events("plant"))]
    assert windows == ["opened", "closed"]
    assert told == (["opened", "opened", "closed"] if tell_windows else ["opened"])


def test_a_shelf_ends_by_itself_at_the_watchers_round(tmp_path):
    import live_plant as lp
    from mspcmon.live import watch

    x = lp.with_fault(lp.samples(200), 100, 140)
    w, live, clock, _ = lp.model_watch(tmp_path, x)
    clock.now = lp.instant(150)
    w.cycle()
    book = live.alarm_book()
    book.shelve(1, "ann", clock.now, lp.instant(180), "sensor check")
    watcher = watch.Watcher([w], live)
    clock.now = lp.instant(179)
    watcher.run(cycles=1, sleep=lambda s: None)
    assert book.alarm(1).state == "shelved"
    clock.now = lp.instant(180)
    watcher.run(cycles=1, sleep=lambda s: None)
    assert book.alarm(1).state == "active"
    assert [(c[2], c[3], c[5]) for c in book.changes(1)][-1] == (
        "unshelved", lp.instant(180), "shelf end")
