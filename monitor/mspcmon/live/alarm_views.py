"""What the dashboard shows of the alarms: the site view (every model's
state in one table, the alarms to act on first), the alarms drawn in a
model's control charts, and the alarm figures (mspcmon.live.alarm_figures,
the figures of `alarms --report`) with the EEMUA 191 ones beside them.

The site view is one query of the store per poll, whatever the number of
models: a model's progress, its last row's status, its live alarm (at most
one a model) and when its state began come from primary-key and index
seeks inside that query.
"""
import json

from mspcmon.live import alarm_figures, store as live_store

# A model's state on the site view: its live alarm's (alarm_states.STATES
# but "closed"), else what its rows say.
LABELS = {"active": "alarm active", "returned": "returned to normal",
          "acknowledged": "acknowledged", "shelved": "shelved", "normal": "normal",
          "no data": "no data", "waiting": "waiting"}
# The order of the site view: what an operator has to act on first. An
# alarm back to normal but not acknowledged still asks for an
# acknowledgement; one acknowledged and back to normal asks for nothing.
_RANK = {("active", False): 0, ("returned", False): 1, ("acknowledged", True): 2,
         ("returned", True): 3, ("shelved", False): 4, ("shelved", True): 4,
         ("no data", False): 5, ("normal", False): 6, ("waiting", False): 7}
# The chart's alarms: the newest this many over the period drawn.
CHART_ALARMS = 200


def _since(state, detail, activated_ms):
    """When the live alarm's `state` began: its shelf, its acknowledgement,
    its return to normal, or its last opening or re-activation."""
    if state == "shelved":
        return detail["shelf"]["t_ms"]
    if state == "acknowledged":
        return detail["acked"]["t_ms"]
    if state == "returned" and detail.get("normal_ms") is not None:
        return detail["normal_ms"]
    return activated_ms


def _entry(found):
    (name, meta, last_ms, last_status, first_ms, number, opened_ms, alarm_state, detail,
     activated_ms, closed_ms) = found
    meta = json.loads(meta)
    entry = {"name": name, "last": last_ms, "index": meta.get("index"),
             "level": meta.get("level"), "interval_ms": meta.get("interval_ms"),
             "alarm": None, "start": None, "top": None, "acknowledged": None,
             "shelf": None}
    if number is not None:
        detail = json.loads(detail)
        state = "returned" if alarm_state == "normal" else alarm_state
        entry.update(alarm=number, start=opened_ms, since=_since(state, detail, activated_ms),
                     top=(detail.get("top") or [None])[0], acknowledged=detail.get("acked"),
                     shelf=detail.get("shelf"))
    elif last_status is None:
        state = "waiting"
        entry["since"] = None
    elif last_status == live_store.GAP:
        state = "no data"
        entry["since"] = None
    else:
        state = "normal"
        entry["since"] = closed_ms if closed_ms is not None else first_ms
    entry.update(state=state, label=LABELS[state])
    return entry


def _urgency(entry):
    """The sort key: rank, then the newest change first, then the name."""
    rank = _RANK.get((entry["state"], entry["acknowledged"] is not None), len(_RANK))
    return rank, -(entry["since"] or 0), entry["name"]


def site_view(db):
    """{"models": [entry]} of the Store `db`, the alarms to act on first:
    per model its `state` (LABELS' keys) and `label`, `since` (when that
    state began: its alarm's shelf, acknowledgement, return to normal or
    last opening or re-activation; a model without a live alarm, the close
    of its last alarm or its first row), its live
    `alarm` number, `start`, `top` variable, `acknowledged` ({"by",
    "t_ms"} or None) and `shelf` ({"by", "t_ms", "until_ms", "reason"} or
    None), `last` (its last instant), `index`, `level`, `interval_ms`.
    One query."""
    seen, models = set(), []
    for found in db.site_rows():
        if found[0] in seen:  # a second live alarm cannot be: the newest is shown
            continue
        seen.add(found[0])
        models.append(_entry(found))
    return {"models": sorted(models, key=_urgency)}


def _span_end(alarm, last_ms):
    """Where an alarm's span ends in a chart: its last window's close once
    all its windows are closed, else the model's last instant."""
    if alarm.open or alarm.quiet_ms is None:
        return last_ms
    return alarm.quiet_ms


def chart_alarms(db, model, first_ms, last_ms):
    """[{"number", "state", "label", "first", "last"}] of the alarms of
    `model` whose span (from their first alarm row to the close of their
    last window) meets [first_ms, last_ms], the newest CHART_ALARMS, oldest
    first."""
    now = db.last_instant(model)
    spans = []
    for alarm in db.alarm_book().alarms(model):
        start = alarm.since_ms if alarm.since_ms is not None else alarm.opened_ms
        end = _span_end(alarm, now if now is not None else start)
        if end < first_ms or start > last_ms:
            continue
        state = alarm.state
        shown = "returned" if state == "normal" else state
        spans.append({"number": alarm.number, "state": shown,
                      "label": LABELS.get(shown, shown), "first": start, "last": max(end, start)})
        if len(spans) == CHART_ALARMS:
            break
    return spans[::-1]


def figures_view(db, now_ms):
    """The alarm figures of the store (alarm_figures.figures) with the
    EEMUA 191 figures they are read against."""
    found = alarm_figures.figures(db, now_ms)
    found["eemua"] = {"per_10_min": alarm_figures.EEMUA_PER_10_MIN,
                      "per_hour": alarm_figures.EEMUA_PER_HOUR,
                      "flood": alarm_figures.FLOOD_COUNT}
    return found
