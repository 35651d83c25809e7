"""The dashboard's site view, the alarms of a chart and the limits drawn,
over a store written by the monitor's own functions (scripts/site_store.py),
worked by hand on a minute grid."""
import sys

import numpy as np
import pytest

from mspcmon import limit_lines
from mspcmon.live import alarm_views, store
from mspcmon.live.clock import parse
from repo_paths import SCRIPTS

sys.path.insert(0, str(SCRIPTS))
import site_store as ss  # noqa: E402

MIN = 60000
T0 = parse("2024-01-01 00:00:00")
RULE = {"off_delay_s": 120, "reactivate_s": 3600}


def _rows(first, last, alarms=(), gap_last=False):
    out = [ss.row(T0 + m * MIN, 3.0 if m in alarms else 0.5, alarm=m in alarms)
           for m in range(first, last + 1)]
    if gap_last:
        out[-1] = ss.row(out[-1].t_ms, 0, gap=True)
    return out


def _alarmed(live, name, opened, closed=None, last=30):
    """Model `name` with window 1 opened at minute `opened` (closed at
    minute `closed`), its rows up to minute `last`."""
    ss.register(live, name, MIN)
    ss.cycle(live, name, _rows(0, opened - 1), rule=RULE)
    events = [ss.window("opened", T0 + opened * MIN, 1, top="TI-202")]
    end = opened
    if closed is not None:
        events.append(ss.window("closed", T0 + closed * MIN, 1))
        end = closed
    alarms = range(opened, closed or last)
    ss.cycle(live, name, _rows(opened, end, alarms), events, rule=RULE)
    # then cycles whose windows do not change: the alarm keeps its top variable
    ss.cycle(live, name, _rows(end + 1, last, alarms), rule=RULE)


@pytest.fixture
def site(tmp_path):
    """Models in each state at minute 30, by the monitor's and the
    operator's writes."""
    live = store.Store(tmp_path / "live.sqlite")
    _alarmed(live, "boiler", 10)  # active, not acknowledged
    _alarmed(live, "column", 5)
    live.alarm_book().acknowledge(ss.live_alarm(live, "column"), "ann", T0 + 20 * MIN)
    _alarmed(live, "dryer", 2, closed=8)  # returned at 10 (off-delay 2 min)
    _alarmed(live, "furnace", 3)
    live.alarm_book().shelve(ss.live_alarm(live, "furnace"), "bob", T0 + 25 * MIN,
                             T0 + 120 * MIN, "burner swap")
    ss.register(live, "pump", MIN)
    ss.cycle(live, "pump", _rows(0, 30))
    ss.register(live, "kiln", MIN)
    ss.cycle(live, "kiln", _rows(0, 30, gap_last=True))
    ss.register(live, "idle", MIN)
    yield live
    live.close()


def test_the_site_view_puts_the_alarms_to_act_on_first(site):
    found = alarm_views.site_view(site)["models"]
    shown = [(m["name"], m["state"], m["since"], m["alarm"] is not None, m["top"],
              (m["acknowledged"] or {}).get("by")) for m in found]
    assert shown == [
        ("boiler", "active", T0 + 10 * MIN, True, "TI-202", None),
        ("dryer", "returned", T0 + 10 * MIN, True, "TI-202", None),
        ("column", "acknowledged", T0 + 20 * MIN, True, "TI-202", "ann"),
        ("furnace", "shelved", T0 + 25 * MIN, True, "TI-202", None),
        ("kiln", "no data", None, False, None, None),
        ("pump", "normal", T0, False, None, None),
        ("idle", "waiting", None, False, None, None),
    ]
    assert [m["label"] for m in found[:2]] == ["alarm active", "returned to normal"]
    assert found[3]["shelf"]["reason"] == "burner swap"
    assert found[0]["last"] == T0 + 30 * MIN and found[0]["start"] == T0 + 10 * MIN


def test_the_site_view_is_one_query_whatever_the_number_of_models(site):
    for number in range(20):
        _alarmed(site, "unit-%02d" % number, 5 + number % 7)
    statements = []
    site._db.set_trace_callback(lambda sql: statements.append(sql))  # 3.6 hashes it
    try:
        assert len(alarm_views.site_view(site)["models"]) == 27
    finally:
        site._db.set_trace_callback(None)
    assert len(statements) == 1


def test_the_alarms_of_a_chart_are_spans_of_their_excursion_by_state(site):
    spans = alarm_views.chart_alarms(site, "dryer", T0, T0 + 30 * MIN)
    assert [(s["state"], s["first"], s["last"]) for s in spans] == [
        ("returned", T0 + 2 * MIN, T0 + 8 * MIN)]
    # an open window: the span runs to the last row
    spans = alarm_views.chart_alarms(site, "boiler", T0, T0 + 30 * MIN)
    assert [(s["state"], s["first"], s["last"]) for s in spans] == [
        ("active", T0 + 10 * MIN, T0 + 30 * MIN)]
    assert alarm_views.chart_alarms(site, "dryer", T0 + 9 * MIN, T0 + 30 * MIN) == []


# phi at a level weighs T2 and Q by their limits at that level: its 95 %
# limit (1.576 here) is on another scale than the series at 99 %, above
# its 99 % limit (1.403), and is not drawn on it.
@pytest.mark.parametrize("index, level, drawn", [
    ("T2", "99", [("95", 6.04, "dash"), ("99", 9.31, "solid")]),
    ("Q", "95", [("95", 0.150, "dash"), ("99", 0.244, "solid")]),
    ("phi", "99", [("99", 1.403, "solid")]),
    ("phi", "95", [("95", 1.576, "dash")]),
])
def test_the_limits_drawn_on_a_chart(index, level, drawn):
    lines = limit_lines.lines(ss.LIMITS, index, level)
    assert [(one["level"], one["value"], one["dash"]) for one in lines] == drawn
    assert [one["label"] for one in lines] == ["%s %% limit" % d[0] for d in drawn]


def test_the_figures_carry_eemua_and_the_ten_minute_counts(site):
    found = alarm_views.figures_view(site, T0 + 30 * MIN)
    assert found["eemua"] == {"per_10_min": 1, "per_hour": 6, "flood": 10}
    # opened at minutes 10, 5, 2 and 3: periods 0:00 and 0:10
    assert found["site"]["ten_minutes"] == [[T0, 3], [T0 + 10 * MIN, 1]]
    assert found["models"]["boiler"]["ten_minutes"] == [[T0 + 10 * MIN, 1]]
    assert np.isclose(found["site"]["per_hour"], 4 / 0.5)
