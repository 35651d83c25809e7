"""A live store of a site made by the monitor's own write functions, for the
dashboard's screenshots (scripts/site_screenshot.py) and its tests: models
recorded as the watcher records them, rows committed in cycles, and the
alarm layer run over window events in the same transaction
(Store.commit_cycle with AlarmBook.advance), so that every alarm, its
number and its changes are those the monitor would write; the operator's
acknowledgements and shelves through AlarmBook's own writes.
"""
import math

from mspcmon.live import alarm_states, store
from mspcmon.live.clock import stamp

POINTS = ["FI-101", "TI-202", "PI-303", "AI-301", "LI-404"]
# Limits of a model of the plant's kind: the 95 % limit of phi is above its
# 99 % one (phi at a level weighs T2 and Q by their limits at that level).
LIMITS = {"T2": {"95": 6.04, "99": 9.31}, "Q": {"95": 0.150, "99": 0.244},
          "phi": {"95": 1.576, "99": 1.403}}


def register(live, name, interval_ms, names=POINTS, limits=LIMITS, index="phi", level="99"):
    """Records model `name` as the watcher does (what the dashboard reads)."""
    live.set_model(name, {"interval_ms": interval_ms, "names": list(names), "limits": limits,
                          "index": index, "level": level, "k": 2,
                          "eigenvalues": [2.0, 1.0]})


def row(t_ms, size, alarm=False, gap=False, n=len(POINTS)):
    """A scored row whose statistics are `size` times their 99 % limit
    (nothing but a gap with `gap`)."""
    t_ms, size = int(t_ms), float(size)  # not numpy's: SQLite would keep a blob
    if gap:
        nan = float("nan")
        return store.Row(t_ms, store.GAP, nan, nan, nan, nan, False, [nan] * n, [])
    return store.Row(t_ms, store.SCORED, size * LIMITS["T2"]["99"], size * LIMITS["Q"]["99"],
                     size * LIMITS["phi"]["95"], size * LIMITS["phi"]["99"], bool(alarm),
                     [0.0] * n, [0.0, 0.0])


def window(kind, t_ms, number, top=None):
    """A window event as the window tracker gives it."""
    t_ms = int(t_ms)
    body = {"window": number, "first": stamp(t_ms), "top": [top] if top else [],
            "mean_top": [top] if top else []}
    return (kind, t_ms, body)


def cycle(live, name, rows, events=(), rule=None, index="phi", level="99"):
    """Commits `rows` of model `name` and runs its alarm layer over the
    window `events` up to the last row, in one transaction."""
    layer = alarm_states.Layer(alarm_states.AlarmRule(**(rule or {})), name, index, level)
    last = rows[-1].t_ms
    ratios = [(r.t_ms, r.phi99 / LIMITS["phi"]["99"]) for r in rows if not math.isnan(r.phi99)]
    live.commit_cycle(name, list(rows), [], [], last,
                      alarms=lambda book: book.advance(layer, list(events), [], ratios, last))


def live_alarm(live, name):
    """The number of the live alarm of `name`, or None."""
    found = live.alarm_book().alarms(name, live=True)
    return found[0].number if found else None
