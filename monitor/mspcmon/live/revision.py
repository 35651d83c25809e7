"""Late samples: a row scored without some of its samples is scored again
when they come in, and the windows and alarms are brought up to date.

The rule, each cycle of a model, after its new rows are committed:

1. Provisional: a row stored "estimated" or as a gap. The cycle's own
   transaction records which points it lacks (revision_store).
2. Asked again: the provisional instants within the revision horizon
   (`revision_s` before now, the monitor's clock), oldest first, at most
   `revision_rows` of them, all within the `revision_rows` instants of the
   grid from the oldest: one fetch of that span, of the points missing
   there, bounded by `fetch_timeout_s` like the cycle's. Where our service
   tells where each point's stored samples end (the cycle asks it anyway),
   a point is asked again only at instants its stored samples now reach:
   while a feed is still down, nothing is fetched. A history that does not
   tell is asked while provisional rows remain in the horizon. Either is
   asked at the next cycle, then, while its answers bring nothing new
   (the plant's history, a feed still down; an infinite value, which is
   missing), after 1, 2, 4 ... skipped cycles, at most 32.
3. Scored again: a row some of whose missing points now have a sample
   takes them into its stored samples, is scored by the model of the
   cycle, and replaces the stored row (marked revised, with the monitor's
   instant and the wall time); points still missing stay provisional. An
   instant that leaves the horizon is no longer provisional: a sample that
   comes in after that leaves its row as it is.
4. Windows and alarms from the earliest revised instant t0 on: recomputed
   from the stored rows, from a start q at which nothing before can
   change: the first instant of the second newest window that starts
   before t0 (the windows rule joins forward only: a change at t0 can
   reshape the newest such window, and make it join the one before, no
   further), else min_rows * (merge_gap + 1) rows before t0 (a group of
   alarm rows short of min_rows spans fewer), and no later than the first
   alarm row of an alarm live after that start (its windows and delays are
   replayed whole). The windows from q are those of mspcmon.alarm_windows
   over the rows from q; the alarm layer is run over them, each window
   opened at its min_rows-th alarm row and closed merge_gap + 1 rows after
   its last, from no alarm at q. What was stored from q is reconciled:
   a window found again keeps the number of the first stored one it
   overlaps ("revised" when its first or last instant, alarm rows, close
   or onset top changed; the other stored ones it overlaps are "joined"
   into it), a new one takes the next number ("opened" with "late" and
   "found"), a stored one overlapping none is removed ("withdrawn"); an alarm sharing a window (or its first
   alarm row) with a stored one keeps its number, acknowledgement and
   shelf ("revised", told, when its start, windows, condition or close
   changed), a new one is written with every change the replay gives it,
   each with "late" and "found" (so "opened" says when it began and when
   it was found), and a stored one not found again is closed "withdrawn".
5. One transaction: the rows, their revision marks, the windows, the
   alarms and their told events; a kill -9 loses none and doubles none,
   and the next cycle does the same revision again.

Cost per cycle, nothing to revise: one indexed read of the provisional
instants per point of the model (none when the feeds are still down, as
said by our service), no fetch. With samples in: one fetch of at most
`revision_rows` instants of the missing points, the model's score of the
rows filled, and the windows' contributions from q on.
"""
import numpy as np

from mspcmon import alarm_windows as window_rule
from mspcmon.live import alarm_states
from mspcmon.live.clock import stamp
from mspcmon.messages import one_line

_MOST_SKIPPED = 32


class Reviser(object):
    """The late-sample revision of one model's rows (a ModelWatch's)."""

    def __init__(self, watch):
        self.watch = watch
        self.asked = 0  # instants asked again in the last cycle
        self.revised = 0  # rows scored again in the last cycle
        # The points that may be missing from a stored row (None: to be read
        # from the store; a superset costs a read, never a wrong answer).
        self._may_lack = None
        # A question that found nothing new is asked again after 1, 2, 4 ...
        # cycles, at most _MOST_SKIPPED: the cycles still to skip and the
        # next pause.
        self._skip = 0
        self._pause = 0

    def noting(self, rows):
        """The writes the cycle's commit of `rows` adds (Store.commit_cycle's
        `also`): the points each provisional row lacks; the instants before
        the horizon are provisional no longer."""
        settings = self.watch.settings
        names = self.watch.loaded.names
        cut = self.watch.clock.now_ms() - settings.revision_ms
        missing = [(r.t_ms, [n for n, v in zip(names, r.x) if v != v]) for r in rows
                   if r.t_ms >= cut and any(v != v for v in r.x)]

        revising = self.revising()

        def write(store):
            book = store.revision_book()
            if revising:
                book.note(settings.name, missing)
                if self._may_lack is not None:
                    self._may_lack.update(p for _, points in missing for p in points)
            book.drop_provisional_before(settings.name, cut)
        return write

    def revising(self):
        """Whether the model's rows are revised: not with revision_rows 0,
        nor for a model whose score needs the rows before a row or that
        updates as it scores (a late sample would change the rows after it
        too, which this does not follow)."""
        model = self.watch.loaded.model
        return (self.watch.settings.revision_rows > 0 and
                not getattr(model, "history_rows", 0) and
                not getattr(model, "scores_in_order", False))

    def store_reopened(self):
        """The store file was replaced: what it lacks is read again."""
        self._may_lack = None

    def revise(self):
        """Asks again for the missing samples of the provisional rows (the
        rule above); returns the number of rows scored again. A history
        that fails is logged: the rows stay provisional, asked again next
        cycle."""
        from mspcmon.live.watch import log

        self.asked = self.revised = 0
        watch = self.watch
        settings = watch.settings
        if not self.revising():
            return 0
        if self._skip > 0:
            self._skip -= 1
            return 0
        chosen = self._chosen()
        if not chosen:
            return 0
        interval = settings.interval_ms
        first = min(chosen)
        times = sorted(t for t in chosen if t < first + settings.revision_rows * interval)
        times = times[:settings.revision_rows]
        points = [p for p in watch.loaded.names if any(p in chosen[t] for t in times)]
        self.asked = len(times)
        try:
            matrix = watch.fetch_points(points, first, times[-1])
        except Exception as error:  # the history down or silent: asked again next cycle
            log("model %s: the late samples cannot be asked for now: %s"
                % (settings.name, one_line(error)))
            return 0
        filled, rows, was = self._filled(chosen, times, points, matrix, first)
        if not rows:  # asked again after 1, 2, 4 ... skipped cycles
            self._pause = min(max(2 * self._pause, 1), _MOST_SKIPPED)
            self._skip = self._pause
            return 0
        self._skip = self._pause = 0
        self._may_lack = None  # read again: a revision fills points
        found_ms = watch.clock.now_ms()
        with watch.store.transaction() as store:
            store.replace_rows(settings.name, rows)
            book = store.revision_book()
            book.filled(settings.name, filled)
            book.mark_revised(settings.name, rows, was, found_ms)
            _Recount(watch, store, found_ms).from_instant(rows[0].t_ms)
        self.revised = len(rows)
        log("model %s: %d rows scored again with their late samples, from %s"
            % (settings.name, len(rows), stamp(rows[0].t_ms)))
        return len(rows)

    def _chosen(self):
        """{instant: the points to ask again there}, oldest first per point."""
        watch = self.watch
        settings = watch.settings
        last = watch.store.last_instant(settings.name)
        if settings.revision_rows <= 0 or last is None:
            return {}
        low = watch.clock.now_ms() - settings.revision_ms
        if watch.points_since_ms is not None:
            low = max(low, watch.points_since_ms)
        told = watch.last_stored is not None
        book = watch.store.revision_book()
        if self._may_lack is None:
            self._may_lack = book.points(settings.name)
        chosen = {}
        for point in self._may_lack & set(watch.loaded.names):
            high = last
            if told:
                reach = watch.known_last.get(point)
                if reach is None:
                    continue
                high = min(high, reach)
            for t_ms in book.provisional(settings.name, point, low, high,
                                         settings.revision_rows):
                chosen.setdefault(t_ms, set()).add(point)
        return chosen

    def _filled(self, chosen, times, points, matrix, first):
        """([(t_ms, points filled)], the rows scored again, {t_ms: status
        first stored}) of the instants `times` given the fetched `matrix`
        (rows from `first` on, columns `points`)."""
        watch = self.watch
        interval = watch.settings.interval_ms
        names = watch.loaded.names
        column = {p: i for i, p in enumerate(points)}
        present = np.isfinite(matrix)
        answered = [(t_ms, [p for p in sorted(chosen[t_ms])
                            if present[(t_ms - first) // interval, column[p]]])
                    for t_ms in times]
        answered = [(t_ms, got) for t_ms, got in answered if got]
        if not answered:  # nothing has come in: no stored row is read
            return [], [], {}
        stored = {r.t_ms: r for r in watch.store.rows(watch.settings.name, answered[0][0],
                                                      answered[-1][0])}
        filled, samples, was = [], [], {}
        for t_ms, got in answered:
            row = stored.get(t_ms)
            if row is None:
                continue
            x = np.array(row.x, dtype=float)
            for point in got:
                x[names.index(point)] = matrix[(t_ms - first) // interval, column[point]]
            filled.append((t_ms, got))
            samples.append(x)
            was[t_ms] = row.status
        if not samples:
            return [], [], {}
        rows = watch.scored_rows([t for t, _ in filled], np.array(samples))[0]
        return filled, rows, was


class _StoredRows(object):
    """The contributions of stored rows by instant (the tracker's source)."""

    def __init__(self, store, name, contributions_of):
        self.store = store
        self.name = name
        self.contributions_of = contributions_of

    def between(self, first_ms, last_ms, with_times=False):
        stored = self.store.rows(self.name, first_ms, last_ms)
        out = list(zip([r.t_ms for r in stored], self.contributions_of(stored))) \
            if stored else []
        return out if with_times else [c for _, c in out]


class _Recount(object):
    """The windows and alarms of one model brought up to date, within a
    revision's transaction on `store`, from the earliest revised instant."""

    def __init__(self, watch, store, found_ms):
        self.watch = watch
        self.store = store
        self.name = watch.settings.name
        self.rule = watch.settings.rule
        self.interval = watch.settings.interval_ms
        self.found_ms = found_ms
        self.found = {"late": True, "found": stamp(found_ms)}

    def from_instant(self, t0):
        start = self._start(t0)
        rows = self.store.rows(self.name, start)
        if not rows:
            return
        # Retention shorter than an alarm: the windows before the rows kept stay as stored.
        start = max(start, rows[0].t_ms)
        windows, replayed, events = self._windows(start, rows)
        ratios = self._ratios(rows)
        book = self.store.alarm_book()
        layer = alarm_states.Layer(self.watch.settings.alarm_rule, self.name, self.rule.index,
                                   self.rule.level)
        _, pending, alarms, changes = layer.advance(None, None, replayed, windows, ratios,
                                                    rows[-1].t_ms)
        stored = [a for a in reversed(book.alarms(self.name))
                  if a.closed_ms is None or a.closed_ms > self._base]
        alarms, changes = self._reconcile(stored, alarms, changes)
        told = events if self.watch.settings.alarm_rule.tell_windows else ()
        book.write(self.name, pending, alarms, changes, told)

    # -- where to start -----------------------------------------------------

    def _start(self, t0):
        """The instant from which the windows and alarms are recomputed."""
        windows = self.store.windows(self.name)  # newest first
        self._windows_before = windows
        before = [w for w in windows if w.first_ms < t0]
        context = t0 - self.rule.context_rows() * self.interval
        if len(before) >= 2:
            base = before[1].first_ms
        elif before:
            base = min(before[0].first_ms, context)
        else:
            base = context
        self._base = base
        start = base
        by_number = {w.number: w for w in windows}
        for alarm in self.store.alarm_book().alarms(self.name):
            if alarm.closed_ms is None or alarm.closed_ms > base:
                start = min([start, alarm.since_ms] + [by_number[n].first_ms
                                                       for n in alarm.windows
                                                       if n in by_number])
        pending = self.store.alarm_book().pending(self.name)
        if pending is not None:
            start = min(start, pending["since_ms"])
        since = self.watch.points_since_ms
        return start if since is None else max(start, since)

    # -- the windows ----------------------------------------------------------

    def _windows(self, start, rows):
        """(the windows from `start` as the rule finds them in the stored
        rows, the window events the alarm layer replays, the window events
        recorded), with the stored windows from `start` reconciled."""
        watch, rule = self.watch, self.rule
        times = [r.t_ms for r in rows]
        flags = [r.alarm for r in rows]
        source = _StoredRows(self.store, self.name,
                             watch._stored_contributions)
        held = sorted((w for w in self._windows_before if w.first_ms >= start),
                      key=lambda w: w.first_ms)
        found = window_rule.alarm_windows(flags, rule.min_rows, rule.merge_gap)
        number = self.store.last_window_number(self.name)
        windows, replayed, events, removed = [], [], [], []
        for first, stop in found:
            # The stored windows it overlaps: the first keeps its number, the
            # others were parts of it (joined).
            over = [w for w in held if w.first_ms <= times[stop - 1] and
                    w.last_ms >= times[first]]
            held = [w for w in held if w not in over]
            old = over[0] if over else None
            if old is None:
                number += 1
            window = watch.tracker.window(number if old is None else old.number, times, flags,
                                          first, stop, watch.loaded.names, source)
            opened_at = times[first + int(np.flatnonzero(flags[first:stop])[rule.min_rows - 1])]
            replayed.append(("opened", opened_at, watch.tracker.event(window, "opened",
                                                                       opened_at)))
            if len(times) - stop >= rule.merge_gap + 1:
                window.closed = True
                window.detail["closed_at"] = times[stop - 1] + \
                    (rule.merge_gap + 1) * self.interval
                replayed.append(("closed", window.detail["closed_at"], watch.tracker.event(
                    window, "closed", window.detail["closed_at"])))
            events.extend(self._told(old, window, opened_at))
            for part in over[1:]:
                removed.append(part.number)
                events.append(("joined", self.found_ms, dict(
                    watch.tracker.event(window, "joined", self.found_ms), joined=part.number,
                    **self.found)))
            windows.append(window)
        for old in held:  # overlapping none found again
            removed.append(old.number)
            body = dict(watch.tracker.event(old, "withdrawn", self.found_ms), **self.found)
            events.append(("withdrawn", self.found_ms, body))
        self.store.write_windows(self.name, windows, removed, events)
        return windows, replayed, events

    def _told(self, old, window, opened_at):
        """The recorded event of a window found again (none when unchanged)."""
        tracker = self.watch.tracker
        if old is None:
            body = dict(tracker.event(window, "opened", opened_at), closed=window.closed,
                        **self.found)
            return [("opened", opened_at, body)]
        was = _summary(old)
        if was == _summary(window):
            return []
        body = dict(tracker.event(window, "revised", self.found_ms), closed=window.closed,
                    was=was, **self.found)
        return [("revised", self.found_ms, body)]

    def _ratios(self, rows):
        """(t_ms, the rule's index over its limit) of `rows`."""
        rule = self.rule
        limit = self.watch.loaded.model.limits[rule.index][rule.level]
        column = {"T2": "t2", "Q": "q", "phi": "phi" + rule.level}[rule.index]
        with np.errstate(invalid="ignore", divide="ignore"):
            return [(r.t_ms, float(getattr(r, column) / (limit or np.nan))) for r in rows]

    # -- the alarms ----------------------------------------------------------

    def _reconcile(self, stored, replayed, changes):
        """(the alarms to save, their changes to write) of the `replayed`
        alarms with their `changes`, against the `stored` ones it replaces."""
        free = list(stored)
        out, written = [], []
        for alarm in replayed:
            match = next((a for a in free if set(a.windows) & set(alarm.windows)
                          or a.since_ms == alarm.since_ms), None)
            if match is None:  # found late: its whole story, each change marked so
                for change in changes:
                    if change.alarm is alarm:
                        change.extra.update(self.found)
                        written.append(change)
            else:
                free.remove(match)
                alarm.number, alarm.acked = match.number, match.acked
                alarm.shelf = match.shelf if alarm.closed_ms is None else None
                alarm.told_top, alarm.told_peak = match.told_top, match.told_peak
                if _story(alarm) != _story(match):
                    written.append(alarm_states.Change(
                        alarm, "revised", self.found_ms, alarm.shelf is None,
                        dict(self.found, was=_told_story(match))))
            out.append(alarm)
        for alarm in free:  # not found again
            alarm.closed_ms = self.found_ms if alarm.closed_ms is None else alarm.closed_ms
            alarm.shelf = None
            written.append(alarm_states.Change(
                alarm, "withdrawn", self.found_ms, True,
                dict(self.found, why="the late samples show no alarm there")))
            out.append(alarm)
        return out, written


def _summary(window):
    """What a window's revision is told for."""
    return {"first": stamp(window.first_ms), "last": stamp(window.last_ms),
            "alarm_rows": window.alarm_rows, "closed": bool(window.closed),
            "top": [e["name"] for e in window.detail.get("onset_top", [])]}


def _story(alarm):
    return (alarm.opened_ms, alarm.since_ms, alarm.condition, alarm.normal_ms,
            alarm.closed_ms, sorted(alarm.windows))


def _told_story(alarm):
    return {"state": alarm.state, "start": stamp(alarm.opened_ms),
            "since": stamp(alarm.since_ms),
            "closed": None if alarm.closed_ms is None else stamp(alarm.closed_ms),
            "windows": sorted(alarm.windows)}
