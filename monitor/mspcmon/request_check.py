"""Every problem of a training request for ``mspcfit.main`` or
``mspcfit.clearmain``, found before the request is sent.

The trainer reads its request exactly as it is written: a blank after a comma
is part of the next point name, a limit pair that is not two whole numbers
adds no range constraint, any non-empty text under "smote" asks for
oversampling. Its failures say little (``clearmain`` answers only
``[{"CleanOrNot": false}]``). ``check_request`` reads the request the same way
and says, one line per problem, which key is wrong and what to write instead.

This module reads the request alone; with ``service=`` the questions to the
history data service are ``request_probe``'s.
"""
import difflib
import math
import numbers
import re

from mspcmon import _core, request_probe
from mspcmon.history import grid_rows, parse_stamp

__all__ = ["Problem", "Problems", "check_request", "dcount_of", "ERROR", "WARNING"]

ERROR = "error"
WARNING = "warning"

# The shortest run of unchanged values that dead-zone clearing counts as
# stuck, by sampling interval (milliseconds), is clearmain's own table
# (_core.DCOUNT_CHOICES); any other interval, and any interval given as
# text, gives _core.DCOUNT_OTHERWISE.

MAIN_KEYS = {"Train_Data": ("points", "time", "interval"), "Hyper_para": ("percent",)}
CLEARMAIN_TRAIN_KEYS = ("dead", "limit", "uplow")
CLEARMAIN_TOP_KEYS = ("conditon", "smote", "smote_config")

_YES_WORDS = ("true", "yes", "y", "on", "t")
_NO_WORDS = ("false", "no", "n", "off", "f", "0", "")
# Below this an interval reads as seconds written where milliseconds belong
# (180 for 180,000 ms): no plant history is sampled faster than once a second.
SECONDS_LIKE_MS = 1000
# Rows beyond which a request is warned of unless the caller states another
# bound: about a year of history at one row every five minutes.
DEFAULT_MAX_ROWS = 100000


class Problem(tuple):
    """One problem: its level (ERROR or WARNING), the key path it concerns
    ("Train_Data.points") and the message. ``str()`` is the one-line form."""

    __slots__ = ()

    def __new__(cls, level, key, message):
        return tuple.__new__(cls, (level, key, message))

    level = property(lambda self: self[0])
    key = property(lambda self: self[1])
    message = property(lambda self: self[2])

    @property
    def is_error(self):
        return self[0] == ERROR

    def __str__(self):
        return "%s: %s: %s" % (self[0], self[1], self[2])

    def __repr__(self):
        return "Problem(%r, %r, %r)" % tuple(self)


class Problems(list):
    """The problems of a request, a list of ``Problem``, and ``rows``: the
    sample rows the request asks for (the instants of all its spans at its
    interval, as the history service lays them out; clearmain's cleaning may
    keep fewer), or None when its spans or interval cannot be read."""

    rows = None


def dcount_of(interval):
    """The DCount that clearmain sends for `interval`: numeric equality with
    the table's intervals (10000.0 matches 10000); a text never matches."""
    if isinstance(interval, numbers.Number) and not isinstance(interval, bool):
        for period, count in _core.DCOUNT_CHOICES:
            if interval == period:
                return count
    return _core.DCOUNT_OTHERWISE


class _Report:
    def __init__(self):
        self.problems = Problems()

    def error(self, key, message):
        self.problems.append(Problem(ERROR, key, message))

    def warning(self, key, message):
        self.problems.append(Problem(WARNING, key, message))


def _is_mapping(value):
    return hasattr(value, "keys") and hasattr(value, "__getitem__") and not isinstance(value, str)


def _type_name(value):
    return type(value).__name__


def _close(name, candidates):
    found = difflib.get_close_matches(name, candidates, n=1, cutoff=0.75)
    return found[0] if found else None


def _guess_kind(info):
    train = info.get("Train_Data") if _is_mapping(info) else None
    top = set(info.keys()) if _is_mapping(info) else set()
    inner = set(train.keys()) if _is_mapping(train) else set()
    cleaning = set(CLEARMAIN_TOP_KEYS) | {"condition"}
    if top & cleaning or inner & set(CLEARMAIN_TRAIN_KEYS):
        return "clearmain"
    return "main"


def _stamp_advice(text):
    """What to write instead of a stamp the history service cannot read."""
    fixed = text.strip().replace("T", " ").replace("/", "-")
    fixed = re.sub(r"(Z|[+-]\d{2}:?\d{2})$", "", fixed)
    return fixed if parse_stamp(fixed) is not None else "YYYY-MM-DD HH:MM:SS"


class _Request:
    """What the trainer will read, once the request's shape is known good."""

    def __init__(self):
        self.points = None  # list of names as the trainer splits them
        self.spans = []  # (start text, end text, start, end) with parsed stamps or None
        self.interval = None
        self.interval_ms = None  # a positive number, or None
        self.k = None
        self.dead = None
        self.dcount = None  # clearmain's DCount for the interval


# The checks of the shared keys --------------------------------------------


def _check_keys(info, kind, report):
    """Missing, misspelt and misplaced keys. Returns False when the request
    cannot be read further."""
    if not _is_mapping(info):
        advice = " (pass json.loads of the text)" if isinstance(info, (str, bytes)) else ""
        report.error("info", "the request is a %s, expected a mapping with \"Train_Data\" and "
                             "\"Hyper_para\"%s" % (_type_name(info), advice))
        return False
    wanted_top = ["Train_Data", "Hyper_para"] + (list(CLEARMAIN_TOP_KEYS)
                                                 if kind == "clearmain" else [])
    inner_keys = {"Train_Data": list(MAIN_KEYS["Train_Data"]) +
                  (list(CLEARMAIN_TRAIN_KEYS) if kind == "clearmain" else []),
                  "Hyper_para": list(MAIN_KEYS["Hyper_para"])}
    every_inner = {name: key for key, names in inner_keys.items() for name in names}
    readable = True

    for key in list(info.keys()):
        if not isinstance(key, str) or key in wanted_top:
            continue
        place = every_inner.get(key)
        if place is not None:
            report.error(key, "not read at the top level; move it into \"%s\"" % place)
            continue
        if key == "condition" and kind == "clearmain":
            if "conditon" in info:
                report.warning(key, "not read: the condition under \"conditon\" is used")
            else:
                report.error(key, "not read: clearmain reads the condition under the key "
                                  "\"conditon\" (spelt so) and gives its failure result "
                                  "without it; write \"conditon\"")
            continue
        guess = _close(key, wanted_top)
        if guess is not None and guess not in info:
            report.error(key, "not read; did you mean \"%s\"?" % guess)
        elif kind == "main" and key in CLEARMAIN_TOP_KEYS + ("condition",):
            report.warning(key, "main does not read it (only clearmain does); ignored")

    for outer, names in inner_keys.items():
        if outer not in info:
            guess = _close(outer, [k for k in info.keys() if isinstance(k, str)])
            hint = "; \"%s\" is written instead" % guess if guess else ""
            report.error(outer, "missing: the trainer fails on it%s" % hint)
            readable = False
            continue
        inner = info[outer]
        if not _is_mapping(inner):
            report.error(outer, "a %s, expected a mapping of %s" % (
                _type_name(inner), ", ".join('"%s"' % n for n in names)))
            readable = False
            continue
        for name in names:
            if name in inner:
                continue
            present = [k for k in inner.keys() if isinstance(k, str)]
            guess = _close(name, present)
            elsewhere = name in info
            if elsewhere:
                hint = "; it stands at the top level: move it into \"%s\"" % outer
            elif guess:
                hint = "; \"%s\" is written instead: write \"%s\"" % (guess, name)
            else:
                hint = ""
            report.error("%s.%s" % (outer, name), "missing: the trainer fails on it%s" % hint)
            readable = False
        for key in inner.keys():
            if not isinstance(key, str) or key in names:
                continue
            if key in wanted_top:
                report.error("%s.%s" % (outer, key),
                             "not read here; move it to the top level of the request")
            elif key in every_inner and every_inner[key] != outer:
                report.error("%s.%s" % (outer, key),
                             "not read here; move it into \"%s\"" % every_inner[key])
            elif kind == "main" and key in CLEARMAIN_TRAIN_KEYS:
                report.warning("%s.%s" % (outer, key),
                               "main does not read it (only clearmain does); ignored")
    if kind == "clearmain" and "conditon" not in info and "condition" not in info:
        report.error("conditon", "missing: clearmain answers its failure result without it; "
                                 "write \"conditon\": \"\" for no condition")
    return readable


def _check_points(train, report, request):
    points = train["points"]
    key = "Train_Data.points"
    if not isinstance(points, str):
        advice = ' (join them: "%s")' % ",".join(map(str, points)) \
            if isinstance(points, (list, tuple)) else ""
        report.error(key, "a %s, expected one text of names separated by \",\"%s"
                          % (_type_name(points), advice))
        return
    names = points.split(",")
    request.points = names
    seen = set()
    for position, name in enumerate(names):
        if name == "":
            report.error(key, "point %d is an empty name (a stray \",\"); remove it" % (position + 1))
        elif name != name.strip():
            report.error(key, "the name %r has blanks around it, which are part of the name "
                              "(the service does not know it); write %r" % (name, name.strip()))
        if name in seen:
            report.warning(key, "the point %r is named twice; the model gets two equal columns"
                                % name)
        seen.add(name)


def _check_time(train, report, request):
    time = train["time"]
    key = "Train_Data.time"
    if not isinstance(time, str):
        report.error(key, "a %s, expected one text of spans \"start,end\" separated by \";\""
                          % _type_name(time))
        return
    for position, span in enumerate(time.split(";")):
        label = "span %d %r" % (position + 1, span)
        fields = span.split(",")
        if len(fields) < 2:
            hint = " (a stray \";\"?)" if span.strip() == "" else ""
            report.error(key, "%s has no \",\" between start and end%s; write \"start,end\""
                              % (label, hint))
            continue
        if len(fields) > 2:
            report.warning(key, "%s has %d fields; only the first two are read"
                                % (label, len(fields)))
        start, end = fields[0], fields[1]
        parsed = []
        for text in (start, end):
            stamp = parse_stamp(text)
            if stamp is None:
                report.error(key, "%s: %r is not a time stamp the history service reads; "
                                  "write %r" % (label, text, _stamp_advice(text)))
            parsed.append(stamp)
        if parsed[0] is not None and parsed[1] is not None and parsed[1] < parsed[0]:
            report.error(key, "%s ends before it starts; write %r" % (label, end + "," + start))
        request.spans.append((start, end, parsed[0], parsed[1]))


def _check_interval(train, kind, report, request):
    interval = train["interval"]
    key = "Train_Data.interval"
    request.interval = interval
    if isinstance(interval, bool) or not isinstance(interval, (numbers.Real, str)):
        report.error(key, "a %s, expected the sampling period in milliseconds (60000)"
                          % _type_name(interval))
        return
    value = interval
    if isinstance(interval, str):
        try:
            value = float(interval)
        except ValueError:
            report.error(key, "the text %r is no number; write the sampling period in "
                              "milliseconds as a number (60000)" % interval)
            return
        if kind == "clearmain":
            report.warning(key, "a text: clearmain's DCount is then 4 whatever the period; "
                                "write the number %s" % interval.strip())
    if not (value > 0 and _is_finite(value)):
        report.error(key, "%r is not a positive number of milliseconds" % (interval,))
        return
    request.interval_ms = float(value)
    if request.interval_ms < SECONDS_LIKE_MS:
        report.warning(key, "%r ms is below a second: the interval is in milliseconds, so %r "
                            "reads as seconds; for %s s write %s"
                            % (interval, interval, _number_text(value),
                               _number_text(value * 1000)))


def _number_text(value):
    return "%d" % value if float(value).is_integer() else repr(float(value))


def _check_rows(request, max_rows, report):
    """The rows the spans give at the interval; a warning beyond max_rows."""
    spans = [(start, end) for _, _, start, end in request.spans]
    if not spans or request.interval_ms is None or any(
            s is None or e is None or e < s for s, e in spans):
        return
    rows = sum(grid_rows(start, end, request.interval_ms) for start, end in spans)
    report.problems.rows = rows
    if max_rows is not None and rows > max_rows:
        report.warning("Train_Data.time", "the spans give %d rows at interval %r ms, more than "
                                          "%d: check the interval (milliseconds) and the spans, "
                                          "or state a larger bound" % (rows, request.interval,
                                                                       max_rows))


def _is_finite(value):
    """Whether a number is finite as a double (an integer beyond one is not)."""
    try:
        return math.isfinite(value)
    except OverflowError:
        return False


def _check_percent(hyper, report, request):
    percent = hyper["percent"]
    key = "Hyper_para.percent"
    n = len(request.points) if request.points is not None else None
    if isinstance(percent, bool) or not isinstance(percent, numbers.Integral):
        if isinstance(percent, numbers.Real) and not isinstance(percent, bool) and 0 < percent < 1:
            advice = "; \"percent\" is the number of components k, not a share of variance"
        elif isinstance(percent, float) and percent.is_integer():
            advice = "; write %d" % percent
        else:
            advice = ""
        report.error(key, "%r is a %s, expected an integer k, the number of components to "
                          "retain%s" % (percent, _type_name(percent), advice))
        return
    k = int(percent)
    request.k = k
    span = "1 to %d" % (n - 1) if n is not None and n > 1 else "1 to n - 1"
    if k < 1:
        report.error(key, "k = %d: the T² and combined-index limits come out as -1 (no limit)%s; "
                          "write k from %s" % (k, " and only the first %d - %d loadings are kept"
                                               % (n, -k) if k < 0 and n else "", span))
    elif n is not None and k > n:
        report.error(key, "k = %d exceeds the %d points: no model (main raises, clearmain gives "
                          "its failure result); write k from %s" % (k, n, span))
    elif n is not None and k == n:
        report.error(key, "k = %d keeps every component: no residual, so the Q and combined-index "
                          "limits come out as -1 (no limit); write k from %s" % (k, span))


# The checks of clearmain's keys -------------------------------------------


def _flags(train, name, report, count):
    text = train[name]
    key = "Train_Data.%s" % name
    if not isinstance(text, str):
        report.error(key, "a %s, expected one text of flags \"1\" or \"0\" separated by \",\""
                          % _type_name(text))
        return None
    flags = text.split(",")
    if count is None:
        return flags
    if len(flags) < count:
        report.error(key, "%d flags for %d points: clearmain gives its failure result; write one "
                          "flag per point" % (len(flags), count))
    elif len(flags) > count:
        report.warning(key, "%d flags for %d points; the last %d are ignored"
                            % (len(flags), count, len(flags) - count))
    return flags


def _check_flag_words(flags, name, points, report):
    key = "Train_Data.%s" % name
    for position, flag in enumerate(flags[:len(points)]):
        if flag in ("0", "1"):
            continue
        point = points[position]
        if flag.strip().lower() in ("1",) + _YES_WORDS:
            report.error(key, "the flag %r of %r is not \"1\", so it counts as 0; write 1"
                              % (flag, point))
        elif flag.strip().lower() not in _NO_WORDS:
            report.warning(key, "the flag %r of %r is not \"1\" or \"0\"; it counts as 0"
                                % (flag, point))
        elif flag != "0":
            report.warning(key, "the flag %r of %r counts as 0; write 0" % (flag, point))


def _check_limits(train, limit_flags, points, report):
    import mspcfit  # the trainer's own whole-number rule

    text = train["uplow"]
    key = "Train_Data.uplow"
    if not isinstance(text, str):
        report.error(key, "a %s, expected one text of pairs \"lower,upper\" separated by \";\""
                          % _type_name(text))
        return
    pairs = text.split(";")
    for position, point in enumerate(points):
        if position >= len(limit_flags) or limit_flags[position] != "1":
            if position < len(pairs) and pairs[position].strip() not in ("", ","):
                flag = limit_flags[position] if position < len(limit_flags) else None
                if flag is not None and flag.strip() == "1":
                    continue  # the flag itself is reported
                report.warning(key, "the pair %r of %r is ignored: its limit flag is not \"1\""
                                    % (pairs[position], point))
            continue
        if position >= len(pairs):
            report.error(key, "no pair for %r, whose limit flag is 1: clearmain gives its "
                              "failure result; write \"lower,upper\" at position %d"
                              % (point, position + 1))
            continue
        pair = pairs[position]
        values = pair.split(",")
        whole = mspcfit.isnumber(values)
        if not whole:
            stripped = [v.strip() for v in values]
            if len(values) >= 2 and mspcfit.isnumber(stripped[:2]):
                advice = "write %r (no blanks)" % ",".join(stripped[:2])
            else:
                advice = ("a range constraint needs whole numbers; write the range in "
                          "\"conditon\" instead, e.g. [%s]>%s and [%s]<%s"
                          % (point, stripped[0], point,
                             stripped[1] if len(stripped) > 1 else "UPPER"))
            report.error(key, "the pair %r of %r is not two whole numbers, so no range "
                              "constraint is made and the data are not limited; %s"
                              % (pair, point, advice))
            continue
        if len(values) < 2:
            report.error(key, "the pair %r of %r has one value: clearmain gives its failure "
                              "result; write \"lower,upper\"" % (pair, point))
            continue
        if len(values) > 2:
            report.warning(key, "the pair %r of %r has %d values; only the first two are used"
                                % (pair, point, len(values)))
        bounds = [_signed_whole(v) for v in values[:2]]
        if None in bounds:
            report.warning(key, "the pair %r of %r passes the whole-number test only because "
                                "every \"-\" is ignored there; the service reads a \"-\" "
                                "between digits as a subtraction" % (pair, point))
        elif bounds[0] >= bounds[1]:
            report.error(key, "the pair %r of %r keeps no value (the range constraint is "
                              "[%s]>%s and [%s]<%s): every row is dropped; write lower < upper"
                              % (pair, point, point, values[0], point, values[1]))


def _signed_whole(text):
    """The value of a bound the service reads as signs and ASCII digits
    ("-5", "--5"); None for anything else that passed the whole-number test."""
    digits = text.lstrip("-")
    if not re.match(r"^[0-9]+$", digits):
        return None
    sign = -1 if (len(text) - len(digits)) % 2 else 1
    return sign * int(digits)


_NAME_IN_CONDITION = re.compile(r"\[([^\]]*)\]")


def _check_condition(info, points, report):
    condition = info["conditon"]
    key = "conditon"
    if not isinstance(condition, str):
        report.error(key, "a %s, expected a condition text (\"\" for none)"
                          % _type_name(condition))
        return
    if points is None:
        return
    for name in _NAME_IN_CONDITION.findall(condition):
        if name not in points:
            near = name.strip() if name.strip() in points else _close(name, points)
            hint = "; write [%s]" % near if near else ""
            report.error(key, "[%s] names no point of the request: the cleaning service "
                              "refuses it%s" % (name, hint))
    if condition.count("(") != condition.count(")"):
        report.error(key, "the parentheses do not match: the cleaning service refuses it")


def _check_smote(info, points, report):
    if "smote" not in info:
        if "smote_config" in info:
            report.warning("smote_config", "ignored: \"smote\" is absent, so nothing is "
                                           "oversampled")
        return
    smote = info["smote"]
    key = "smote"
    if isinstance(smote, str):
        if smote.strip().lower() in _NO_WORDS:
            report.error(key, "the text %r counts as true (any non-empty text does), so "
                              "oversampling runs; write false" % smote)
        else:
            report.warning(key, "the text %r counts as true; write true" % smote)
    elif not isinstance(smote, (bool, numbers.Number)) and smote is not None:
        report.warning(key, "a %s; write true or false" % _type_name(smote))
    try:
        wanted = bool(smote)
    except Exception:  # a value the host cannot judge: clearmain fails on it too
        report.error(key, "the value %r has no truth value; write true or false" % (smote,))
        return
    if not wanted:
        return
    entries = info.get("smote_config")
    key = "smote_config"
    if entries is None and "smote_config" not in info:
        report.error(key, "missing while \"smote\" is true: clearmain gives its failure result")
        return
    if not isinstance(entries, (list, tuple)):
        report.error(key, "a %s, expected a list of {\"smote_point\": ..., "
                          "\"break_point_num\": ...}" % _type_name(entries))
        return
    for position, entry in enumerate(entries):
        where = "%s[%d]" % (key, position)
        if not _is_mapping(entry):
            report.error(where, "a %s, expected a mapping" % _type_name(entry))
            continue
        for name in ("smote_point", "break_point_num"):
            if name not in entry:
                report.error("%s.%s" % (where, name), "missing: clearmain gives its failure "
                                                      "result")
        name = entry.get("smote_point")
        if name is not None and points is not None and name not in points:
            near = _close(str(name), points) if isinstance(name, str) else None
            hint = "; write %r" % near if near else ""
            report.error("%s.smote_point" % where, "%r is not among the points: clearmain "
                                                   "gives its failure result%s" % (name, hint))
        count = entry.get("break_point_num")
        if "break_point_num" in entry:
            whole = (isinstance(count, numbers.Real) and not isinstance(count, bool)
                     and float(count).is_integer() and count >= 2)
            if not whole:
                report.error("%s.break_point_num" % where, "%r is not a whole number >= 2: "
                                                           "the oversampling refuses it" % (count,))


# The whole check ----------------------------------------------------------


def check_request(info, service=None, kind=None, max_rows=DEFAULT_MAX_ROWS,
                  hole_intervals=request_probe.DEFAULT_HOLE_INTERVALS):
    """Every problem of the training request `info` for ``mspcfit.main`` or
    ``mspcfit.clearmain``, as a list of ``Problem``, errors and warnings in
    the order of the request's keys; an empty list when none is found.

    An error is a problem that makes the training fail or differ from what
    the request seems to ask; a warning one that does not.

    kind: "main" or "clearmain"; None guesses from the keys (any of
    "conditon", "condition", "smote", "smote_config", "dead", "limit",
    "uplow" means clearmain).
    service: None checks the request alone. Otherwise the history data
    service to ask, as "host", "host:port" or "http://host:port" (port 9000
    when none is given), or True for config._VOR_IP as the trainer reads it:
    every point is fetched over every span at the request's interval.
    max_rows: the rows beyond which the request is warned of (None: no
    bound). The result's ``rows`` is the number of rows it asks for.
    hole_intervals: with service=, a stretch of a span longer than this many
    intervals in which a point has no stored sample is an error naming
    where it lies and the rows the service fills there (our service tells
    them; against one that cannot, a run of values on one straight line or
    holding one value that long is warned of); None: not looked for.
    """
    if kind is None:
        kind = _guess_kind(info)
    if kind not in ("main", "clearmain"):
        raise ValueError("kind must be 'main', 'clearmain' or None, got %r" % (kind,))
    report = _Report()
    request = _Request()
    readable = _check_keys(info, kind, report)
    train = info.get("Train_Data") if _is_mapping(info) else None
    hyper = info.get("Hyper_para") if _is_mapping(info) else None
    if _is_mapping(train):
        if "points" in train:
            _check_points(train, report, request)
        if "time" in train:
            _check_time(train, report, request)
        if "interval" in train:
            _check_interval(train, kind, report, request)
    _check_rows(request, max_rows, report)
    if _is_mapping(hyper) and "percent" in hyper:
        _check_percent(hyper, report, request)
    if kind == "clearmain" and _is_mapping(info):
        count = len(request.points) if request.points is not None else None
        points = request.points or []
        if _is_mapping(train):
            if "dead" in train:
                request.dead = _flags(train, "dead", report, count)
                if request.dead is not None:
                    _check_flag_words(request.dead, "dead", points, report)
            limit_flags = None
            if "limit" in train:
                limit_flags = _flags(train, "limit", report, count)
                if limit_flags is not None:
                    _check_flag_words(limit_flags, "limit", points, report)
            if "uplow" in train and limit_flags is not None:
                _check_limits(train, limit_flags, points, report)
        if "conditon" in info:
            _check_condition(info, request.points, report)
        _check_smote(info, request.points, report)
        request.dcount = dcount_of(request.interval)
        if request.dead is not None and "1" in request.dead[:len(points)] and service is None:
            dcount = request.dcount
            report.warning("Train_Data.dead", "dead-zone clearing drops every run of %d or more "
                                              "equal values (DCount for interval %r); a point "
                                              "that holds readings that long loses those rows "
                                              "(check_request with service= counts them)"
                                              % (dcount, request.interval))
    if service is not None and readable and request.points is not None and request.spans \
            and request.interval_ms is not None \
            and not any(p.is_error and p.key == "Train_Data.time" for p in report.problems):
        request_probe.ask_service(service, kind, request, report, hole_intervals)
    return report.problems
