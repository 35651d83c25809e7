"""The numpy/scipy baseline of bench/ and mspcfit.pca write the same document.

The benchmarks compare the speed of the two, which only means something when
both compute the same model. The baseline is first checked on its own against
the hand-computed worked case, then against the module on a few matrices.
"""
import json
import math
import sys

import numpy as np
import pytest
from repo_paths import BENCH

sys.path.insert(0, str(BENCH))
import baseline  # noqa: E402

WORKED = [[1, 1], [2, 3], [3, 2]]

SIGNED_COLUMNS = ("featVec", "selectVec")
UNROUNDED = ("QCUL_95", "QCUL_99")


def correlated(m, n, seed):
    rng = np.random.default_rng(seed)
    latent = rng.standard_normal((m, max(2, n // 2)))
    mixing = rng.standard_normal((latent.shape[1], n))
    noise = 0.3 * rng.standard_normal((m, n))
    return latent @ mixing + noise + rng.uniform(-50, 50, n)


def integer_matrix():
    rng = np.random.default_rng(7)
    return (correlated(40, 4, 7) * 3).astype(np.int64) + rng.integers(0, 3, (40, 4))


def test_baseline_gives_the_worked_case():
    doc = json.loads(baseline.pca(WORKED, 1))
    assert list(doc)[:2] == ["Train_X_min", "Train_X_max"] and len(doc) == 24
    assert doc["Train_X_min"] == [1, 1] and doc["Train_X_max"] == [3, 3]
    assert doc["Train_X_bais_mean"] == [[0.333, 0.333]]
    assert doc["QCUL_95"] == pytest.approx(2.810073, abs=1e-6)
    assert doc["QCUL_99"] == pytest.approx(4.939330, abs=1e-6)
    assert (doc["T2CUL_95"], doc["T2CUL_99"]) == (24.684, 131.337)
    assert (doc["Kesi_95"], doc["Kesi_99"]) == (1.076, 1.005)
    assert doc["QCUL_95_line"] == [1.133, 1.133] and doc["Kesi_99_line"] == [0.472, 0.472]
    assert doc["COV"] == [[1.5, 0.75], [0.75, 1.5]] and doc["featValue"] == [2.25, 0.75]


def test_baseline_prints_and_gives_none_for_too_many_components(capsys):
    assert baseline.pca(WORKED, 3) is None
    assert capsys.readouterr().out == "\n"


@pytest.fixture(scope="module")
def native_pca():
    mspcfit = pytest.importorskip("mspcfit")
    try:
        mspcfit.pca(WORKED, 1)
    except NotImplementedError:
        pytest.skip("mspcfit.pca is not built yet")
    return mspcfit.pca


def assert_close(key, got, want, tol):
    got, want = np.array(got, dtype=float), np.array(want, dtype=float)
    assert got.shape == want.shape, key
    assert np.allclose(got, want, rtol=0, atol=tol, equal_nan=True), (key, got, want)


def align_signs(got, want):
    """Flip each column of `got` to the sign of the same column of `want`."""
    got, want = np.array(got, dtype=float), np.array(want, dtype=float)
    if got.size == 0:
        return got
    signs = np.where(np.sum(got * want, axis=0) < 0, -1.0, 1.0)
    return got * signs


@pytest.mark.parametrize(
    "matrix, k",
    [
        pytest.param(WORKED, 1, id="worked"),
        pytest.param(correlated(300, 8, 1), 3, id="random-300x8"),
        pytest.param(integer_matrix(), 2, id="integers-40x4"),
    ],
)
def test_baseline_and_module_write_the_same_document(native_pca, matrix, k):
    want = json.loads(baseline.pca(matrix, k))
    got = json.loads(native_pca(matrix, k))
    assert list(got) == list(want)
    for key, value in want.items():
        if key == "K":
            assert got[key] == value
        elif key in UNROUNDED:
            assert math.isclose(got[key], value, rel_tol=1e-9), key
        elif key in SIGNED_COLUMNS:
            # a tie in the last rounded digit can flip between solvers
            assert_close(key, align_signs(got[key], value), value, 0.001 + 1e-9)
        else:
            assert_close(key, got[key], value, 0.001 + 1e-9)
    for key in ("Train_X_min", "Train_X_max"):
        assert [type(v) for v in got[key]] == [type(v) for v in want[key]], key
