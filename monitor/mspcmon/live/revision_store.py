"""The provisional and revised rows in the live store.

Tables (made with the store's; a store written before them gains them
empty when opened, and its rows are then neither provisional nor revised):

- `provisional` (model, t_ms, point): the points a stored row was scored
  without (an "estimated" row or a gap), one record a point, until a
  revision fills them or the instant leaves the revision horizon;
- `revised_rows` (model, t_ms, found_ms, wall_ms, times, was_status): the
  rows a revision has replaced, with the instant of the monitor's clock and
  the wall time of the last revision, how many times, and the status the
  row was first stored with.

Writes happen in the transaction of the cycle that stores the rows
(Store.commit_cycle) or of the revision that replaces them, so that a
kill -9 loses none and doubles none. Cost: one record per missing point of
a provisional row; reads are range scans on the primary key.
"""
import collections
import sqlite3
import time

SCHEMA = (
    "CREATE TABLE IF NOT EXISTS provisional ("
    " model TEXT NOT NULL, point TEXT NOT NULL, t_ms INTEGER NOT NULL,"
    " PRIMARY KEY (model, point, t_ms)) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS provisional_at ON provisional (model, t_ms)",
    "CREATE TABLE IF NOT EXISTS revised_rows ("
    " model TEXT NOT NULL, t_ms INTEGER NOT NULL, found_ms INTEGER NOT NULL,"
    " wall_ms INTEGER NOT NULL, times INTEGER NOT NULL, was_status INTEGER NOT NULL,"
    " PRIMARY KEY (model, t_ms)) WITHOUT ROWID",
)

# A revised row as the dashboard shows it: when it was last revised (the
# monitor's clock and the wall's, ms), how often, its first status.
Revised = collections.namedtuple("Revised", "t_ms found_ms wall_ms times was_status")


class RevisionBook(object):
    """The revision tables on a Store's connection `db` (Store.revision_book)."""

    def __init__(self, db):
        self._db = db

    def note(self, model, missing):
        """Records `missing`: [(t_ms, [point names])] of rows just stored
        without those points."""
        self._db.executemany("INSERT OR REPLACE INTO provisional VALUES (?, ?, ?)",
                             [(model, point, t_ms) for t_ms, points in missing
                              for point in points])

    def points(self, model):
        """The set of points missing from some stored row of `model`."""
        return {p for p, in self._db.execute(
            "SELECT DISTINCT point FROM provisional WHERE model = ?", (model,))}

    def provisional(self, model, point, first_ms, last_ms, limit):
        """The first `limit` instants in [first_ms, last_ms] at which `point`
        is missing from the stored row of `model`, oldest first."""
        return [t for t, in self._db.execute(
            "SELECT t_ms FROM provisional WHERE model = ? AND point = ? AND t_ms >= ? AND "
            "t_ms <= ? ORDER BY t_ms LIMIT ?", (model, point, first_ms, last_ms, int(limit)))]

    def missing_at(self, model, first_ms, last_ms):
        """{t_ms: set of points} missing from the rows in [first_ms, last_ms]."""
        found = collections.defaultdict(set)
        for t_ms, point in self._db.execute(
                "SELECT t_ms, point FROM provisional WHERE model = ? AND t_ms >= ? AND "
                "t_ms <= ?", (model, first_ms, last_ms)):
            found[t_ms].add(point)
        return found

    def filled(self, model, found):
        """Within a revision: `found` [(t_ms, [point names])] are no longer missing."""
        self._db.executemany("DELETE FROM provisional WHERE model = ? AND point = ? AND "
                             "t_ms = ?", [(model, point, t_ms) for t_ms, points in found
                                          for point in points])

    def mark_revised(self, model, rows, was, found_ms):
        """Within a revision: the Rows `rows` replaced stored ones (`was`:
        {t_ms: the status first stored}) at the monitor's instant found_ms."""
        wall_ms = int(time.time() * 1000)
        before = self.revised(model, min(r.t_ms for r in rows), max(r.t_ms for r in rows))
        # No UPSERT: the SQLite of CPython 3.6 on Windows predates it.
        self._db.executemany(
            "INSERT OR REPLACE INTO revised_rows VALUES (?, ?, ?, ?, ?, ?)",
            [(model, row.t_ms, int(found_ms), wall_ms,
              before[row.t_ms].times + 1 if row.t_ms in before else 1,
              before[row.t_ms].was_status if row.t_ms in before else was[row.t_ms])
             for row in rows])

    def revised(self, model, first_ms, last_ms):
        """{t_ms: Revised} of the revised rows in [first_ms, last_ms] (none
        in a store no watcher of this version has opened: a reader does not
        make the table)."""
        try:
            found = self._db.execute(
                "SELECT t_ms, found_ms, wall_ms, times, was_status FROM revised_rows "
                "WHERE model = ? AND t_ms >= ? AND t_ms <= ?", (model, first_ms, last_ms))
            return {r[0]: Revised(*r) for r in found}
        except sqlite3.OperationalError as error:
            if "no such table" not in str(error):
                raise
            return {}

    def drop_before(self, model, cut_ms):
        """Retention, and the horizon: the records of instants before cut_ms."""
        self._db.execute("DELETE FROM provisional WHERE model = ? AND t_ms < ?",
                         (model, cut_ms))
        self._db.execute("DELETE FROM revised_rows WHERE model = ? AND t_ms < ?",
                         (model, cut_ms))

    def drop_provisional_before(self, model, cut_ms):
        """The horizon: instants before cut_ms are no longer revised."""
        self._db.execute("DELETE FROM provisional WHERE model = ? AND t_ms < ?",
                         (model, cut_ms))
