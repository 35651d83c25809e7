"""Fetching a sample matrix from the history data service through
mspcfit.get_history_value, one call per point so that progress can be shown
and a failure names its point.

The service address is config._VOR_IP (environment MSPCFIT_VOR_IP), read by
mspcfit at each call.
"""
import datetime
import math

import numpy as np

from mspcmon.messages import one_line
from mspcmon.stamps import parse_datetime as parse_stamp


class HistoryError(ValueError):
    """A request the service cannot answer with a sample matrix; the message
    is one line and names the point or the argument."""


def split_spans(time):
    """The spans of a time text "start,end;start,end" as (start, end) texts."""
    spans = []
    for piece in time.split(";"):
        fields = piece.split(",")
        if len(fields) < 2:
            raise HistoryError("--time: the span %r needs a start and an end separated by ','"
                               % piece)
        spans.append((fields[0], fields[1]))
    return spans


def split_points(points):
    names = points.split(",")
    if any(not name.strip() for name in names):
        raise HistoryError("--points: an empty point name in %r" % points)
    return names


def fetch(points, time, interval, progress=None):
    """(names, matrix): the N x P float64 sample matrix of the points over the
    spans, columns in the order of `points`.

    progress: an object with advance() (a ProgressBar), advanced once per
    point, or None.
    """
    import mspcfit

    names = split_points(points)
    split_spans(time)  # a bad span is refused before any request
    columns = []
    for name in names:
        try:
            column = mspcfit.get_history_value(name, time, interval)
        except ValueError as error:  # json's decode error among them
            raise HistoryError("point %r: the history service answered without sample rows "
                               "(an unknown point?): %s" % (name, one_line(error)))
        except Exception as error:
            raise HistoryError("point %r: %s" % (name, one_line(error)))
        column = np.asarray(column, dtype=float)
        if column.ndim != 2 or column.shape[1] != 1:
            raise HistoryError("point %r: the history service answered no sample matrix"
                               % name)
        if columns and column.shape[0] != columns[0].shape[0]:
            raise HistoryError("point %r has %d samples, point %r %d: the points must cover "
                               "the same instants" % (name, column.shape[0], names[0],
                                                      columns[0].shape[0]))
        columns.append(column[:, 0])
        if progress is not None:
            progress.advance()
    return names, np.column_stack(columns) if columns else np.empty((0, 0))


def instants(time, interval, rows):
    """The sampling instants of the spans as datetimes, when the spans are
    stamps our service reads and `interval` is milliseconds and they account
    for exactly `rows` samples; else None (the rows are then numbered)."""
    try:
        period = datetime.timedelta(milliseconds=float(interval))
    except (TypeError, ValueError, OverflowError):
        return None
    if period <= datetime.timedelta(0):
        return None
    stamps = []
    for start_text, end_text in split_spans(time):
        start, end = parse_stamp(start_text), parse_stamp(end_text)
        if start is None or end is None or end < start:
            return None
        count = grid_rows(start, end, float(interval))
        if len(stamps) + count > rows:
            return None
        stamps.extend(start + i * period for i in range(count))
    return stamps if len(stamps) == rows else None


def grid_rows(start, end, interval_ms):
    """The instants start, start + interval, ... up to end (datetimes; end
    included when it falls on the grid), counted as the history service
    counts them: within 1e-9 periods of a whole number of periods, the end
    is on the grid."""
    span_ms = round((end - start).total_seconds() * 1000.0)
    if span_ms < 0 or not interval_ms > 0:
        return 0
    return int(math.floor(span_ms / interval_ms + 1e-9)) + 1
