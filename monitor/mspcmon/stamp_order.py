"""The order of a table's instants: rows whose stamp repeats an earlier
one, rows that go back in time, and putting a table into time order.

Stamps are read as the history service writes them (history.parse_stamp:
"YYYY-MM-DD HH:MM:SS", optionally with fractions); numpy reads the same
ISO form in one pass, which is tried first. A table whose stamps are not
all such instants has no order to check (the labels are then only labels).
"""
import collections

import numpy as np

from mspcmon.history import parse_stamp

# Lines named in a message; the count says how many more there are.
SHOWN_LINES = 5


class StampOrder(collections.namedtuple("StampOrder", ("duplicated", "backwards"))):
    """duplicated: rows (indices) whose instant equals an earlier row's;
    backwards: rows whose instant lies before the row above it. Both empty
    for a table in strict time order."""

    @property
    def in_order(self):
        return not len(self.duplicated) and not len(self.backwards)


def instants(stamps):
    """The stamps as datetime64[us], or None when some stamp is not an
    instant of the history service's form."""
    held = stamps.held() if hasattr(stamps, "held") else np.array(list(stamps), dtype=object)
    if len(held) == 0:
        return np.empty(0, dtype="datetime64[us]")
    if held.dtype.kind == "S" and all(_iso_form(held[i]) for i in (0, len(held) - 1)):
        try:
            return held.astype("datetime64[us]")
        except ValueError:
            pass  # one that numpy does not read: each in turn
    parsed = []
    for stamp in held:
        text = stamp.decode("ascii") if isinstance(stamp, bytes) else stamp
        moment = parse_stamp(text.strip())
        if moment is None:
            return None
        parsed.append(moment)
    return np.array(parsed, dtype="datetime64[us]")


def _iso_form(stamp):
    # numpy reads a date alone or with a "T" too: only the service's form
    # goes the quick way, so that both ways accept the same stamps.
    return len(stamp) >= 19 and stamp[10:11] == b" "


def stamp_order(stamps):
    """The StampOrder of the stamps, or None when they are not instants."""
    moments = instants(stamps)
    if moments is None:
        return None
    backwards = np.flatnonzero(moments[1:] < moments[:-1]) + 1
    if not len(backwards):  # in order: a repeat is the row above's instant
        return StampOrder(np.flatnonzero(moments[1:] == moments[:-1]) + 1, backwards)
    ordered = np.argsort(moments, kind="stable")
    sorted_moments = moments[ordered]
    repeats = ordered[1:][sorted_moments[1:] == sorted_moments[:-1]]
    return StampOrder(np.sort(repeats), backwards)


def lines_text(lines, count=SHOWN_LINES):
    """"lines 4, 9, 12" with "and N more" beyond `count`."""
    lines = [int(line) for line in lines]
    shown = ", ".join(str(line) for line in lines[:count])
    more = " and %d more" % (len(lines) - count) if len(lines) > count else ""
    return "line%s %s%s" % ("s" if len(lines) > 1 else "", shown, more)


def order_refusal(order, line_of):
    """The message refusing a table whose stamps are out of order or
    repeat (None when they are in order); line_of maps a row to its line."""
    if order is None or order.in_order:
        return None
    parts = []
    if len(order.duplicated):
        parts.append("%d rows repeat an earlier row's instant (%s)"
                     % (len(order.duplicated), lines_text([line_of(r) for r in order.duplicated])))
    if len(order.backwards):
        parts.append("%d rows go back in time from the row above (%s)"
                     % (len(order.backwards), lines_text([line_of(r) for r in order.backwards])))
    return ("the stamps are not in time order: %s; put the file in order, or pass "
            "--sort-stamps to sort its rows by instant (rows that repeat another row "
            "exactly are then dropped)" % "; ".join(parts))


def sorted_rows(stamps, values):
    """(rows to keep in time order, exact repeats dropped, differing repeats)
    of a table: rows sorted by instant (stable), a row whose instant and
    values (NaN equal to NaN) equal an earlier kept row's is dropped; rows
    whose instant repeats with other values are returned as a third list
    (nothing can tell which of them is right)."""
    moments = instants(stamps)
    ordered = np.argsort(moments, kind="stable")
    keep, dropped, differing = [], [], []
    for position, row in enumerate(ordered):
        if position and moments[row] == moments[keep[-1]]:
            if _same(values[row], values[keep[-1]]):
                dropped.append(row)
            else:
                differing.append(row)
            continue
        keep.append(row)
    return np.array(keep, dtype=np.intp), dropped, differing


def _same(a, b):
    return bool(np.all((a == b) | (np.isnan(a) & np.isnan(b))))
