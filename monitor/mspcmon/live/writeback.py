"""Write-back: each model's results written where the operators look, as
points of their own, apart from scoring.

Per row, five values (VALUES): "T2", "Q", "phi" (the combined index at the
alarm rule's level), "alarm" (the row's alarm state code: ALARM_WITHIN 0,
ALARM_OVER 1 when the rule's index is over its limit, ALARM_NO_STATISTIC 2
for a gap) and "top" (the variable with the largest contribution to the
rule's index, numbered from 1 in the model's order; 0 when none can be
told). A statistic the row does not have (a gap) is not written.

Targets, each optional in a model's settings ("writeback"): our history
service (mspcmon.live.writeback_service: the import route) and an OPC UA
server (mspcmon.live.writeback_opcua). Each target has its thread
(mspcmon.live.target_threads) and its queue in the live store
(mspcmon.live.writeback_store), filled in the transaction that commits
the rows: at least once, in order, with idempotent writes (a row written
twice leaves the target as once, see each target), so that a kill -9 loses
and doubles nothing. A target that fails is logged and tried again after
1, 2, 4 ... s, at most a minute; its queue grows meanwhile up to
"max_backlog" rows (mspcmon.live.writeback_settings), beyond which its oldest
rows are given up, with a log line naming their span.
"""
import json
import math

import numpy as np

from mspcmon.live import clock as live_clock, store as live_store, target_threads
from mspcmon.live import writeback_settings, writeback_store

VALUES = writeback_settings.VALUES
ALARM_WITHIN, ALARM_OVER, ALARM_NO_STATISTIC = 0, 1, 2
# Rows written in one request.
BATCH_ROWS = 500


def _number(value):
    return None if value is None or math.isnan(value) else float(value)


def row_values(row, level, top):
    """{value name: number or None} of one stored row (WritebackQueue's
    tuple) at the phi `level` ("95", "99"), `top` its top variable."""
    t_ms, status, t2, q, phi95, phi99, alarm, _ = row
    if status == live_store.GAP:
        code = ALARM_NO_STATISTIC
    else:
        code = ALARM_OVER if alarm else ALARM_WITHIN
    return {"T2": _number(t2), "Q": _number(q),
            "phi": _number(phi99 if level == "99" else phi95),
            "alarm": code, "top": int(top)}


def top_variables(model, rule, xs):
    """The top variable of each row of samples `xs` (lists, NaN or None
    where missing) for `rule`'s index: its number from 1 in the model's
    order, 0 where no contribution is known (a gap, an index without a
    limit)."""
    matrix = np.array([[np.nan if v is None else v for v in x] for x in xs], dtype=float)
    try:
        rbc = model.contributions(matrix, index=rule.index, method="rbc", level=rule.level)
    except ValueError:  # no limit of the index: no contribution either
        return [0] * len(xs)
    rbc = np.abs(np.asarray(rbc, dtype=float))
    known = np.isfinite(rbc).any(axis=1)
    found = np.argmax(np.where(np.isfinite(rbc), rbc, -np.inf), axis=1) + 1
    return [int(f) if k else 0 for f, k in zip(found, known)]


class Writebacks(target_threads.TargetThreads):
    """The write-back of `watches` (ModelWatch objects whose settings have
    `writeback`) into the store at `store_path`: one thread per target.
    configure() first (the rows committed from then on are queued), then
    start(), wake() after each round, stop()."""

    def __init__(self, store_path, watches, log):
        targets, self._watch_of, self._backlog = [], {}, {}
        for watch in watches:
            settings = getattr(watch.settings, "writeback", None)
            if settings is None:
                continue
            for target in settings.targets(watch.settings):
                targets.append(target)
                self._watch_of[target.key] = watch
                self._backlog[target.key] = settings.max_backlog
        target_threads.TargetThreads.__init__(self, store_path, targets, log, "write-back")

    def configure(self):
        """Sets the store's queue for this run's targets, none included
        (sqlite3.Error when it cannot be written)."""
        writeback_store.configure(self.store_path, [(t.key, t.model) for t in self.targets])

    def look(self, target, draining_over):
        with writeback_store.WritebackQueue(self.store_path, target.key, target.model) as queue:
            while not draining_over():
                seq, rows = queue.pending(BATCH_ROWS)
                if seq is None:
                    return True
                if rows:
                    try:
                        target.write(self.values(target, rows))
                    except target_threads.DeliveryError:
                        self._bound(target, queue)
                        raise
                queue.mark_written(seq)
        return False

    def values(self, target, rows):
        """[(t_ms, {value name: number or None})] of stored rows."""
        watch = self._watch_of[target.key]
        rule = watch.settings.rule
        tops = top_variables(watch.loaded.model, rule, [json.loads(r[7]) for r in rows])
        return [(r[0], row_values(r, rule.level, top)) for r, top in zip(rows, tops)]

    def _bound(self, target, queue):
        keep = self._backlog[target.key]
        if queue.backlog() <= keep:
            return
        given_up = queue.give_up_oldest(keep)
        if given_up is not None:
            count, first_ms, last_ms = given_up
            self.log("write-back: %s is behind by more than %d rows: gave up its %d oldest, "
                     "from %s to %s" % (target.name, keep, count, live_clock.stamp(first_ms),
                                        live_clock.stamp(last_ms)))
