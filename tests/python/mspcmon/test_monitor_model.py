"""mspcmon.fit and mspcmon.from_document: the same fit and document as
mspcfit.pca, the same refusals, and documents read back with their rounding."""
import json
import math

import numpy as np
import pytest

import mspcfit
import mspcmon
from matrices import with_constant_column, with_value


def plant_like(seed, m, n, latent=2):
    """Correlated rows: `latent` sources mixed into n variables plus noise,
    each variable with its own offset and scale."""
    rng = np.random.RandomState(seed)
    sources = rng.randn(m, latent)
    mixing = rng.randn(latent, n)
    x = sources @ mixing + 0.3 * rng.randn(m, n)
    return x * rng.uniform(0.5, 20.0, n) + rng.uniform(-50, 50, n)


def reference_statistics(x, mean, std, loadings, eigenvalues):
    """T2 and Q by the textbook formulas in numpy."""
    z = (np.asarray(x, dtype=float) - mean) / std
    t = z @ loadings
    return (t ** 2 / eigenvalues).sum(axis=1), ((z - t @ loadings.T) ** 2).sum(axis=1)


# ---------------------------------------------------------------------------
# fit: the document of pca, the model in full precision.

@pytest.mark.parametrize("seed,m,n,k", [
    (1, 40, 3, 1), (2, 200, 8, 3), (3, 500, 20, 0), (4, 60, 5, 5), (5, 7, 4, 2),
], ids=["small", "medium", "k=0", "k=n", "few rows"])
def test_document_is_the_text_of_pca(seed, m, n, k):
    x = plant_like(seed, m, n)
    assert mspcmon.fit(x, k).document() == mspcfit.pca(x, k)


@pytest.mark.parametrize("xmat", [
    [[1, 1], [2, 3], [3, 2]],
    np.array([[1, 5], [2, 3], [3, 2], [7, 1]], dtype=np.int32),
    [[True, 1.5], [False, 2.5], [True, 0.5]],
], ids=["worked list", "int32", "bool column"])
def test_document_of_other_element_kinds(xmat):
    assert mspcmon.fit(xmat, 1).document() == mspcfit.pca(xmat, 1)


def test_worked_case_attributes():
    model = mspcmon.fit([[1, 1], [2, 3], [3, 2]], 1)
    assert (model.k, model.n_variables) == (1, 2)
    np.testing.assert_allclose(model.mean, [2, 2])
    np.testing.assert_allclose(model.std, [math.sqrt(2 / 3)] * 2)
    np.testing.assert_allclose(np.abs(model.loadings), [[math.sqrt(0.5)]] * 2)
    np.testing.assert_allclose(model.eigenvalues, [2.25])
    limits = model.limits
    assert set(limits) == {"T2", "Q", "phi"}
    np.testing.assert_allclose([limits["Q"]["95"], limits["Q"]["99"]], [2.810073, 4.939330],
                               rtol=1e-6)
    np.testing.assert_allclose([limits["T2"]["95"], limits["T2"]["99"]],
                               [24.683761, 131.336683], rtol=1e-6)
    np.testing.assert_allclose([limits["phi"]["95"], limits["phi"]["99"]],
                               [1.075671, 1.004537], rtol=1e-5)


def test_attributes_are_read_only():
    model = mspcmon.fit(plant_like(6, 50, 4), 2)
    for name in ("k", "n_variables", "mean", "std", "loadings", "eigenvalues", "limits"):
        with pytest.raises(AttributeError):
            setattr(model, name, 1)
    for name in ("mean", "std", "loadings", "eigenvalues"):
        with pytest.raises(ValueError):
            getattr(model, name)[0] = 1.0
    model.limits["Q"]["99"] = 0.0  # a copy: the model keeps its own
    assert model.limits["Q"]["99"] > 0


def test_k_equal_to_n_has_no_q_limit_and_eigenvalues_of_the_covariance():
    x = plant_like(7, 80, 4)
    model = mspcmon.fit(x, 4)
    assert model.limits["Q"] == {"95": None, "99": None}
    z = (x - x.mean(0)) / x.std(0)
    np.testing.assert_allclose(model.eigenvalues, np.linalg.eigvalsh(np.cov(z.T))[::-1],
                               rtol=1e-10)


def mspcmon_message(message):
    return message.replace("pca: XMat", "fit: X").replace("pca: ", "fit: ")


SMALL = plant_like(8, 12, 3)


@pytest.mark.parametrize("xmat,k", [
    (with_constant_column(SMALL, 2), 1), ([[1.0, 2.0, 3.0]], 1), (np.zeros((0, 3)), 1),
    (with_value(SMALL, 5, 1, np.nan), 1), (with_value(SMALL, 3, 0, np.inf), 2), (with_value(SMALL, 8, 2, -np.inf), 1),
    ([], 1), ([1.0, 2.0], 1), (np.zeros((3, 2, 2)), 1), ([[1, 2], [3, None], [5, 6]], 1),
    ([[1, 2], [3, 4], [5, 1j]], 1), ([["1", "2"], ["3", "4"]], 1),
    (np.array([[1, "x"], [2, 3]], dtype=object), 1), (SMALL, 1.5), (SMALL, "2"), (SMALL, None),
], ids=["constant", "one row", "no rows", "nan", "inf", "-inf", "empty", "flat", "3-d", "None",
        "complex", "str", "object str", "fractional k", "str k", "None k"])
def test_the_same_refusals_as_pca(xmat, k):
    with pytest.raises(Exception) as expected:
        mspcfit.pca(xmat, k)
    with pytest.raises(Exception) as got:
        mspcmon.fit(xmat, k)
    assert type(got.value) is type(expected.value)
    assert str(got.value) == mspcmon_message(str(expected.value))


@pytest.mark.parametrize("k,fragment", [(4, "exceeds"), (-1, "negative")])
def test_component_counts_that_give_no_monitoring_model(capfd, k, fragment):
    with pytest.raises(ValueError, match=fragment):
        mspcmon.fit(SMALL, k)
    assert capfd.readouterr().out == ""  # unlike pca, no empty line


# ---------------------------------------------------------------------------
# from_document: documents of pca and main, refusals.

def test_document_model_matches_the_rounded_members():
    x = plant_like(9, 300, 6)
    text = mspcfit.pca(x, 2)
    doc = json.loads(text)
    for model in (mspcmon.from_document(text), mspcmon.from_document(doc)):
        np.testing.assert_array_equal(model.mean, doc["Train_X_mean"])
        np.testing.assert_array_equal(model.std, doc["Train_X_std"])
        np.testing.assert_array_equal(model.loadings, doc["selectVec"])
        np.testing.assert_array_equal(model.eigenvalues, doc["featValue"][:2])
        assert model.limits["Q"] == {"95": doc["QCUL_95"], "99": doc["QCUL_99"]}
        assert model.limits["T2"] == {"95": doc["T2CUL_95"], "99": doc["T2CUL_99"]}
        assert model.limits["phi"] == {"95": doc["Kesi_95"], "99": doc["Kesi_99"]}
    assert mspcmon.from_document(text).document() == text


def test_document_model_scores_close_to_the_full_precision_model():
    x = plant_like(10, 400, 8, latent=3)
    full = mspcmon.fit(x, 3)
    read = mspcmon.from_document(full.document())
    fresh = plant_like(11, 200, 8, latent=3)
    a, b = full.score(fresh), read.score(fresh)
    for name in ("T2", "Q"):
        relative = np.abs(a[name] - b[name]) / a[name]
        assert np.median(relative) < 0.01 and relative.max() < 0.05, name


def test_no_limit_of_main_and_nan_of_pca():
    x = plant_like(12, 50, 3)
    text = mspcfit.pca(x, 3)  # k = n: no Q limit, no combined-index limit
    assert "NaN" in text
    for doc in (text, text.replace("NaN", "-1")):
        model = mspcmon.from_document(doc)
        assert model.limits["Q"] == {"95": None, "99": None}
        assert model.limits["phi"] == {"95": None, "99": None}
        assert model.limits["T2"]["99"] > 0
        alarms = model.alarms(x * 100)
        assert not alarms["Q"].any() and not alarms["phi"].any()


def modified(member, value):
    doc = json.loads(mspcfit.pca(plant_like(13, 60, 4), 2))
    if value is KeyError:
        del doc[member]
    else:
        doc[member] = value(doc[member]) if callable(value) else value
    return doc


def set_at(index, value):
    def change(values):
        values = list(values)
        values[index] = value
        return values
    return change


@pytest.mark.parametrize("doc,fragment", [
    (modified("Train_X_std", KeyError), "no member 'Train_X_std'"),
    (modified("selectVec", KeyError), "no member 'selectVec'"),
    (modified("QCUL_99", KeyError), "no member 'QCUL_99'"),
    (modified("Train_X_std", lambda v: v[:3]), "'Train_X_std' has 3 values, expected 4"),
    (modified("featValue", lambda v: v + [0.1]), "'featValue' has 5 values, expected 4"),
    (modified("selectVec", lambda v: v[:3]), "'selectVec' must be a list of 4 rows"),
    (modified("selectVec", set_at(1, [0.5])), "'selectVec': row 1 (variable 1)"),
    (modified("COV", set_at(3, [1, 2])), "'COV': row 3 (variable 3)"),
    (modified("Train_X_mean", set_at(2, "x")), "'Train_X_mean' must be a list of numbers"),
    (modified("Train_X_std", set_at(2, 0.0)), "'Train_X_std' is 0.0 for variable 2"),
    (modified("featValue", set_at(1, 0.0)), "'featValue' is 0.0 for retained component 1"),
    (modified("Train_X_mean", set_at(0, float("nan"))), "'Train_X_mean' is not finite for variable 0"),
    (modified("T2CUL_95", "big"), "'T2CUL_95' must be a number"),
    (modified("K", 3), "'K' is 3 but 'selectVec' has 2 columns"),
    ([{"CleanOrNot": False}], "must be a JSON object"),
    ("{not json", "not JSON text"),
    (modified("selectVec", lambda v: [row + [0.1, 0.2, 0.3] for row in v]),
     "'selectVec' has 5 columns (components), more than its 4 rows"),
    (modified("Train_X_mean", set_at(0, 1e308)),
     "'Train_X_mean' is 1e+308 for variable 0, outside its training range"),
    (modified("Train_X_mean", set_at(3, -1e4)), "'Train_X_mean' is -10000.0 for variable 3"),
    (modified("Train_X_min", set_at(1, -1e200)), "'Train_X_std' is"),
    (modified("Train_X_max", set_at(2, float("inf"))), "'Train_X_max' is not finite for "
                                                        "variable 2"),
], ids=["no std", "no loadings", "no limit", "short std", "long eigenvalues", "short loadings",
        "ragged loadings", "ragged cov", "text mean", "zero std", "zero eigenvalue", "nan mean",
        "text limit", "K mismatch", "failure result", "bad text", "k above n", "mean 1e308",
        "mean outside range", "range beyond the doubles", "infinite max"])
def test_refused_documents_name_member_and_variable(doc, fragment):
    with pytest.raises(ValueError) as info:
        mspcmon.from_document(doc)
    assert fragment in str(info.value)


def test_rounded_zero_refusals_point_to_fit():
    x = plant_like(14, 60, 3)
    x[:, 1] = x[:, 1] * 1e-5  # std far below 0.0005
    with pytest.raises(ValueError, match=r"variable 1.*mspcmon\.fit"):
        mspcmon.from_document(mspcfit.pca(x, 1))
    assert mspcmon.fit(x, 1).score(x)["T2"].shape == (60,)


def test_clearmain_members_are_ignored():
    doc = modified("K", 2)
    doc.update({"BeforeCleanSamNum": 70, "AfterCleanSamNum": 60, "CleanOrNot": True})
    assert mspcmon.from_document(doc).k == 2
