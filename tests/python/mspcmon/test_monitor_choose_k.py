"""mspcmon.choose_k: explained variance, cross-validated PRESS, suggestion."""
import numpy as np
import pytest

import mspcmon


def latent_rows(seed, m, n, latent, noise):
    rng = np.random.RandomState(seed)
    x = rng.randn(m, latent) @ (rng.randn(latent, n) * 2.0) + noise * rng.randn(m, n)
    return x + rng.uniform(-5, 5, n)


def brute_force_press(x, folds, k):
    """Each variable of each held-out row predicted by least squares from the
    row's other variables on the first k eigenvectors of the training
    blocks' covariance (numpy eigh), standardised with the training blocks'
    mean and population std."""
    m, n = x.shape
    bounds = np.linspace(0, m, folds + 1).astype(int)
    total = 0.0
    for first, last in zip(bounds[:-1], bounds[1:]):
        train = np.concatenate([x[:first], x[last:]])
        mean, std = train.mean(axis=0), train.std(axis=0)
        values, vectors = np.linalg.eigh(np.cov(((train - mean) / std).T))
        p = vectors[:, np.argsort(values)[::-1][:k]]
        for z in (x[first:last] - mean) / std:
            for j in range(n):
                others = np.arange(n) != j
                t, _, _, _ = np.linalg.lstsq(p[others], z[others], rcond=None)
                total += (z[j] - p[j] @ t) ** 2
    return total


def test_press_is_the_leave_one_variable_out_prediction_error():
    x = latent_rows(1, 42, 5, 2, 0.5)
    table = mspcmon.choose_k(x, folds=3)["table"]
    for k in (1, 2, 3, 4):
        assert table[k - 1]["press"] == pytest.approx(brute_force_press(x, 3, k), rel=1e-8)
    assert table[4]["press"] is None  # k = n


def test_explained_variance_of_the_standardised_variables():
    x = latent_rows(2, 100, 6, 2, 0.3)
    table = mspcmon.choose_k(x)["table"]
    z = (x - x.mean(axis=0)) / x.std(axis=0)
    values = np.sort(np.linalg.eigvalsh(np.cov(z.T)))[::-1]
    np.testing.assert_allclose([row["explained"] for row in table], values / values.sum(),
                               rtol=1e-10)
    np.testing.assert_allclose([row["cumulative"] for row in table],
                               np.cumsum(values) / values.sum(), rtol=1e-10)
    assert [row["k"] for row in table] == list(range(1, 7))


@pytest.mark.parametrize("latent", [2, 3, 5])
def test_suggests_the_number_of_sources(latent):
    result = mspcmon.choose_k(latent_rows(3 + latent, 400, 12, latent, 0.2))
    assert result["suggested_k"] == latent
    assert "smallest cross-validated PRESS" in result["rule"]


@pytest.mark.parametrize("folds", [1, 11])
def test_fold_counts_are_checked(folds):
    with pytest.raises(ValueError, match="folds"):
        mspcmon.choose_k(latent_rows(4, 20, 3, 1, 0.1), folds=folds)


def test_a_column_constant_outside_one_fold_names_the_fold():
    x = latent_rows(5, 70, 4, 2, 0.2)
    x[10:, 0] = 3.0  # varies in X, constant once rows 0 to 9 are held out
    with pytest.raises(np.linalg.LinAlgError) as info:
        mspcmon.choose_k(x, folds=7)
    message = str(info.value)
    assert message.startswith("choose_k: with fold 1 of 7 (rows 0 to 9) held out")
    assert "column 0 is constant" in message


@pytest.mark.parametrize("share", [0.3, 0.5, 0.9, 0.99, 1.0, 1])
def test_explained_share_gives_the_fewest_components_reaching_it(share):
    x = latent_rows(6, 300, 8, 3, 0.4)
    eigenvalues = np.linalg.eigvalsh(np.corrcoef(x.T))[::-1]
    cumulative = np.cumsum(eigenvalues) / eigenvalues.sum()
    expected = min(k for k in range(1, 9) if cumulative[k - 1] >= share - 1e-12)
    result = mspcmon.choose_k(x, explained=share)
    assert result["suggested_k"] == expected
    assert "%g %%" % (share * 100) in result["rule"]
    assert result["table"] == mspcmon.choose_k(x)["table"]  # PRESS beside it


@pytest.mark.parametrize("share", [0, -0.5, 1.5, 90, float("nan"), "0.9", True, None],
                         ids=["0", "negative", "above 1", "percent", "nan", "text", "bool",
                              "None means PRESS"])
def test_explained_share_is_checked(share):
    x = latent_rows(6, 100, 4, 2, 0.3)
    if share is None:
        assert "PRESS" in mspcmon.choose_k(x, explained=share)["rule"]
        return
    with pytest.raises(ValueError, match="choose_k: explained is"):
        mspcmon.choose_k(x, explained=share)
