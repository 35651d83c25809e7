"""What the sensor checks' flags say, per sensor: events, each a span of
alarm rows of one variable (runs of any check's alarms up to ``merge_gap``
quiet rows apart), named by kind:

- "frozen" / "stuck": the span holds a frozen (stuck) alarm whose run
  began at or before the span's first alarm (the other alarms follow from
  the freeze); it is "since" the first row of the unchanged run, earlier
  than its first alarm (the run had to last frozen_rows first);
- "spike": the span opens with a rate alarm (a jump) and within
  ``spike_rows`` rows the reading comes back to its value before the jump,
  nearer to it than half the jump;
- "step": it opens with a rate alarm and the reading stays away;
- "drift": it opens with an EWMA or CUSUM alarm, or with a range alarm and
  lasts longer than ``spike_rows`` rows: the reading moved away without a
  jump (a slow change, or a step smaller than the rate limit);
- "out of range": a brief excursion beyond the range without a jump (at
  most ``spike_rows`` rows).

Cost: O(n p) to find the spans, then O(rows of the spans) per event."""
import collections

import numpy as np

from mspcmon.sensor_checks import CHECKS

KINDS = ("frozen", "stuck", "spike", "step", "drift", "out of range")
DEFAULT_MERGE_GAP = 5
DEFAULT_SPIKE_ROWS = 3


class SensorEvent(object):
    """One variable's event: rows [start, stop) of the data, its kind, the
    row it is "since" (the run start for frozen or stuck, else start), the
    first row any check alarmed (``start``), the alarm rows per check."""

    def __init__(self, variable, kind, start, stop, since, counts):
        self.variable = variable
        self.kind = kind
        self.start = start
        self.stop = stop
        self.since = since
        self.counts = counts

    def headline(self, labels=None):
        """"TI-202 frozen since 2024-01-02 06:00:00" and the like."""
        label = labels[self.since] if labels is not None else "row %d" % self.since
        word = {"frozen": "since", "stuck": "since", "spike": "at", "step": "at"}.get(
            self.kind, "from")
        return "%s %s %s %s" % (self.variable, self.kind, word, label)

    def __repr__(self):
        return "<SensorEvent %s %s rows %d-%d>" % (self.variable, self.kind, self.start,
                                                    self.stop - 1)


def events(checks, X, found=None, merge_gap=DEFAULT_MERGE_GAP,
           spike_rows=DEFAULT_SPIKE_ROWS):
    """The SensorEvents of X (in the checks' column order), by variable and
    then by row; `found` the SensorFlags of checks.check(X) when already
    computed."""
    X = np.asarray(X, dtype=np.float64)
    found = found if found is not None else checks.check(X, charts=False)
    alarms = found.any
    result = []
    for j, name in enumerate(checks.names):
        for start, stop in _spans(np.flatnonzero(alarms[:, j]), merge_gap):
            flags = {check: found.flags[check][start:stop, j] for check in CHECKS}
            counts = collections.OrderedDict((check, int(flags[check].sum()))
                                             for check in CHECKS)
            kind, since = _kind(flags, found.run_start[start:stop, j], X[:, j], start,
                                spike_rows)
            result.append(SensorEvent(name, kind, start, stop, since, counts))
    return result


def _spans(rows, merge_gap):
    """[(start, stop)] of the alarm rows `rows` (sorted), runs up to
    merge_gap rows apart joined."""
    if rows.size == 0:
        return []
    cuts = np.flatnonzero(np.diff(rows) > merge_gap + 1)
    starts = np.concatenate([[rows[0]], rows[cuts + 1]])
    stops = np.concatenate([rows[cuts], [rows[-1]]]) + 1
    return list(zip(starts.tolist(), stops.tolist()))


def _kind(flags, run_start, x, start, spike_rows):
    for kind in ("frozen", "stuck"):
        hit = np.flatnonzero(flags[kind])
        if hit.size and run_start[hit[0]] <= start:
            return kind, int(run_start[hit[0]])
    first = {check: np.flatnonzero(flags[check]) for check in CHECKS}
    opened = [check for check in ("rate", "ewma", "cusum", "range")
              if first[check].size and first[check][0] == 0]
    if "rate" in opened:
        return ("spike" if _returns(x, start, spike_rows) else "step"), start
    if "range" in opened and len(flags["range"]) <= spike_rows:
        return "out of range", start
    return "drift", start


def _returns(x, row, spike_rows):
    """True when, within spike_rows rows after the jump at `row`, the
    reading comes back nearer to its last present value before the jump
    than half the jump."""
    before = x[:row][~np.isnan(x[:row])]
    if before.size == 0:
        return False
    jump = abs(x[row] - before[-1])
    after = x[row + 1:row + 1 + spike_rows]
    with np.errstate(invalid="ignore"):
        return bool((np.abs(after - before[-1]) < 0.5 * jump).any())


# The columns of the sensor table (printed, sensors.csv, the report).
TABLE_HEADER = ("variable", "kind", "since", "first_alarm", "last_alarm", "rows") + CHECKS


def table_rows(found_events, labels):
    """One row per event, in TABLE_HEADER's order: the stamps (or row
    numbers) from `labels`, the alarm rows of each check."""
    return [[event.variable, event.kind, labels[event.since], labels[event.start],
             labels[event.stop - 1], event.stop - event.start] + list(event.counts.values())
            for event in found_events]
