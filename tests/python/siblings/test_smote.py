"""The sibling oversampling routine smote(data, smote_index, smote_num)."""

import jenkspy
import numpy as np
import pytest
from scipy.spatial.distance import cdist

import smote as smote_module
from smote import smote


def jenks_labels(column, classes, fit_on=None):
    """Classes of `column` under jenkspy's breaks of `fit_on` (default the
    column itself): class i holds the values in (break i, break i+1]."""
    breaks = jenkspy.jenks_breaks(column if fit_on is None else fit_on, n_classes=classes)
    return np.searchsorted(np.asarray(breaks[1:-1]), column, side="left")


def skewed(rows, columns, seed=0):
    """Continuous data whose first column is skewed, so that its natural
    breaks give classes of clearly different sizes."""
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(rows, columns))
    data[:, 0] = rng.exponential(size=rows)
    return data


def class_sizes(labels, classes):
    return np.bincount(labels, minlength=classes)


@pytest.mark.parametrize("rows,columns,classes", [(60, 3, 3), (200, 5, 4), (41, 2, 2)])
def test_every_class_grows_to_the_largest(rows, columns, classes):
    data = skewed(rows, columns)
    before = class_sizes(jenks_labels(data[:, 0], classes), classes)
    assert len(set(before)) > 1, "fixture must start unbalanced"

    result = smote(data, [0], [classes])

    after = class_sizes(
        jenks_labels(result[:, 0], classes, fit_on=data[:, 0]), classes)
    assert after.tolist() == [before.max()] * classes
    assert result.shape == (before.max() * classes, columns)
    np.testing.assert_array_equal(result[:rows], data)


def test_synthetic_rows_lie_between_a_row_and_one_of_its_five_nearest():
    data = skewed(50, 3, seed=3)
    labels = jenks_labels(data[:, 0], 3)
    scale = data.std(axis=0)
    result = smote(data, [0], [3])

    for row in result[len(data):]:
        assert segment_in_class(row, data, labels, scale), row


def segment_in_class(row, data, labels, scale):
    """True when `row` = a + t (b - a), 0 <= t <= 1, for rows a, b of one class
    and b among the five nearest rows of a in that class (scaled distance)."""
    for cls in np.unique(labels):
        members = data[labels == cls]
        distance = cdist(members / scale, members / scale)
        np.fill_diagonal(distance, np.inf)
        for a_pos, a in enumerate(members):
            for b_pos in np.argsort(distance[a_pos])[:min(5, len(members) - 1)]:
                b = members[b_pos]
                step = b - a
                t = np.dot(row - a, step) / np.dot(step, step)
                if -1e-12 <= t <= 1 + 1e-12 and np.allclose(a + t * step, row, atol=1e-9):
                    return True
    return False


def test_a_class_of_one_row_is_copied():
    # Column 0: twenty values near 0, ten near 50, one at 100.
    rng = np.random.default_rng(5)
    first = np.concatenate([rng.uniform(0, 1, 20), rng.uniform(50, 51, 10), [100.0]])
    data = np.column_stack([first, rng.normal(size=31)])
    assert class_sizes(jenks_labels(first, 3), 3).tolist() == [20, 10, 1]

    result = smote(data, [0], [3])

    lone = result[jenks_labels(result[:, 0], 3, fit_on=first) == 2]
    assert len(lone) == 20
    np.testing.assert_array_equal(lone, np.repeat(data[-1:], 20, axis=0))


def test_same_seed_same_rows_other_seed_other_rows():
    data = skewed(80, 4, seed=7)
    first = smote(data, [0], [3])
    np.testing.assert_array_equal(first, smote(data, [0], [3]))
    other = smote(data, [0], [3], seed=smote_module.SEED + 99)
    assert other.shape == first.shape
    assert not np.array_equal(other, first)


def test_several_columns_apply_one_after_another():
    data = skewed(90, 3, seed=11)
    data[:, 1] = np.random.default_rng(12).exponential(size=90)
    after_first = smote(data, [0], [3])

    result = smote(data, [0, 1], [3, 2])

    np.testing.assert_array_equal(result[:len(after_first)], after_first)
    sizes = class_sizes(jenks_labels(result[:, 1], 2, fit_on=after_first[:, 1]), 2)
    assert sizes[0] == sizes[1]


@pytest.mark.parametrize("column,classes,expected_sizes", [
    (np.array([1.0] * 8 + [2.0] * 3), 5, [8, 8]),     # two distinct values: two classes
    (np.array([4.0] * 11), 3, [11]),                   # one value: nothing to grow
])
def test_fewer_distinct_values_than_classes(column, classes, expected_sizes):
    data = np.column_stack([column, np.arange(len(column), dtype=float)])
    result = smote(data, [0], [classes])
    assert np.unique(result[:, 0], return_counts=True)[1].tolist() == expected_sizes


def test_a_long_column_is_broken_on_its_quantiles():
    rows = smote_module.EXACT_BREAKS_LIMIT + 1000
    data = skewed(rows, 2, seed=13)
    levels = np.quantile(data[:, 0], np.linspace(0, 1, smote_module.EXACT_BREAKS_LIMIT))

    result = smote(data, [0], [3])

    sizes = class_sizes(jenks_labels(result[:, 0], 3, fit_on=levels), 3)
    assert sizes.tolist() == [sizes.max()] * 3


@pytest.mark.parametrize("data", [
    [[1, 2], [3, 4], [5, 6]],
    np.array([[1, 2], [3, 4], [5, 6]], dtype=np.int32),
    np.zeros((0, 2)),
])
def test_an_empty_index_returns_the_data_unchanged(data):
    result = smote(data, [], [])
    assert isinstance(result, np.ndarray)
    np.testing.assert_array_equal(result, np.asarray(data))


@pytest.mark.parametrize("classes", [3.0, np.int64(3), np.float64(3.0)])
def test_whole_class_counts_of_other_types_count_as_integers(classes):
    data = skewed(60, 2)
    np.testing.assert_array_equal(smote(data, [0], [classes]), smote(data, [0], [3]))


@pytest.mark.parametrize("classes,shown", [
    (True, "True"), (False, "False"), (1, "1"), (0, "0"), (-2, "-2"), (2.5, "2.5"),
    ("3", "'3'"), (None, "None"), (float("nan"), "nan"), (float("inf"), "inf"),
])
def test_break_point_num_refusals(classes, shown):
    with pytest.raises(ValueError, match=r"break_point_num {} .*whole number of 2 or more".format(
            shown.replace(".", r"\."))):
        smote(skewed(20, 2), [0], [classes])


@pytest.mark.parametrize("position,shown", [
    (2, "2"), (-1, "-1"), (1.0, "1.0"), (True, "True"), ("0", "'0'"),
])
def test_column_position_refusals(position, shown):
    with pytest.raises(ValueError, match=r"column position {} is out of range, expected an "
                                         r"integer from 0 to 1".format(shown.replace(".", r"\."))):
        smote(skewed(20, 2), [position], [3])


@pytest.mark.parametrize("index,num,message", [
    ([0], [3, 3], "same length, got 1 and 2"),
    ([0, 1], [], "same length, got 2 and 0"),
    (0, [3], "smote_index must be a list, got 0"),
    ([0], "3", "smote_num must be a list, got '3'"),
])
def test_list_refusals(index, num, message):
    with pytest.raises(ValueError, match=message):
        smote(skewed(20, 2), index, num)


@pytest.mark.parametrize("data,message", [
    (np.arange(6.0), r"two-dimensional numeric array, got ndarray of shape \(6,\)"),
    (np.zeros((2, 2, 2)), r"shape \(2, 2, 2\)"),
    (np.array([["a", "b"], ["c", "d"]]), "dtype <U1"),
    (np.ones((3, 2), dtype=bool), "dtype bool"),
    (np.ones((3, 2), dtype=complex), "dtype complex128"),
    ([[1, 2], [3]], "two-dimensional numeric array"),
    (np.array([[1.0, np.nan], [2.0, 3.0]]), "finite numbers only"),
    (np.array([[1.0, np.inf], [2.0, 3.0]]), "finite numbers only"),
])
def test_matrix_refusals(data, message):
    with pytest.raises(ValueError, match=message):
        smote(data, [0], [2])


def test_a_hundred_thousand_rows_of_twenty_columns():
    # Correlated columns as in plant history: a few driving factors plus noise.
    rng = np.random.default_rng(17)
    factors = rng.normal(size=(100_000, 3))
    data = factors @ rng.normal(size=(3, 20)) + 0.1 * rng.normal(size=(100_000, 20))
    data[:, 0] = rng.exponential(size=100_000)

    result = smote(data, [0], [3])

    assert result.shape[1] == 20 and result.shape[0] > 100_000
    np.testing.assert_array_equal(result[:100_000], data)
