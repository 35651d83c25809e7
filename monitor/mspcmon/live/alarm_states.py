"""Alarms: what an operator is told and acts on, one per fault.

An alarm sits above a model's alarm windows (mspcmon.live.alarms, the rule
of `score`, which stays as it is): the first window of an excursion opens
it, later windows of the same excursion join it, and it changes state only
as follows (the kinds of its changes):

- "opened": a window opened (and stayed open `on_delay_s`) while the model
  had no live alarm; the store gives it the next number, which it keeps.
- "returned" (to normal): none of its windows has been open for
  `off_delay_s`, counted from the close of its last one (a window closes
  merge_gap + 1 quiet rows after its last alarm row).
- "reactivated": a window opened while it had returned to normal, within
  `reactivate_s` of the return: the same alarm is active again, its
  acknowledgement cleared (the new excursion is to be acknowledged).
- "closed": `reactivate_s` after its return to normal without a new window;
  a window after that opens a new alarm.
- "updated": the top variable of its newest window's onset changed, or its
  peak (the index over its limit) reached WORSENING times the last one.
- the operator's "acknowledged", "shelved", "unshelved"
  (mspcmon.live.alarm_store).
- "revised" and "withdrawn": late samples changed its windows or its
  state, or show no alarm there (mspcmon.live.revision); an alarm they
  show first is "opened" with "late" and "found".

Its state (one of STATES): "closed"; else "shelved"; else "acknowledged"
while active and acknowledged; else its condition, "active" or "normal".

Told by default: opened, reactivated, returned, closed and the operator's
changes; updates only with `tell_updates`. A shelved alarm's re-activations,
returns and updates are recorded, not told.

Times are the plant's instants (the rows' ms): a replay on a fast clock
gives the alarms of the plant's time.
"""
ACTIVE, NORMAL = "active", "normal"
STATES = ("active", "normal", "acknowledged", "shelved", "closed")
# The changes told whatever the settings; "updated" with tell_updates.
TOLD_KINDS = ("opened", "reactivated", "returned", "closed", "acknowledged", "shelved",
              "unshelved", "revised", "withdrawn")
WORSENING = 2.0

# Chosen from TEP (3 min samples) and the demo (1 min): see docs/live.md.
DEFAULT_ON_DELAY_S = 0.0
DEFAULT_OFF_DELAY_S = 5400.0
DEFAULT_REACTIVATE_S = 4 * 3600.0


class AlarmRule(object):
    """The alarm settings of one model: delays in seconds, what else is told."""

    def __init__(self, on_delay_s=DEFAULT_ON_DELAY_S, off_delay_s=DEFAULT_OFF_DELAY_S,
                 reactivate_s=DEFAULT_REACTIVATE_S, tell_updates=False, tell_windows=False):
        for name, value in (("on_delay_s", on_delay_s), ("off_delay_s", off_delay_s),
                            ("reactivate_s", reactivate_s)):
            if isinstance(value, bool) or not isinstance(value, (int, float)) or \
                    not value >= 0:
                raise ValueError("%s is %r, expected a number of seconds >= 0" % (name, value))
        for name, value in (("tell_updates", tell_updates), ("tell_windows", tell_windows)):
            if not isinstance(value, bool):
                raise ValueError("%s is %r, expected true or false" % (name, value))
        self.on_delay_ms = int(on_delay_s * 1000)
        self.off_delay_ms = int(off_delay_s * 1000)
        self.reactivate_ms = int(reactivate_s * 1000)
        self.tell_updates = tell_updates
        self.tell_windows = tell_windows


class Alarm(object):
    """One alarm as stored: `number` (None until first stored), `model`,
    `opened_ms` (its start), `since_ms` (its first window's first alarm
    row), `condition`, `closed_ms`, `acked` ({"by", "t_ms"} or None),
    `shelf` ({"by", "t_ms", "until_ms", "reason"} or None), `windows` (the
    numbers of its windows), `open` (those open now), `quiet_ms` (when its
    last window closed), `normal_ms` (when it returned to normal), `top`
    and `mean_top` (its newest window's), `peak`, `told_top`, `told_peak`."""

    FIELDS = ("number", "model", "opened_ms", "since_ms", "condition", "closed_ms", "acked",
              "shelf", "windows", "open", "quiet_ms", "normal_ms", "top", "mean_top", "peak",
              "told_top", "told_peak", "index", "level")

    def __init__(self, **values):
        for name in self.FIELDS:
            setattr(self, name, values.get(name))
        self.windows = list(self.windows or [])
        self.open = list(self.open or [])
        self.top = list(self.top or [])
        self.mean_top = list(self.mean_top or [])

    def record(self):
        return {name: getattr(self, name) for name in self.FIELDS}

    @property
    def state(self):
        if self.closed_ms is not None:
            return "closed"
        if self.shelf is not None:
            return "shelved"
        if self.condition == ACTIVE and self.acked is not None:
            return "acknowledged"
        return self.condition


class Change(object):
    """A change of `alarm` at `t_ms`: `kind`, whether it is told, and
    `state` (the alarm's then) with `extra` (why, who)."""

    def __init__(self, alarm, kind, t_ms, told, extra=None):
        self.alarm = alarm
        self.kind = kind
        self.t_ms = int(t_ms)
        self.told = told
        self.state = alarm.state
        self.snapshot = alarm.record()
        self.extra = extra or {}


class Layer(object):
    """The alarm state machine of one model.

    advance() takes the model's live alarm (or None), its pending opening
    (a window waiting out the on-delay, or None), the cycle's window events
    ((kind, t_ms, body) as mspcmon.live.alarms.Tracker gives them), its
    changed windows, the (t_ms, index / limit) of its rows and the cycle's
    last instant, and returns (the live alarm or None, the pending opening,
    the alarms touched, the changes in order). Cost: linear in the events
    and rows."""

    def __init__(self, rule, model, index, level):
        self.rule = rule
        self.model = model
        self.index = index
        self.level = str(level)

    def advance(self, alarm, pending, events, windows, ratios, now_ms):
        self._alarm, self._pending = alarm, pending
        self._touched, self._changes = [], []
        self._tops = {w.number: ([e["name"] for e in w.detail.get("onset_top", [])],
                                 [e["name"] for e in w.detail.get("mean_top", [])])
                      for w in windows}
        for kind, t_ms, body in events:  # tracker order, but by instant
            self._tops.setdefault(body["window"], (body.get("top", []),
                                                   body.get("mean_top", [])))
        for kind, t_ms, body in sorted(events, key=lambda e: e[1]):
            self._timers_until(t_ms)
            self._on_window(kind, t_ms, body)
        self._timers_until(now_ms)
        if self._alarm is not None:
            self._refresh(self._alarm, ratios, now_ms)
        return self._alarm, self._pending, self._touched, self._changes

    # -- the window events ------------------------------------------------------

    def _on_window(self, kind, t_ms, body):
        number = body["window"]
        holder = self._alarm if self._alarm is not None else self._pending
        if kind in ("opened", "reopened"):
            if holder is None:
                holder = self._pending = {"due_ms": t_ms + self.rule.on_delay_ms,
                                          "since_ms": _first(body, t_ms), "windows": [],
                                          "open": []}
            _take(holder, number)
            if self._alarm is not None:
                self._alarm.quiet_ms = None
                self._touch(self._alarm)
                if self._alarm.condition == NORMAL:
                    self._reactivate(t_ms)
            self._set_top(holder)
            self._timers_until(t_ms)  # an on-delay of 0 opens now
        elif kind == "closed" and holder is not None and number in _get(holder, "open"):
            _get(holder, "open").remove(number)
            if not _get(holder, "open"):
                if holder is self._pending:  # shorter than the on-delay: no alarm
                    self._pending = None
                else:
                    holder.quiet_ms = t_ms
                    self._touch(holder)
        elif kind == "joined" and holder is not None:
            gone = body["joined"]
            for key in ("windows", "open"):
                numbers = _get(holder, key)
                if gone in numbers:
                    numbers.remove(gone)
                    if number not in numbers:
                        numbers.append(number)
            if holder is self._alarm:
                self._touch(holder)

    def _set_top(self, holder):
        if holder is None or not _get(holder, "windows"):
            return
        newest = self._tops.get(max(_get(holder, "windows")))
        if newest is None:  # its newest window did not change this cycle: its top stands
            return
        top, mean_top = newest
        if isinstance(holder, Alarm):
            holder.top, holder.mean_top = list(top), list(mean_top)
        else:
            holder["top"], holder["mean_top"] = list(top), list(mean_top)

    # -- the timers ---------------------------------------------------------------

    def _timers_until(self, t_ms):
        """Applies the delays that end at or before t_ms, in order."""
        while True:
            alarm, pending = self._alarm, self._pending
            if alarm is None and pending is not None and pending["due_ms"] <= t_ms:
                self._open(pending)
            elif alarm is not None and alarm.condition == ACTIVE and not alarm.open and \
                    alarm.quiet_ms is not None and \
                    alarm.quiet_ms + self.rule.off_delay_ms <= t_ms:
                alarm.condition = NORMAL
                alarm.normal_ms = alarm.quiet_ms + self.rule.off_delay_ms
                self._change(alarm, "returned", alarm.normal_ms, alarm.shelf is None)
            elif alarm is not None and alarm.condition == NORMAL and \
                    alarm.normal_ms + self.rule.reactivate_ms <= t_ms:
                alarm.closed_ms = alarm.normal_ms + self.rule.reactivate_ms
                alarm.shelf = None  # a shelf ends with its alarm
                self._change(alarm, "closed", alarm.closed_ms, True)
                self._alarm = None
            else:
                return

    def _open(self, pending):
        alarm = Alarm(model=self.model, opened_ms=pending["due_ms"],
                      since_ms=pending["since_ms"], condition=ACTIVE,
                      windows=pending["windows"], open=pending["open"],
                      top=pending.get("top"), mean_top=pending.get("mean_top"),
                      index=self.index, level=self.level)
        alarm.told_top = alarm.top[0] if alarm.top else None
        self._alarm, self._pending = alarm, None
        self._change(alarm, "opened", alarm.opened_ms, True)

    def _reactivate(self, t_ms):
        alarm = self._alarm
        alarm.condition = ACTIVE
        alarm.normal_ms = None
        alarm.acked = None
        self._change(alarm, "reactivated", t_ms, alarm.shelf is None)

    # -- the end of a cycle -------------------------------------------------------

    def _refresh(self, alarm, ratios, now_ms):
        """The newest window's top variables, the peak, and the updates."""
        self._set_top(alarm)
        peaks = [r for t, r in ratios if t >= alarm.since_ms and r == r]
        if peaks:
            alarm.peak = max([alarm.peak or 0.0] + peaks)
        told = self.rule.tell_updates and alarm.shelf is None
        if alarm.top and alarm.top[0] != alarm.told_top:
            was, alarm.told_top = alarm.told_top, alarm.top[0]
            self._change(alarm, "updated", now_ms, told,
                         {"why": "top variable", "was": was})
        if alarm.peak is not None:
            if alarm.told_peak is None:
                alarm.told_peak = alarm.peak
            elif alarm.peak >= WORSENING * alarm.told_peak:
                was, alarm.told_peak = alarm.told_peak, alarm.peak
                self._change(alarm, "updated", now_ms, told,
                             {"why": "worse", "was": was})
        self._touch(alarm)

    def _touch(self, alarm):
        if all(a is not alarm for a in self._touched):
            self._touched.append(alarm)

    def _change(self, alarm, kind, t_ms, told, extra=None):
        self._touch(alarm)
        self._changes.append(Change(alarm, kind, t_ms, told, extra))


def _first(body, t_ms):
    from mspcmon.live.clock import parse

    first = body.get("first")
    return parse(first) if first else t_ms


def _get(holder, key):
    return getattr(holder, key) if isinstance(holder, Alarm) else holder[key]


def _take(holder, number):
    for key in ("windows", "open"):
        numbers = _get(holder, key)
        if number not in numbers:
            numbers.append(number)
