"""mspcfit.pca: the worked case, a numpy/scipy reference of the same formulas,
the degenerate paths, the accepted inputs, k > n and every failure."""
import ctypes
import concurrent.futures
import json
import math
import sys
import traceback
import warnings

import numpy as np
import pandas as pd
import pytest

import mspcfit
from matrices import with_constant_column, with_value
from repo_paths import BENCH, TEP

sys.path.insert(0, str(BENCH))
import baseline  # noqa: E402

WORKED = [[1, 1], [2, 3], [3, 2]]
SIGNED_COLUMNS = ("featVec", "selectVec")
UNROUNDED = ("QCUL_95", "QCUL_99")
ROUNDING_TIE = 0.001 + 1e-9

KEYS = [
    "Train_X_min", "Train_X_max", "Train_X_std", "Train_X_mean", "Train_X_bais_max",
    "Train_X_bais_min", "Train_X_bais_mean", "QCUL_95", "QCUL_99", "QCUL_95_line",
    "QCUL_99_line", "T2CUL_95", "T2CUL_99", "T2CUL_95_line", "T2CUL_99_line", "Kesi_95",
    "Kesi_99", "Kesi_95_line", "Kesi_99_line", "COV", "K", "featValue", "featVec", "selectVec",
]


# ---------------------------------------------------------------------------
# The reference: the formulas of the model, written with numpy and scipy in
# bench/baseline.py (the benchmarks' baseline; test_baseline.py checks it
# against the worked case by hand).

def reference_document(xmat, k):
    """The baseline's document of `xmat` with `k` components, read back."""
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)  # its np.matrix
        text = baseline.pca(xmat, k)
    assert text is not None, "the baseline gives no document for k=%r" % (k,)
    return json.loads(text)


def reference_h0(xmat, k):
    x = np.array(xmat, dtype=np.float64)
    z = (x - x.mean(axis=0)) / x.std(axis=0)
    lam = np.sort(np.linalg.eigvalsh(np.atleast_2d(np.cov(z.T))))[::-1][k:]
    t1, t2, t3 = (np.sum(lam**i) for i in (1, 2, 3))
    return 1 - 2 * t1 * t3 / (3 * t2**2)


# ---------------------------------------------------------------------------
# Comparing documents.

def assert_numbers_close(key, got, want, tol):
    got_a, want_a = np.array(got, dtype=float), np.array(want, dtype=float)
    assert got_a.shape == want_a.shape, key
    assert np.array_equal(np.isnan(got_a), np.isnan(want_a)), (key, got, want)
    finite = np.isfinite(want_a)
    assert np.array_equal(got_a[~finite & ~np.isnan(want_a)], want_a[~finite & ~np.isnan(want_a)]), key
    assert np.all(np.abs(got_a[finite] - want_a[finite]) <= tol), (key, got, want)


def align_signs(got, want):
    got, want = np.array(got, dtype=float), np.array(want, dtype=float)
    if got.size == 0:
        return got
    return got * np.where(np.sum(got * want, axis=0) < 0, -1.0, 1.0)


def element_types(value):
    if isinstance(value, list):
        return {t for item in value for t in element_types(item)}
    return {type(value)}


def assert_document(text, xmat, k):
    got = json.loads(text)
    want = reference_document(xmat, k)
    assert list(got) == KEYS
    # The text is written exactly as the host's json writer writes the same values.
    assert text == json.dumps(got)
    for key in KEYS:
        if key == "K":
            assert got[key] == want[key] and type(got[key]) is type(want[key])
        elif key in UNROUNDED:
            if math.isnan(want[key]):
                assert math.isnan(got[key]), key
            else:
                assert got[key] == pytest.approx(want[key], rel=1e-9, abs=1e-12), key
        elif key in SIGNED_COLUMNS:
            assert_numbers_close(key, align_signs(got[key], want[key]), want[key], ROUNDING_TIE)
        else:
            assert_numbers_close(key, got[key], want[key], ROUNDING_TIE)
            if key in ("Train_X_min", "Train_X_max"):
                assert element_types(got[key]) == element_types(want[key]), key
    # The loading matrix is the leading part of the eigenvectors, same signs.
    assert got["selectVec"] == [row[:k] for row in got["featVec"]]
    return got


def correlated(m, n, seed, scale=1.0):
    rng = np.random.default_rng(seed)
    latent = rng.standard_normal((m, n))
    mixing = rng.standard_normal((n, n))
    return scale * (latent @ mixing) + rng.uniform(-20, 20, n)


# ---------------------------------------------------------------------------
# The worked case.

WORKED_MEMBERS = {
    "Train_X_min": [1, 1], "Train_X_max": [3, 3], "Train_X_std": [0.816, 0.816],
    "Train_X_mean": [2.0, 2.0], "Train_X_bais_max": [[0.5, 0.5]],
    "Train_X_bais_min": [[0.0, 0.0]], "Train_X_bais_mean": [[0.333, 0.333]],
    "QCUL_95_line": [1.133, 1.133], "QCUL_99_line": [1.387, 1.387], "T2CUL_95": 24.684,
    "T2CUL_99": 131.337, "T2CUL_95_line": [2.342, 2.342], "T2CUL_99_line": [5.402, 5.402],
    "Kesi_95": 1.076, "Kesi_99": 1.005, "Kesi_95_line": [0.489, 0.489],
    "Kesi_99_line": [0.472, 0.472], "COV": [[1.5, 0.75], [0.75, 1.5]], "K": 1,
    "featValue": [2.25, 0.75],
}


def test_worked_case_member_by_member():
    text = mspcfit.pca(WORKED, 1)
    doc = json.loads(text)
    assert list(doc) == KEYS
    for key, value in WORKED_MEMBERS.items():
        assert doc[key] == value, key
    assert doc["QCUL_95"] == pytest.approx(2.810073, abs=5e-7)
    assert doc["QCUL_99"] == pytest.approx(4.939330, abs=5e-7)
    # Written with all their digits, not rounded.
    assert len(repr(doc["QCUL_95"])) > 10 and len(repr(doc["QCUL_99"])) > 10
    first, second = zip(*doc["featVec"])
    assert [abs(v) for v in first] == [0.707, 0.707] and first[0] == first[1]
    assert [abs(v) for v in second] == [0.707, 0.707] and second[0] == -second[1]
    assert doc["selectVec"] == [[first[0]], [first[1]]]


def test_worked_case_as_text():
    text = mspcfit.pca(WORKED, 1)
    assert text.startswith('{"Train_X_min": [1, 1], "Train_X_max": [3, 3], ')
    assert '"Train_X_std": [0.816, 0.816], "Train_X_mean": [2.0, 2.0], ' in text
    assert '"COV": [[1.5, 0.75], [0.75, 1.5]], "K": 1, "featValue": [2.25, 0.75], ' in text
    assert text.endswith("]]}") and "\n" not in text
    assert text == json.dumps(json.loads(text))


def test_worked_case_with_every_component_rebuilds_the_samples():
    doc = json.loads(mspcfit.pca(WORKED, 2))
    assert doc["Train_X_bais_max"] == [[0.0, 0.0]] and doc["QCUL_95_line"] == [0.0, 0.0]
    assert all(math.isnan(doc[key]) for key in ("QCUL_95", "QCUL_99", "Kesi_95", "Kesi_99"))
    assert all(math.isnan(v) for v in doc["Kesi_95_line"] + doc["Kesi_99_line"])


def test_keyword_form_gives_the_same_document():
    assert mspcfit.pca(XMat=WORKED, k=1) == mspcfit.pca(WORKED, 1) == mspcfit.pca(WORKED, k=1)


# ---------------------------------------------------------------------------
# Against the reference.

FLOATS = correlated(200, 6, seed=1)
INTEGERS = np.rint(correlated(200, 6, seed=2, scale=10)).astype(np.int64)


@pytest.mark.parametrize("k", [0, 1, 2, 3, 4, 5, 6, -1, -2, -6, -9])
@pytest.mark.parametrize("xmat", [FLOATS, INTEGERS], ids=["floats", "integers"])
def test_random_matrices_match_the_reference(xmat, k):
    assert_document(mspcfit.pca(xmat, k), xmat, k)


# Shapes around the residual kernel's panels of four samples and vectors of
# four and eight variables: two and three samples, one variable, every
# component, a short last panel in every block.
@pytest.mark.parametrize("m, n, k", [(2, 1, 1), (3, 2, 1), (997, 1, 1), (1001, 9, 9),
                                     (1001, 13, 5), (2003, 50, 10)])
def test_kernel_edges_match_the_reference(m, n, k):
    xmat = correlated(m, n, seed=m + n + k)
    assert_document(mspcfit.pca(xmat, k), xmat, k)


def two_factor_matrix():
    # One strong discarded component beside many weak ones: 2 theta1 theta3 > 3 theta2^2.
    rng = np.random.default_rng(11)
    factors = rng.standard_normal((60, 2)) * [6, 3]
    return factors @ rng.standard_normal((2, 30)) + rng.standard_normal((60, 30)) * 1.5


@pytest.mark.parametrize("xmat,k,nan_keys", [
    (FLOATS, 6, ["QCUL_95", "QCUL_99", "Kesi_95", "Kesi_99"]),           # k = n
    (FLOATS, 0, ["T2CUL_95", "T2CUL_99", "Kesi_95", "Kesi_99"]),         # no component kept
    (FLOATS, -3, ["T2CUL_95", "T2CUL_99", "Kesi_95", "Kesi_99"]),        # negative k
], ids=["k=n", "k=0", "negative-k"])
def test_degenerate_limits_are_nan(xmat, k, nan_keys):
    doc = assert_document(mspcfit.pca(xmat, k), xmat, k)
    assert all(math.isnan(doc[key]) for key in nan_keys)
    assert "NaN" in mspcfit.pca(xmat, k)


def test_fewer_samples_than_components_make_the_t2_limits_nan():
    # Three rows span at most two dimensions: the discarded eigenvalues are
    # rounding noise, so only what does not depend on them is compared.
    xmat, k = correlated(3, 5, seed=3), 3
    doc, want = json.loads(mspcfit.pca(xmat, k)), reference_document(xmat, k)
    for key in ("T2CUL_95", "T2CUL_99", "Kesi_95", "Kesi_99"):
        assert math.isnan(doc[key]), key
    for key in ("T2CUL_95_line", "T2CUL_99_line", "Kesi_95_line", "Kesi_99_line"):
        assert all(math.isnan(v) for v in doc[key]), key
    for key in KEYS[:7] + ["COV", "featValue"]:
        assert_numbers_close(key, doc[key], want[key], ROUNDING_TIE)


def test_k_zero_keeps_no_loading_column():
    doc = json.loads(mspcfit.pca(FLOATS, 0))
    assert doc["selectVec"] == [[]] * 6
    assert doc["Train_X_bais_mean"] == [np.around(np.abs(FLOATS - FLOATS.mean(0)).mean(0), 3).tolist()]


def test_negative_h0_follows_the_formula():
    xmat, k = two_factor_matrix(), 1
    assert reference_h0(xmat, k) < 0
    assert_document(mspcfit.pca(xmat, k), xmat, k)


def test_negative_value_rounding_to_zero_is_negative_zero():
    xmat = [[-0.0003, 1.0], [0.0001, 2.0], [-0.0001, 4.0]]
    doc = assert_document(mspcfit.pca(xmat, 1), xmat, 1)
    assert doc["Train_X_mean"][0] == 0 and math.copysign(1, doc["Train_X_mean"][0]) == -1
    assert '"Train_X_mean": [-0.0, ' in mspcfit.pca(xmat, 1)


# ---------------------------------------------------------------------------
# The inputs that pca takes.

def pandas_rows(frame):
    return [row for _, row in frame.iterrows()]


SMALL = correlated(9, 3, seed=4)
SMALL_INTS = np.rint(SMALL * 5).astype(np.int64)

INPUTS = [
    ("list of rows", SMALL.tolist(), SMALL),
    ("tuple of tuples", tuple(map(tuple, SMALL.tolist())), SMALL),
    ("list of tuples", [tuple(r) for r in SMALL_INTS.tolist()], SMALL_INTS),
    ("float64", SMALL, SMALL),
    ("float32", SMALL.astype(np.float32), SMALL.astype(np.float32).astype(np.float64)),
    ("float16", SMALL.astype(np.float16), SMALL.astype(np.float16).astype(np.float64)),
    ("int8", SMALL_INTS.astype(np.int8), SMALL_INTS.astype(np.int8)),
    ("int32", SMALL_INTS.astype(np.int32), SMALL_INTS),
    ("uint16", (SMALL_INTS + 200).astype(np.uint16), SMALL_INTS + 200),
    ("big-endian", SMALL.astype(">f8"), SMALL),
    ("fortran order", np.asfortranarray(SMALL), SMALL),
    ("strided", correlated(20, 7, seed=5)[::2, ::3], correlated(20, 7, seed=5)[::2, ::3].copy()),
    ("matrix", np.matrix(SMALL), SMALL),
    ("pandas float rows", pandas_rows(pd.DataFrame(SMALL)), SMALL),
    ("pandas int rows", pandas_rows(pd.DataFrame(SMALL_INTS)), SMALL_INTS),
    ("numpy scalars in objects", np.array([[np.int32(v) for v in r] for r in SMALL_INTS], dtype=object), SMALL_INTS),
    ("mixed objects", np.array([[1, np.float32(2.5), 3.0], [4, 5, True], [7, 1, 0], [2, 2, 5], [1, 9, 2]], dtype=object),
     np.array([[1, 2.5, 3], [4, 5, 1], [7, 1, 0], [2, 2, 5], [1, 9, 2]], dtype=np.float64)),
]


@pytest.mark.parametrize("xmat,same_as", [i[1:] for i in INPUTS], ids=[i[0] for i in INPUTS])
def test_inputs_give_the_document_of_the_plain_array(xmat, same_as):
    assert_document(mspcfit.pca(xmat, 2), same_as, 2)


@pytest.mark.parametrize("xmat,written", [
    ([[True, False], [False, False], [True, True]], '"Train_X_min": [false, false], "Train_X_max": [true, true]'),
    ([[1, 1], [2, 3], [3, 2]], '"Train_X_min": [1, 1], "Train_X_max": [3, 3]'),
    (np.array([[1, 1], [2, 3], [3, 2]], dtype=np.uint8), '"Train_X_min": [1, 1], "Train_X_max": [3, 3]'),
    (np.array([[1, 1], [2, 3], [3, 2]], dtype=object), '"Train_X_min": [1, 1], "Train_X_max": [3, 3]'),
    ([[1.0, 1], [2, 3], [3, 2]], '"Train_X_min": [1.0, 1.0], "Train_X_max": [3.0, 3.0]'),
], ids=["bool", "int", "uint8", "object ints", "float"])
def test_minima_and_maxima_keep_the_element_kind(xmat, written):
    assert mspcfit.pca(xmat, 1).startswith("{" + written + ", ")


def test_bool_matrix_matches_the_reference():
    xmat = np.array([[True, False, True], [False, False, True], [True, True, False], [False, True, True]])
    assert_document(mspcfit.pca(xmat, 1), xmat, 1)


def test_one_variable_matrix_fits():
    # Sound change: a 1 x 1 covariance is a matrix like any other.
    xmat = [[1.0], [2.0], [4.0]]
    doc = assert_document(mspcfit.pca(xmat, 1), xmat, 1)
    assert doc["COV"] == [[1.5]] and doc["featValue"] == [1.5] and abs(doc["featVec"][0][0]) == 1.0


@pytest.mark.parametrize("k,written", [
    (1, '"K": 1,'), (np.int64(1), '"K": 1,'), (np.uint8(2), '"K": 2,'), (True, '"K": true,'),
    (False, '"K": false,'), (-7, '"K": -7,'), (2**70, None), (-(2**70), '"K": -1180591620717411303424,'),
])
def test_k_is_written_as_given(k, written):
    result = mspcfit.pca(WORKED, k)
    if written is None:  # 2**70 > n
        assert result is None
    else:
        assert written in result


class IntThatIsNeverGreater(int):
    """A component count whose own `>` never answers True, so that the fit
    goes on past the k > n check with k as it stands."""

    def __gt__(self, other):
        return False


@pytest.mark.parametrize("xmat,k", [
    (WORKED, 3), (FLOATS, 7), (FLOATS, 10**8), (FLOATS, 2**63 - 1), (FLOATS, 2**80),
    (FLOATS, -4), (FLOATS, -7), (FLOATS, -(2**80)),
], ids=["3 of 2", "7 of 6", "10**8", "largest Py_ssize_t", "2**80", "-4", "-7", "-(2**80)"])
def test_k_beyond_the_columns_keeps_what_slicing_keeps(xmat, k):
    # featVec[:, :k] keeps min(k, n) columns (n + k for a negative k, at
    # least none), while k itself enters the degrees of freedom.
    k = IntThatIsNeverGreater(k)  # the baseline's own k > n check too
    doc = assert_document(mspcfit.pca(xmat, k), xmat, k)
    n = np.shape(xmat)[1]
    kept = min(n, k) if k >= 0 else max(0, n + k)
    assert [len(row) for row in doc["selectVec"]] == [kept] * n


BIG = 2**53  # from here on not every int64 is a double
BIG_ROWS = [[BIG + 1, 5], [BIG + 2001, 1], [BIG + 4001, 2], [BIG + 1001, 9]]


@pytest.mark.parametrize("xmat", [
    np.array(BIG_ROWS, dtype=np.int64),
    BIG_ROWS,
    np.matrix(BIG_ROWS, dtype=np.int64),
    np.array([[-2**63, 0], [2**63 - 1, 3], [0, 1]], dtype=np.int64),
    np.array([[2**64 - 1, 1], [0, 2], [2**63 + 1, 7]], dtype=np.uint64),
    np.array([[2**70 + 1, 1], [3, 2], [-2**70 - 1, 0]], dtype=object),
    [[2**70 + 1, 1], [3, 2], [-2**70 - 1, 0]],
], ids=["int64 beyond 2**53", "list beyond 2**53", "matrix beyond 2**53", "int64 range",
        "uint64 range", "object ints beyond int64", "list of ints beyond int64"])
def test_integer_minima_and_maxima_are_the_integers(xmat):
    doc = json.loads(mspcfit.pca(xmat, 1))
    x = np.array(xmat)
    for key, want in (("Train_X_min", x.min(axis=0)), ("Train_X_max", x.max(axis=0))):
        assert doc[key] == want.tolist() and element_types(doc[key]) == {int}, key
    # Every other member is that of the same values as doubles.
    as_doubles = json.loads(mspcfit.pca(x.astype(np.float64), 1))
    assert [doc[key] for key in KEYS[2:]] == [as_doubles[key] for key in KEYS[2:]]


def test_numpy_integer_k_gives_the_document_of_the_host_integer():
    # Sound change: the numpy integer is written as that integer.
    assert mspcfit.pca(FLOATS, np.int32(3)) == mspcfit.pca(FLOATS, 3)


# ---------------------------------------------------------------------------
# More components than variables.

@pytest.mark.parametrize("k", [3, 2.5, 10**30, np.int64(3), 3.0])
def test_more_components_than_variables_print_one_empty_line(capfd, k):
    assert mspcfit.pca(WORKED, k) is None
    assert capfd.readouterr() == ("\n", "")


def test_more_components_print_through_the_print_global(monkeypatch, capfd):
    calls = []
    monkeypatch.setattr(mspcfit, "print", lambda *a, **kw: calls.append((a, kw)), raising=False)
    assert mspcfit.pca(WORKED, 3) is None
    assert calls == [((), {})] and capfd.readouterr().out == ""


@pytest.mark.parametrize("k,message", [
    (1.5, "slice indices must be integers or None or have an __index__ method"),
    (2.0, "slice indices must be integers or None or have an __index__ method"),
    (None, "'>' not supported between instances of 'NoneType' and 'int'"),
    ("1", "'>' not supported between instances of 'str' and 'int'"),
    ([1], "'>' not supported between instances of 'list' and 'int'"),
])
def test_k_that_is_no_slice_bound_is_a_type_error(capfd, k, message):
    with pytest.raises(TypeError) as info:
        mspcfit.pca(WORKED, k)
    assert str(info.value) == message
    assert traceback.extract_tb(info.tb)[-1].name == "mspcfit.pca"
    assert capfd.readouterr().out == ""


# ---------------------------------------------------------------------------
# Matrices that cannot be fitted.

def stuck_sensor():
    """10,000 x 4 correlated samples, column 2 stuck at 23.7: its mean is not
    23.7 in binary, so its standard deviation is rounding noise, not zero."""
    x = correlated(10_000, 4, 11)
    x[:, 2] = 23.7
    return x


def with_huge_column(column, value):
    x = SMALL.copy()
    x[:, column] = x[:, column] * value
    return x


CONSTANT_2 = "pca: column 2 is constant (zero standard deviation); a fit needs every column to vary"
TOO_LARGE = ("pca: column {} has values too large in magnitude: their squared deviations overflow "
             "double precision; a fit needs values below about 1e154 in magnitude")

LINALG_CASES = [
    ("constant column", with_constant_column(SMALL, 2), CONSTANT_2),
    ("stuck at 23.7", stuck_sensor(), CONSTANT_2),
    ("values of 1e200", with_huge_column(1, 1e200), TOO_LARGE.format(1)),
    ("values of -1e160", with_huge_column(2, -1e160), TOO_LARGE.format(2)),
    ("single row", [[1.0, 2.0, 3.0]], "pca: one row is too few; a fit needs at least two rows"),
    ("no rows", np.zeros((0, 3)), "pca: XMat has no rows; a fit needs at least two rows"),
    ("nan", with_value(SMALL, 5, 1, np.nan), "pca: XMat[5][1] is NaN; a fit needs finite values"),
    ("infinity", with_value(SMALL, 3, 0, np.inf), "pca: XMat[3][0] is infinity; a fit needs finite values"),
    ("-infinity", with_value(SMALL, 8, 2, -np.inf), "pca: XMat[8][2] is -infinity; a fit needs finite values"),
    ("None read as NaN", np.array([[1.0, None], [2.0, 3.0]], dtype=np.float64), "pca: XMat[0][1] is NaN; a fit needs finite values"),
]


@pytest.mark.parametrize("k", [1, 4], ids=["k<=n", "k>n"])
@pytest.mark.parametrize("xmat,message", [c[1:] for c in LINALG_CASES], ids=[c[0] for c in LINALG_CASES])
def test_matrices_that_cannot_be_fitted_raise_linalg_error(capfd, xmat, message, k):
    with pytest.raises(np.linalg.LinAlgError) as info:
        mspcfit.pca(xmat, k)
    assert str(info.value) == message
    frame = traceback.extract_tb(info.tb)[-1]
    assert (frame.name, frame.filename) == ("mspcfit.pca", "fit_call.cpp")
    assert capfd.readouterr().out == ""  # k > n does not hide the failure


def test_stuck_sensor_has_only_rounding_noise_for_a_spread():
    # What makes the stuck column constant: the host's own standard deviation
    # is not zero but lies within the rounding of the column's mean.
    x = stuck_sensor()
    m, eps = x.shape[0], np.finfo(np.float64).eps
    var, mean = x[:, 2].var(), x[:, 2].mean()
    assert 0 < var <= m * eps * var + (m * mean * eps) ** 2
    # and a genuine column is far above that bound
    var0, mean0 = x[:, 0].var(), x[:, 0].mean()
    assert var0 > 1e6 * (m * eps * var0 + (m * mean0 * eps) ** 2)


TEP = TEP / "d00.dat"


@pytest.mark.skipif(not TEP.exists(), reason="no TEP data beside the repository")
@pytest.mark.parametrize("value", [0.24987, 23.7, 0.0, 1e6 + 0.1])
def test_tep_with_a_stuck_first_variable_is_refused(value):
    x = np.loadtxt(str(TEP)).T.copy()  # 500 instants x 52 variables
    x[:, 0] = value
    with pytest.raises(np.linalg.LinAlgError) as info:
        mspcfit.pca(x, 10)
    assert str(info.value) == CONSTANT_2.replace("column 2", "column 0")


def nearly_stuck(spread, seed=5):
    """Column 2 at 23.7 plus or minus `spread`: a small but genuine variation."""
    rng = np.random.default_rng(seed)
    x = correlated(10_000, 4, 11)
    x[:, 2] = 23.7 + spread * rng.choice([-1.0, 1.0], x.shape[0])
    return x


@pytest.mark.parametrize("xmat", [
    nearly_stuck(1e-10), nearly_stuck(1e-9), nearly_stuck(1e-6),
    # tiny values around zero: the bound is relative to the mean
    correlated(2_000, 3, 4) * 1e-150,
], ids=["spread 1e-10", "spread 1e-9", "spread 1e-6", "scale 1e-150"])
def test_small_genuine_spreads_match_the_reference(xmat):
    # The reference centres the standardised data again (np.cov); with a
    # column this close to its rounding the centring moves the covariance's
    # diagonal by up to 4e-4, which the unrounded Q limits show.
    for k in (1, 2):
        assert_document(mspcfit.pca(xmat, k), xmat, k)


def test_large_values_below_the_overflow_give_the_model_of_the_unscaled_ones():
    # Scaling by a power of two is exact: the standardised data, and with them
    # the covariance, the spectrum and the limits, are those of the unscaled data.
    x = correlated(2_000, 3, 4)
    small, large = json.loads(mspcfit.pca(x, 1)), json.loads(mspcfit.pca(x * 2.0**505, 1))
    assert np.abs(x * 2.0**505).max() > 1e152
    for key in ("COV", "featValue", "featVec", "QCUL_95", "QCUL_99", "T2CUL_95", "Kesi_99"):
        assert large[key] == small[key], key


@pytest.mark.parametrize("xmat,error,message", [
    ([], IndexError, "tuple index out of range"),
    ([1.0, 2.0, 3.0], IndexError, "tuple index out of range"),
    (5, IndexError, "tuple index out of range"),
    (np.zeros((3, 2, 2)), ValueError, "too many values to unpack (expected 2)"),
    ([[1, 2], [3, None], [5, 6]], TypeError, "pca: XMat[1][1] is NoneType (None), expected a number"),
    ([[1, 2], [3, 4], [5, 1j]], TypeError, "pca: XMat has elements of dtype complex128, expected numbers"),
    ([["1", "2"], ["3", "4"]], TypeError, "pca: XMat has elements of dtype <U1, expected numbers"),
    ([[b"1", b"2"], [b"3", b"4"]], TypeError, "pca: XMat has elements of dtype |S1, expected numbers"),
    (np.array([["2020-01-01"], ["2020-01-02"]], dtype="datetime64[D]"), TypeError,
     "pca: XMat has elements of dtype datetime64[D], expected numbers"),
    (np.array([[1, "x"], [2, 3]], dtype=object), TypeError, "pca: XMat[0][1] is str ('x'), expected a number"),
    (np.array([[1, 2], [3, 2 + 1j]], dtype=object), TypeError, "pca: XMat[1][1] is complex ((2+1j)), expected a number"),
    (np.array([[[1, None]]], dtype=object), TypeError, "pca: XMat[0][0][1] is NoneType (None), expected a number"),
], ids=["empty", "flat", "scalar", "3-d", "None", "complex", "str", "bytes", "datetime",
        "object str", "object complex", "3-d objects"])
def test_inputs_that_are_no_sample_matrix(xmat, error, message):
    with pytest.raises(error) as info:
        mspcfit.pca(xmat, 1)
    assert type(info.value) is error and str(info.value) == message
    assert traceback.extract_tb(info.tb)[-1].name == "mspcfit.pca"


# ---------------------------------------------------------------------------
# Argument binding.

CALL_WITH_DICT = ctypes.pythonapi.PyObject_Call
CALL_WITH_DICT.restype = ctypes.py_object
CALL_WITH_DICT.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]

BINDING_CASES = [
    ((), {}, "pca() takes exactly 2 positional arguments (0 given)"),
    ((WORKED,), {}, "pca() takes exactly 2 positional arguments (1 given)"),
    ((WORKED, 1, 2), {}, "pca() takes exactly 2 positional arguments (3 given)"),
    ((WORKED, 1, 2), {"k": 1}, "pca() takes exactly 2 positional arguments (3 given)"),
    ((), {"k": 1}, "pca() takes exactly 2 positional arguments (0 given)"),
    ((), {"XMat": WORKED}, "pca() takes exactly 2 positional arguments (1 given)"),
    ((WORKED,), {"j": 1}, "pca() takes exactly 2 positional arguments (1 given)"),
    ((WORKED,), {"k": 1, "j": 2}, "pca() got an unexpected keyword argument 'j'"),
    ((), {"XMat": WORKED, "k": 1, "x": 2}, "pca() got an unexpected keyword argument 'x'"),
    ((WORKED, 1), {"k": 1}, "pca() got multiple values for keyword argument 'k'"),
    ((WORKED,), {"XMat": WORKED, "k": 1}, "pca() got multiple values for keyword argument 'XMat'"),
    ((WORKED,), {"k": 1, 7: 2}, "pca() keywords must be strings"),
]


@pytest.mark.parametrize("args,kwargs,message", BINDING_CASES)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        CALL_WITH_DICT(mspcfit.pca, args, kwargs)
    assert str(info.value) == message
    frame = traceback.extract_tb(info.tb)[-1]
    assert (frame.name, frame.filename) == ("mspcfit.pca", "pca_binding.cpp") and frame.lineno > 0


def test_frames_carry_the_line_of_the_failing_step():
    lines = set()
    for call in (lambda: mspcfit.pca(), lambda: mspcfit.pca([1], 1), lambda: mspcfit.pca(WORKED, 1.5)):
        with pytest.raises(Exception) as info:
            call()
        lines.add(traceback.extract_tb(info.tb)[-1].lineno)
    assert len(lines) == 3


# ---------------------------------------------------------------------------
# Nothing is kept or leaked.

@pytest.mark.parametrize("xmat,k", [
    (SMALL, 2), (SMALL.tolist(), 2), (SMALL, 9), (SMALL, 1.5), (with_constant_column(SMALL, 0), 1),
    ([[1, None], [2, 3]], 1), (SMALL, None), (SMALL, np.int64(12345678)),
], ids=["document", "list", "k>n", "fractional k", "linalg", "type", "None k", "numpy k"])
def test_calls_leave_no_reference_behind(capfd, xmat, k):
    def call():
        try:
            mspcfit.pca(xmat, k)
        except Exception:
            pass
    call()
    before = (sys.getrefcount(xmat), sys.getrefcount(k))
    for _ in range(20):
        call()
    assert (sys.getrefcount(xmat), sys.getrefcount(k)) == before


def test_calls_from_several_threads_give_the_same_documents():
    matrices = [(FLOATS, 2), (INTEGERS, 3), (SMALL, 1), (FLOATS, 9)] * 4
    expected = [mspcfit.pca(x, k) for x, k in matrices]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        got = list(pool.map(lambda case: mspcfit.pca(*case), matrices))
    assert got == expected
