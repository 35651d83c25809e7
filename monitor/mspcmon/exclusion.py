"""Periods left out of training and calibration: rows named by a condition
on a point (a shutdown: "FI-101<5"; an upset: "TI-202>=180") or by given
spans of rows, with the record of how many rows each left out, which the
companion keeps.

An exclusion is given as

- a condition text "<point><op><number>", op one of <, <=, >, >= (a row
  is left out when its value of the point satisfies it; a missing value
  satisfies no condition);
- a list of such texts and spans (a row named by any of them is left out);
- a mapping {"conditions": [texts], "spans": [[first, stop], ...]} (the
  form of an exclusion file, JSON): spans of row positions, first included,
  stop not; or, when the rows have stamps, [first stamp, last stamp], both
  included.

Cost: one comparison pass per condition over its column.
"""
import collections
import collections.abc
import json
import math
import operator
import re

import numpy as np

_OPERATORS = collections.OrderedDict([
    ("<=", operator.le), (">=", operator.ge), ("<", operator.lt), (">", operator.gt)])
_CONDITION = re.compile(r"\A\s*(?P<point>[^<>=]+?)\s*(?P<op><=|>=|<|>)\s*(?P<value>[^<>=]+?)\s*\Z")


class Condition(object):
    """A row is left out when `point` `op` `value` (NaN: never)."""

    def __init__(self, point, op, value):
        self.point = point
        self.op = op
        self.value = value

    @classmethod
    def parse(cls, text):
        if not isinstance(text, str):
            raise ValueError("exclude: %r is no condition, expected a text like 'FI-101<5'"
                             % (text,))
        found = _CONDITION.match(text)
        if found is None:
            raise ValueError("exclude: %r is no condition, expected '<point><op><number>' "
                             "with op one of <, <=, >, >= (e.g. 'FI-101<5')" % (text,))
        try:
            value = float(found.group("value"))
        except ValueError:
            value = float("nan")
        if math.isnan(value) or math.isinf(value):
            raise ValueError("exclude: %r compares with %r, expected a finite number"
                             % (text, found.group("value")))
        return cls(found.group("point"), found.group("op"), value)

    def text(self):
        return "%s%s%s" % (self.point, self.op, _number_text(self.value))

    def rows(self, column):
        """The rows of `column` (m values) the condition names."""
        with np.errstate(invalid="ignore"):
            return _OPERATORS[self.op](np.asarray(column, dtype=np.float64), self.value)


def _number_text(value):
    return repr(int(value)) if float(value).is_integer() and abs(value) < 2 ** 53 \
        else repr(value)


def _parts(exclude):
    """(conditions, spans) of an exclusion in any of its forms."""
    if isinstance(exclude, str):
        return [Condition.parse(exclude)], []
    if isinstance(exclude, collections.abc.Mapping):
        unknown = sorted(set(exclude) - {"conditions", "spans"})
        if unknown:
            raise ValueError("exclude: unknown member(s) %s, expected \"conditions\" and "
                             "\"spans\"" % ", ".join(repr(u) for u in unknown))
        conditions = exclude.get("conditions") or []
        if isinstance(conditions, str):
            conditions = [conditions]
        spans = exclude.get("spans") or []
        return [Condition.parse(c) for c in conditions], [_span(s) for s in spans]
    if isinstance(exclude, (list, tuple)):
        conditions, spans = [], []
        for part in exclude:
            if isinstance(part, str):
                conditions.append(Condition.parse(part))
            else:
                spans.append(_span(part))
        return conditions, spans
    raise ValueError("exclude: %r, expected a condition text, a list of conditions and spans "
                     "or {\"conditions\": [...], \"spans\": [...]}" % (exclude,))


def _span(span):
    if not isinstance(span, (list, tuple)) or len(span) != 2:
        raise ValueError("exclude: the span %r, expected [first, stop] rows or [first, last] "
                         "stamps" % (span,))
    return tuple(span)


def read_file(path):
    """The exclusion of a JSON file (the mapping form)."""
    from mspcmon.jsonvalues import parse

    with open(str(path), "r", encoding="utf-8") as handle:
        return parse(handle.read(), "the exclusion file %s" % path)


def excluded_rows(exclude, X, names, stamps=None):
    """(mask, record): the m booleans of the rows of X (m x n, columns
    `names`) that `exclude` leaves out, and what the companion says of it:
    {"rows": rows left out, "of": m, "by": [{"condition" or "span", "rows":
    rows it names}]} (a row named twice counts once in "rows"). `stamps`:
    the rows' stamps (texts, in time order), for spans of stamps.
    ValueError naming a point that is no column or a span out of order."""
    conditions, spans = _parts(exclude)
    X = np.asarray(X, dtype=np.float64)
    m = X.shape[0]
    names = list(names) if names is not None else None
    mask = np.zeros(m, dtype=bool)
    by = []
    for condition in conditions:
        if names is None or condition.point not in names:
            raise ValueError("exclude: %r names the point %r, which is not a column of the "
                             "data (%s)" % (condition.text(), condition.point,
                                            ", ".join(names[:8]) if names else "no names"))
        named = condition.rows(X[:, names.index(condition.point)])
        mask |= named
        by.append(collections.OrderedDict([("condition", condition.text()),
                                           ("rows", int(named.sum()))]))
    for span in spans:
        named = _span_rows(span, m, stamps)
        mask |= named
        by.append(collections.OrderedDict([("span", list(span)), ("rows", int(named.sum()))]))
    record = collections.OrderedDict([("rows", int(mask.sum())), ("of", m), ("by", by)])
    return mask, record


def _span_rows(span, m, stamps):
    first, stop = span
    named = np.zeros(m, dtype=bool)
    if isinstance(first, str) or isinstance(stop, str):
        if stamps is None:
            raise ValueError("exclude: the span %r is of stamps, but the rows have none"
                             % (list(span),))
        from mspcmon.stamps import parse_ms

        try:
            low, high = parse_ms(first), parse_ms(stop)
        except (TypeError, ValueError):
            low = high = None
        if low is None or high is None or high < low:
            raise ValueError("exclude: the span %r, expected [first, last] stamps in order"
                             % (list(span),))
        instants = np.array([parse_ms(str(s)) for s in stamps], dtype=np.int64)
        return (instants >= low) & (instants <= high)
    try:
        first, stop = operator.index(first), operator.index(stop)
    except TypeError:
        raise ValueError("exclude: the span %r, expected [first, stop] row numbers"
                         % (list(span),))
    if not 0 <= first <= stop:
        raise ValueError("exclude: the span %r, expected 0 <= first <= stop" % (list(span),))
    named[first:min(stop, m)] = True
    return named


def describe(record):
    """One line of an exclusion record: "12 of 500 rows (FI-101<5: 10, rows
    40-42: 3)"."""
    parts = []
    for entry in record["by"]:
        if "condition" in entry:
            parts.append("%s: %d" % (entry["condition"], entry["rows"]))
        else:
            parts.append("%s: %d" % (json.dumps(entry["span"]), entry["rows"]))
    return "%d of %d rows left out (%s)" % (record["rows"], record["of"], ", ".join(parts))
