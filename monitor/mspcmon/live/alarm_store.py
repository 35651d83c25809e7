"""The alarms in the live store: their records, every change of state with
who made it and when, and the told events.

Tables (made with the store's): `alarms` (number, model, opened_ms,
closed_ms, state, detail: the Alarm's other fields as JSON), whose
AUTOINCREMENT number is never given twice, retention included;
`alarm_changes` (every change: its kind, instant, wall time, who, the state
after it, whether it was told, why); `alarm_pending` (a model's window
waiting out the on-delay).

Writes: the monitor's inside the cycle's own transaction (Store.commit_cycle),
the operator's (acknowledge, shelve, unshelve) and the shelves' expiry each
in a transaction of their own begun IMMEDIATE, so that an operator's write
and a cycle never read each other's half: a kill -9 loses neither and
doubles neither. Told changes go to the store's `events` table, the queue
the notification reads.
"""
import json
import time

from mspcmon.live.alarm_states import Alarm, Change
from mspcmon.live.clock import stamp

SCHEMA = (
    "CREATE TABLE IF NOT EXISTS alarms ("
    " number INTEGER PRIMARY KEY AUTOINCREMENT, model TEXT NOT NULL,"
    " opened_ms INTEGER NOT NULL, closed_ms INTEGER, state TEXT NOT NULL,"
    " detail TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS alarms_live ON alarms (model, closed_ms)",
    "CREATE TABLE IF NOT EXISTS alarm_changes ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, number INTEGER NOT NULL, model TEXT NOT NULL,"
    " kind TEXT NOT NULL, t_ms INTEGER NOT NULL, wall_ms INTEGER NOT NULL,"
    " by TEXT NOT NULL, state TEXT NOT NULL, told INTEGER NOT NULL, detail TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS alarm_changes_of ON alarm_changes (number, id)",
    "CREATE TABLE IF NOT EXISTS alarm_pending (model TEXT PRIMARY KEY, detail TEXT NOT NULL)",
)

MONITOR = "monitor"
EXPIRY = "shelf end"
# A shelf is for a stated time (a maintenance, a sensor out), not for ever:
# its end at most this long after it is put, its reason a line.
MAX_SHELF_MS = 7 * 86400000
MAX_REASON_CHARS = 500


class AlarmRefused(ValueError):
    """An operator's write that does not apply (no such alarm, closed,
    already acknowledged...): the message says why."""


def _alarm(found):
    number, model, opened_ms, closed_ms, _, detail = found
    values = json.loads(detail)
    values.update(number=number, model=model, opened_ms=opened_ms, closed_ms=closed_ms)
    return Alarm(**values)


def event_body(change, number=None):
    """What is told of `change`: the alarm's number and state, its start,
    windows and top variables."""
    a = change.snapshot
    body = {"event": change.kind, "model": a["model"],
            "alarm": a["number"] if number is None else number, "state": change.state,
            "condition": a["condition"], "acknowledged": a["acked"] is not None,
            "shelved": a["shelf"] is not None, "at": stamp(change.t_ms),
            "start": stamp(a["opened_ms"]), "since": stamp(a["since_ms"]),
            "windows": sorted(a["windows"]),
            "window": max(a["windows"]) if a["windows"] else None,
            "top": a["top"], "mean_top": a["mean_top"], "index": a["index"],
            "level": a["level"]}
    body.update(change.extra)
    return body


class AlarmBook(object):
    """The alarm tables on a Store's connection `db` (see Store.alarm_book)."""

    def __init__(self, db):
        self._db = db

    # -- reading ------------------------------------------------------------

    def alarm(self, number):
        found = self._db.execute("SELECT * FROM alarms WHERE number = ?",
                                 (int(number),)).fetchone()
        return None if found is None else _alarm(found)

    def alarms(self, model=None, live=False):
        """The alarms (of `model`; only those not closed with `live`), newest first."""
        sql, args = "SELECT * FROM alarms WHERE 1", []
        if model is not None:
            sql += " AND model = ?"
            args.append(model)
        if live:
            sql += " AND closed_ms IS NULL"
        return [_alarm(f) for f in self._db.execute(sql + " ORDER BY number DESC", args)]

    def changes(self, number=None):
        """[(number, model, kind, t_ms, wall_ms, by, state, told, detail)] in order."""
        sql, args = "SELECT number, model, kind, t_ms, wall_ms, by, state, told, detail " \
                    "FROM alarm_changes", ()
        if number is not None:
            sql, args = sql + " WHERE number = ?", (int(number),)
        return [row[:7] + (bool(row[7]), json.loads(row[8]))
                for row in self._db.execute(sql + " ORDER BY id", args)]

    def pending(self, model):
        found = self._db.execute("SELECT detail FROM alarm_pending WHERE model = ?",
                                 (model,)).fetchone()
        return None if found is None else json.loads(found[0])

    # -- the monitor's writes, in the cycle's transaction --------------------

    def advance(self, layer, events, windows, ratios, now_ms, window_told=()):
        """Runs `layer` (an alarm_states.Layer) over a cycle and writes what
        it changed; `window_told`: window events told as they are."""
        live = self.alarms(layer.model, live=True)
        alarm, pending, touched, changes = layer.advance(
            live[0] if live else None, self.pending(layer.model), events, windows, ratios,
            now_ms)
        self.write(layer.model, pending, touched, changes, window_told)
        return changes

    def write(self, model, pending, alarms, changes, window_told=()):
        """Within the monitor's transaction: the pending opening of `model`
        (or None), the `alarms` as they are now (numbered when new), their
        `changes` in order and the window events told as they are."""
        self._db.execute("DELETE FROM alarm_pending WHERE model = ?", (model,))
        if pending is not None:
            self._db.execute("INSERT INTO alarm_pending VALUES (?, ?)",
                             (model, json.dumps(pending)))
        for one in alarms:
            self._save(one)
        wall_ms = int(time.time() * 1000)
        for change in changes:
            self._write_change(change, MONITOR, wall_ms)
        for kind, t_ms, body in window_told:
            self._tell(model, kind, t_ms, body)

    def _save(self, alarm):
        detail = {k: v for k, v in alarm.record().items()
                  if k not in ("number", "model", "opened_ms", "closed_ms")}
        values = (alarm.model, alarm.opened_ms, alarm.closed_ms, alarm.state,
                  json.dumps(detail))
        if alarm.number is None:
            alarm.number = self._db.execute(
                "INSERT INTO alarms (model, opened_ms, closed_ms, state, detail) "
                "VALUES (?, ?, ?, ?, ?)", values).lastrowid
        else:
            self._db.execute("UPDATE alarms SET model = ?, opened_ms = ?, closed_ms = ?, "
                             "state = ?, detail = ? WHERE number = ?",
                             values + (alarm.number,))

    def _write_change(self, change, by, wall_ms):
        number = change.alarm.number
        change.snapshot["number"] = number
        self._db.execute(
            "INSERT INTO alarm_changes (number, model, kind, t_ms, wall_ms, by, state, told,"
            " detail) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (number, change.alarm.model, change.kind, change.t_ms, wall_ms, by, change.state,
             int(change.told), json.dumps(change.extra)))
        if change.told:
            body = event_body(change)
            if by != MONITOR:
                body["by"] = by
            self._tell(change.alarm.model, change.kind, change.t_ms, body)

    def _tell(self, model, kind, t_ms, body):
        self._db.execute("INSERT INTO events (model, kind, t_ms, body) VALUES (?, ?, ?, ?)",
                         (model, kind, t_ms, json.dumps(body)))

    def drop_closed_before(self, model, cut_ms):
        """Retention: the alarms of `model` closed before cut_ms, with their changes."""
        self._db.execute("DELETE FROM alarm_changes WHERE number IN (SELECT number FROM "
                         "alarms WHERE model = ? AND closed_ms < ?)", (model, cut_ms))
        self._db.execute("DELETE FROM alarms WHERE model = ? AND closed_ms < ?",
                         (model, cut_ms))

    # -- the operator's writes, each its own transaction ---------------------

    def acknowledge(self, number, by, now_ms):
        def act(alarm):
            if alarm.acked is not None:
                raise AlarmRefused("alarm %d was acknowledged by %s at %s" % (
                    alarm.number, alarm.acked["by"], stamp(alarm.acked["t_ms"])))
            alarm.acked = {"by": by, "t_ms": int(now_ms)}
            return "acknowledged", {}
        return self._operator(number, by, now_ms, act)

    def shelve(self, number, by, now_ms, until_ms, reason):
        if not until_ms > now_ms:
            raise AlarmRefused("the shelf's end %s is not after now (%s)"
                               % (stamp(until_ms), stamp(now_ms)))
        if until_ms > now_ms + MAX_SHELF_MS:
            raise AlarmRefused("the shelf's end %s is more than %d days after now (%s)"
                               % (stamp(until_ms), MAX_SHELF_MS // 86400000, stamp(now_ms)))
        if not isinstance(reason, str) or not reason.strip():
            raise AlarmRefused("a shelf needs a reason")
        if len(reason) > MAX_REASON_CHARS or any(c < " " or c == "\x7f" for c in reason):
            raise AlarmRefused("a shelf's reason must be one line of at most %d printable "
                               "characters (this one: %d characters)"
                               % (MAX_REASON_CHARS, len(reason)))

        def act(alarm):
            alarm.shelf = {"by": by, "t_ms": int(now_ms), "until_ms": int(until_ms),
                           "reason": reason}
            return "shelved", {"until": stamp(until_ms), "reason": reason}
        return self._operator(number, by, now_ms, act)

    def unshelve(self, number, by, now_ms):
        def act(alarm):
            if alarm.shelf is None:
                raise AlarmRefused("alarm %d is not shelved" % alarm.number)
            alarm.shelf = None
            return "unshelved", {}
        return self._operator(number, by, now_ms, act)

    def expire_shelves(self, now_ms):
        """Unshelves (told, by EXPIRY) every alarm whose shelf ended by now_ms;
        returns their numbers."""
        with self._db:
            self._db.execute("BEGIN IMMEDIATE")
            ended = [a for a in self.alarms(live=True)
                     if a.shelf is not None and a.shelf["until_ms"] <= now_ms]
            for alarm in ended:
                until = alarm.shelf["until_ms"]
                alarm.shelf = None
                self._save(alarm)
                self._write_change(Change(alarm, "unshelved", until, True), EXPIRY,
                                   int(time.time() * 1000))
        return [a.number for a in ended]

    def _operator(self, number, by, now_ms, act):
        """Applies act(alarm) -> (kind, extra) to alarm `number` and records
        it, in one IMMEDIATE transaction; returns the alarm."""
        with self._db:
            self._db.execute("BEGIN IMMEDIATE")
            alarm = self.alarm(number)
            if alarm is None:
                raise AlarmRefused("there is no alarm %d" % int(number))
            if alarm.closed_ms is not None:
                raise AlarmRefused("alarm %d closed at %s" % (alarm.number,
                                                               stamp(alarm.closed_ms)))
            kind, extra = act(alarm)
            self._save(alarm)
            self._write_change(Change(alarm, kind, now_ms, True, extra), by,
                               int(time.time() * 1000))
        return alarm
