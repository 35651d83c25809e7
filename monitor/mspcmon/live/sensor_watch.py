"""The sensor checks of a watched model (mspcmon.sensor_checks) run on each
cycle's new rows, their alarms raised through the live alarm layer.

The checks' state (the pass's carried state, mspcmon.sensor_scan.Scan:
the last reading, the runs of equal and nearly equal readings, the EWMA and
the two CUSUMs; and each sensor's open alarm window) is kept in the live
store (mspcmon.live.watch_state, part "sensors"), written with the cycle's
rows: a restart resumes a run of frozen readings where it stood, so that a
sensor frozen across a restart is named as soon as the run is long enough,
counted from its first unchanged reading.

Each sensor has alarms of its own, as a model of its own named
"<model>/<point>" in the alarm layer (mspcmon.live.alarm_states): a window
opens at the first row any check flags and closes after merge_gap + 1 rows
without a flag; its top is what the checks say, "<point> <kind>" (kinds:
"frozen", "stuck", "jump" (the rate of change), "out of range", "drift"
(the EWMA or the CUSUM)), the frozen or stuck one since the first reading of
its run. A frozen or stuck reading outranks the others: a sensor frozen
after a jump is named frozen from then on.

Cost per cycle: the checks' pass over the new rows (O(rows x points) in
numpy), then a Python step per row only for the sensors that alarm or have
a window open.
"""
import collections

import numpy as np

from mspcmon import sensor_scan
from mspcmon.live import alarm_states
from mspcmon.live.clock import stamp

PART = "sensors"
DEFAULT_MERGE_GAP = 5

# The kinds in the order they outrank each other, with the checks that say them.
_KINDS = (("frozen", ("frozen",)), ("stuck", ("stuck",)), ("jump", ("rate",)),
          ("out of range", ("range",)), ("drift", ("ewma", "cusum")))

SensorWindow = collections.namedtuple("SensorWindow", "number detail")


def alarm_model(model, point):
    """The name of a sensor's alarms in the alarm layer."""
    return "%s/%s" % (model, point)


def headline(point, kind):
    return "%s %s" % (point, kind)


def _scan_state(scan):
    def floats(values):
        return [None if v != v else float(v) for v in values.tolist()]

    return {"offset": int(scan.offset), "last": floats(scan.last),
            "exact": [scan.exact[0].tolist(), scan.exact[1].tolist()],
            "near": [scan.near[0].tolist(), scan.near[1].tolist()],
            "ewma": floats(scan.ewma), "upper": floats(scan.upper), "lower": floats(scan.lower)}


def _scan_of(state, p):
    scan = sensor_scan.Scan(p)
    if state is None:
        return scan

    def floats(values):
        return np.array([np.nan if v is None else v for v in values], dtype=np.float64)

    scan.offset = int(state["offset"])
    scan.last = floats(state["last"])
    scan.exact = tuple(np.array(v, dtype=np.int64) for v in state["exact"])
    scan.near = tuple(np.array(v, dtype=np.int64) for v in state["near"])
    scan.ewma, scan.upper, scan.lower = (floats(state[k]) for k in ("ewma", "upper", "lower"))
    return scan


class SensorWatch(object):
    """The checks `checks` (SensorChecks, in the model's column order) of
    the model `model` on the grid of `interval_ms`, alarming by `rule`
    (alarm_states.AlarmRule)."""

    def __init__(self, checks, model, interval_ms, rule, merge_gap=DEFAULT_MERGE_GAP):
        from mspcmon.companion import document_digest
        from mspcmon.sensor_checks import text

        self.checks = checks
        self.model = model
        self.interval_ms = int(interval_ms)
        self.rule = rule
        self.merge_gap = int(merge_gap)
        # A change of the checks (learned again) starts their pass afresh.
        self.identity = document_digest(text(checks))
        self.layers = {point: alarm_states.Layer(rule, alarm_model(model, point), "sensor",
                                                 "check")
                       for point in checks.names}

    def _fresh(self, first_ms):
        return {"checks": self.identity, "origin_ms": int(first_ms), "next_ms": int(first_ms),
                "scan": None, "open": {}, "newest": {}, "numbers": {}, "alarmed": []}

    def cycle(self, first_ms, matrix, state):
        """(the new state, [(point, window events, windows)]) of the rows
        of `matrix` (in the checks' column order) from first_ms on, after
        `state` (None: none yet). A state of other checks, or that does not
        end where these rows begin, is started afresh (its open windows
        kept, to close)."""
        if state is None or state.get("checks") != self.identity:
            state = self._fresh(first_ms)
        elif state.get("next_ms") != first_ms:
            kept = state
            state = self._fresh(first_ms)
            state.update((key, kept[key]) for key in ("open", "newest", "numbers", "alarmed"))
        else:
            state = dict(state)
        matrix = np.asarray(matrix, dtype=np.float64)
        p = self.checks.n_variables
        scan = _scan_of(state["scan"], p)
        base = scan.offset
        varying = self.checks.limits["std"] > 0
        flags, run_start, _, _ = sensor_scan.scan_block(
            scan, np.ascontiguousarray(matrix.T), self.checks.limits, self.checks.settings,
            varying)
        state["scan"] = _scan_state(scan)
        state["next_ms"] = int(first_ms + matrix.shape[0] * self.interval_ms)
        any_flag = np.zeros_like(flags["frozen"])
        for check in flags:
            any_flag |= flags[check]
        runs = []
        for j, point in enumerate(self.checks.names):
            if not any_flag[j].any() and point not in state["open"]:
                continue
            events, windows = self._point_rows(state, point, j, first_ms, flags, any_flag[j],
                                               run_start[j], state["origin_ms"], base)
            runs.append((point, events, windows))
        return state, runs

    def _kind(self, flags, j, i):
        for kind, checks in _KINDS:
            if any(flags[c][j, i] for c in checks):
                return kind
        return None

    def _point_rows(self, state, point, j, first_ms, flags, alarmed, run_start, origin_ms,
                    base):
        """The window events of one sensor over the cycle's rows."""
        events = []
        window, closed = state["open"].get(point), None
        quiet_ms = (self.merge_gap + 1) * self.interval_ms
        for i in range(alarmed.shape[0]):
            t_ms = first_ms + i * self.interval_ms
            if alarmed[i]:
                kind = self._kind(flags, j, i)
                since = t_ms
                if kind in ("frozen", "stuck") and run_start[i] >= 0:
                    since = origin_ms + int(run_start[i]) * self.interval_ms
                if window is None:
                    number = state["numbers"].get(point, 0) + 1
                    state["numbers"][point] = number
                    window = {"number": number, "kind": kind, "since_ms": since,
                              "last_alarm_ms": t_ms}
                    events.append(("opened", t_ms, self._body(point, window)))
                else:
                    window["last_alarm_ms"] = t_ms
                    if _outranks(kind, window["kind"]):
                        window["kind"], window["since_ms"] = kind, since
            elif window is not None and t_ms - window["last_alarm_ms"] >= quiet_ms:
                events.append(("closed", t_ms, {"window": window["number"]}))
                closed, window = window, None
        windows = []
        if window is not None:
            state["open"][point] = window
            windows.append(SensorWindow(window["number"], _detail(point, window)))
        else:
            state["open"].pop(point, None)
        if window is not None or closed is not None:
            state["newest"][point] = window if window is not None else closed
        if point not in state["alarmed"]:
            state["alarmed"] = state["alarmed"] + [point]
        return events, windows

    def _body(self, point, window):
        return {"window": window["number"], "first": stamp(window["since_ms"]),
                "top": [headline(point, window["kind"])], "mean_top": []}

    def advance(self, book, state, runs, last_ms, retention_cut_ms):
        """Raises the cycle's sensor alarms in the alarm book `book` (the
        cycle's transaction): each sensor with window events, and those
        whose alarm may still be live (its timers run on); drops the
        sensors' alarms closed before retention_cut_ms, as the model's."""
        by_point = {point: (events, windows) for point, events, windows in runs}
        still = []
        for point in state["alarmed"]:
            if point not in self.layers:
                continue
            events, windows = by_point.get(point, ([], []))
            newest = state["newest"].get(point)
            if not windows and newest is not None:
                # the alarm's top stays what its newest window said, open or closed
                windows = [SensorWindow(newest["number"], _detail(point, newest))]
            changes = book.advance(self.layers[point], events, windows, [], last_ms)
            closed = any(change.kind == "closed" for change in changes)
            if not closed or point in state["open"]:
                still.append(point)
        state["alarmed"] = still
        for layer in self.layers.values():  # two indexed deletes each
            book.drop_closed_before(layer.model, retention_cut_ms)


def for_model(loaded, settings):
    """The SensorWatch of a loaded model (mspcmon.live.loader) whose
    checks came with it (Model.sensor_checks), None for a model without.
    Checks of other points than the model's are refused (LoadError)."""
    from mspcmon.live.loader import LoadError

    checks = getattr(loaded.model, "sensor_checks", None)
    if checks is None:
        return None
    if list(checks.names) != list(loaded.names):
        raise LoadError("%s: the sensor checks beside it are of %s, the model's points are %s"
                        % (settings.document, ", ".join(checks.names),
                           ", ".join(loaded.names)))
    return SensorWatch(checks, settings.name, settings.interval_ms, settings.alarm_rule)


def _detail(point, window):
    return {"onset_top": [{"name": headline(point, window["kind"])}], "mean_top": []}


def _outranks(kind, was):
    order = [k for k, _ in _KINDS]
    return order.index(kind) < order.index(was)
