"""Which operating mode each row is in: by ranges of one point (a load or
grade tag), with a hold, or as given per row.

A rule is a mapping {mode name: {"point": P, "low": a, "high": b}}: a row
is in a mode's range when a <= x_P < b (each range holds its low end and
not its high end, so that ranges may meet; either end may be null, open).
All modes name the same point; ranges that overlap are refused, naming
both modes. A row whose value of the point is missing or in no range is
of NO_MODE.

The hold: a row enters a mode only after `hold` rows in a row in its
range; those first `hold` rows are TRANSITION (the switch, or the start
of the data, where the mode before is unknown). hold = 0 takes each row's
range at once. A row of no mode ends the current mode.

Cost: O(m) per assignment, one pass; the state (current mode, candidate,
its count) is carried between calls, so that rows given in pieces (the
live monitor's cycles) get the modes of one pass.
"""
import collections
import collections.abc
import math
import operator

import numpy as np

from mspcmon.jsonvalues import is_number

NO_MODE = "no mode"
TRANSITION = "transition"
# The codes of assign(): a mode's position, or these.
NO_MODE_CODE, TRANSITION_CODE = -1, -2


class ModeRule(object):
    """The modes (names in order), their point and ranges, and the hold."""

    def __init__(self, ranges, hold=0):
        if not isinstance(ranges, collections.abc.Mapping) or not ranges:
            raise ValueError("modes: the rule must map each mode's name to its range "
                             "{\"point\", \"low\", \"high\"}, got %r" % (ranges,))
        try:
            self.hold = operator.index(hold)
        except TypeError:
            raise ValueError("modes: hold is %r, expected a whole number of rows >= 0"
                             % (hold,))
        if self.hold < 0 or isinstance(hold, bool):
            raise ValueError("modes: hold is %r, expected a whole number of rows >= 0"
                             % (hold,))
        self.names = []
        self.low, self.high = [], []
        points = set()
        for name, entry in ranges.items():
            if not isinstance(name, str) or not name.strip() or name in (NO_MODE, TRANSITION):
                raise ValueError("modes: %r is no mode name, expected a text other than %r "
                                 "and %r" % (name, NO_MODE, TRANSITION))
            low, high, point = _range(name, entry)
            points.add(point)
            self.names.append(name)
            self.low.append(low)
            self.high.append(high)
        if len(points) != 1:
            raise ValueError("modes: the modes name the points %s; expected one point for all "
                             "(the load or grade tag the ranges are of)"
                             % ", ".join(sorted(repr(p) for p in points)))
        self.point = points.pop()
        self._refuse_overlaps()

    def _refuse_overlaps(self):
        order = sorted(range(len(self.names)), key=lambda i: self.low[i])
        for a, b in zip(order, order[1:]):
            if self.high[a] > self.low[b]:
                raise ValueError("modes: the ranges of %r [%s, %s) and %r [%s, %s) overlap; a "
                                 "row must be in one mode at most"
                                 % (self.names[a], _end(self.low[a]), _end(self.high[a]),
                                    self.names[b], _end(self.low[b]), _end(self.high[b])))

    def as_dict(self):
        ranges = collections.OrderedDict()
        for name, low, high in zip(self.names, self.low, self.high):
            ranges[name] = collections.OrderedDict([
                ("point", self.point), ("low", None if math.isinf(low) else low),
                ("high", None if math.isinf(high) else high)])
        return ranges

    def raw_codes(self, values):
        """Per value of the point, the position of the mode whose range holds
        it, NO_MODE_CODE for none (NaN included)."""
        values = np.asarray(values, dtype=np.float64)
        codes = np.full(values.shape[0], NO_MODE_CODE, dtype=np.int64)
        with np.errstate(invalid="ignore"):
            for position, (low, high) in enumerate(zip(self.low, self.high)):
                codes[(values >= low) & (values < high)] = position
        return codes


def _range(name, entry):
    if not isinstance(entry, collections.abc.Mapping):
        raise ValueError("modes: the range of %r is %r, expected {\"point\", \"low\", \"high\"}"
                         % (name, entry))
    unknown = sorted(set(entry) - {"point", "low", "high"})
    if unknown:
        raise ValueError("modes: the range of %r has unknown member(s) %s" % (name, unknown))
    point = entry.get("point")
    if not isinstance(point, str) or not point.strip():
        raise ValueError("modes: the range of %r names no point (%r)" % (name, point))
    ends = []
    for key, open_end in (("low", -math.inf), ("high", math.inf)):
        value = entry.get(key)
        if value is None:
            ends.append(open_end)
        elif is_number(value) and math.isfinite(value):
            ends.append(float(value))
        else:
            raise ValueError("modes: %r: %s is %r, expected a finite number or null"
                             % (name, key, value))
    if not ends[0] < ends[1]:
        raise ValueError("modes: %r: low %s is not below high %s" % (name, _end(ends[0]),
                                                                    _end(ends[1])))
    return ends[0], ends[1], point


def _end(value):
    return "open" if math.isinf(value) else "%g" % value


class HoldState(object):
    """Where an assignment stands after its last row: the current mode's
    code, the candidate's and how many rows in a row it has had."""

    def __init__(self, current=NO_MODE_CODE, candidate=NO_MODE_CODE, count=0):
        self.current = int(current)
        self.candidate = int(candidate)
        self.count = int(count)

    def as_dict(self):
        return {"current": self.current, "candidate": self.candidate, "count": self.count}

    @classmethod
    def from_dict(cls, content):
        return cls(content["current"], content["candidate"], content["count"])


def assign(raw, hold, state=None):
    """(codes, state): each row's mode (a position, NO_MODE_CODE or
    TRANSITION_CODE) from its range's code `raw` under the hold, starting
    from `state` (HoldState; None: the start of the data)."""
    state = HoldState() if state is None else HoldState(state.current, state.candidate,
                                                        state.count)
    codes = np.empty(len(raw), dtype=np.int64)
    for i, code in enumerate(np.asarray(raw, dtype=np.int64).tolist()):
        if code == NO_MODE_CODE:
            state.current, state.candidate, state.count = NO_MODE_CODE, NO_MODE_CODE, 0
            codes[i] = NO_MODE_CODE
        elif code == state.current:
            state.candidate, state.count = NO_MODE_CODE, 0
            codes[i] = code
        else:
            if code == state.candidate:
                state.count += 1
            else:
                state.candidate, state.count = code, 1
            if state.count > hold:
                state.current, state.candidate, state.count = code, NO_MODE_CODE, 0
                codes[i] = code
            else:
                codes[i] = TRANSITION_CODE
    return codes, state


def given_codes(labels, names):
    """The codes of modes given per row by name (None, NaN or NO_MODE: no
    mode; TRANSITION); ValueError naming a mode that is not one."""
    positions = {name: i for i, name in enumerate(names)}
    codes = np.empty(len(labels), dtype=np.int64)
    for i, label in enumerate(labels):
        if label is None or label == NO_MODE or (isinstance(label, float) and label != label):
            codes[i] = NO_MODE_CODE
        elif label == TRANSITION:
            codes[i] = TRANSITION_CODE
        elif label in positions:
            codes[i] = positions[label]
        else:
            raise ValueError("modes: row %d is given the mode %r, expected one of %s"
                             % (i, label, ", ".join(repr(n) for n in names)))
    return codes


def labels_of(codes, names):
    """The mode names of codes, NO_MODE and TRANSITION for the others."""
    out = np.empty(len(codes), dtype=object)
    for i, code in enumerate(np.asarray(codes).tolist()):
        out[i] = names[code] if code >= 0 else (NO_MODE if code == NO_MODE_CODE
                                                else TRANSITION)
    return out
