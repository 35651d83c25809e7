"""Alarm windows kept up to date as rows arrive, cycle after cycle.

The windows are those of mspcmon.windows.alarm_windows over the whole
series of a model (runs of alarm rows, merged across at most `merge_gap`
quiet rows, kept from `min_rows` alarm rows on); here they are found on the
rows of each cycle with the stored rows before them as context, so that the
result does not depend on how the rows were cut into cycles:

- no window open: alarm_windows runs over the last min_rows * (merge_gap +
  1) stored rows after the last closed window, and the new rows: a group of
  alarm rows that had not yet reached min_rows spans fewer rows than that;
- a window open: each new alarm row within merge_gap + 1 rows of its last
  alarm row extends it; the row merge_gap + 1 rows after it without an alarm
  closes it (no later alarm row could join it).

Every instant of a model is a row (a row without data is a gap, which never
alarms), so rows apart are instants apart divided by the interval.

Each window carries the mean reconstruction-based contributions over its
rows (running sums, NaN left out) and those over its first `onset_rows`
alarm rows (the onset), whose top variable is its headline: a long window's
mean is taken over by the fault's propagation.
"""
import numpy as np

from mspcmon import windows as window_rule
from mspcmon.live.store import Window

DEFAULT_ONSET_ROWS = getattr(window_rule, "DEFAULT_ONSET_ROWS", 10)
TOP_COUNT = 5


class Rule(object):
    """The window rule of one model: index, level and counts."""

    def __init__(self, index="phi", level="99", min_rows=window_rule.DEFAULT_MIN_ROWS,
                 merge_gap=window_rule.DEFAULT_MERGE_GAP, onset_rows=DEFAULT_ONSET_ROWS):
        if index not in ("T2", "Q", "phi"):
            raise ValueError("index is %r, expected 'T2', 'Q' or 'phi'" % (index,))
        if str(level) not in ("95", "99"):
            raise ValueError("level is %r, expected '95' or '99'" % (level,))
        for name, value, least in (("min_rows", min_rows, 1), ("merge_gap", merge_gap, 0),
                                   ("onset_rows", onset_rows, 1)):
            if int(value) != value or value < least:
                raise ValueError("%s is %r, expected a whole number >= %d"
                                 % (name, value, least))
        self.index = index
        self.level = str(level)
        self.min_rows = int(min_rows)
        self.merge_gap = int(merge_gap)
        self.onset_rows = int(onset_rows)

    def context_rows(self):
        return self.min_rows * (self.merge_gap + 1)


def _sums(n):
    return {"sum": [0.0] * n, "count": [0] * n}


def _add(sums, values):
    for j, value in enumerate(values):
        if np.isfinite(value):
            sums["sum"][j] += float(value)
            sums["count"][j] += 1


def _merge(into, other):
    for j in range(len(into["sum"])):
        into["sum"][j] += other["sum"][j]
        into["count"][j] += other["count"][j]


def _means(sums):
    return [s / c if c else float("nan") for s, c in zip(sums["sum"], sums["count"])]


def _top(sums, names):
    return [{"name": name, "value": value}
            for name, value in window_rule.top_variables(_means(sums), names, TOP_COUNT)]


def _finite_or_none(values):
    return [float(v) if np.isfinite(v) else None for v in values]


class Tracker(object):
    """Updates the windows of one model from a cycle's rows.

    update() returns (changed windows, events); events are (kind, t_ms,
    body) with kind "opened" or "closed". Cost: O(rows x variables) per
    cycle plus, with no window open, the contributions of at most
    min_rows * (merge_gap + 1) context rows.
    """

    def __init__(self, rule, interval_ms):
        self.rule = rule
        self.interval_ms = int(interval_ms)

    def update(self, store, name, loaded, rows, rbc, contributions_of):
        """`rows`: the cycle's Row objects in time order, `rbc` their
        contributions (rows x variables); contributions_of(rows) computes
        those of stored context rows."""
        if not rows:
            return [], []
        names = loaded.names
        window = store.open_window(name)
        work, values = list(rows), np.asarray(rbc, dtype=float)
        start = 0
        if window is None:
            context = self._context(store, name)
            if context:
                work = context + work
                values = np.vstack([contributions_of(context), values])
                start = len(context)
        changed, events = {}, []
        number = store.last_window_number(name)
        i = start
        search_from = 0
        while True:
            if window is not None:
                i = self._follow(window, work, values, i, names, events)
                changed[window.number] = window
                if not window.closed:
                    break
                search_from = i
                window = None
                continue
            found = window_rule.alarm_windows([r.alarm for r in work[search_from:]],
                                              self.rule.min_rows, self.rule.merge_gap)
            if not found:
                break
            first, stop = found[0][0] + search_from, found[0][1] + search_from
            number += 1
            window = self._open(number, work, values, first, stop, names, events)
            i = stop
        return list(changed.values()), events

    def _context(self, store, name):
        rows = store.last_rows(name, self.rule.context_rows())
        closed = store.last_closed_window(name)
        if closed is not None:
            rows = [r for r in rows if r.t_ms > closed.last_ms]
        return rows

    def _open(self, number, work, values, first, stop, names, events):
        n = len(names)
        committed, onset = _sums(n), _sums(n)
        alarm_rows = 0
        opened_at = None
        for row, contribution in zip(work[first:stop], values[first:stop]):
            _add(committed, contribution)
            if row.alarm:
                alarm_rows += 1
                if alarm_rows <= self.rule.onset_rows:
                    _add(onset, contribution)
                if alarm_rows == self.rule.min_rows:
                    opened_at = row.t_ms
        window = Window(number, work[first].t_ms, work[stop - 1].t_ms, alarm_rows, False,
                        {"committed": committed, "pending": _sums(n), "onset": onset})
        self._describe(window, names)
        events.append(("opened", opened_at, self._event(window, "opened", opened_at)))
        return window

    def _follow(self, window, work, values, i, names, events):
        """Extends `window` over work[i:] until it closes; returns the index
        of the first row it has not taken."""
        detail = window.detail
        touched = False
        while i < len(work):
            row = work[i]
            apart = (row.t_ms - window.last_ms) // self.interval_ms
            if not row.alarm and apart >= self.rule.merge_gap + 1:
                window.closed = True
                detail["pending"] = _sums(len(names))
                detail["closed_at"] = row.t_ms
                self._describe(window, names)
                events.append(("closed", row.t_ms, self._event(window, "closed", row.t_ms)))
                return i + 1
            _add(detail["pending"], values[i])
            if row.alarm:
                _merge(detail["committed"], detail["pending"])
                detail["pending"] = _sums(len(names))
                window.alarm_rows += 1
                window.last_ms = row.t_ms
                if window.alarm_rows <= self.rule.onset_rows:
                    _add(detail["onset"], values[i])
                touched = True
            i += 1
        if touched:
            self._describe(window, names)
        return i

    def _describe(self, window, names):
        detail = window.detail
        detail["onset_mean"] = _finite_or_none(_means(detail["onset"]))
        detail["mean"] = _finite_or_none(_means(detail["committed"]))
        detail["onset_top"] = _top(detail["onset"], names)
        detail["mean_top"] = _top(detail["committed"], names)
        detail["index"] = self.rule.index
        detail["level"] = self.rule.level

    def _event(self, window, kind, t_ms):
        from mspcmon.live.clock import stamp

        detail = window.detail
        return {"event": kind, "window": window.number, "at": stamp(t_ms),
                "first": stamp(window.first_ms), "last": stamp(window.last_ms),
                "alarm_rows": window.alarm_rows, "index": self.rule.index,
                "level": self.rule.level,
                "top": [entry["name"] for entry in detail["onset_top"]],
                "mean_top": [entry["name"] for entry in detail["mean_top"]]}
