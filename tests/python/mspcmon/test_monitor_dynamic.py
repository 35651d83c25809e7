"""Dynamic PCA (mspcmon.fit_dynamic): the plain model of the lagged matrix,
scored on the plant's rows with their history, its contributions folded
back onto the plant's variables, its own document."""
import json

import numpy as np
import pytest

import mspcmon
from mspcmon import dynamic_limits, lag_choice, lagging

NAMES = ["a", "b", "c"]


def ar_series(m, coefficients, n=1, seed=0):
    """m rows of n independent autoregressive series x_t = sum_l a_l x_{t-l}
    + e_t (e standard normal), after a burn-in of 500 rows."""
    rng = np.random.RandomState(seed)
    order = len(coefficients)
    x = np.zeros((m + 500 + order, n))
    noise = rng.standard_normal(x.shape)
    for t in range(order, x.shape[0]):
        x[t] = noise[t] + sum(a * x[t - 1 - lag] for lag, a in enumerate(coefficients))
    return x[-m:]


@pytest.fixture(scope="module")
def plant():
    """Three correlated variables driven by an AR(1) factor (a = 0.9)."""
    rng = np.random.RandomState(7)
    factor = ar_series(1500, [0.9], seed=1)[:, 0]
    mixing = np.array([1.0, 0.8, -0.5])
    return np.outer(factor, mixing) + 0.3 * rng.standard_normal((1500, 3))


def hand_lagged(x, lags):
    """The lagged matrix built row by row: instant t, then t-1 of the
    variables lagged at least once, and so on."""
    history = max(lags)
    rows = []
    for t in range(history, x.shape[0]):
        row = []
        for lag in range(history + 1):
            row += [x[t - lag, j] for j in range(x.shape[1]) if lags[j] >= lag]
        rows.append(row)
    return np.array(rows)


@pytest.mark.parametrize("lags", [(0, 0, 0), (1, 1, 1), (2, 2, 2), (2, 0, 1), (0, 3, 0)],
                         ids=["none", "one", "two", "per variable", "one variable"])
def test_the_lagged_matrix_is_the_hand_built_one(lags):
    x = np.arange(30.0).reshape(10, 3) ** 1.5
    np.testing.assert_array_equal(lagging.lagged_matrix(x, lags), hand_lagged(x, lags))
    names = lagging.lagged_names(NAMES, lags)
    assert len(names) == sum(lag + 1 for lag in lags)
    assert names[:3] == tuple(NAMES)


def test_a_matrix_shorter_than_its_history_has_no_lagged_row():
    assert lagging.lagged_matrix(np.ones((2, 3)), (3, 3, 3)).shape == (0, 12)


def test_no_lag_is_the_plain_model(plant):
    dynamic = mspcmon.fit_dynamic(plant, 2, lags=0, names=NAMES)
    plain = mspcmon.fit(plant, 2, names=NAMES)
    probe = plant[::7] + 0.5
    ours, theirs = dynamic.score(probe), plain.score(probe)
    for name in ("T2", "Q", "phi95", "phi99"):
        np.testing.assert_allclose(ours[name], theirs[name], rtol=1e-12, atol=1e-12)
    assert dynamic.limits == plain.limits
    np.testing.assert_allclose(dynamic.contributions(probe, "phi"),
                               plain.contributions(probe, "phi"), rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(dynamic.contribution_limits("Q"), plain.contribution_limits("Q"),
                               rtol=1e-12)


@pytest.mark.parametrize("lags", [2, [1, 0, 2]], ids=["one L", "per variable"])
def test_the_first_rows_without_history_score_nan_and_the_rest_as_the_lagged_model(plant,
                                                                                    lags):
    model = mspcmon.fit_dynamic(plant[:1000], 3, lags=lags, names=NAMES)
    stats = model.score(plant[1000:])
    history = model.history_rows
    assert history == 2
    assert np.isnan(stats["Q"][:history]).all() and np.isnan(stats["T2"][:history]).all()
    assert list(stats["without_history"]) == [True] * history + [False] * (500 - history)
    assert not stats["estimated"][:history].any()
    assert not any(flags[:history].any() for flags in model.alarms(plant[1000:]).values())
    by_hand = model.pca.score(hand_lagged(plant[1000:], model.lags))
    np.testing.assert_array_equal(stats["Q"][history:], by_hand["Q"])
    np.testing.assert_array_equal(stats["T2"][history:], by_hand["T2"])


@pytest.mark.parametrize("lags", [1, [2, 0, 1]], ids=["one L", "per variable"])
def test_a_saved_model_loads_back_with_the_same_scores(plant, tmp_path, lags):
    model = mspcmon.fit_dynamic(plant[:1000], 2, lags=lags, names=NAMES,
                                source="plant.csv").calibrate(plant[1000:1300])
    path = tmp_path / "dynamic.json"
    model.save(str(path))
    text = path.read_text()
    assert text.startswith('{"kind": "mspcmon.dynamic"')
    loaded = mspcmon.load(str(path))
    assert isinstance(loaded, mspcmon.DynamicModel)
    assert loaded.names == tuple(NAMES) and loaded.lags == model.lags
    assert loaded.calibrated and loaded.limits == model.limits
    assert loaded.source == "plant.csv"
    probe = plant[1300:].copy()
    probe[5, 1] = np.nan
    ours, theirs = model.score(probe), loaded.score(probe)
    for name in ("T2", "Q", "phi95", "phi99", "estimated"):
        np.testing.assert_array_equal(ours[name], theirs[name])
    np.testing.assert_array_equal(model.contributions(probe), loaded.contributions(probe))
    assert loaded.document() == text


def test_the_document_names_the_plant_training_range(plant):
    """The range over every training row (each variable's lagged copies
    together) and the lag-0 standardisation, to the document's rounding."""
    from mspcmon import range_check

    model = mspcmon.fit_dynamic(plant, 2, lags=[2, 0, 1], names=NAMES)
    low, high = range_check.training_range(model.document(), 3)
    np.testing.assert_allclose(low, plant.min(axis=0), atol=5e-4)
    np.testing.assert_allclose(high, plant.max(axis=0), atol=5e-4)
    document = json.loads(model.document())
    np.testing.assert_allclose(document["Train_X_mean"], plant[2:].mean(axis=0), atol=5e-4)
    outside = range_check.outside_training_range(model.document(), plant[:10] + [0, 0, 99],
                                                 NAMES)
    assert [item.name for item in outside] == ["c"]


def test_the_plain_reader_refuses_the_dynamic_document(plant):
    text = mspcmon.fit_dynamic(plant, 2, lags=1, names=NAMES).document()
    with pytest.raises(ValueError, match="kind 'mspcmon.dynamic', not a plain PCA document"):
        mspcmon.from_document(text)


@pytest.mark.parametrize("change, message", [
    (lambda d: d.update(version=2), "version 2"),
    (lambda d: d.update(lags=[1, 1]), "2 values, expected 3"),
    (lambda d: d["precision"].update(mean=[0.0]), "precision"),
    (lambda d: d.update(pca=d["pca"] + " "), "companion file belongs to another document"),
], ids=["newer version", "lags of another plant", "truncated precision", "another pca"])
def test_a_damaged_dynamic_document_is_refused(plant, tmp_path, change, message):
    content = json.loads(mspcmon.fit_dynamic(plant, 2, lags=1, names=NAMES).document())
    change(content)
    path = tmp_path / "d.json"
    path.write_text(json.dumps(content))
    with pytest.raises(ValueError, match=message):
        mspcmon.load(str(path))


@pytest.mark.parametrize("method", ["rbc", "classical"])
@pytest.mark.parametrize("index", ["Q", "T2", "phi"])
def test_contributions_fold_onto_the_plant_variables(plant, method, index):
    lags = (2, 0, 1)
    model = mspcmon.fit_dynamic(plant[:1000], 2, lags=lags, names=NAMES)
    probe = plant[1000:1100] * 1.3
    folded = model.contributions(probe, index, method)
    assert folded.shape == (100, 3)
    assert np.isnan(folded[:2]).all()
    lagged = model.pca.contributions(hand_lagged(probe, lags), index, method)
    owner = np.array([j for j, _ in lagging.lagged_columns(lags)])
    for j in range(3):
        np.testing.assert_allclose(folded[2:, j], lagged[:, owner == j].sum(axis=1),
                                   rtol=1e-12)
    np.testing.assert_allclose(folded[2:].sum(axis=1), lagged.sum(axis=1), rtol=1e-12)


def test_folded_rbc_limits_hold_on_normal_rows(plant):
    """The folded RBC of each variable exceeds its 99 % limit on about 1 % of
    normal rows drawn from the training covariance (its limit's premise)."""
    model = mspcmon.fit_dynamic(plant[:1000], 2, lags=2, names=NAMES)
    pca = model.pca
    rng = np.random.RandomState(11)
    z = rng.multivariate_normal(np.zeros(pca.n_variables), pca._cov, size=40000)
    form = dynamic_limits.quadratic_form(pca, "Q", "99")
    rbc = (z @ form) ** 2 / np.diag(form)
    owner = np.array([j for j, _ in lagging.lagged_columns(model.lags)])
    folded = np.column_stack([rbc[:, owner == j].sum(axis=1) for j in range(3)])
    over = (folded > model.contribution_limits("Q", "99")).mean(axis=0)
    assert np.all((over > 0.005) & (over < 0.02)), over


@pytest.mark.parametrize("coefficients, expected", [
    ([], 0),
    ([0.8], 1),
    ([0.5, 0.3], 2),
], ids=["white noise", "AR(1) a=0.8", "AR(2)"])
def test_the_lag_rule_finds_the_order_of_an_autoregressive_series(coefficients, expected):
    """An AR(p) series has partial autocorrelation beyond its band (1.96 /
    sqrt(3000) = 0.036) at lag p (AR(1): a = 0.8 at lag 1; AR(2) with 0.5,
    0.3: 0.3 at lag 2) and 0 after: the rule gives p lags."""
    x = ar_series(3000, coefficients, seed=4)
    choice = lag_choice.choose_lags(x, 1)
    assert choice.lags == expected
    if coefficients:
        assert choice.pacf[0, len(coefficients) - 1] == pytest.approx(coefficients[-1], abs=0.05)


def test_the_lag_rule_leaves_three_rows_per_lagged_column():
    """40 AR(2) series of 300 rows: two lags would make 120 columns of 298
    rows, fewer than 3 rows a column; one lag 80 columns of 299 rows."""
    x = ar_series(300, [0.5, 0.3], n=40, seed=6)
    choice = lag_choice.choose_lags(x, 5)
    assert choice.lags == 1 and choice.pacf.shape[1] == 1
    assert lag_choice.choose_lags(x[:100], 5).lags == 0  # 2 x 40 columns > 99 / 3


def test_the_partial_autocorrelation_of_an_ar1_series_is_its_coefficient():
    x = ar_series(20000, [0.6], seed=5)[:, 0]
    pacf = lag_choice.partial_autocorrelation(x, 3)
    np.testing.assert_allclose(pacf, [0.6, 0.0, 0.0], atol=0.02)


def test_fit_dynamic_chooses_and_records_its_lags():
    model = mspcmon.fit_dynamic(ar_series(3000, [0.7], n=3, seed=2), 2, names=NAMES,
                                max_lags=4)
    assert model.lags == (1, 1, 1)
    assert model.lag_rule["max_lags"] == 4
    capped = mspcmon.fit_dynamic(ar_series(3000, [0.5, 0.3], seed=4), 1, max_lags=1)
    assert capped.lags == (1,)


@pytest.mark.parametrize("lags, message", [
    (-1, "variable 0 has -1"), ([1, 2], "2 values, expected 3"), ("2", "expected a number of lags"),
], ids=["negative", "too few", "text"])
def test_bad_lags_are_refused(plant, lags, message):
    with pytest.raises(ValueError, match=message):
        mspcmon.fit_dynamic(plant, 2, lags=lags)


def test_too_few_rows_for_the_lags_are_refused(plant):
    with pytest.raises(ValueError, match="3 rows, too few for 2 lags"):
        mspcmon.fit_dynamic(plant[:3], 1, lags=2)


def test_calibrated_limits_come_from_the_rows_with_history(plant):
    model = mspcmon.fit_dynamic(plant[:1000], 2, lags=1, names=NAMES)
    calibrated = model.calibrate(plant[1000:])
    q = np.sort(model.score(plant[1000:])["Q"][1:])
    rank = int(np.ceil(0.99 * (q.size + 1)))
    assert calibrated.limits["Q"]["99"] == q[rank - 1]
    assert calibrated.false_alarm_rate(plant[1000:])["Q"]["99"] <= 0.01
