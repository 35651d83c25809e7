"""mspcfit.pca and the thread setting config._THREADS: every thread count gives
the same document, the setting is read at each call, bad values are refused
by name."""
import json
import threading

import numpy as np
import pytest

import config
import mspcfit


def correlated(m, n, seed):
    rng = np.random.default_rng(seed)
    mixing = rng.standard_normal((n, n))
    x = rng.standard_normal((m, n)) @ mixing
    return x * np.arange(1, n + 1) + 50.0 * np.arange(n)


# Many row slices and column groups, so that the work is really split.
BIG = correlated(60_000, 19, 5)


def reference_summary(x, k):
    z = (x - x.mean(axis=0)) / x.std(axis=0)
    lam = np.sort(np.linalg.eigvalsh(np.cov(z.T)))[::-1]
    return lam[:k]


@pytest.fixture
def threads_setting(monkeypatch):
    def put(value):
        monkeypatch.setattr(config, "_THREADS", value, raising=False)

    monkeypatch.delattr(config, "_THREADS", raising=False)
    return put


@pytest.mark.parametrize("threads", [1, 2, 3, 16, 0, None])
def test_every_thread_count_gives_the_document_of_one_thread(threads_setting, threads):
    threads_setting(1)
    one = mspcfit.pca(BIG, 4)
    threads_setting(threads)
    assert mspcfit.pca(BIG, 4) == one
    got = json.loads(one)["featValue"][:4]
    assert np.allclose(got, reference_summary(BIG, 4), atol=1e-3)


def test_absent_setting_is_automatic(threads_setting, monkeypatch):
    threads_setting(1)
    one = mspcfit.pca(BIG, 3)
    monkeypatch.delattr(config, "_THREADS")
    assert mspcfit.pca(BIG, 3) == one


def test_no_config_global_is_automatic(threads_setting, monkeypatch):
    threads_setting(1)
    one = mspcfit.pca(BIG, 3)
    monkeypatch.delitem(mspcfit.__dict__, "config")
    assert mspcfit.pca(BIG, 3) == one


@pytest.mark.parametrize(
    "value, error, shown",
    [
        (-1, ValueError, "-1"),
        (1025, ValueError, "1025"),
        (2**70, ValueError, str(2**70)),
        ("4", TypeError, "'4'"),
        (2.0, TypeError, "2.0"),
        (True, TypeError, "True"),
    ],
)
def test_bad_setting_is_refused_by_name(threads_setting, value, error, shown):
    threads_setting(value)
    with pytest.raises(error) as info:
        mspcfit.pca(BIG[:100], 2)
    assert "config._THREADS" in str(info.value) and shown in str(info.value)


def test_two_host_threads_each_get_their_own_model(threads_setting):
    threads_setting(None)
    inputs = [correlated(30_000, 11, seed) for seed in (1, 2)]
    alone = [mspcfit.pca(x, 3) for x in inputs]
    got = [None, None]

    def run(i):
        got[i] = mspcfit.pca(inputs[i], 3)

    workers = [threading.Thread(target=run, args=(i,)) for i in (0, 1)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(timeout=60)
    assert got == alone


# Shapes around the strips that the column statistics are read in (2^15
# values of whole rows: 655 rows of 50 columns, 32768 rows of one column).
@pytest.mark.parametrize("threads", [1, 3, 0])
@pytest.mark.parametrize("m,n", [(2, 3), (4 * 655 + 1, 50), (3 * 32768 + 5, 1)])
def test_column_statistics_around_strips_are_the_hosts(threads_setting, m, n, threads):
    x = correlated(m, n, 3)
    threads_setting(threads)
    doc = json.loads(mspcfit.pca(x, 1))
    assert doc["Train_X_mean"] == np.around(x.mean(axis=0), 3).tolist()
    assert doc["Train_X_min"] == np.around(x.min(axis=0), 3).tolist()
    assert doc["Train_X_max"] == np.around(x.max(axis=0), 3).tolist()


# The later strip holds the earlier row, in a later column.
@pytest.mark.parametrize("threads", [1, 3, 0])
def test_first_non_finite_value_in_row_order_across_strips(threads_setting, threads):
    x = correlated(4 * 655 + 3, 50, 4)
    x[3 * 655 + 10, 2] = np.nan
    x[655 + 7, 40] = np.inf
    threads_setting(threads)
    with pytest.raises(np.linalg.LinAlgError) as info:
        mspcfit.pca(x, 3)
    assert str(info.value) == "pca: XMat[662][40] is infinity; a fit needs finite values"


# A matrix wide enough for the LAPACK path of the eigen-decomposition.
WIDE = correlated(3_000, 150, 8)


@pytest.mark.parametrize("threads", [2, 7, 0])
def test_wide_fits_give_the_document_of_one_thread(threads_setting, threads):
    threads_setting(1)
    one = mspcfit.pca(WIDE, 20)
    threads_setting(threads)
    assert mspcfit.pca(WIDE, 20) == one


# Wide matrices whose covariance is summed in chunks of rows and blocks of
# columns: two rows, one row past a single chunk, a last block of one column;
# the whole document is that of one thread.
@pytest.mark.parametrize("m, n", [(2, 520), (257, 530), (600, 577)])
def test_wide_covariance_is_numpys_for_every_thread_count(threads_setting, m, n):
    assert_covariance_is_numpys_for_every_thread_count(threads_setting, correlated(m, n, 21), 3, (4, 0))


def assert_covariance_is_numpys_for_every_thread_count(threads_setting, x, k, thread_counts):
    """The document's covariance of `x` is numpy's to its three decimals,
    and every count in `thread_counts` writes the document of one thread."""
    threads_setting(1)
    one = mspcfit.pca(x, k)
    z = (x - x.mean(axis=0)) / x.std(axis=0)
    got = np.array(json.loads(one)["COV"])
    assert np.max(np.abs(got - np.round(np.cov(z.T), 3))) <= 0.001 + 1e-9
    for threads in thread_counts:
        threads_setting(threads)
        assert mspcfit.pca(x, k) == one, threads


def openblas_thread_getters():
    """The thread-count getters of the OpenBLAS copies that numpy and scipy
    bring (their own libraries, numpy's with suffixed symbols); empty where
    the wheels hold none."""
    import ctypes
    import glob
    import os

    import numpy
    import scipy
    import scipy.linalg  # noqa: F401  (loads scipy's copy)

    getters = []
    for package, names in ((numpy, ("openblas_get_num_threads64_", "scipy_openblas_get_num_threads64_")),
                           (scipy, ("openblas_get_num_threads", "scipy_openblas_get_num_threads"))):
        folder = os.path.join(os.path.dirname(os.path.dirname(package.__file__)),
                              package.__name__ + ".libs")
        for path in glob.glob(os.path.join(folder, "*openblas*")):
            library = ctypes.CDLL(path)
            for name in names:
                if hasattr(library, name):
                    getters.append((path, getattr(library, name)))
    return getters


def test_numpy_and_scipy_blas_threads_are_left_alone(threads_setting):
    getters = openblas_thread_getters()
    if not getters:
        pytest.skip("numpy and scipy bring no OpenBLAS of their own here")
    before = [get() for _, get in getters]
    for threads in (1, 3):
        threads_setting(threads)
        doc = json.loads(mspcfit.pca(WIDE, 20))
        assert np.allclose(doc["featValue"][:20], reference_summary(WIDE, 20), atol=1e-3)
        # numpy's own BLAS still answers as before, with its own threads
        assert [get() for _, get in getters] == before, [path for path, _ in getters]
    a = np.random.default_rng(1).standard_normal((300, 300))
    assert np.allclose(np.linalg.inv(a) @ a, np.eye(300), atol=1e-8)


# Narrow matrices around the strips of pass one (655 rows of 50 columns, 10922
# of three): two rows, one strip, one strip and a row, many strips, and a
# partial last one. The covariance is numpy's and every thread count writes
# the document of one thread.
@pytest.mark.parametrize("m, n", [(2, 50), (655, 50), (656, 50), (20 * 655 + 17, 50),
                                  (3 * 10922 + 1, 3), (5000, 11)])
def test_narrow_covariance_around_strips_is_numpys_for_every_thread_count(threads_setting, m, n):
    assert_covariance_is_numpys_for_every_thread_count(threads_setting, correlated(m, n, 23), 2,
                                                       (2, 3, 7, 15))


def drifting_and_stuck(m):
    """m x 50 samples: column 0 a slow ramp on a large offset, column 1 stuck
    at 23.7 (not exact in binary) over every strip."""
    x = correlated(m, 50, 29)
    x[:, 0] = 1e6 + 1e-3 * np.arange(m)
    x[:, 1] = 23.7
    return x


@pytest.mark.parametrize("threads", [1, 3, 0])
def test_a_column_stuck_over_many_strips_is_constant(threads_setting, threads):
    threads_setting(threads)
    with pytest.raises(np.linalg.LinAlgError) as info:
        mspcfit.pca(drifting_and_stuck(9 * 655 + 5), 3)
    assert str(info.value) == ("pca: column 1 is constant (zero standard deviation); "
                               "a fit needs every column to vary")


@pytest.mark.parametrize("threads", [1, 3, 0])
def test_a_ramp_on_a_large_offset_keeps_its_spread_over_many_strips(threads_setting, threads):
    x = drifting_and_stuck(9 * 655 + 5)
    # A small genuine spread on the stuck column, far above its rounding.
    x[:, 1] += 1e-9 * np.where(np.arange(x.shape[0]) % 2 == 0, 1.0, -1.0)
    threads_setting(threads)
    doc = json.loads(mspcfit.pca(x, 3))
    # The ramp's population standard deviation, step sqrt((m^2 - 1) / 12).
    m = x.shape[0]
    assert doc["Train_X_std"][0] == round(1e-3 * np.sqrt((m * m - 1) / 12.0), 3)
    assert doc["Train_X_std"][:3] == np.around(x.std(axis=0)[:3], 3).tolist()
    z = (x - x.mean(axis=0)) / x.std(axis=0)
    got = np.array(doc["COV"])
    assert np.max(np.abs(got - np.round(np.cov(z.T), 3))) <= 0.001 + 1e-9
