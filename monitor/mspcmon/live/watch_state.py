"""What a watched model carries from one cycle to the next beyond its last
instant, in the live store: the state of its sensor checks (the runs, the
EWMA and CUSUM, the open sensor alarms) and of its mode's hold, each a JSON
object under (model, part); and, for a model per operating mode, each
row's mode.

Written in the cycle's own transaction (Store.commit_cycle's `extra`), so
that a restart or a kill -9 resumes the checks where the last committed
instant left them: the state and the rows it has seen are committed
together or not at all. Tables made beside the store's own; a store
written before them gains them when opened.
"""
import json
import sqlite3

SCHEMA = (
    "CREATE TABLE IF NOT EXISTS watch_state ("
    " model TEXT NOT NULL, part TEXT NOT NULL, state TEXT NOT NULL,"
    " PRIMARY KEY (model, part)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS row_modes ("
    " model TEXT NOT NULL, t_ms INTEGER NOT NULL, mode TEXT NOT NULL,"
    " PRIMARY KEY (model, t_ms)) WITHOUT ROWID",
)


class WatchState(object):
    """The tables above on one connection (the store's)."""

    def __init__(self, db):
        self._db = db

    def read(self, model, part):
        """The state of `part` of `model` (a mapping), None when none."""
        found = self._db.execute("SELECT state FROM watch_state WHERE model = ? AND part = ?",
                                 (model, part)).fetchone()
        return None if found is None else json.loads(found[0])

    def write(self, model, part, state):
        self._db.execute("INSERT OR REPLACE INTO watch_state VALUES (?, ?, ?)",
                         (model, part, json.dumps(state)))

    def forget(self, model, part):
        self._db.execute("DELETE FROM watch_state WHERE model = ? AND part = ?", (model, part))

    def write_modes(self, model, instants, modes):
        self._db.executemany("INSERT OR REPLACE INTO row_modes VALUES (?, ?, ?)",
                             [(model, int(t), str(m)) for t, m in zip(instants, modes)])

    def drop_modes_before(self, model, cut_ms):
        self._db.execute("DELETE FROM row_modes WHERE model = ? AND t_ms < ?", (model, cut_ms))

    def modes(self, model, first_ms=None, last_ms=None):
        """[(t_ms, mode)] of the rows of `model` in [first_ms, last_ms]."""
        low = -2 ** 63 if first_ms is None else first_ms
        high = 2 ** 63 - 1 if last_ms is None else last_ms
        return list(self._db.execute(
            "SELECT t_ms, mode FROM row_modes WHERE model = ? AND t_ms BETWEEN ? AND ? "
            "ORDER BY t_ms", (model, low, high)))

    def mode_at(self, model, t_ms):
        """The mode of the row of `model` at t_ms; None for a model of one
        mode, or a store written before the table (opened read-only)."""
        try:
            found = self._db.execute("SELECT mode FROM row_modes WHERE model = ? AND t_ms = ?",
                                     (model, t_ms)).fetchone()
        except sqlite3.OperationalError:  # no such table
            return None
        return None if found is None else found[0]
