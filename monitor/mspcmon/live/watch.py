"""The watch loop: every cycle of every model, fetch the samples from the
last committed instant to now less the lateness allowance, score them,
update the alarm windows and commit all of it at once to the store; then
tell the new window events.

A model's cycle:

1. When its document or limits file was replaced, load it again; a file
   that does not make a model for its points is logged and the old model
   kept until the file changes again.
2. The span: the instants on the model's grid (its interval) after the
   last committed one, up to now less `lateness_s`, at most `max_rows` of
   them per fetch (a catch-up after an outage takes several fetches in one
   cycle).
3. The fetch goes through mspcfit.get_history_value, as the trainer's.
   When the service cannot be reached or answers no sample matrix, the
   cycle stops there and the model is tried again after a back-off that
   doubles from one second up to `max_backoff_s`; the span stays and is
   caught up once the service answers. The fetch (with the stored-period
   questions below) runs on a worker thread waited for at most
   `fetch_timeout_s`: a history that holds the request is a failure like
   the others, and holds the loop no longer than that.
   Before the fetch, our service is asked where each point's stored
   samples end (its stored-period route): an instant of the span after a
   point's last stored sample is missing for that point, not the held
   value the history route answers there. The span ends at now less the
   allowance, as before, so such a row is scored once, estimated, and a
   sample that comes in later does not change it (no instant is scored
   twice). A service without the route (the plant's: a 404 of the route
   itself) is not asked again, and its answers are taken as they stand;
   any other failure of the route (a 5xx) is tried again.
   The stamps sent and read back are in the history's zone (the settings'
   "timezone", else the one our service declares, else UTC; see
   asked_span for a fall-back night); rows are stored at true instants.
   When the newest stored sample is far behind now, which is what a
   history read in the wrong zone looks like, it is said once.
4. Rows are scored by Model.score: a row with some variables missing (NaN)
   is estimated from those present (trimmed score regression) and stored
   "estimated"; a row with none is a gap, stored without statistics, and
   never alarms. A model whose score needs the rows before a row (its
   history_rows: a dynamic model's lags) is given them from the store;
   a row whose history the store does not hold (the first after a start
   afresh) is not scored and is stored as a gap.
5. Rows, windows, events and the new last instant: one transaction; the
   rows scored without some samples are noted provisional in it.
6. Late samples: the provisional rows within the revision horizon whose
   missing samples have come in are scored again, and the windows and
   alarms brought up to date from there (mspcmon.live.revision). A model
   whose score needs the rows before a row is not revised: a late sample
   changes the rows after it too.

Before every round the store file's identity is checked: one deleted or
replaced while the watcher runs is opened again at its path.
"""
import http.client
import json
import math
import os
import sqlite3
import sys
import threading
import time
from urllib.parse import urlencode, urlsplit

import numpy as np

from mspcmon import history
from mspcmon.messages import one_line
from mspcmon.live import (adaptive_state, alarm_states, alarms, cycle_scoring, loader, revision,
                          row_history, sensor_watch)
from mspcmon.live import store as live_store
from mspcmon.live.clock import offset_ms as clock_offset_ms
from mspcmon.live.clock import parse, reads_back, stamp, time_zone
from mspcmon.service_routes import STORED_PERIOD_PATH, service_base

_FIRST_BACKOFF_S = 1.0
_EPOCH_STAMP = "1970-01-01 00:00:00"
# How long one stored-period request may take.
_ROUTE_TIMEOUT_S = 30.0
# The longest repeated hour of a zone's clocks (fall-back nights repeat one
# hour, a few historic changes two or three).
_LONGEST_FOLD_MS = 3 * 3600 * 1000
# The newest sample is "far from now" (the sign of a history in another
# zone than the watcher reads it in) beyond the lateness allowance by more
# than this many cycles and intervals, and by at least _FAR_MIN_MS.
_FAR_CYCLES = 10
_FAR_MIN_MS = 30 * 60 * 1000


def log(text):
    """One line on stderr, stamped with the wall time."""
    sys.stderr.write("%s watch: %s\n" % (time.strftime("%Y-%m-%d %H:%M:%S"), text))
    sys.stderr.flush()


def fetch_history(points, first_ms, last_ms, interval_ms, zone=None):
    """The len(points) columns of samples at the instants first_ms,
    first_ms + interval_ms, ..., last_ms, through the history client: one
    call of mspcfit.get_history_value for all points (a third less CPU than
    one call per point, measured on our service). A missing sample the
    service answers as null is NaN; points of unequal lengths give no
    matrix, which the cycle refuses. The span is written in the clocks of
    `zone` (a tzinfo; None: UTC), asked from and to instants whose stamps
    name them alone (asked_span), the rows outside the span dropped."""
    import mspcfit

    asked_first, asked_last = asked_span(first_ms, last_ms, interval_ms, zone)
    span = "%s,%s" % (stamp(asked_first, zone), stamp(asked_last, zone))
    answer = mspcfit.get_history_value(",".join(points), span, interval_ms)
    try:
        matrix = np.asarray(answer, dtype=float)
    except (TypeError, ValueError) as error:
        raise history.HistoryError("the history answered no sample matrix: %s"
                                   % one_line(error))
    if (asked_first, asked_last) == (first_ms, last_ms) or matrix.ndim != 2:
        return matrix
    lead = (first_ms - asked_first) // interval_ms
    return matrix[lead:lead + (last_ms - first_ms) // interval_ms + 1]


def asked_span(first_ms, last_ms, interval_ms, zone):
    """(first, last) instants on the grid of the span to ask a history
    in `zone` for, around first_ms .. last_ms. Over a fall-back night the
    second pass of the repeated hour has stamps that name the first pass
    (our service reads them so): a span that starts there is asked from an
    earlier instant of the grid, one that ends there to a later one, each
    the nearest whose stamp reads back as itself; the rows in between are
    each instant's own, as the history answers the grid in true time."""
    if zone is None:
        return first_ms, last_ms
    first, last = first_ms, last_ms
    # A repeated hour is at most a few hours long: a bound on the steps.
    steps = 1 + _LONGEST_FOLD_MS // interval_ms
    for _ in range(steps):
        if reads_back(first, zone):
            break
        first -= interval_ms
    for _ in range(steps):
        if reads_back(last, zone):
            break
        last += interval_ms
    return first, last


class StoreLost(Exception):
    """The store file went away and cannot be opened again; the message is
    one line naming it."""


class FetchTimeout(history.HistoryError):
    """The history has not answered a fetch within its bound."""


class _Job(object):
    """A call of `work()` on a daemon thread of its own, waited for with a
    bound; a thread the bound gave up on ends when its request does (an
    interpreter exit does not wait for it)."""

    def __init__(self, work):
        self._work = work
        self._done = threading.Event()
        self._value = self._error = None
        self.started = time.monotonic()
        self._thread = threading.Thread(target=self._run, name="watch fetch", daemon=True)
        self._thread.start()

    def _run(self):
        try:
            self._value = self._work()
        except Exception as error:  # handed to the cycle, which backs off
            self._error = error
        finally:
            self._done.set()

    def wait(self, timeout_s):
        """True when the call ended within `timeout_s`."""
        return self._done.wait(timeout_s)

    def is_alive(self):
        return not self._done.is_set()

    def result(self):
        if self._error is not None:
            raise self._error
        return self._value


class ZoneConflict(history.HistoryError):
    """The watch settings' "timezone" contradicts the zone our service
    declares; the message names both."""


class NotTold(Exception):
    """The service answered, but not where a point's samples end (it has no
    stored-period route, or no "Last" in it)."""


def _stored_period(point, start, end):
    """(status, text) of our service's stored-period answer for `point`
    from the stamp `start` to `end`, at config._VOR_IP (as the trainer
    reaches it), through http.client (a third of the CPU of requests,
    measured). HistoryError when the service cannot be reached."""
    base = urlsplit(service_base(True))
    opener = (http.client.HTTPSConnection if base.scheme == "https"
              else http.client.HTTPConnection)
    target = "%s%s?%s" % (base.path.rstrip("/"), STORED_PERIOD_PATH, urlencode(
        {"ItemName": point, "StartingTime": start, "TerminalTime": end}))
    connection = opener(base.hostname, base.port, timeout=_ROUTE_TIMEOUT_S)
    try:
        connection.request("GET", target)
        answer = connection.getresponse()
        return answer.status, answer.read().decode("utf-8", "replace")
    except (OSError, http.client.HTTPException) as error:
        raise history.HistoryError("the history service cannot be reached: %s"
                                   % one_line(error))
    finally:
        connection.close()


def last_stored_instants(points, end_ms, zone=None):
    """The instant (ms) of each point's last stored sample at or before
    end_ms, None for a point with none by then, from our service's
    stored-period route: one request a point, each reading one instant's
    samples, its stamps in the clocks of `zone` (a tzinfo; None: UTC).
    Over a fall-back night it is asked at the first instant after end_ms
    whose stamp names it alone (asked_span), and a "Last" of the repeated
    hour is its second pass when that is at or before end_ms, its first
    otherwise. HistoryError when the service cannot be reached; NotTold
    when it does not tell."""
    end = stamp(asked_span(end_ms, end_ms, 60000, zone)[1], zone)
    return [_last_told(*_stored_period(point, end, end), point=point, zone=zone,
                       latest_ms=end_ms)
            for point in points]


def declared_zone(points):
    """(told, name): whether our service told its zone, and the tz database
    name it declares ("TimeZone" of the stored-period route; None for a
    service that declares none, or has no such route: the plant's). Not
    told while it holds none of the points (asked again later).
    HistoryError when it cannot be reached or fails."""
    for point in points:
        status, text = _stored_period(point, _EPOCH_STAMP, _EPOCH_STAMP)
        if status == 404 and text.startswith("unknown point"):
            continue
        if status == 404:
            return True, None
        if status != 200:
            raise history.HistoryError("%s answers status %d for %r, trying again: %s"
                                       % (STORED_PERIOD_PATH, status, point,
                                          one_line(text[:200])))
        try:
            name = json.loads(text).get("TimeZone")
        except (ValueError, AttributeError):
            return True, None
        return True, name if isinstance(name, str) else None
    return False, None


def _last_told(status, text, point, zone=None, latest_ms=None):
    """The last stored instant of `point` in the stored-period answer: None
    for a point our service holds no sample of (404 "unknown point").
    NotTold when the answer says the service does not tell: a 404 of the
    route itself (a service without it), or a 200 that is not the route's
    answer; any other status (a 500, a 503 while the service reopens its
    store) is a failure to try again (HistoryError)."""
    if status == 404 and text.startswith("unknown point"):
        return None
    if status not in (200, 404):
        raise history.HistoryError("%s answers status %d for %r, trying again: %s"
                                   % (STORED_PERIOD_PATH, status, point, one_line(text[:200])))
    try:
        if status != 200:
            raise ValueError("status %d: %s" % (status, one_line(text[:200])))
        last = json.loads(text)["Last"]
        return None if last is None else parse(last, zone, latest_ms)
    except (ValueError, KeyError, TypeError) as error:
        raise NotTold("%s answers no last stored instant of %r (%s)"
                      % (STORED_PERIOD_PATH, point, one_line(error)))


def missing_after_last(matrix, first_ms, interval_ms, lasts):
    """`matrix` (rows at first_ms, first_ms + interval_ms, ...) with NaN at
    the instants after each column's last stored sample (the whole column
    when it has none): the history holds the last value there, which was
    not measured at those instants."""
    times = first_ms + interval_ms * np.arange(matrix.shape[0], dtype=np.int64)
    late = np.column_stack([times > (np.iinfo(np.int64).min if last is None else last)
                            for last in lasts])
    return np.where(late, np.nan, matrix)


class ModelWatch(object):
    """One watched model: its loaded model, its window tracker and when its
    next cycle is due (monotonic seconds)."""

    def __init__(self, settings, store, clock, fetch=fetch_history, last_stored=None):
        self.settings = settings
        self.store = store
        self.clock = clock
        self.fetch = fetch
        # Where each point's samples end: asked of the service fetch_history
        # reads from; a test's own history tells it (or not) itself.
        if last_stored is None and fetch is fetch_history:
            last_stored = last_stored_instants
        self.last_stored = last_stored
        self.known_last = {}  # point: its last stored instant when last asked
        # The zone of the history's stamps: the settings', or the one our
        # service declares (asked once, before the first fetch); UTC when
        # neither names one. A test's own history declares none.
        self.zone = None if settings.timezone is None else time_zone(settings.timezone)
        self.zone_told = fetch is not fetch_history
        self.far_told = False  # said once that the newest sample is far from now
        self._pending = None  # a fetch the bound gave up on, while it runs
        self.loaded = adaptive_state.resume(store, settings.name, self._load())
        self.sensors = sensor_watch.for_model(self.loaded, settings)
        self.refused_stamp = None
        self.tracker = alarms.Tracker(settings.rule, settings.interval_ms)
        self.alarm_layer = alarm_states.Layer(settings.alarm_rule, settings.name,
                                              settings.rule.index, settings.rule.level)
        self.reviser = revision.Reviser(self)
        self.due = 0.0
        self.backoff_s = 0.0
        stored = self.store.models().get(settings.name)
        self.points_since_ms = None if stored is None else stored.get("points_since_ms")
        if stored is not None and stored.get("names") != self.loaded.names:
            self._switch_points(stored.get("names"))
        self.store.set_model(settings.name, self._meta())

    def _meta(self):
        meta = self.loaded.meta()
        rule = self.settings.rule
        meta.update({"interval_ms": self.settings.interval_ms, "cycle_s": self.settings.cycle_s,
                     "index": rule.index, "level": rule.level,
                     "lateness_s": self.settings.lateness_ms / 1000.0,
                     "points_since_ms": self.points_since_ms,
                     "files": {"document": os.path.abspath(self.settings.document),
                               "companion": self.settings.companion,
                               "limits": self.settings.limits,
                               "points": self.settings.points}})
        return meta

    def store_reopened(self):
        """The store file was replaced: what we know of it is told again."""
        self.store.set_model(self.settings.name, self._meta())
        self.reviser.store_reopened()

    # -- reload ---------------------------------------------------------------

    def _load(self):
        return loader.load(self.settings.document, self.settings.points, self.settings.limits,
                           self.settings.companion)

    def reload_if_replaced(self):
        now = loader.file_stamp(loader.model_files(self.settings.document, self.settings.limits,
                                                   self.settings.companion))
        if now == self.loaded.stamp or now == self.refused_stamp:
            return
        try:
            fresh = self._load()
            sensors = sensor_watch.for_model(fresh, self.settings)
        except loader.LoadError as error:
            self.refused_stamp = now
            log("model %s: the replaced files do not load, the previous model stays: %s"
                % (self.settings.name, one_line(error)))
            return
        was, self.loaded = self.loaded, adaptive_state.resume(self.store, self.settings.name,
                                                              fresh)
        self.sensors = sensors
        self.refused_stamp = None
        if fresh.names != was.names:
            self._switch_points(was.names)
        self.store.set_model(self.settings.name, self._meta())
        log("model %s: reloaded (document %s)" % (self.settings.name, fresh.digest[:12]))

    def _switch_points(self, previous):
        """The model's points are no longer `previous` (the settings name
        none, and its companion names others, or the same in another
        order): its rows from the next instant on are scored on its own
        points, and its windows start afresh there (a window open on the
        previous points is closed)."""
        self.known_last = {}
        last = self.store.last_instant(self.settings.name)
        if last is not None:
            self.points_since_ms = last + self.settings.interval_ms
        log("model %s: its points are now %s (were %s): scored on its own points, its "
            "windows starting afresh" % (self.settings.name, ", ".join(self.loaded.names),
                                         ", ".join(previous or [])))

    # -- one cycle ------------------------------------------------------------

    def next_span(self, now_ms):
        """(first_ms, last_ms) of the instants to fetch now, or None."""
        interval = self.settings.interval_ms
        last = self.store.last_instant(self.settings.name)
        if last is None:
            start = self.settings.start_ms
            if start is None:  # from the newest instant on the grid of whole intervals
                start = (now_ms - self.settings.lateness_ms) // interval * interval
            first = start
        else:
            first = last + interval
        end = now_ms - self.settings.lateness_ms
        if end < first:
            return None
        count = min((end - first) // interval + 1, self.settings.max_rows)
        return first, first + (count - 1) * interval

    def cycle(self):
        """Runs one cycle; returns the number of rows committed. Raises
        nothing for a history failure (it is logged and backed off)."""
        self.reload_if_replaced()
        committed = 0
        while True:
            span = self.next_span(self.clock.now_ms())
            if span is None:
                break
            try:
                lasts, matrix = self._fetch_bounded(span)
            except ZoneConflict as error:
                self._back_off(error, "refused")
                return committed
            except Exception as error:  # the service down, silent or answering no matrix
                self._back_off(error)
                return committed
            expected = (span[1] - span[0]) // self.settings.interval_ms + 1
            if matrix.shape != (expected, len(self.loaded.names)):
                self._back_off(history.HistoryError(
                    "the history answered %r samples for %d instants of %d points"
                    % (matrix.shape, expected, len(self.loaded.names))))
                return committed
            if lasts is not None:
                matrix = missing_after_last(matrix, span[0], self.settings.interval_ms, lasts)
            committed += adaptive_state.undone_on_failure(
                self.loaded, lambda: self._score_and_commit(span[0], matrix))
            if expected < self.settings.max_rows:
                break
        self.backoff_s = 0.0
        self.reviser.revise()  # late samples of the rows scored without them
        return committed

    def _fetch_bounded(self, span):
        """(each point's last stored instant or None, the sample matrix) of
        `span`, asked on a worker thread that the cycle waits for at most
        fetch_timeout_s: a history that accepts and never answers, or sends
        half an answer and goes silent, costs the loop that bound once, and
        nothing while the request it holds has not ended (the model is
        backed off meanwhile). FetchTimeout when the bound is reached; the
        worker's exception when it failed."""
        if self._pending is not None:
            if self._pending.is_alive():
                raise FetchTimeout("the fetch begun %.0f s ago has not ended yet"
                                   % (time.monotonic() - self._pending.started))
            self._pending = None
        names, interval = self.loaded.names, self.settings.interval_ms
        if not self.zone_told:
            self._settle_zone(self._bounded(lambda: declared_zone(names)))
        asked = self.last_stored
        # Asked before the fetch, so that it reads no less; only of the
        # points not known to reach the span's end, and up to now, so that
        # the next cycles need not ask again while their spans end before it.
        unsure = [] if asked is None else [
            p for p in names if self.known_last.get(p) is None or self.known_last[p] < span[1]]
        now_ms = self.clock.now_ms()

        zone = self.zone
        # Only a zone's history is asked with one (a test's own takes none).
        in_zone = () if zone is None else (zone,)

        def work():
            told = None
            if unsure:
                try:
                    told = asked(unsure, now_ms, *in_zone)
                except NotTold as error:
                    told = error
            return told, self.fetch(names, span[0], span[1], interval, *in_zone)

        told, matrix = self._bounded(work)
        if isinstance(told, NotTold):
            self.last_stored = None
            log("model %s: the history service does not tell where the points' samples end, "
                "so a late sample is scored on the value it answers: %s"
                % (self.settings.name, one_line(told)))
        elif told is not None:
            self.known_last.update(zip(unsure, told))
            self._say_if_far(now_ms)
        if self.last_stored is None:
            return None, matrix
        return [self.known_last.get(p) for p in names], matrix

    def fetch_points(self, points, first_ms, last_ms):
        """The samples of `points` (some of the model's) on its grid from
        first_ms to last_ms, asked as the cycle's fetch is (bounded by
        fetch_timeout_s, in the history's zone), NaN after each point's
        last stored sample as last told; HistoryError when the answer is
        no such matrix."""
        if self._pending is not None and self._pending.is_alive():
            raise FetchTimeout("the fetch begun %.0f s ago has not ended yet"
                               % (time.monotonic() - self._pending.started))
        interval = self.settings.interval_ms
        in_zone = () if self.zone is None else (self.zone,)
        answer = self._bounded(lambda: self.fetch(points, first_ms, last_ms, interval,
                                                  *in_zone))
        matrix = np.asarray(answer, dtype=float)
        expected = ((last_ms - first_ms) // interval + 1, len(points))
        if matrix.shape != expected:
            raise history.HistoryError("the history answered %r samples for %d instants of "
                                       "%d points" % ((matrix.shape,) + expected))
        if self.last_stored is not None:
            matrix = missing_after_last(matrix, first_ms, interval,
                                        [self.known_last.get(p) for p in points])
        return np.where(np.isfinite(matrix), matrix, np.nan)

    def _bounded(self, work):
        """work() on a worker thread waited for at most fetch_timeout_s;
        FetchTimeout when the bound is reached (the thread is kept pending
        until it ends), the worker's exception when it failed."""
        job = _Job(work)
        if not job.wait(self.settings.fetch_timeout_s):
            self._pending = job
            raise FetchTimeout("the history has not answered within %g s (fetch_timeout_s)"
                               % self.settings.fetch_timeout_s)
        return job.result()

    def _settle_zone(self, declared):
        """Takes the zone our service declares ((told, name) of
        declared_zone) where the settings name none; ZoneConflict when they
        name another (asked again next cycle, so that a service restarted
        in the right zone is followed)."""
        told, name = declared
        if not told or name is None:
            self.zone_told = told
            return
        wanted = self.settings.timezone
        if wanted is not None and wanted != name:
            raise ZoneConflict("model %s: its 'timezone' is %r, but the history service declares "
                               "its stamps in %r: set 'timezone' to %r or leave it out"
                               % (self.settings.name, wanted, name, name))
        if wanted is None:
            try:
                self.zone = time_zone(name)
            except ValueError as error:
                raise ZoneConflict("model %s: the history service declares its stamps in %r, "
                                   "which this host cannot read: %s"
                                   % (self.settings.name, name, one_line(error)))
            log("model %s: the history's stamps are in %s, as the history service declares"
                % (self.settings.name, name))
        self.zone_told = True

    def _say_if_far(self, now_ms):
        """Says once when the newest stored sample of the model's points is
        far behind now less the lateness allowance: what a history whose
        stamps are in another zone than they are read in looks like (or a
        plant that stopped), whose rows would be stored as gaps."""
        lasts = [t for t in self.known_last.values() if t is not None]
        if self.far_told or not lasts:
            return
        behind = now_ms - max(lasts)
        margin = self.settings.lateness_ms + max(_FAR_CYCLES * self.settings.cycle_s * 1000.0,
                     _FAR_CYCLES * self.settings.interval_ms, _FAR_MIN_MS)
        if behind <= margin:
            return
        self.far_told = True
        quarters = int(round(behind / 900000.0))
        read_in = self.settings.timezone or "UTC"
        offset = (0 if self.zone is None else clock_offset_ms(self.zone, now_ms)) // 60000 \
            - quarters * 15
        log("model %s: the newest sample of the history (%s, read in %s) is %d h %02d min "
            "behind now: its stamps look like a zone's at UTC%s%02d:%02d, not %s; set "
            "'timezone' in the watch settings to the history's zone (a tz database name). "
            "Until its samples come in, the rows are stored as gaps"
            % (self.settings.name, stamp(max(lasts), self.zone), read_in, quarters // 4,
               quarters % 4 * 15, "-" if offset < 0 else "+", abs(offset) // 60,
               abs(offset) % 60, read_in))

    def _back_off(self, error, what="history unavailable"):
        self.backoff_s = min(max(self.backoff_s * 2, _FIRST_BACKOFF_S),
                             self.settings.max_backoff_s)
        self.due = time.monotonic() + self.backoff_s
        log("model %s: %s, retrying in %.0f s: %s"
            % (self.settings.name, what, self.backoff_s, one_line(error)))

    def _score_and_commit(self, first_ms, matrix):
        # An infinite sample cannot be scored: it is taken as missing (the
        # row is then estimated from the other variables), not as normal.
        matrix = np.where(np.isfinite(matrix), matrix, np.nan)
        interval = self.settings.interval_ms
        full, lead = self._with_history(first_ms, matrix)
        rows_before = adaptive_state.rows_seen(self.loaded)
        rows, statistic, limit, scored = self._scored_rows(
            first_ms + interval * np.arange(matrix.shape[0], dtype=np.int64), full, lead,
            self.store.watch_state().read(self.settings.name, cycle_scoring.PART))
        rbc = self._contributions(full)[lead:]
        changed, removed, events = self.tracker.update(
            self.store, self.settings.name, self.loaded, rows, rbc, self._stored_contributions,
            self.points_since_ms)
        for _, _, body in events:
            body["model"] = self.settings.name
        name, next_first = self.settings.name, rows[-1].t_ms + interval
        with np.errstate(invalid="ignore", divide="ignore"):
            ratios = [(r.t_ms, float(v)) for r, v in zip(rows, statistic / limit)]
        told = events if self.settings.alarm_rule.tell_windows else ()
        last_ms = rows[-1].t_ms
        sensors = self.sensors.cycle(first_ms, matrix, self.store.watch_state().read(
            name, sensor_watch.PART)) if self.sensors is not None else None

        def alarms_of_cycle(book):
            book.advance(self.alarm_layer, events, changed, ratios, last_ms, told)
            if sensors is not None:
                self.sensors.advance(book, sensors[0], sensors[1], last_ms,
                                     last_ms - self.store.retention_ms)

        noting = self.reviser.noting(rows)

        def also(store):
            noting(store)
            # what the model carries to the next cycle (live.watch_state)
            state = store.watch_state()
            scored.write(state, name, [r.t_ms for r in rows], last_ms - store.retention_ms)
            if sensors is not None:
                state.write(name, sensor_watch.PART, sensors[0])

        self.store.commit_cycle(name, rows, changed, events, last_ms, removed,
                                lambda written: self.tracker.needed_from(
                                    written, name, next_first, self.points_since_ms),
                                alarms_of_cycle,
                                adaptive_state.cycle_writer(name, self.loaded, first_ms, interval,
                                                            rows_before, last_ms, also))
        return len(rows)

    def _with_history(self, first_ms, matrix):
        """(rows to score, how many lead them): `matrix` after the stored rows
        its model's history_rows ask for (mspcmon.live.row_history)."""
        before = row_history.stored_before(
            self.store, self.settings.name, first_ms, self.settings.interval_ms,
            self.loaded.model.history_rows, matrix.shape[1], self.points_since_ms)
        return row_history.with_history(before, matrix)

    def _stored_contributions(self, stored):
        """The contributions of stored rows (in time order), with their history."""
        full, lead = self._with_history(stored[0].t_ms, np.array([r.x for r in stored]))
        return self._contributions(full)[lead:]

    def scored_rows(self, times, full, lead=0):
        """(Rows at `times` scored from the samples full[lead:] (NaN:
        missing), the rows before `lead` their history; the index of the
        model's rule per row, its limit per row (NaN: none)). Stored rows
        scored again keep the modes they were stored with (a model per
        operating mode)."""
        modes = cycle_scoring.stored_modes(self.store, self.settings.name, self.loaded.model,
                                           times)
        return self._scored_rows(times, full, lead, modes=modes)[:3]

    def _scored_rows(self, times, full, lead=0, hold=None, modes=None):
        """scored_rows, and the cycle_scoring.Scored of the rows (what a
        model per mode carries on: its hold from `hold`, the state stored)."""
        model = self.loaded.model
        rule = self.settings.rule
        scored = cycle_scoring.score(model, full, rule, hold, modes)
        stats = {name: values[lead:] for name, values in scored.stats.items()}
        limit = scored.limit[lead:] if np.ndim(scored.limit) else scored.limit
        statistic = stats["phi" + rule.level] if rule.index == "phi" else stats[rule.index]
        matrix = full[lead:]
        with np.errstate(invalid="ignore"):
            flags = statistic > limit  # NaN: no limit, or no statistic
        scores = model.component_scores(full)[lead:]
        rows = []
        for i in range(matrix.shape[0]):
            x = matrix[i]
            if math.isnan(stats["Q"][i]):  # no sample, or not the history it needs
                status = live_store.GAP
            elif stats["estimated"][i]:
                status = live_store.ESTIMATED
            else:
                status = live_store.SCORED
            rows.append(live_store.Row(int(times[i]), status, stats["T2"][i],
                                       stats["Q"][i], stats["phi95"][i], stats["phi99"][i],
                                       bool(flags[i]), x.tolist(), scores[i].tolist()))
        return rows, statistic, limit, scored

    def _contributions(self, matrix):
        rule = self.settings.rule
        try:
            return self.loaded.model.contributions(matrix, index=rule.index, method="rbc",
                                                   level=rule.level)
        except ValueError:  # no limit of the index: nothing can alarm either
            return np.full(matrix.shape, np.nan)



class Watcher(object):
    """Runs the cycles of every model until stop() or `cycles` rounds, and
    calls `wake` (no arguments; it must not wait) after each round: the
    notification runs apart (notify.Deliveries reads the committed events
    from the store), so that no target can hold the cycles."""

    def __init__(self, watches, store, wake=None):
        self.watches = watches
        self.store = store
        self.wake = wake
        self._stopped = False

    def stop(self):
        self._stopped = True

    def run(self, cycles=None, sleep=time.sleep):
        rounds = 0
        self._tell()
        while not self._stopped and (cycles is None or rounds < cycles):
            self._check_store()
            self._expire_shelves()
            now = time.monotonic()
            ran = False
            for watch in self.watches:
                if now >= watch.due:
                    watch.due = now + watch.settings.cycle_s
                    self._cycle(watch)
                    ran = True
            self._tell()
            rounds += int(ran)
            if cycles is not None and rounds >= cycles:
                break
            wait = min(w.due for w in self.watches) - time.monotonic()
            sleep(max(0.0, min(wait, 1.0)))

    def _expire_shelves(self):
        """Shelves that ended by now (the watch's clock) are unshelved, told."""
        if self.watches:
            try:
                self.store.alarm_book().expire_shelves(self.watches[0].clock.now_ms())
            except sqlite3.Error as error:  # tried again next round
                log("the shelves' ends cannot be written: %s" % one_line(error))

    def _check_store(self):
        """Before every round: a store file deleted or replaced while we
        run is noticed, logged and opened again at its path, so that no row
        goes where nobody can read it; the models resume after the last
        instants the file at that path holds. StoreLost when it cannot be
        opened again."""
        why = self.store.replaced()
        if why is None:
            return
        try:
            self.store.reopen()
            for watch in self.watches:
                watch.store_reopened()
        except (sqlite3.Error, OSError) as error:
            raise StoreLost("%s: the store was %s while the watcher ran and cannot be opened "
                            "again (%s): stopping, so that no row is written where nobody "
                            "reads it" % (self.store.path, why, one_line(error)))
        log("the store %s was %s while the watcher ran: opened the file now there; each "
            "model resumes after its last instant in it" % (self.store.path, why))

    @staticmethod
    def _cycle(watch):
        """One cycle of `watch`; a store that cannot be written (a full disk,
        a lock held too long) is logged and the cycle tried again after a
        back-off, the other models going on. Any other failure of one
        model's cycle is logged with its type and retried the same way: one
        model's fault never stops the watcher (an interrupt still does)."""
        try:
            watch.cycle()
        except sqlite3.Error as error:
            watch._back_off(error, "the store cannot be written")
        except Exception as error:  # kept watching, said in the log
            watch._back_off("%s: %s" % (type(error).__name__, one_line(error)),
                            "the cycle failed")

    def _tell(self):
        if self.wake is not None:
            self.wake()
