"""Oversampling of cleaned training data (the routine behind clearmain).

``smote(data, smote_index, smote_num)`` takes an N x P sample matrix, a list
of column positions and the matching list of class counts ("break_point_num"
values) and returns a matrix with the same P columns, in the same order, and
at least as many rows.

For each listed column j with its class count c, in list order:

1. The rows are put into c classes by the natural breaks (Fisher-Jenks) of
   column j, from ``jenkspy.jenks_breaks``. Exact breaks cost the square of
   the number of values, so a column of more than ``EXACT_BREAKS_LIMIT``
   values is summarised by that many quantiles (``numpy.quantile`` at evenly
   spaced levels from 0 to 1, linear interpolation) before the breaks are
   taken. Class i holds the values in (break i, break i+1]; the first class
   also holds the minimum. A column with fewer distinct values (of the
   values the breaks are taken on) than c gets that many classes instead; a
   column with a single value is left alone.
2. Every class smaller than the largest is grown to the size of the largest
   with synthetic rows. A synthetic row lies at a random point of the segment
   between a random row of the class and one of its five nearest neighbours
   within the class (all columns; distances after dividing each column by its
   population standard deviation over the whole current matrix, a zero
   deviation taken as 1). A class of one row is grown with copies of it.
3. The original rows come first, unchanged, then the synthetic rows, class by
   class in the order of the breaks.

Several listed columns are applied one after another: the second column's
classes are taken on the matrix the first one produced (synthetic rows
included), and so on. The draws come from a fixed seed (``seed``; each pass
uses ``seed + pass number``), so the same input gives the same output on
every platform.

The refusals are ``ValueError`` with a message naming the value: a matrix that
is not two-dimensional numeric (booleans, texts and complex numbers are not)
or, when there is work to do, holds NaN or an infinite value; lists that are
not lists or differ in length; a column position that is not an integer in
[0, P); a class count
that is not a whole number of 2 or more. A class count may be given as a
float with a whole value (3.0 counts as 3, as it does when it comes from JSON);
True and False are not whole numbers here.

An empty ``smote_index`` returns the data unchanged, as a numpy array; any
other call returns a new float64 array.

The neighbour search (a k-d tree per class) and the interpolation are in the
native module ``_smote``.
"""

import math
import numbers

import jenkspy
import numpy as np

import _smote

#: Largest column whose natural breaks are computed on all of its values.
EXACT_BREAKS_LIMIT = 4000

#: Seed of the first pass; pass i uses SEED + i.
SEED = 20200

_NUMERIC_KINDS = "iuf"


def smote(data, smote_index, smote_num, seed=SEED):
    matrix = _sample_matrix(data)
    positions = _as_list(smote_index, "smote_index")
    counts = _as_list(smote_num, "smote_num")
    if len(positions) != len(counts):
        raise ValueError(
            "smote: smote_index and smote_num must have the same length, got {} and {}".format(
                len(positions), len(counts)))
    columns = matrix.shape[1]
    positions = [_column_position(value, columns) for value in positions]
    counts = [_class_count(value) for value in counts]
    if not positions:
        return matrix
    _require_finite(matrix)

    grown = np.array(matrix, dtype=np.float64, order="C")
    for step, (column, classes) in enumerate(zip(positions, counts)):
        grown = _grow(grown, column, classes, seed + step)
    return grown


def _sample_matrix(data):
    try:
        matrix = np.asarray(data)
    except (TypeError, ValueError) as error:
        raise ValueError("smote: data must be a two-dimensional numeric array: {}".format(error))
    if matrix.ndim != 2 or matrix.dtype.kind not in _NUMERIC_KINDS:
        raise ValueError(
            "smote: data must be a two-dimensional numeric array, got {} of shape {} and "
            "dtype {}".format(type(data).__name__, matrix.shape, matrix.dtype))
    return matrix


def _require_finite(matrix):
    if matrix.dtype.kind == "f" and not np.isfinite(matrix).all():
        raise ValueError("smote: data must hold finite numbers only, it holds NaN or infinity")


def _as_list(values, name):
    if isinstance(values, (str, bytes, dict)) or not hasattr(values, "__iter__"):
        raise ValueError("smote: {} must be a list, got {!r}".format(name, values))
    return list(values)


def _is_whole(value):
    if isinstance(value, (bool, np.bool_)):
        return False
    if isinstance(value, numbers.Integral):
        return True
    if not isinstance(value, numbers.Real):
        return False
    number = float(value)
    return math.isfinite(number) and number.is_integer()


def _column_position(value, columns):
    if (isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral)
            or not 0 <= value < columns):
        raise ValueError(
            "smote: column position {!r} is out of range, expected an integer from 0 to "
            "{}".format(value, columns - 1))
    return int(value)


def _class_count(value):
    if not _is_whole(value) or int(value) < 2:
        raise ValueError(
            "smote: break_point_num {!r} is not valid, expected a whole number of 2 or "
            "more".format(value))
    return int(value)


def class_labels(column, classes):
    """The class of every value of `column` under its natural breaks into at
    most `classes` classes (fewer when there are fewer distinct values), as an
    int64 array, and the number of classes."""
    values = column
    if values.size > EXACT_BREAKS_LIMIT:
        values = np.quantile(column, np.linspace(0.0, 1.0, EXACT_BREAKS_LIMIT))
    classes = min(classes, np.unique(values).size)
    if classes < 2:
        return np.zeros(column.size, dtype=np.int64), 1
    breaks = jenkspy.jenks_breaks(values, n_classes=classes)
    labels = np.searchsorted(np.asarray(breaks[1:-1], dtype=np.float64), column, side="left")
    return labels.astype(np.int64), classes


def _grow(matrix, column, classes, seed):
    if matrix.shape[0] == 0:
        return matrix
    labels, classes = class_labels(matrix[:, column], classes)
    if classes < 2:
        return matrix
    sizes = np.bincount(labels, minlength=classes)
    largest = sizes.max()
    synthetic = int(np.sum(largest - sizes[sizes > 0]))
    if synthetic == 0:
        return matrix

    scale = matrix.std(axis=0)
    scale[~(np.isfinite(scale) & (scale > 0))] = 1.0
    grown = np.empty((matrix.shape[0] + synthetic, matrix.shape[1]), dtype=np.float64)
    grown[:matrix.shape[0]] = matrix
    _smote.oversample(matrix, labels, np.ascontiguousarray(scale), grown[matrix.shape[0]:], seed)
    return grown
