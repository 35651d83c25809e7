"""Reference and memory leaks of mspcmon's native calls, success and failure
paths alike (buffers held by a call must be released on every path). The
measure is that of leak_measure.py."""
import numpy as np
import pytest

import mspcmon
from mspcmon import _core
from leak_measure import RSS_BOUND, leaks, measure

WARMUP_CALLS = 4000
# Calls per measured run: more than the module's leak test's, because the block count
# of a long suite drifts by a few dozen blocks a run whatever is called (the
# caches of the packages that earlier tests loaded), and a real leak of one
# block a call must stand above that.
CALLS = 300
RNG = np.random.RandomState(3)
X = RNG.randn(40, 4) @ RNG.randn(4, 4)
MODEL = mspcmon.fit(X, 2)
GAPS = X.copy()
GAPS[[2, 5], [1, 3]] = np.nan
INFINITE = X.copy()
INFINITE[7, 0] = np.inf


def bad_size_score():
    # Fresh arrays every call: a buffer left held would keep them alive.
    out = np.empty(40)
    _core.score(MODEL._native, X.copy(), 39, out, out, out, out, np.empty(40, dtype=np.uint8))


def expect(error, call):
    def checked():
        with pytest.raises(error):
            call()
    return checked


CASES = [
    ("fit", lambda: mspcmon.fit(X, 2)),
    ("fit linalg error", expect(np.linalg.LinAlgError, lambda: mspcmon.fit(X[:1], 1))),
    ("fit type error", expect(TypeError, lambda: mspcmon.fit([[1, None], [2, 3]], 1))),
    ("fit k > n", expect(ValueError, lambda: mspcmon.fit(X, 5))),
    ("score", lambda: MODEL.score(X)),
    ("score with gaps", lambda: MODEL.score(GAPS)),
    ("score infinite", expect(ValueError, lambda: MODEL.score(INFINITE))),
    ("contributions", lambda: MODEL.contributions(GAPS, "phi", "classical")),
    ("native bad size", expect(ValueError, bad_size_score)),
    ("native bad index", expect(ValueError, lambda: _core.contributions(
        MODEL._native, X.copy(), 40, "SPE", "rbc", "99", np.empty((40, 4))))),
    ("from_document", lambda: mspcmon.from_document(MODEL.document())),
]


@pytest.fixture(scope="module")
def warmed_up():
    """The host's packages fill caches over the first couple of thousand
    fits (the numpy conversions of the model's arrays): the block count
    rises by some hundreds and then stays; they are filled once here, before
    any case is measured."""
    for _ in range(WARMUP_CALLS):
        mspcmon.fit(X, 2)
        MODEL.score(GAPS)


@pytest.mark.parametrize("case,call", CASES, ids=[c[0] for c in CASES])
def test_no_leak(warmed_up, case, call):
    name, deltas, rss = measure(call, CALLS)
    assert not leaks(deltas, CALLS), "%s grows by %s (%s)" % (case, deltas, name)
    assert rss < RSS_BOUND
