"""Small matrices made from others, for the tests of the fit."""
import numpy as np


def with_value(x, row, column, value):
    """A copy of the matrix x with x[row, column] = value."""
    x = np.array(x, dtype=float)
    x[row, column] = value
    return x


def with_constant_column(x, column, value=4.25):
    """A copy of the matrix x whose column `column` holds `value` alone."""
    x = np.array(x, dtype=float)
    x[:, column] = value
    return x
