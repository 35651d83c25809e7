"""The live monitor's own store: one SQLite file in WAL mode holding, per
model, every scored row, the alarm windows, the window events, the alarms
and their changes (mspcmon.live.alarm_store), the told events and the last
committed instant.

Contract: a cycle's rows, its window changes, its events and the new last
instant are written in one transaction (commit_cycle), so that a restart or
a kill -9 resumes from the last committed instant with no row lost and none
scored twice; the rows' primary key (model, instant) refuses a second copy
of a row outright. Readers (the dashboard, on its own connection) see the
last committed state while the monitor writes.

Retention: rows older than `retention_days` before a model's last instant
are deleted at each cycle (one indexed range delete), windows and events
that ended before that too; but never the rows from the first instant the
window tracker can still need (a window open for longer than the retention
keeps all its rows until it is final).

Cost: a cycle is one transaction; reads of a period are range scans on the
primary key.
"""
import collections
import contextlib
import json
import math
import os
import sqlite3
import urllib.parse

from mspcmon.live import alarm_store, revision_store, watch_state, writeback_store

# Row status: scored from every variable, estimated from the variables
# present (trimmed score regression), or no data at all (a gap: no
# statistic, never normal).
SCORED, ESTIMATED, GAP = 0, 1, 2
STATUS_NAMES = {SCORED: "scored", ESTIMATED: "estimated", GAP: "gap"}

DEFAULT_RETENTION_DAYS = 30.0

_BUSY_TIMEOUT_S = 10.0
_SIDE_FILES = ("-wal", "-shm")
_DAY_MS = 86400000

_SCHEMA = (
    "CREATE TABLE IF NOT EXISTS models ("
    " name TEXT PRIMARY KEY, meta TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS progress ("
    " model TEXT PRIMARY KEY, last_ms INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS rows ("
    " model TEXT NOT NULL, t_ms INTEGER NOT NULL, status INTEGER NOT NULL,"
    " t2 REAL, q REAL, phi95 REAL, phi99 REAL, alarm INTEGER NOT NULL,"
    " x TEXT NOT NULL, scores TEXT NOT NULL,"
    " PRIMARY KEY (model, t_ms)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS windows ("
    " model TEXT NOT NULL, number INTEGER NOT NULL, first_ms INTEGER NOT NULL,"
    " last_ms INTEGER NOT NULL, alarm_rows INTEGER NOT NULL, closed INTEGER NOT NULL,"
    " detail TEXT NOT NULL, PRIMARY KEY (model, number))",
    "CREATE TABLE IF NOT EXISTS events ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, model TEXT NOT NULL, kind TEXT NOT NULL,"
    " t_ms INTEGER NOT NULL, body TEXT NOT NULL, notified INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS events_pending ON events (notified, id)",
    # How far each notification target has been told (the last event id).
    "CREATE TABLE IF NOT EXISTS told ("
    " target TEXT PRIMARY KEY, last_id INTEGER NOT NULL)",
    # The window events, kept for the record; told only when a model's
    # settings ask (tell_windows): what is told is in `events`.
    "CREATE TABLE IF NOT EXISTS window_events ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, model TEXT NOT NULL, kind TEXT NOT NULL,"
    " t_ms INTEGER NOT NULL, body TEXT NOT NULL)",
) + alarm_store.SCHEMA + revision_store.SCHEMA + writeback_store.SCHEMA + \
    watch_state.SCHEMA


def _number(value):
    """A float for the store: None for NaN (SQLite has no NaN)."""
    value = float(value)
    return None if math.isnan(value) else value


def _vector_text(values):
    return json.dumps([None if math.isnan(v) else float(v) for v in values])


def _vector(text):
    return [float("nan") if v is None else v for v in json.loads(text)]


def _identity(path):
    """(st_dev, st_ino) of the file at `path`, None when there is none."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino


# One scored instant: its statistics (NaN where none), status, alarm flag,
# the sampled values and the model's scores t.
Row = collections.namedtuple("Row", "t_ms status t2 q phi95 phi99 alarm x scores")
# A row as a control chart draws it: without its samples and scores.
ChartRow = collections.namedtuple("ChartRow", "t_ms status t2 q phi95 phi99 alarm")

_CHART_COLUMNS = "t_ms, status, t2, q, phi95, phi99, alarm"


class Store(object):
    """A connection to the live store at `path` (made when missing). One
    Store per thread: sqlite3 connections are not shared across threads."""

    def __init__(self, path, retention_days=DEFAULT_RETENTION_DAYS, read_only=False):
        if not retention_days > 0:
            raise ValueError("retention_days is %r, expected a positive number of days"
                             % (retention_days,))
        self.path = str(path)
        self.retention_ms = int(retention_days * _DAY_MS)
        self._open(read_only)

    def _open(self, read_only=False):
        if read_only:
            # quoted: a '?' or '#' in the file name is part of the name
            uri = "file:%s?mode=ro" % urllib.parse.quote(os.path.abspath(self.path))
            self._db = sqlite3.connect(uri, uri=True, timeout=_BUSY_TIMEOUT_S,
                                       check_same_thread=False)
        else:
            self._db = sqlite3.connect(self.path, timeout=_BUSY_TIMEOUT_S)
            self._db.execute("PRAGMA journal_mode=WAL")
            # A commit is durable against a crash of the process (kill -9)
            # at NORMAL in WAL mode; FULL would add an fsync per commit for
            # power loss only.
            self._db.execute("PRAGMA synchronous=NORMAL")
            with self._db:
                for statement in _SCHEMA:
                    self._db.execute(statement)
        self._identity = _identity(self.path)
        # The write-ahead log and its index as this connection has them: at
        # a reopen, those are ours and not the new file's.
        self._side_files = {suffix: _identity(self.path + suffix) for suffix in _SIDE_FILES}

    def close(self):
        self._db.close()

    def replaced(self):
        """Why the file at our path is no longer the one this connection
        writes (deleted, or another file put in its place), or None. The
        file's identity is its device and file number (os.stat's st_dev and
        st_ino, which Windows fills from the volume serial number and the
        file index)."""
        now = _identity(self.path)
        if now == self._identity:
            return None
        if now is None:
            return "deleted"
        return "replaced by another file (device %d, file %d; was device %d, file %d)" % (
            now + self._identity)

    def reopen(self):
        """Closes this connection (its rows went into a file nobody can
        read any more) and opens the file now at our path, made when
        missing. Our write-ahead log and its index, still at the path when
        the file was deleted or replaced by another, are removed first:
        SQLite would read their pages as the new file's."""
        self._db.close()
        for suffix, identity in self._side_files.items():
            if identity is not None and _identity(self.path + suffix) == identity:
                os.remove(self.path + suffix)
        self._open()

    # -- models and progress ------------------------------------------------

    def set_model(self, name, meta):
        """Records what the dashboard shows of a model (names, limits,
        training range...): `meta` is a JSON-serialisable mapping."""
        with self._db:
            self._db.execute("INSERT OR REPLACE INTO models VALUES (?, ?)",
                             (name, json.dumps(meta)))

    def models(self):
        """{name: meta} of every recorded model."""
        return {name: json.loads(meta) for name, meta in
                self._db.execute("SELECT name, meta FROM models ORDER BY name")}

    def last_instant(self, model):
        """The last committed instant of `model` (ms), or None."""
        found = self._db.execute("SELECT last_ms FROM progress WHERE model = ?",
                                 (model,)).fetchone()
        return None if found is None else found[0]

    # -- one cycle ----------------------------------------------------------

    def commit_cycle(self, model, rows, windows, events, last_ms, removed=(), needed_from=None,
                     alarms=None, also=None):
        """Writes in one transaction: `rows` (Row objects, instants after the
        last committed one), `windows` (StoredWindow records to insert or update),
        the numbers of `removed` windows (joined into another), the window
        `events` ((kind, t_ms, body mapping), kept in window_events) and the
        new last instant; then alarms(book) (an AlarmBook on this
        transaction: the alarms' changes and the told events); then drops
        what retention no longer keeps, but for the rows from the instant
        needed_from(self) gives (read with the cycle's writes in place);
        also(connection), when given, writes a model kind's own tables. A row already stored raises sqlite3.IntegrityError and nothing of
        the cycle is written."""
        with self._db:
            self._db.executemany(
                "INSERT INTO rows VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", self._row_values(model, rows))
            self.write_windows(model, windows, removed, events)
            self._db.execute("INSERT OR REPLACE INTO progress VALUES (?, ?)", (model, last_ms))
            if alarms is not None:  # the write lock is held: the operator's writes wait
                alarms(self.alarm_book())
            if also is not None:
                also(self)
            self._drop_old(model, last_ms, None if needed_from is None else needed_from(self))

    def run(self, work):
        """work(connection) in a transaction of its own, for the tables a
        model kind keeps beside ours; returns what it returns."""
        with self._db:
            return work(self._db)

    def in_transaction(self, work):
        """work(connection) within the transaction under way (commit_cycle's
        `also`), for the tables a model kind keeps beside ours."""
        return work(self._db)

    @staticmethod
    def _row_values(model, rows):
        return [(model, r.t_ms, r.status, _number(r.t2), _number(r.q), _number(r.phi95),
                 _number(r.phi99), int(bool(r.alarm)), _vector_text(r.x),
                 _vector_text(r.scores)) for r in rows]

    def write_windows(self, model, windows, removed, events):
        """Within a transaction: deletes the `removed` window numbers,
        inserts or updates `windows` and keeps the window `events`."""
        self._db.executemany("DELETE FROM windows WHERE model = ? AND number = ?",
                             [(model, number) for number in removed])
        for window in windows:
            self._db.execute(
                "INSERT OR REPLACE INTO windows VALUES (?, ?, ?, ?, ?, ?, ?)",
                (model, window.number, window.first_ms, window.last_ms,
                 window.alarm_rows, int(window.closed), json.dumps(window.detail)))
        self._db.executemany(
            "INSERT INTO window_events (model, kind, t_ms, body) VALUES (?, ?, ?, ?)",
            [(model, kind, t_ms, json.dumps(body)) for kind, t_ms, body in events])

    def replace_rows(self, model, rows):
        """Within a transaction: `rows` take the place of the stored rows at
        their instants (a revision; each instant keeps one row)."""
        self._db.executemany(
            "INSERT OR REPLACE INTO rows VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            self._row_values(model, rows))

    @contextlib.contextmanager
    def transaction(self):
        """One transaction on this connection, begun IMMEDIATE (the write lock
        taken at once): committed when the block ends, rolled back when it
        raises."""
        with self._db:
            self._db.execute("BEGIN IMMEDIATE")
            yield self

    def _drop_old(self, model, last_ms, keep_from_ms):
        cut = last_ms - self.retention_ms
        if keep_from_ms is not None:
            cut = min(cut, keep_from_ms)
        self._db.execute("DELETE FROM rows WHERE model = ? AND t_ms < ?", (model, cut))
        self._db.execute("DELETE FROM windows WHERE model = ? AND closed = 1 AND last_ms < ?",
                         (model, cut))
        self._db.execute("DELETE FROM events WHERE model = ? AND notified = 1 AND t_ms < ?",
                         (model, cut))
        self._db.execute("DELETE FROM window_events WHERE model = ? AND t_ms < ?", (model, cut))
        self.alarm_book().drop_closed_before(model, cut)
        self.revision_book().drop_before(model, cut)

    def watch_state(self):
        """The state a model carries between cycles, on this connection
        (mspcmon.live.watch_state)."""
        return watch_state.WatchState(self._db)

    def alarm_book(self):
        """The alarm tables on this connection (mspcmon.live.alarm_store)."""
        return alarm_store.AlarmBook(self._db)

    def revision_book(self):
        """The provisional and revised rows on this connection
        (mspcmon.live.revision_store)."""
        return revision_store.RevisionBook(self._db)

    # -- events -------------------------------------------------------------

    def window_events(self, model, limit=100):
        """[(kind, t_ms, body)] of the window events of `model`, newest first."""
        return [(k, t, json.loads(b)) for k, t, b in self._db.execute(
            "SELECT kind, t_ms, body FROM window_events WHERE model = ? ORDER BY id DESC "
            "LIMIT ?", (model, limit))]

    def events(self, model, limit=100):
        return [(k, t, json.loads(b)) for k, t, b in self._db.execute(
            "SELECT kind, t_ms, body FROM events WHERE model = ? ORDER BY id DESC LIMIT ?",
            (model, limit))]

    # -- reading ------------------------------------------------------------

    def rows(self, model, first_ms=None, last_ms=None, limit=None):
        """The rows of `model` in [first_ms, last_ms], in time order."""
        sql = "SELECT * FROM rows WHERE model = ? AND t_ms >= ? AND t_ms <= ? ORDER BY t_ms"
        args = [model, -(2 ** 62) if first_ms is None else first_ms,
                2 ** 62 if last_ms is None else last_ms]
        if limit is not None:
            sql += " LIMIT ?"
            args.append(int(limit))
        return [self._row(found) for found in self._db.execute(sql, args)]

    def chart_rows(self, model, first_ms, last_ms, interval_ms, most):
        """(ChartRows of `model` in [first_ms, last_ms] in time order, step)
        for a chart of about `most` instants: every step-th instant of the
        model's grid from the period's first row (step the least that keeps
        at most `most` of them) and every alarm row besides, so that a short
        alarm does not vanish from a long period. When the alarm rows off
        the grid would pass `most` too (an alarm lasting most of the period,
        rows closer than the model's interval), the first row and the first
        alarm row of every step of the grid instead.

        Cost: the thinning is the query's; at most 2 most + 2 rows reach
        Python whatever the period's length, without their samples and
        scores; two primary-key seeks and one range scan."""
        bounds = (model, first_ms, last_ms)
        ends = [self._db.execute(
            "SELECT t_ms FROM rows WHERE model = ? AND t_ms >= ? AND t_ms <= ? "
            "ORDER BY t_ms %s LIMIT 1" % order, bounds).fetchone() for order in ("", "DESC")]
        if ends[0] is None:
            return [], 1
        first, last = ends[0][0], ends[1][0]
        interval = max(int(interval_ms), 1)
        step = max(1, -(-((last - first) // interval + 1) // int(most)))
        cap = 2 * int(most) + 2
        found = self._db.execute(
            "SELECT %s FROM rows WHERE model = ? AND t_ms >= ? AND t_ms <= ? AND "
            "((t_ms - ?) / ? %% ? = 0 OR alarm = 1) ORDER BY t_ms LIMIT ?" % _CHART_COLUMNS,
            bounds + (first, interval, step, cap + 1)).fetchall()
        if len(found) > cap:
            # min(): SQLite takes the other columns from the row it picks
            found = self._db.execute(
                "SELECT MIN(t_ms), status, t2, q, phi95, phi99, alarm FROM rows "
                "WHERE model = ? AND t_ms >= ? AND t_ms <= ? "
                "GROUP BY (t_ms - ?) / ?, alarm ORDER BY 1",
                bounds + (first, interval * step)).fetchall()
        return [self._chart_row(r) for r in found], step

    @staticmethod
    def _chart_row(found):
        nan = float("nan")
        t_ms, status, t2, q, phi95, phi99, alarm = found
        return ChartRow(t_ms, status, nan if t2 is None else t2, nan if q is None else q,
                        nan if phi95 is None else phi95, nan if phi99 is None else phi99,
                        bool(alarm))

    def alarm_flags(self, model, first_ms, last_ms):
        """[(t_ms, alarm)] of the rows of `model` in [first_ms, last_ms]."""
        return [(t, bool(a)) for t, a in self._db.execute(
            "SELECT t_ms, alarm FROM rows WHERE model = ? AND t_ms >= ? AND t_ms <= ? "
            "ORDER BY t_ms", (model, first_ms, last_ms))]

    def last_rows(self, model, count):
        """The last `count` rows of `model`, in time order."""
        found = self._db.execute("SELECT * FROM rows WHERE model = ? ORDER BY t_ms DESC "
                                 "LIMIT ?", (model, int(count))).fetchall()
        return [self._row(r) for r in reversed(found)]

    def row_count(self, model):
        return self._db.execute("SELECT COUNT(*) FROM rows WHERE model = ?",
                                (model,)).fetchone()[0]

    def site_rows(self):
        """[(name, meta, last_ms, the last row's status, the first row's
        t_ms, then of its live alarm: number, opened_ms, state, detail, the
        instant it last opened or re-activated; the last close of any of its
        alarms)] of every model, by name (a model with two live alarms, which
        the monitor never leaves, twice, the newest first). One query: the
        site view's per poll, primary-key and index seeks per model."""
        return self._db.execute(
            "SELECT m.name, m.meta, p.last_ms,"
            " (SELECT r.status FROM rows r WHERE r.model = m.name ORDER BY r.t_ms DESC"
            "  LIMIT 1),"
            " (SELECT MIN(r.t_ms) FROM rows r WHERE r.model = m.name),"
            " a.number, a.opened_ms, a.state, a.detail,"
            " (SELECT MAX(c.t_ms) FROM alarm_changes c"
            "  WHERE c.number = a.number AND c.kind IN ('opened', 'reactivated')),"
            " (SELECT MAX(z.closed_ms) FROM alarms z WHERE z.model = m.name)"
            " FROM models m LEFT JOIN progress p ON p.model = m.name"
            " LEFT JOIN alarms a ON a.model = m.name AND a.closed_ms IS NULL"
            " ORDER BY m.name, a.number DESC").fetchall()

    @staticmethod
    def _row(found):
        nan = float("nan")
        (_, t_ms, status, t2, q, phi95, phi99, alarm, x, scores) = found
        return Row(t_ms, status, nan if t2 is None else t2, nan if q is None else q,
                   nan if phi95 is None else phi95, nan if phi99 is None else phi99,
                   bool(alarm), _vector(x), _vector(scores))

    def windows(self, model, limit=None):
        """The windows of `model`, newest first (by their first instant: a
        window found late by a revision has a higher number than later ones)."""
        sql = "SELECT * FROM windows WHERE model = ? ORDER BY first_ms DESC, number DESC"
        args = [model]
        if limit is not None:
            sql += " LIMIT ?"
            args.append(int(limit))
        return [self._window(found) for found in self._db.execute(sql, args)]

    def window(self, model, number):
        found = self._db.execute("SELECT * FROM windows WHERE model = ? AND number = ?",
                                 (model, number)).fetchone()
        return None if found is None else self._window(found)

    def open_window(self, model):
        found = self._db.execute("SELECT * FROM windows WHERE model = ? AND closed = 0 "
                                 "ORDER BY first_ms DESC, number DESC LIMIT 1", (model,)).fetchone()
        return None if found is None else self._window(found)

    def last_closed_window(self, model):
        found = self._db.execute("SELECT * FROM windows WHERE model = ? AND closed = 1 "
                                 "ORDER BY first_ms DESC, number DESC LIMIT 1", (model,)).fetchone()
        return None if found is None else self._window(found)

    def last_window_number(self, model):
        found = self._db.execute("SELECT MAX(number) FROM windows WHERE model = ?",
                                 (model,)).fetchone()
        return found[0] or 0

    @staticmethod
    def _window(found):
        _, number, first_ms, last_ms, alarm_rows, closed, detail = found
        return StoredWindow(number, first_ms, last_ms, alarm_rows, bool(closed), json.loads(detail))


class EventQueue(object):
    """The window events as a queue, on a connection of its own to the
    store at `path` (made by Store; never made here): each notification
    target reads the events after the last one it was told, in order, and
    moves its mark on once one is told, so that an event is told at least
    once to every target whatever stops the process (kill -9 included), and
    none twice to a target that finished telling it. An event is marked
    notified (and retention may drop it) once every target of `targets` has
    been told it. A target new to the store starts after the events every
    target had been told: the events of past days are not told again to a
    new address.

    Open one for each look at the queue (it is cheap), so that a store
    replaced since is the one read. One per thread, as Store. Cost: a read
    of the events after a mark is an indexed range; a move of the mark is
    one small transaction. sqlite3.Error when the store cannot be read."""

    def __init__(self, path, targets):
        # mode=rw: a store deleted under us is not made afresh here, empty
        uri = "file:%s?mode=rw" % urllib.parse.quote(os.path.abspath(str(path)))
        self._db = sqlite3.connect(uri, uri=True, timeout=_BUSY_TIMEOUT_S)
        self._targets = list(targets)
        try:
            with self._db:
                self._db.executemany(
                    "INSERT OR IGNORE INTO told SELECT ?, COALESCE(MAX(id), 0) FROM events "
                    "WHERE notified = 1", [(target,) for target in self._targets])
        except sqlite3.Error:
            self._db.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._db.close()

    def pending(self, target, limit=100):
        """[(id, body mapping)] of the first `limit` events `target` has not
        been told, in order."""
        return [(i, json.loads(b)) for i, b in self._db.execute(
            "SELECT id, body FROM events WHERE id > "
            "(SELECT last_id FROM told WHERE target = ?) ORDER BY id LIMIT ?",
            (target, int(limit)))]

    def mark_told(self, target, event_id):
        """Records that `target` has been told every event up to `event_id`;
        the events every target has been told are marked notified."""
        with self._db:
            self._db.execute("UPDATE told SET last_id = ? WHERE target = ?", (event_id, target))
            marks = ", ".join("?" * len(self._targets))
            self._db.execute(
                "UPDATE events SET notified = 1 WHERE notified = 0 AND id <= "
                "(SELECT MIN(last_id) FROM told WHERE target IN (%s))" % marks, self._targets)



class StoredWindow(object):
    """An alarm window as the live store keeps it: number (1, 2, ... per
    model), its first and last alarm instants, alarm-row count, whether it is
    closed, and `detail` (a mapping: onset and mean contributions, their
    running sums, top variables). The rows it spans follow the rule of
    mspcmon.alarm_windows, whose Window is the batch run's explained window
    (row ranges, heat map); this one is its record by instants, which a
    later cycle reads back and extends."""

    __slots__ = ("number", "first_ms", "last_ms", "alarm_rows", "closed", "detail")

    def __init__(self, number, first_ms, last_ms, alarm_rows, closed, detail):
        self.number = number
        self.first_ms = first_ms
        self.last_ms = last_ms
        self.alarm_rows = alarm_rows
        self.closed = closed
        self.detail = detail
