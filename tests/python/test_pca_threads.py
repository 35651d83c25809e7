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
