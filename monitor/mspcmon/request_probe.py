"""The questions ``check_request(info, service=...)`` asks the history data
service (ours or the plant's: both answer the same history request) about a
request whose shape is known good: every point over every span. It finds
unknown points, spans the service refuses, spans outside the stored data,
constant columns, and held values that dead-zone clearing would drop.

Problems go to the checker's report (``error(key, message)`` and
``warning(key, message)``); the request is the checker's reading of it.
"""
import json

from mspcmon import _core, service_routes

# An interval this much below a point's stored period counts as shorter
# (the spacing of stored samples jitters by a few milliseconds).
_PERIOD_TOLERANCE = 0.99
# Points named in the stored-period warning; the rest are counted.
_NAMED_POINTS = 3

# Held values dropped on more than this share of a point's rows make an error.
_DROPPED_SHARE_ERROR = 0.5


def _fetch(session, url, point, start, end, interval):
    """The values of `point` over one span, or (status, reason) when the
    service refuses."""
    params = {"ItemName": point, "StartingTime": start, "TerminalTime": end,
              "SamplingPeriod": interval}
    answer = session.get(url, params=params,
                         headers={"Content-Type": "application/json;charset=utf-8"}, timeout=30)
    text = answer.text
    try:
        rows = json.loads(text.replace('"[', "[").replace(']"', "]"))
    except ValueError:
        reason = text.strip().splitlines()[0] if text.strip() else "no reason given"
        return None, (answer.status_code, reason)
    return [row[1] for row in rows], None


def _runs(values):
    """Lengths of the runs of equal consecutive values."""
    runs = []
    previous = None
    for value in values:
        if runs and value == previous:
            runs[-1] += 1
        else:
            runs.append(1)
        previous = value
    return runs


def _span_label(position, start, end):
    return "span %d %r" % (position + 1, start + "," + end)


def ask_service(service, kind, request, report, hole_intervals=None):
    import numpy as np
    import requests

    base = service_routes.service_base(service)
    url = base + service_routes.HISTORY_PATH
    points = [p for p in request.points if p != ""]
    spans = [(s, e) for s, e, ps, pe in request.spans]
    series = {}
    with requests.Session() as session:
        for point in points:
            pieces = []
            for position, (start, end) in enumerate(spans):
                try:
                    values, refusal = _fetch(session, url, point, start, end, request.interval)
                except requests.RequestException as error:
                    report.error("service", "no answer from %s: %s" % (base, error))
                    return
                if refusal is not None:
                    status, reason = refusal
                    key = "Train_Data.points" if status == 404 else "Train_Data.time"
                    report.error(key, "the history service answers %d for %r over %s: %s"
                                      % (status, point, _span_label(position, start, end),
                                         reason))
                    pieces = None
                    break
                pieces.append(values)
            if pieces is not None:
                series[point] = pieces
    if not series:
        return

    # Spans outside the stored data: before the first sample every point
    # holds its first value, after the last its last one.
    edges = set()  # (span, "lead" or "tail") reported so, for every point
    for position, (start, end) in enumerate(spans):
        columns = [series[p][position] for p in series]
        length = min(len(c) for c in columns)
        if length == 0:
            report.error("Train_Data.time", "%s holds no sample instant"
                                            % _span_label(position, start, end))
            continue
        held_all = all(len(set(c)) == 1 for c in columns)
        if held_all and length > 1:
            report.error("Train_Data.time", "%s lies outside the stored data: every point "
                                            "holds one value over it"
                                            % _span_label(position, start, end))
            edges.update({(position, "lead"), (position, "tail")})
            continue
        lead = min(_runs(c)[0] for c in columns)
        tail = min(_runs(c)[-1] for c in columns)
        bound = max(3, length // 20)
        if lead >= bound:
            edges.add((position, "lead"))
            report.warning("Train_Data.time", "%s seems to begin before the stored data: every "
                                              "point holds its first value for %d of %d samples"
                                              % (_span_label(position, start, end), lead, length))
        if tail >= bound:
            edges.add((position, "tail"))
            report.warning("Train_Data.time", "%s seems to end after the stored data: every "
                                              "point holds its last value for %d of %d samples"
                                              % (_span_label(position, start, end), tail, length))

    outside = any(p.is_error and "outside the stored data" in p.message
                  for p in report.problems)
    rows = None
    columns = [np.asarray([v for piece in pieces for v in piece], dtype=float)
               for pieces in series.values()]
    if columns:
        rows = len(columns[-1])
    constant = [] if outside else _constant_points(list(series), columns)
    for point, values in constant:
        report.error("Train_Data.points", "%r is constant over the request (%s%s): its "
                                          "standard deviation is rounding noise and the fit "
                                          "fails or standardises noise (a stuck sensor?); "
                                          "leave it out" % (
                                              point, repr(float(values[0])),
                                              "" if np.ptp(values) == 0 else " up to rounding"))
    if rows is not None and rows < 2:
        report.error("Train_Data.time", "the spans give %d sample instant(s) at interval %r; "
                                        "a fit needs at least two" % (rows, request.interval))
    elif rows is not None and request.k is not None and 0 < request.k and rows <= request.k:
        report.error("Hyper_para.percent", "k = %d with only %d samples: the T² limits come out "
                                           "as -1 (no limit); ask for more samples"
                                           % (request.k, rows))

    if kind == "clearmain" and request.dead is not None:
        _check_held_values(series, spans, request, report)
    with requests.Session() as session:
        if hole_intervals is not None:
            _check_holes(session, base, series, spans, request, report, hole_intervals, edges)
        _check_stored_period(session, base, list(series), spans[0], request, report)


def _constant_points(points, columns):
    """(point, values) of each point whose column the fit refuses as
    constant: the fit's own rule (``_core.constant_columns``) on the matrix
    the trainer would fit, the points as its columns; each point alone when
    their lengths differ."""
    import numpy as np

    if len(set(len(c) for c in columns)) == 1:
        matrix = np.ascontiguousarray(np.column_stack(columns), dtype=np.float64)
        found = _core.constant_columns(matrix.tobytes(), matrix.shape[0], matrix.shape[1])
        if found is not None:
            return [(points[j], columns[j]) for j in found]
    constant = []
    for point, values in zip(points, columns):
        single = np.ascontiguousarray(values, dtype=np.float64)
        if _core.constant_columns(single.tobytes(), len(single), 1):
            constant.append((point, values))
    return constant


def _stored_period(session, base, point, start, end):
    """The median spacing (ms) of the point's stored samples from `start` on,
    or None when the service does not tell (the plant's has no such route)."""
    import requests

    try:
        answer = session.get(base + service_routes.STORED_PERIOD_PATH, timeout=30,
                             params={"ItemName": point, "StartingTime": start,
                                     "TerminalTime": end})
        period = answer.json().get("MedianPeriod") if answer.status_code == 200 else None
    except (requests.RequestException, ValueError, AttributeError):
        return None
    return float(period) if isinstance(period, (int, float)) and period > 0 else None


def _check_stored_period(session, base, points, span, request, report):
    """An interval shorter than the period at which points are stored makes
    rows interpolated between stored samples, not measured."""
    shorter = []
    for point in points:
        period = _stored_period(session, base, point, span[0], span[1])
        if period is None:
            return  # a service that does not tell tells nothing for any point
        if request.interval_ms < _PERIOD_TOLERANCE * period:
            shorter.append((point, period))
    if not shorter:
        return
    named = ", ".join("%r every %s ms" % (p, _ms_text(period))
                      for p, period in shorter[:_NAMED_POINTS])
    more = " and %d more" % (len(shorter) - _NAMED_POINTS) if len(shorter) > _NAMED_POINTS else ""
    longest = max(period for _, period in shorter)
    report.warning("Train_Data.interval",
                   "%r ms is shorter than the period at which %d of %d points are stored (%s%s): "
                   "most rows are interpolated between stored samples, not measured; write an "
                   "interval of at least %s" % (request.interval, len(shorter), len(points),
                                                named, more, _ms_text(longest)))


def _ms_text(value):
    return "%d" % value if float(value).is_integer() else "%g" % value


def _check_held_values(series, spans, request, report):
    """Dead-zone clearing drops every run of DCount or more equal values; an
    analyser that holds each reading for several samples loses all its runs
    when the run is as long as DCount."""
    dcount = request.dcount
    for position, point in enumerate(request.points):
        if position >= len(request.dead) or request.dead[position] != "1":
            continue
        if point not in series:
            continue
        total = 0
        dropped = 0
        held = []
        for piece in series[point]:  # runs stop at the end of a span
            for run in _runs(piece):
                total += run
                if run >= dcount:
                    dropped += run
                if run > 1:
                    held.append(run)
        if total == 0 or dropped == 0:
            continue
        typical = sorted(held)[len(held) // 2] if held else 1
        message = ("with DCount %d for interval %r, dead-zone clearing drops %d of %d rows of %r "
                   "(it holds its values for about %d samples)"
                   % (dcount, request.interval, dropped, total, point, typical))
        if dropped > _DROPPED_SHARE_ERROR * total:
            report.error("Train_Data.dead", message + "; write 0 for it, or choose an interval "
                                                      "at which its value changes more often")
        else:
            report.warning("Train_Data.dead", message)


# Holes: stretches of a span without a stored sample -----------------------

# The plant's service does not answer our holes route (404); then the fetched
# values are looked at for what its interpolation leaves.
# A stretch longer than this many intervals without a stored sample is a hole.
DEFAULT_HOLE_INTERVALS = 10
# Holes named per point in a report; the rest are counted.
_NAMED_HOLES = 3
# A second difference below this share of the values' magnitude is zero up
# to the rounding of an interpolation.
_LINEAR_SHARE = 1e-9


class Hole(tuple):
    """One hole of a point: the span it lies in (from 0), its first and last
    instant as the service writes them (a stored sample or an end of the
    span) and the rows of the request it would fill."""
    __slots__ = ()

    def __new__(cls, span, start, end, rows):
        return tuple.__new__(cls, (span, start, end, rows))

    span = property(lambda self: self[0])
    start = property(lambda self: self[1])
    end = property(lambda self: self[2])
    rows = property(lambda self: self[3])


def ask_holes(session, base, point, spans, interval, min_intervals):
    """The holes of `point` over `spans` ((start, end) texts) longer than
    `min_intervals` intervals, a list of Hole; None when the service has no
    holes route (the plant's answers 404 for a point it holds)."""
    found = []
    for position, (start, end) in enumerate(spans):
        answer = session.get(base + service_routes.HOLES_PATH, timeout=30, params={
            "ItemName": point, "StartingTime": start, "TerminalTime": end,
            "SamplingPeriod": interval, "MinIntervals": min_intervals})
        if answer.status_code != 200:
            return None
        try:
            holes = answer.json()["Holes"]
        except (ValueError, KeyError, TypeError):
            return None
        found.extend(Hole(position, h["From"], h["To"], h["Rows"]) for h in holes)
    return found


def find_holes(service, points, spans, interval, min_intervals=DEFAULT_HOLE_INTERVALS):
    """{point: [Hole, ...]} of the points with holes over `spans` longer than
    `min_intervals` intervals, asked of our service's holes route; None when
    the service cannot tell (no such route). requests' errors pass through."""
    import requests

    base = service_routes.service_base(service)
    holes = {}
    with requests.Session() as session:
        for point in points:
            found = ask_holes(session, base, point, spans, interval, min_intervals)
            if found is None:
                return None
            if found:
                holes[point] = found
    return holes


def holes_message(point, holes, spans, total_rows, min_intervals):
    """The report of one point's holes: where, and the rows they fill."""
    named = "; ".join("%s from %s to %s (%d rows)"
                      % (_span_label(h.span, *spans[h.span]), h.start, h.end, h.rows)
                      for h in holes[:_NAMED_HOLES])
    more = " and %d more" % (len(holes) - _NAMED_HOLES) if len(holes) > _NAMED_HOLES else ""
    rows = sum(h.rows for h in holes)
    return ("%r has no stored sample over %d stretch(es) longer than %d intervals: %s%s; the "
            "history service fills %d of the %d rows there with a straight line between the "
            "samples around them (or holds a value past them), not measurements; cut the spans "
            "around them (mspcmon.train(..., holes=\"skip\")) or keep them (holes=\"keep\")"
            % (point, len(holes), min_intervals, named, more, rows, total_rows))


def _check_holes(session, base, series, spans, request, report, min_intervals, edges):
    """Holes of every point, from our service's holes route; against a
    service without it (None back), from the fetched values."""
    total_rows = sum(len(piece) for piece in next(iter(series.values())))
    holes = {}
    for point in series:
        found = ask_holes(session, base, point, spans, request.interval, min_intervals)
        if found is None:
            _check_interpolated_runs(series, spans, request, report, min_intervals)
            return
        # A span that every point begins after or ends before is reported as such.
        found = [h for h in found
                 if not (h.start == spans[h.span][0] and (h.span, "lead") in edges)
                 and not (h.end == spans[h.span][1] and (h.span, "tail") in edges)]
        if found:
            holes[point] = found
    for point, found in holes.items():
        report.error("Train_Data.time", holes_message(point, found, spans, total_rows,
                                                      min_intervals))


def straight_runs(values):
    """(first, last) indices of the runs of three or more values that lie on
    one straight line (a constant among them) up to rounding."""
    import numpy as np

    values = np.asarray(values, dtype=float)
    if len(values) < 3:
        return []
    scale = max(float(np.max(np.abs(values))), np.finfo(float).tiny)
    flat = np.abs(np.diff(values, 2)) <= _LINEAR_SHARE * scale
    runs = []
    start = None
    for i, on in enumerate(flat):
        if on and start is None:
            start = i
        elif not on and start is not None:
            runs.append((start, i + 1))
            start = None
    if start is not None:
        runs.append((start, len(values) - 1))
    return runs


def _check_interpolated_runs(series, spans, request, report, min_intervals):
    """A service that cannot tell its holes shows them in its values: a
    straight line across a stretch without samples, a held value past the
    last one. Runs longer than `min_intervals` intervals are reported."""
    from mspcmon.history import parse_stamp

    step = request.interval_ms / 1000.0
    for point, pieces in series.items():
        found = []
        for position, piece in enumerate(pieces):
            start = parse_stamp(spans[position][0])
            for first, last in straight_runs(piece):
                if last - first > min_intervals:
                    found.append((position, first, last, start))
        if not found:
            continue
        import datetime
        named = "; ".join("%s rows %d to %d (from %s)"
                          % (_span_label(position, *spans[position]), first + 1, last + 1,
                             (start + datetime.timedelta(seconds=first * step)).strftime(
                                 "%Y-%m-%d %H:%M:%S"))
                          for position, first, last, start in found[:_NAMED_HOLES])
        more = " and %d more" % (len(found) - _NAMED_HOLES) if len(found) > _NAMED_HOLES else ""
        rows = sum(last - first + 1 for _, first, last, _ in found)
        report.warning("Train_Data.time",
                       "%r lies on a straight line (or holds one value) over %d run(s) longer "
                       "than %d intervals, %d rows: %s%s; that is what a history service's "
                       "interpolation leaves across a stretch without stored samples (this "
                       "service does not tell its holes); check the history there or cut the "
                       "spans around them" % (point, len(found), min_intervals, rows, named,
                                              more))
