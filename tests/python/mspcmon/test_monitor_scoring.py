"""Model.score, alarms, contributions, missing values, false-alarm rates and
calibrated limits, against numpy formulas and the properties that define them."""
import json
import math
import warnings

import numpy as np
import pytest
from scipy.optimize import minimize_scalar

import config
import mspcmon


def plant_like(seed, m, n, latent=2):
    rng = np.random.RandomState(seed)
    x = rng.randn(m, latent) @ rng.randn(latent, n) + 0.3 * rng.randn(m, n)
    return x * rng.uniform(0.5, 20.0, n) + rng.uniform(-50, 50, n)


ROWS = plant_like(1, 700, 6)
TRAIN = ROWS[:400]
MODEL = mspcmon.fit(TRAIN, 2)
# Further rows of the same plant, spread wider: some beyond the limits.
FRESH = TRAIN.mean(axis=0) + 1.3 * (ROWS[400:] - TRAIN.mean(axis=0))


def standardised(model, x):
    return (np.asarray(x, dtype=float) - model.mean) / model.std


def quadratic_forms(model, level="99"):
    """The n x n forms of T2, Q and phi, built from the attributes."""
    p, lam = model.loadings, model.eigenvalues
    forms = {"T2": p @ np.diag(1 / lam) @ p.T, "Q": np.eye(p.shape[0]) - p @ p.T}
    limits = model.limits
    forms["phi"] = forms["Q"] / limits["Q"][level] + forms["T2"] / limits["T2"][level]
    return forms


# ---------------------------------------------------------------------------
# score and alarms

def test_score_matches_the_formulas():
    stats = MODEL.score(FRESH)
    z = standardised(MODEL, FRESH)
    t = z @ MODEL.loadings
    t2 = (t ** 2 / MODEL.eigenvalues).sum(axis=1)
    q = ((z - t @ MODEL.loadings.T) ** 2).sum(axis=1)
    np.testing.assert_allclose(stats["T2"], t2, rtol=1e-12)
    np.testing.assert_allclose(stats["Q"], q, rtol=1e-10)
    limits = MODEL.limits
    for level in ("95", "99"):
        np.testing.assert_allclose(
            stats["phi" + level], q / limits["Q"][level] + t2 / limits["T2"][level], rtol=1e-10)
    assert stats["T2"].dtype == np.float64 and stats["estimated"].dtype == np.bool_
    assert not stats["estimated"].any()


@pytest.mark.parametrize("level", ["95", "99"])
def test_alarms_are_the_rows_over_the_limits(level):
    stats, alarms = MODEL.score(FRESH), MODEL.alarms(FRESH, level=level)
    limits = MODEL.limits
    np.testing.assert_array_equal(alarms["T2"], stats["T2"] > limits["T2"][level])
    np.testing.assert_array_equal(alarms["Q"], stats["Q"] > limits["Q"][level])
    np.testing.assert_array_equal(alarms["phi"], stats["phi" + level] > limits["phi"][level])
    assert 0 < alarms["Q"].sum() < len(FRESH)


def test_every_thread_count_gives_the_same_bits(monkeypatch):
    big = plant_like(3, 60000, 6)  # several slices of rows
    big[[5, 30000, 59999], [1, 2, 0]] = np.nan
    results = []
    for threads in (1, 3, 0):
        monkeypatch.setattr(config, "_THREADS", threads, raising=False)
        results.append((MODEL.score(big), MODEL.contributions(big, "phi")))
    for stats, contributions in results[1:]:
        for name in ("T2", "Q", "phi95", "phi99", "estimated"):
            np.testing.assert_array_equal(stats[name], results[0][0][name])
        np.testing.assert_array_equal(contributions, results[0][1])


@pytest.mark.parametrize("x,fragment", [
    (np.zeros((3, 5)), "X has 5 columns, expected 6"),
    (np.zeros((2, 3, 6)), "X has 3 dimensions"),
    ([["a"] * 6], "matrix of numbers"),
], ids=["columns", "3-d", "text"])
def test_refused_rows(x, fragment):
    with pytest.raises(ValueError, match=fragment):
        MODEL.score(x)


def test_an_infinite_value_is_named():
    x = FRESH[:10].copy()
    x[7, 4] = -np.inf
    x[8, 1] = np.inf
    with pytest.raises(ValueError, match=r"X\[7\]\[4\] is infinite"):
        MODEL.score(x)


def test_one_row_and_no_rows():
    assert MODEL.score(FRESH[0])["T2"].shape == (1,)
    assert MODEL.score(np.zeros((0, 6)))["Q"].shape == (0,)


# ---------------------------------------------------------------------------
# contributions

@pytest.mark.parametrize("index,statistic", [("T2", "T2"), ("Q", "Q"), ("phi", "phi99")])
def test_classical_contributions_add_up_to_the_index(index, statistic):
    contributions = MODEL.contributions(FRESH, index=index, method="classical")
    assert contributions.shape == FRESH.shape and (contributions >= 0).all()
    np.testing.assert_allclose(contributions.sum(axis=1), MODEL.score(FRESH)[statistic],
                               rtol=1e-9)


def test_classical_q_contributions_are_the_squared_residuals():
    z = standardised(MODEL, FRESH)
    e = z - z @ MODEL.loadings @ MODEL.loadings.T
    np.testing.assert_allclose(MODEL.contributions(FRESH, "Q", "classical"), e ** 2,
                               rtol=1e-9, atol=1e-14)


@pytest.mark.parametrize("level", ["95", "99"])
@pytest.mark.parametrize("index", ["T2", "Q", "phi"])
def test_rbc_is_the_drop_of_the_index_by_reconstruction(index, level):
    """RBC_i = index(z) - min_f index(z - f xi_i), the minimum found numerically."""
    form = quadratic_forms(MODEL, level)[index]
    rbc = MODEL.contributions(FRESH[:8], index=index, method="rbc", level=level)
    for row, z in enumerate(standardised(MODEL, FRESH[:8])):
        value = z @ form @ z
        for i in range(z.shape[0]):
            direction = np.zeros_like(z)
            direction[i] = 1.0
            best = minimize_scalar(lambda f: (z - f * direction) @ form @ (z - f * direction))
            assert rbc[row, i] == pytest.approx(value - best.fun, rel=1e-6, abs=1e-9)


def hand_document():
    """Three variables, one component along (1, 1, 0) / sqrt(2), eigenvalue
    2; mean 0 and std 1, so that z = x; Q limit 3 and T2 limit 5 at 99 %."""
    r = math.sqrt(0.5)
    return {
        "Train_X_mean": [0.0, 0.0, 0.0], "Train_X_std": [1.0, 1.0, 1.0],
        "QCUL_95": 2.0, "QCUL_99": 3.0, "T2CUL_95": 4.0, "T2CUL_99": 5.0,
        "Kesi_95": 1.0, "Kesi_99": 1.2,
        "COV": [[1.5, 0.5, 0.0], [0.5, 1.5, 0.0], [0.0, 0.0, 1.0]],
        "K": 1, "featValue": [2.0, 1.0, 1.0], "selectVec": [[r], [r], [0.0]],
    }


def test_three_variables_by_hand():
    model = mspcmon.from_document(hand_document())
    z = [[1.0, 0.0, 2.0]]
    # t = 1/sqrt(2), T2 = t^2 / 2 = 0.25; e = (0.5, -0.5, 2), Q = 4.5.
    stats = model.score(z)
    assert stats["T2"][0] == pytest.approx(0.25) and stats["Q"][0] == pytest.approx(4.5)
    assert stats["phi99"][0] == pytest.approx(4.5 / 3 + 0.25 / 5)
    # Q: M = I - P P^T = [[.5, -.5, 0], [-.5, .5, 0], [0, 0, 1]], M z = (.5, -.5, 2).
    np.testing.assert_allclose(model.contributions(z, "Q", "rbc")[0], [0.5, 0.5, 4.0])
    np.testing.assert_allclose(model.contributions(z, "Q", "classical")[0], [0.25, 0.25, 4.0])
    # T2: D = P P^T / 2, D z = (.25, .25, 0), D_ii = (.25, .25, 0): the third
    # variable is outside the model, its RBC is 0 / 0.
    t2 = model.contributions(z, "T2", "rbc")[0]
    np.testing.assert_allclose(t2[:2], [0.25, 0.25])
    assert math.isnan(t2[2])
    np.testing.assert_allclose(model.contributions(z, "T2", "classical")[0],
                               [0.125, 0.125, 0.0], atol=1e-15)
    # phi at 99 %: M = M_Q / 3 + D / 5, M z = (.5/3 + .05, -.5/3 + .05, 2/3),
    # M_ii = (.5/3 + .05, .5/3 + .05, 1/3).
    mz = np.array([0.5 / 3 + 0.05, -0.5 / 3 + 0.05, 2 / 3])
    diagonal = np.array([0.5 / 3 + 0.05, 0.5 / 3 + 0.05, 1 / 3])
    np.testing.assert_allclose(model.contributions(z, "phi", "rbc")[0], mz ** 2 / diagonal)


@pytest.mark.parametrize("kwargs,fragment", [
    ({"index": "SPE"}, "index is 'SPE'"),
    ({"method": "partial"}, "method is 'partial'"),
    ({"level": "90"}, "level is '90'"),
])
def test_contribution_arguments_are_checked(kwargs, fragment):
    with pytest.raises(ValueError, match=fragment):
        MODEL.contributions(FRESH[:3], **kwargs)


def test_phi_contributions_need_both_limits():
    x = plant_like(4, 50, 3)
    model = quiet_fit(x, 3)  # no Q limit
    with pytest.raises(ValueError, match="no Q or T2 limit"):
        model.contributions(x, "phi")
    assert model.contributions(x, "T2").shape == (50, 3)


# ---------------------------------------------------------------------------
# Rows with missing values: trimmed score regression.

def trimmed_score_regression(model, z, cov):
    """t = Lambda P_o^T P_o (P_o^T S_oo P_o)^-1 P_o^T z_o in numpy."""
    observed = ~np.isnan(z)
    p_o, z_o = model.loadings[observed], z[observed]
    s_oo = cov[np.ix_(observed, observed)]
    inner = np.linalg.pinv(p_o.T @ s_oo @ p_o)
    t = np.diag(model.eigenvalues) @ p_o.T @ p_o @ inner @ p_o.T @ z_o
    return t, ((z_o - p_o @ t) ** 2).sum()


@pytest.mark.parametrize("missing", [[1], [0, 4], [0, 1, 2, 3, 4]],
                         ids=["one", "two", "all but one"])
def test_rows_with_gaps_are_estimated_by_trimmed_score_regression(missing):
    cov = np.cov(standardised(MODEL, TRAIN).T)  # the model's covariance
    x = FRESH[:20].copy()
    x[3, missing] = np.nan
    x[11, missing] = np.nan
    stats = MODEL.score(x)
    complete = MODEL.score(np.delete(FRESH[:20], [3, 11], axis=0))
    for row in (3, 11):
        t, q = trimmed_score_regression(MODEL, standardised(MODEL, x[row]), cov)
        assert stats["T2"][row] == pytest.approx((t ** 2 / MODEL.eigenvalues).sum(), rel=1e-8)
        assert stats["Q"][row] == pytest.approx(q, rel=1e-8, abs=1e-12)
    np.testing.assert_array_equal(np.flatnonzero(stats["estimated"]), [3, 11])
    np.testing.assert_array_equal(np.delete(stats["T2"], [3, 11]), complete["T2"])


def test_a_gap_in_a_row_in_the_model_plane_changes_little():
    """A row that the model explains exactly keeps nearly its scores when
    one variable is missing (the regression shrinks a little), and its
    residual stays far below that of normal rows."""
    rng = np.random.RandomState(5)
    t = rng.randn(5, 2) * np.sqrt(MODEL.eigenvalues)
    x = (t @ MODEL.loadings.T) * MODEL.std + MODEL.mean
    gapped = x.copy()
    gapped[:, 2] = np.nan
    a, b = MODEL.score(x), MODEL.score(gapped)
    np.testing.assert_allclose(b["T2"], a["T2"], rtol=0.05)
    assert (b["Q"] < 0.05 * np.median(MODEL.score(TRAIN)["Q"])).all()


def test_a_row_with_no_value_gives_nan():
    x = FRESH[:3].copy()
    x[1] = np.nan
    stats = MODEL.score(x)
    for name in ("T2", "Q", "phi95", "phi99"):
        assert math.isnan(stats[name][1]) and not math.isnan(stats[name][0])
    assert stats["estimated"].tolist() == [False, True, False]
    assert np.isnan(MODEL.contributions(x, "Q")[1]).all()
    assert not MODEL.alarms(x)["Q"][1]


def test_contributions_of_a_gap_row_are_nan_at_the_gap():
    x = FRESH[:4].copy()
    x[2, 3] = np.nan
    for method in ("rbc", "classical"):
        c = MODEL.contributions(x, "T2", method)
        assert math.isnan(c[2, 3]) and np.isfinite(np.delete(c[2], 3)).all()
        assert np.isfinite(c[[0, 1, 3]]).all()


# ---------------------------------------------------------------------------
# False-alarm rates and calibrated limits.

def test_false_alarm_rate_is_the_share_over_each_limit():
    rates = MODEL.false_alarm_rate(FRESH)
    stats = MODEL.score(FRESH)
    limits = MODEL.limits
    for level in ("95", "99"):
        assert rates["T2"][level] == np.mean(stats["T2"] > limits["T2"][level])
        assert rates["Q"][level] == np.mean(stats["Q"] > limits["Q"][level])
        assert rates["phi"][level] == np.mean(stats["phi" + level] > limits["phi"][level])


def gaussian_rows(model, m, seed):
    """Rows drawn from a distribution whose T2 and Q are not the ones the
    document's limits assume: heavy-tailed residuals."""
    rng = np.random.RandomState(seed)
    n, k = model.n_variables, model.k
    t = rng.randn(m, k) * np.sqrt(model.eigenvalues)
    residual = rng.standard_t(4, size=(m, n)) * 0.4
    residual -= residual @ model.loadings @ model.loadings.T
    return (t @ model.loadings.T + residual) * model.std + model.mean


def test_calibrated_limits_hold_on_further_normal_data():
    calibrated = MODEL.calibrate(gaussian_rows(MODEL, 5000, 6))
    rates = calibrated.false_alarm_rate(gaussian_rows(MODEL, 50000, 7))
    for index in ("T2", "Q", "phi"):
        assert abs(rates[index]["99"] - 0.01) < 0.005, index
        assert abs(rates[index]["95"] - 0.05) < 0.01, index
    assert calibrated.calibrated and not MODEL.calibrated
    assert calibrated.document() == MODEL.document()  # the document's limits stay


def test_calibrated_limit_covers_the_calibration_rows():
    rows = gaussian_rows(MODEL, 299, 8)
    q = np.sort(MODEL.score(rows)["Q"])
    calibrated = MODEL.calibrate(rows)
    # rank ceil(0.99 * 300) = 297 of 299: two rows above it, 297 at or below.
    assert calibrated.limits["Q"]["99"] == q[296]
    assert calibrated.limits["Q"]["95"] == q[284]  # ceil(0.95 * 300) = 285


def test_calibration_needs_enough_rows():
    with pytest.raises(ValueError, match="at least 99 scored rows"):
        MODEL.calibrate(FRESH[:98])
    assert MODEL.calibrate(FRESH[:99]).limits["Q"]["99"] == MODEL.score(FRESH[:99])["Q"].max()


def test_limits_file_round_trip(tmp_path):
    calibrated = MODEL.calibrate(FRESH)
    path = tmp_path / "limits.json"
    calibrated.write_limits(str(path))
    limits = json.loads(path.read_text())
    assert limits["kind"] == "mspcmon.limits" and limits["calibration_rows"] == len(FRESH)
    assert "QCUL_99" not in limits
    for source in (path.read_text(), limits):
        read = mspcmon.from_document(MODEL.document(), limits=source)
        assert read.limits == calibrated.limits and read.calibrated
    doc = json.loads(MODEL.document())
    assert doc["QCUL_99"] == MODEL.limits["Q"]["99"]  # untouched


@pytest.mark.parametrize("change,fragment", [
    (lambda limits: limits.update(kind="other"), "kind"),
    (lambda limits: limits.update(k=3), "k = 3"),
    (lambda limits: limits["Q"].update({"99": -2}), "Q limit at 99"),
    (lambda limits: limits.pop("phi"), "no member 'phi'"),
])
def test_refused_limits_files(change, fragment):
    limits = json.loads(MODEL.calibrate(FRESH).limits_json())
    change(limits)
    with pytest.raises(ValueError, match=fragment):
        mspcmon.from_document(MODEL.document(), limits=limits)


# ---------------------------------------------------------------------------
# Models at the edges: k = 0 (no T2) and k = n (no Q).

def quiet_fit(x, k):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", mspcmon.MissingStatisticWarning)
        return mspcmon.fit(x, k)


def quietly(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", mspcmon.MissingStatisticWarning)
        warnings.simplefilter("error", RuntimeWarning)
        return call()


def zero_component_models():
    fitted = quiet_fit(TRAIN, 0)
    return [fitted, quietly(lambda: mspcmon.from_document(fitted.document()))]


@pytest.mark.parametrize("missing", [[1], [0, 2, 3, 4, 5], [0, 1, 2, 3, 4, 5]],
                         ids=["one gap", "one present", "none present"])
@pytest.mark.parametrize("which", [0, 1], ids=["fitted", "from document"])
def test_zero_components_score_gap_rows_from_the_present_variables(missing, which):
    model = zero_component_models()[which]
    rows = FRESH[:3].copy()
    rows[0, missing] = np.nan
    stats = quietly(lambda: model.score(rows))
    z = standardised(model, rows)
    expected_q = np.nansum(z ** 2, axis=1)
    if len(missing) == rows.shape[1]:
        assert math.isnan(stats["Q"][0]) and math.isnan(stats["T2"][0])
    else:
        assert stats["T2"][0] == 0.0
        assert stats["Q"][0] == pytest.approx(expected_q[0], rel=1e-12)
    np.testing.assert_allclose(stats["Q"][1:], expected_q[1:], rtol=1e-12)
    assert stats["estimated"].tolist() == [True, False, False]
    # With M = I the Q RBC of a present variable is its z_j^2.
    rbc = quietly(lambda: model.contributions(rows, "Q"))
    np.testing.assert_allclose(rbc, np.where(np.isnan(z), np.nan, z ** 2), rtol=1e-12)


# Eight variables whose document at k = 7 has a variable with 1 - |P_j|^2
# below 0 from the three decimals of the loadings.
EDGE_TRAIN = plant_like(0, 300, 8)
EDGE_FRESH = plant_like(50, 200, 8)


def rounded_document_model(k):
    """A model read back from its document: loadings with three decimals."""
    return quietly(lambda: mspcmon.from_document(quiet_fit(EDGE_TRAIN, k).document()))


def test_rounding_of_a_document_turns_a_diagonal_negative():
    """The case the tolerance is for."""
    p = rounded_document_model(7).loadings
    assert (1 - (p ** 2).sum(axis=1)).min() < -0.0004


@pytest.mark.parametrize("model,rounding", [
    (quiet_fit(EDGE_TRAIN, 8), 0.0), (quiet_fit(EDGE_TRAIN, 7), 0.0),
    (rounded_document_model(8), 0.0005), (rounded_document_model(7), 0.0005),
    (rounded_document_model(2), 0.0005),
], ids=["fitted k=n", "fitted k=n-1", "document k=n", "document k=n-1", "document k=2"])
@pytest.mark.parametrize("index", ["Q", "phi"])
def test_an_rbc_is_never_negative_nor_made_of_rounding(model, rounding, index):
    if index == "phi" and not model.has_q:
        pytest.skip("the combined index needs a Q limit")
    rbc = quietly(lambda: model.contributions(EDGE_FRESH, index))
    assert not np.isinf(rbc).any()
    assert (rbc[~np.isnan(rbc)] >= 0).all()
    p = model.loadings
    form = np.eye(8) - p @ p.T if index == "Q" else quadratic_forms(model)[index]
    if not model.has_q:  # 1 - |P_j|^2 is rounding alone: no Q RBC at all
        assert np.isnan(rbc).all()
        return
    # A residual diagonal within what rounding can move it is left out.
    residual_diagonal = 1 - (p ** 2).sum(axis=1)
    doubtful = residual_diagonal <= (2 * rounding * np.abs(p).sum(axis=1)
                                     + p.shape[1] * rounding ** 2 + 1e-12)
    if index == "Q":
        assert np.isnan(rbc[:, doubtful]).all()
    # Elsewhere the RBC is the formula's.
    z = standardised(model, EDGE_FRESH)
    clear = ~np.isnan(rbc[0])
    assert clear.sum() >= 2
    np.testing.assert_allclose(rbc[:, clear], ((z @ form) ** 2 / np.diag(form))[:, clear],
                               rtol=1e-9)


@pytest.mark.parametrize("k,missing", [(0, "T2"), (6, "Q")], ids=["k=0", "k=n"])
def test_calibrate_keeps_no_limit_for_a_statistic_the_model_lacks(k, missing, tmp_path):
    model = quiet_fit(TRAIN, k)
    calibrated = quietly(lambda: model.calibrate(FRESH))
    present = "Q" if missing == "T2" else "T2"
    assert calibrated.limits[missing] == {"95": None, "99": None}
    assert calibrated.limits["phi"] == {"95": None, "99": None}
    stats = quietly(lambda: model.score(FRESH))
    expected = np.sort(stats[present])[int(math.ceil(0.99 * (len(FRESH) + 1))) - 1]
    assert calibrated.limits[present]["99"] == expected
    for text in (calibrated.limits_json(), calibrated.companion_json()):
        read = quietly(lambda: mspcmon.from_document(model.document(), limits=text))
        assert read.limits == calibrated.limits
    rates = quietly(lambda: calibrated.false_alarm_rate(FRESH))
    assert all(math.isnan(rates[index][level]) for index in (missing, "phi")
               for level in ("95", "99"))
    assert not quietly(lambda: calibrated.alarms(FRESH))[missing].any()


@pytest.mark.parametrize("k,warned", [(0, "no T2"), (6, "no Q"), (2, None)])
def test_fit_and_score_warn_of_a_missing_statistic(k, warned):
    for call in (lambda: mspcmon.fit(TRAIN, k), lambda: MODELS_BY_K[k].score(FRESH[:5])):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            call()
        messages = [str(w.message) for w in caught
                    if issubclass(w.category, mspcmon.MissingStatisticWarning)]
        if warned is None:
            assert messages == []
        else:
            assert len(messages) == 1 and warned in messages[0]


MODELS_BY_K = {k: quiet_fit(TRAIN, k) for k in (0, 2, 6)}


# ---------------------------------------------------------------------------
# The RBC's own control limits.

@pytest.mark.parametrize("level", ["95", "99"])
@pytest.mark.parametrize("index", ["Q", "T2", "phi"])
def test_an_rbc_exceeds_its_limit_on_the_share_of_normal_rows(index, level):
    """Rows drawn from the model's own covariance: each variable's RBC is
    over its limit on 1 - level of them (200,000 rows: the binomial spread
    of the share is 0.0005 at most)."""
    z_train = standardised(MODEL, TRAIN)
    cov = np.cov(z_train.T)
    z = np.random.RandomState(21).multivariate_normal(np.zeros(6), cov, size=200000)
    rows = MODEL.mean + z * MODEL.std
    rbc = MODEL.contributions(rows, index, level=level)
    limits = MODEL.contribution_limits(index, level)
    over = (rbc > limits).mean(axis=0)
    np.testing.assert_allclose(over, 1 - int(level) / 100, atol=0.002)


def test_rbc_limits_where_the_rbc_is_undefined_are_nan():
    model = quiet_fit(EDGE_TRAIN, 8)  # k = n: no residual space
    assert np.isnan(model.contribution_limits("Q")).all()
    assert np.isfinite(model.contribution_limits("T2")).all()
    with pytest.raises(ValueError, match="no Q or T2 limit"):
        model.contribution_limits("phi")
    with pytest.raises(ValueError, match="level is 99"):
        MODEL.contribution_limits("Q", 99)
