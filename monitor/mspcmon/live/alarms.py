"""Alarm windows kept up to date as rows arrive, cycle after cycle.

The windows are those of mspcmon.alarm_windows.alarm_windows over the whole
series of a model, whatever the cut of the rows into cycles: each cycle
runs alarm_windows over the new rows and the stored rows from the first
instant at which a window can still change, and compares what it finds
with the stored windows from there on:

- a window whose alarm rows are still within merge_gap + 1 rows of the
  last row is open and can grow; the window before it too, while the rows
  between them are fewer than that window's own (the two would be joined);
- a closed window can still be joined by a later one while the rows since
  its end are fewer than its own;
- everything before is final. With no window that can change, the stored
  rows taken are the last min_rows * (merge_gap + 1) after the last window:
  a group of alarm rows that has not reached min_rows spans fewer.

Events: "opened" (a window reached min_rows alarm rows), "closed" (merge_gap
+ 1 quiet rows after its last alarm row), "reopened" (a closed window grew
again: a later one joined it), "joined" (a window that had been told was
joined into the one before it, which the event names).

Every instant of a model is a row (a row without data is a gap, which never
alarms), so rows apart are instants apart divided by the interval.

Each window carries the mean reconstruction-based contributions over its
rows (sums kept, NaN left out, added to as it grows) and those over its
first `onset_rows` alarm rows (the onset), whose top variable is its
headline: a long window's mean is taken over by the fault's propagation.
"""
import numpy as np

from mspcmon import alarm_windows as window_rule
from mspcmon.live.clock import stamp
from mspcmon.live.store import StoredWindow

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
    """Empty running sums of n variables, in the stored form (JSON lists)."""
    return {"sum": [0.0] * n, "count": [0] * n}


def _add(sums, values):
    """Adds one row's contributions to running sums (the batch rule)."""
    row_sums, row_counts = window_rule.column_sums(np.asarray([values], dtype=float))
    sums["sum"] = (np.asarray(sums["sum"], dtype=float) + row_sums).tolist()
    sums["count"] = (np.asarray(sums["count"], dtype=int) + row_counts).tolist()


def _means(sums):
    return window_rule.column_means(sums["sum"], sums["count"])


def _top(sums, names):
    return [{"name": name, "value": value}
            for name, value in window_rule.top_variables(_means(sums), names, TOP_COUNT)]


def _finite_or_none(values):
    return [float(v) if np.isfinite(v) else None for v in values]


class Tracker(object):
    """Updates the windows of one model from a cycle's rows.

    update() returns (changed windows, removed window numbers, events);
    events are (kind, t_ms, body). Cost: the alarm flags of the stored rows
    from the first instant a window can still change, and the contributions
    of the rows a window gains.
    """

    def __init__(self, rule, interval_ms):
        self.rule = rule
        self.interval_ms = int(interval_ms)

    def _length(self, window):
        return (window.last_ms - window.first_ms) // self.interval_ms + 1

    def _between(self, earlier_last_ms, later_first_ms):
        return (later_first_ms - earlier_last_ms) // self.interval_ms - 1

    def _changeable(self, store, name, first_new_ms):
        """(the first instant to look at, the stored windows from there on)."""
        newest = store.windows(name, 2)
        context_ms = first_new_ms - self.rule.context_rows() * self.interval_ms
        if not newest:
            return context_ms, []
        last = newest[0]
        if not last.closed:
            if len(newest) > 1:
                before = newest[1]
                if self._between(before.last_ms, last.first_ms) < self._length(before):
                    return before.first_ms, [before, last]
            return last.first_ms, [last]
        # A later window joins it when it starts fewer rows after it than
        # its own length; it may start at an alarm row already stored (a
        # group still short of min_rows, which starts within the context).
        after = max(last.last_ms + self.interval_ms, context_ms)
        pending = [t for t, alarm in store.alarm_flags(name, after, first_new_ms - 1) if alarm]
        if self._between(last.last_ms, pending[0] if pending else first_new_ms) < \
                self._length(last):
            return last.first_ms, [last]
        return after, []

    def update(self, store, name, loaded, rows, rbc, contributions_of, since_ms=None):
        """`rows`: the cycle's Row objects in time order, `rbc` their
        contributions (rows x variables); contributions_of(rows) computes
        those of stored rows. `since_ms`: the first instant scored on the
        model's present points (the rows before it are another model's).

        Returns (changed windows, removed window numbers, events)."""
        if not rows:
            return [], [], []
        first_new = rows[0].t_ms
        base, held = self._changeable(store, name, first_new)
        ended = []  # windows of the model's previous points still open: closed now
        if since_ms is not None and base < since_ms:
            ended = [w for w in held if w.first_ms < since_ms and not w.closed]
            base, held = since_ms, [w for w in held if w.first_ms >= since_ms]
        stored = store.alarm_flags(name, base, first_new - 1)
        times = [t for t, _ in stored] + [r.t_ms for r in rows]
        flags = [a for _, a in stored] + [r.alarm for r in rows]
        source = _Rows(store, name, rows, np.asarray(rbc, dtype=float), contributions_of)
        held_by_first = {w.first_ms: w for w in held}
        number = store.last_window_number(name)
        changed, events, kept = [], [], set()
        for window in ended:
            window.closed = True
            window.detail["closed_at"] = since_ms
            events.append(("closed", since_ms, self._event(window, "closed", since_ms)))
            changed.append(window)
        for start, stop in window_rule.alarm_windows(flags, self.rule.min_rows,
                                                     self.rule.merge_gap):
            closed = len(times) - stop >= self.rule.merge_gap + 1
            closed_at = times[stop - 1] + (self.rule.merge_gap + 1) * self.interval_ms
            old = held_by_first.get(times[start])
            if old is None:
                number += 1
                window = self._new(number, times, flags, start, stop, loaded.names, source)
                opened_at = times[start + int(np.flatnonzero(flags[start:stop])
                                              [self.rule.min_rows - 1])]
                events.append(("opened", opened_at, self._event(window, "opened", opened_at)))
            else:
                kept.add(old.number)
                if (old.last_ms, old.closed) == (times[stop - 1], closed):
                    continue
                window = old
                grew = times[stop - 1] > old.last_ms
                self._grow(window, times, flags, start, stop, loaded.names, source)
                if grew and old.closed:
                    window.closed = False
                    events.append(("reopened", window.last_ms,
                                   self._event(window, "reopened", window.last_ms)))
            if closed:
                window.closed = True
                window.detail["closed_at"] = closed_at
                events.append(("closed", closed_at, self._event(window, "closed", closed_at)))
            else:
                window.detail.pop("closed_at", None)
            changed.append(window)
        removed = []
        for window in held:
            into = [w for w in changed if w.first_ms < window.first_ms and w not in ended]
            if window.number in kept or not into:
                # Not found again with no window before it to have joined:
                # its rows are no longer all there; it stays as stored.
                continue
            removed.append(window.number)
            into = max(into, key=lambda w: w.first_ms)
            events.append(("joined", into.last_ms,
                           dict(self._event(into, "joined", into.last_ms), joined=window.number)))
        return changed, removed, events

    def needed_from(self, store, name, next_first_ms, since_ms=None):
        """The first stored instant a cycle from `next_first_ms` on can read:
        retention keeps the rows from there (a window open for longer than
        the retention keeps all its rows)."""
        base = self._changeable(store, name, next_first_ms)[0]
        return base if since_ms is None else max(base, since_ms)

    def window(self, number, times, flags, start, stop, names, source):
        """The StoredWindow `number` of the rows [start, stop) of `times`
        and `flags`, its contributions from source.between (see _Rows),
        open; a revision builds the windows again with it."""
        return self._new(number, times, flags, start, stop, names, source)

    def event(self, window, kind, t_ms):
        """The body of a window event."""
        return self._event(window, kind, t_ms)

    def _new(self, number, times, flags, start, stop, names, source):
        n = len(names)
        window = StoredWindow(number, times[start], times[stop - 1], 0, False,
                              {"committed": _sums(n), "onset": _sums(n)})
        for contribution in source.between(times[start], times[stop - 1]):
            _add(window.detail["committed"], contribution)
        self._finish(window, times, flags, start, stop, names, source)
        return window

    def _grow(self, window, times, flags, start, stop, names, source):
        for contribution in source.between(window.last_ms + self.interval_ms,
                                           times[stop - 1]):
            _add(window.detail["committed"], contribution)
        window.last_ms = times[stop - 1]
        self._finish(window, times, flags, start, stop, names, source)

    def _finish(self, window, times, flags, start, stop, names, source):
        """The alarm-row count, the onset (taken again while the window has
        fewer alarm rows than the onset), and the mean and onset
        contributions with their top variables."""
        alarm_rows = [times[start + i] for i in np.flatnonzero(flags[start:stop])]
        if window.alarm_rows < self.rule.onset_rows:
            onset = _sums(len(names))
            chosen = set(alarm_rows[:self.rule.onset_rows])
            for t_ms, contribution in source.between(alarm_rows[0], alarm_rows[
                    min(self.rule.onset_rows, len(alarm_rows)) - 1], with_times=True):
                if t_ms in chosen:
                    _add(onset, contribution)
            window.detail["onset"] = onset
        window.alarm_rows = len(alarm_rows)
        self._describe(window, names)

    def _describe(self, window, names):
        detail = window.detail
        detail["onset_mean"] = _finite_or_none(_means(detail["onset"]))
        detail["mean"] = _finite_or_none(_means(detail["committed"]))
        detail["onset_top"] = _top(detail["onset"], names)
        detail["mean_top"] = _top(detail["committed"], names)
        detail["index"] = self.rule.index
        detail["level"] = self.rule.level

    def _event(self, window, kind, t_ms):

        detail = window.detail
        return {"event": kind, "window": window.number, "at": stamp(t_ms),
                "first": stamp(window.first_ms), "last": stamp(window.last_ms),
                "alarm_rows": window.alarm_rows, "index": self.rule.index,
                "level": self.rule.level,
                "top": [entry["name"] for entry in detail["onset_top"]],
                "mean_top": [entry["name"] for entry in detail["mean_top"]]}


class _Rows(object):
    """The contributions of a model's rows by instant: the cycle's own
    (computed once) and stored ones (computed from their samples when a
    window takes them)."""

    def __init__(self, store, name, rows, rbc, contributions_of):
        self.store = store
        self.name = name
        self.first_new = rows[0].t_ms
        self.rows = rows
        self.rbc = rbc
        self.contributions_of = contributions_of

    def between(self, first_ms, last_ms, with_times=False):
        """The contributions of the rows in [first_ms, last_ms], in order
        (with their instants when `with_times`)."""
        out = []
        if first_ms < self.first_new:
            stored = self.store.rows(self.name, first_ms, min(last_ms, self.first_new - 1))
            if stored:
                out.extend(zip([r.t_ms for r in stored], self.contributions_of(stored)))
        for row, contribution in zip(self.rows, self.rbc):
            if first_ms <= row.t_ms <= last_ms:
                out.append((row.t_ms, contribution))
        return out if with_times else [c for _, c in out]
