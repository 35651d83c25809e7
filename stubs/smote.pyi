"""Oversampling of a sample matrix by classes of its columns' natural breaks."""
from typing import Any, Sequence, Union

import numpy
from numpy.typing import ArrayLike

#: Largest column whose natural breaks are computed on all of its values.
EXACT_BREAKS_LIMIT: int
#: Seed of the first pass; pass i uses SEED + i.
SEED: int


def smote(data: ArrayLike, smote_index: Sequence[int],
          smote_num: Sequence[Union[int, float]], seed: int = ...) -> "numpy.ndarray[Any, numpy.dtype[Any]]":
    """The N x P matrix `data` grown with synthetic rows: the original rows
    first, then for each listed column j with its class count c the smaller
    of its c natural-break classes grown to the size of the largest. float64;
    ValueError naming a bad matrix, column position or class count."""
