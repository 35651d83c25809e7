"""The write-back queue in the live store: which rows each write-back
target still has to be written, kept with the rows themselves.

Two triggers on the rows table put the (model, instant) of every row
inserted or changed for a model that has write-back targets into
writeback_queue, in the transaction that commits the row: a row is queued
exactly when it is committed, whatever commits it (a cycle, a revision),
and a kill -9 can lose neither. Each target keeps a mark, the last queue
entry it has written (writeback_marks); its next look reads the entries
after it, with the rows' current values. Entries every target of a model
has passed are deleted. A row that retention deleted before its target
wrote it is skipped.

A store made before these tables gets them when opened (Store); its
earlier rows are not queued: a target starts with the rows committed after
it was set.

Cost: a trigger is one indexed look-up per row written; a look is an
indexed range of the queue joined to the rows on their primary key; a move
of a mark one small transaction.
"""
import os
import sqlite3
import urllib.parse

SCHEMA = (
    "CREATE TABLE IF NOT EXISTS writeback_models (model TEXT PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS writeback_queue ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, model TEXT NOT NULL, t_ms INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS writeback_queue_of ON writeback_queue (model, seq)",
    "CREATE TABLE IF NOT EXISTS writeback_marks ("
    " target TEXT PRIMARY KEY, model TEXT NOT NULL, last_seq INTEGER NOT NULL)",
    "CREATE TRIGGER IF NOT EXISTS writeback_row_inserted AFTER INSERT ON rows"
    " WHEN NEW.model IN (SELECT model FROM writeback_models)"
    " BEGIN INSERT INTO writeback_queue (model, t_ms) VALUES (NEW.model, NEW.t_ms); END",
    "CREATE TRIGGER IF NOT EXISTS writeback_row_updated AFTER UPDATE ON rows"
    " WHEN NEW.model IN (SELECT model FROM writeback_models)"
    " BEGIN INSERT INTO writeback_queue (model, t_ms) VALUES (NEW.model, NEW.t_ms); END",
)

_BUSY_TIMEOUT_S = 10.0
_ROW_COLUMNS = "r.t_ms, r.status, r.t2, r.q, r.phi95, r.phi99, r.alarm, r.x"


def _connect(path):
    # mode=rw: a store deleted under us is not made afresh here, empty
    uri = "file:%s?mode=rw" % urllib.parse.quote(os.path.abspath(str(path)))
    return sqlite3.connect(uri, uri=True, timeout=_BUSY_TIMEOUT_S)


def configure(path, targets):
    """Sets the write-back of the store at `path` (made by Store): `targets`
    is [(target key, model)], the targets of this run (none: no row is
    queued any more). Their models' rows are queued from now on; a target
    new to the store starts where the model's other targets stand (the
    queue's start); the marks of targets no longer set and the entries of
    models without any are deleted, so that nothing queues for nobody."""
    keys = [key for key, _ in targets]
    models = sorted({model for _, model in targets})
    db = _connect(path)
    try:
        with db:
            for statement in SCHEMA:
                db.execute(statement)
            db.execute("DELETE FROM writeback_models")
            # SQLite takes an empty list: "NOT IN ()" holds for every row.
            db.execute("DELETE FROM writeback_marks WHERE target NOT IN (%s)"
                       % ", ".join("?" * len(keys)), keys)
            db.execute("DELETE FROM writeback_queue WHERE model NOT IN (%s)"
                       % ", ".join("?" * len(models)), models)
            for key, model in targets:
                _register(db, key, model)
    finally:
        db.close()


def _register(db, key, model):
    """Queues the rows of `model` and gives `key` a mark where the model's
    other targets stand, unless it has one (in the caller's transaction)."""
    db.execute("INSERT OR IGNORE INTO writeback_models VALUES (?)", (model,))
    db.execute("INSERT OR IGNORE INTO writeback_marks SELECT ?, ?, "
               "COALESCE((SELECT MIN(seq) - 1 FROM writeback_queue WHERE model = ?),"
               " (SELECT MAX(seq) FROM writeback_queue), 0)", (key, model, model))


class WritebackQueue(object):
    """The queue of one target `key` of `model`, on a connection of its own
    to the store at `path` (one per look, as notify's EventQueue; one per
    thread). sqlite3.Error when the store cannot be read."""

    def __init__(self, path, key, model):
        self._db = _connect(path)
        self.key = key
        self.model = model

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._db.close()

    def _mark(self):
        found = self._db.execute("SELECT last_seq FROM writeback_marks WHERE target = ?",
                                 (self.key,)).fetchone()
        if found is not None:
            return found[0]
        # A store put in place of ours while we ran (the watch opened it
        # again): its rows are queued from now on.
        with self._db:
            _register(self._db, self.key, self.model)
        return self._mark()

    def pending(self, limit):
        """(last seq, rows): the first `limit` queue entries after the mark
        and the current rows they name, in the order queued, an instant
        queued twice once (at its last place); rows deleted since are left
        out. Each row is (t_ms, status, t2, q, phi95, phi99, alarm, x
        text), None for a statistic SQLite holds as NULL."""
        found = self._db.execute(
            "SELECT q.seq, %s FROM writeback_queue q LEFT JOIN rows r"
            " ON r.model = q.model AND r.t_ms = q.t_ms"
            " WHERE q.model = ? AND q.seq > ? ORDER BY q.seq LIMIT ?" % _ROW_COLUMNS,
            (self.model, self._mark(), int(limit))).fetchall()
        if not found:
            return None, []
        last = {}
        for entry in found:
            if entry[1] is not None:
                last.pop(entry[1], None)  # kept at its last place
                last[entry[1]] = entry[1:]
        return found[-1][0], list(last.values())

    def backlog(self):
        """Queue entries after the mark."""
        return self._db.execute("SELECT COUNT(*) FROM writeback_queue WHERE model = ? AND "
                                "seq > ?", (self.model, self._mark())).fetchone()[0]

    def give_up_oldest(self, keep):
        """Moves the mark past all but the newest `keep` entries; returns
        (entries given up, first t_ms, last t_ms) or None when none was."""
        mark = self._mark()
        found = self._db.execute(
            "SELECT seq FROM writeback_queue WHERE model = ? AND seq > ? ORDER BY seq DESC "
            "LIMIT 1 OFFSET ?", (self.model, mark, int(keep))).fetchone()
        if found is None:
            return None
        span = self._db.execute(
            "SELECT COUNT(*), MIN(t_ms), MAX(t_ms) FROM writeback_queue WHERE model = ? AND "
            "seq > ? AND seq <= ?", (self.model, mark, found[0])).fetchone()
        self.mark_written(found[0])
        return span

    def mark_written(self, seq):
        """Records that this target has written every entry up to `seq`;
        the entries every target of the model has written are deleted."""
        with self._db:
            self._db.execute("UPDATE writeback_marks SET last_seq = ? WHERE target = ?",
                             (seq, self.key))
            self._db.execute(
                "DELETE FROM writeback_queue WHERE model = ? AND seq <= "
                "(SELECT MIN(last_seq) FROM writeback_marks WHERE model = ?)",
                (self.model, self.model))
