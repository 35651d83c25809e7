"""The live store's part of an adaptive model (mspcmon.adaptive): its state
committed with each cycle's rows, so that a restart (or a kill -9) goes on
from the state of the last committed instant, and the log of its moves
with the instants they happened at.

Two tables of their own, made when first used: adaptive_state (model,
the document's SHA-256, the instant, the state as AdaptiveModel.state_json
writes it) and adaptive_updates (model, instant, the log entry). A state
kept for another document (the files were replaced) is not taken over: the
new document's own state stands."""
import copy
import json
import sqlite3

from mspcmon import adaptive

_SCHEMA = (
    "CREATE TABLE IF NOT EXISTS adaptive_state ("
    " model TEXT PRIMARY KEY, digest TEXT NOT NULL, t_ms INTEGER NOT NULL, state TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS adaptive_updates ("
    " model TEXT NOT NULL, t_ms INTEGER NOT NULL, body TEXT NOT NULL)",
)


def _tables(connection):
    for statement in _SCHEMA:
        connection.execute(statement)


def is_adaptive(loaded):
    return isinstance(loaded.model, adaptive.AdaptiveModel)


def _committed(store, name):
    """(digest, state) last committed for the model, or None (also in a
    store written before these tables, opened read-only)."""
    def read(connection):
        return connection.execute("SELECT digest, state FROM adaptive_state WHERE model = ?",
                                  (name,)).fetchone()

    try:
        return store.run(read)
    except sqlite3.OperationalError:  # no such table: nothing committed yet
        return None


def resume(store, name, loaded):
    """The loaded model in the state last committed for it (same document),
    when it is adaptive and one was; else as loaded."""
    if not is_adaptive(loaded):
        return loaded
    found = _committed(store, name)
    if found is not None and found[0] == loaded.digest:
        loaded.model = loaded.model.with_state(found[1])
    return loaded


def as_committed(store, name, loaded):
    """A copy of `loaded` (read from its files, None: none) in the state
    the monitor last committed, for the dashboard: the model that scores
    now, not the document's first. Anything else as it is."""
    if loaded is None or not is_adaptive(loaded):
        return loaded
    return resume(store, name, copy.copy(loaded))


def cycle_writer(name, loaded, first_ms, interval_ms, rows_before, last_ms, then):
    """What the cycle's transaction writes (Store.commit_cycle's `also`):
    then(store), and of an adaptive model its state after the cycle's rows
    (rows_before: the model's rows seen before them)."""
    if not is_adaptive(loaded):
        return then
    model = loaded.model
    state = model.state_json()
    moves = [(first_ms + (entry["row"] - rows_before) * interval_ms, json.dumps(entry))
             for entry in model.updates if entry["row"] >= rows_before]

    def write_state(connection):
        _tables(connection)
        connection.execute("INSERT OR REPLACE INTO adaptive_state VALUES (?, ?, ?, ?)",
                           (name, loaded.digest, last_ms, state))
        connection.executemany("INSERT INTO adaptive_updates VALUES (?, ?, ?)",
                               [(name, t_ms, body) for t_ms, body in moves])
        if moves:
            _record_limits(connection, name, model)

    def write(store):
        then(store)
        store.in_transaction(write_state)

    return write


def _record_limits(connection, name, model):
    """The dashboard's record of the model (the models table's meta) with
    the limits and spectrum it scores with now and its counts."""
    found = connection.execute("SELECT meta FROM models WHERE name = ?", (name,)).fetchone()
    if found is None:
        return
    meta = json.loads(found[0])
    state = model.state
    meta.update(limits=model.limits, eigenvalues=[float(v) for v in model.eigenvalues],
                adaptive={name: state[name] for name in ("accepted", "refused", "refreshes",
                                                         "updating")})
    connection.execute("UPDATE models SET meta = ? WHERE name = ?", (json.dumps(meta), name))


def undone_on_failure(loaded, work):
    """work() (a cycle's scoring and commit); when it fails, an adaptive
    model goes back to its state before it, as the store does, so that
    the rows tried again are scored from the committed state."""
    if not is_adaptive(loaded):
        return work()
    kept = copy.deepcopy(loaded.model)
    try:
        return work()
    except BaseException:
        loaded.model = kept
        raise


def rows_seen(loaded):
    """The adaptive model's count of rows seen (0 for another model)."""
    return loaded.model.state["rows_seen"] if is_adaptive(loaded) else 0


def updates(store, name, limit=100):
    """[(t_ms, entry)] of the model's logged moves, newest first."""
    def read(connection):
        return connection.execute("SELECT t_ms, body FROM adaptive_updates WHERE model = ? "
                                  "ORDER BY rowid DESC LIMIT ?", (name, limit)).fetchall()

    try:
        found = store.run(read)
    except sqlite3.OperationalError:  # no such table: no move yet
        return []
    return [(t_ms, json.loads(body)) for t_ms, body in found]
