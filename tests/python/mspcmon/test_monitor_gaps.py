"""mspcmon.fit(X, k, missing="em"): a fit on data with gaps. Without a gap
it is the plain fit; with gaps it recovers a known low-rank subspace better
than filling the column means; what cannot be fitted is refused by name;
the companion, load, score, the report and the command line carry how the
gaps were completed."""
import json
import warnings

import numpy as np
import pytest
from scipy.linalg import subspace_angles

import mspcfit
import mspcmon
from mspcmon import cli, gaps

ANGLE_TOLERANCE_DEGREES = 2.0


def low_rank(rows=400, n=10, rank=3, noise=0.02, seed=3):
    """(X, W): rows of a rank-`rank` signal in the orthonormal columns of
    W (n x rank) plus isotropic noise, around a mean of 10, every variable
    of unit standard deviation in the signal."""
    rng = np.random.default_rng(seed)
    basis, _ = np.linalg.qr(rng.normal(size=(n, rank)))
    scores = rng.normal(size=(rows, rank)) * np.array([3.0, 2.0, 1.5][:rank])
    x = 10.0 + scores @ basis.T + rng.normal(0, noise, size=(rows, n))
    return x, basis


def random_mask(shape, share, seed):
    return np.random.default_rng(seed).random(shape) < share


def block_mask(shape, share, seed, length=20):
    """Runs of `length` rows missing in one column at a time, up to `share`
    of the values (a sensor off for a while)."""
    rng = np.random.default_rng(seed)
    mask = np.zeros(shape, dtype=bool)
    while mask.mean() < share:
        start = rng.integers(0, shape[0] - length)
        mask[start:start + length, rng.integers(0, shape[1])] = True
    return mask


def with_gaps(x, mask):
    x = np.array(x, dtype=float)
    x[mask] = np.nan
    return x


def largest_angle_degrees(a, b):
    return float(np.degrees(np.max(subspace_angles(a, b))))


@pytest.mark.parametrize("m, n, k", [(30, 4, 2), (200, 10, 3), (50, 7, 0), (40, 6, 6),
                                     (500, 52, 11)])
def test_without_a_gap_the_fit_is_the_plain_fit(m, n, k):
    x = np.random.default_rng(m + n).normal(size=(m, n)) @ np.diag(np.arange(1.0, n + 1))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", mspcmon.MissingStatisticWarning)
        plain = mspcmon.fit(x, k)
        gapless = mspcmon.fit(x, k, missing="em")
    assert gapless.document() == plain.document() == mspcfit.pca(x, k)
    assert gapless.fitting is None and gapless.companion_json() == plain.companion_json()
    for part in ("mean", "std", "loadings", "eigenvalues"):
        np.testing.assert_allclose(getattr(gapless, part), getattr(plain, part),
                                   rtol=0, atol=1e-12)
    for index in ("T2", "Q", "phi"):
        for level in ("95", "99"):
            ours, theirs = gapless.limits[index][level], plain.limits[index][level]
            assert (ours is None) == (theirs is None)
            if theirs is not None:
                assert abs(ours - theirs) <= 1e-12 * max(1.0, abs(theirs))


@pytest.mark.parametrize("mask_of, share", [(random_mask, 0.05), (random_mask, 0.2),
                                            (block_mask, 0.1), (block_mask, 0.2)],
                         ids=["random-5", "random-20", "blocks-10", "blocks-20"])
def test_gaps_recover_the_known_subspace(mask_of, share):
    x, basis = low_rank()
    mask = mask_of(x.shape, share, seed=11)
    model = mspcmon.fit(with_gaps(x, mask), 3, missing="em")
    # The model's subspace is in standardised units: the known one scaled
    # by 1 / std of the complete data.
    known = np.diag(1.0 / x.std(axis=0, ddof=1)) @ basis
    assert largest_angle_degrees(model.loadings, known) < ANGLE_TOLERANCE_DEGREES
    filled = with_gaps(x, mask)
    filled[mask] = np.take(np.nanmean(filled, axis=0), np.nonzero(mask)[1])
    mean_filled = mspcmon.fit(filled, 3)
    assert (largest_angle_degrees(model.loadings, known)
            < largest_angle_degrees(mean_filled.loadings, known) / 3)
    record = model.fitting
    assert record["missing_values"] == int(mask.sum())
    assert record["missing_share"] == pytest.approx(mask.mean())
    assert record["rows_with_gaps"] == int(mask.any(axis=1).sum())
    assert record["converged"] and record["last_change"] <= record["tolerance"] == 1e-6


def test_the_model_is_the_plain_model_of_the_completed_matrix():
    x, _ = low_rank(rows=120, n=6)
    mask = random_mask(x.shape, 0.1, seed=5)
    model = mspcmon.fit(with_gaps(x, mask), 2, missing="em")
    completed, record = gaps.complete(with_gaps(x, mask), 2)
    np.testing.assert_array_equal(completed[~mask], x[~mask])
    assert record == model.fitting
    assert model.document() == mspcfit.pca(completed, 2)
    assert model.training_rows == x.shape[0]


def test_not_settling_warns_and_says_so():
    x, _ = low_rank(rows=100, n=6)
    gapped = with_gaps(x, random_mask(x.shape, 0.3, seed=2))
    with pytest.warns(mspcmon.FitConvergenceWarning, match=r"did not settle in 1 iterations"):
        model = mspcmon.fit(gapped, 2, missing="em", max_iterations=1)
    assert model.fitting["converged"] is False and model.fitting["iterations"] == 1


def refusal_cases():
    x, _ = low_rank(rows=40, n=4)
    names = ["A", "B", "C", "D"]
    empty_row = with_gaps(x, np.zeros(x.shape, bool))
    empty_row[[3, 17], :] = np.nan
    empty_column = with_gaps(x, np.zeros(x.shape, bool))
    empty_column[:, 2] = np.nan
    mostly = with_gaps(x, np.zeros(x.shape, bool))
    mostly[:30, 1] = np.nan
    some = with_gaps(x, random_mask(x.shape, 0.1, seed=1))
    return [
        ("row", empty_row, {}, r"2 rows with no value present \(rows 3, 17"),
        ("column", empty_column, {"names": names}, r"no value of 'C' \(column 2\)"),
        ("share", mostly, {"names": names},
         r"'B' \(column 1\) missing on more than 50 % of the rows \(75.0 %\)"),
        ("share-given", mostly, {"max_missing_share": 0.8, "k": 9},
         r"k = 9 exceeds the number of variables"),
        ("method", some, {"missing": "mean"}, r"missing is 'mean', expected None"),
        ("tolerance", some, {"tolerance": 0}, r"tolerance is 0, expected a positive"),
        ("iterations", some, {"max_iterations": 0}, r"max_iterations is 0"),
        ("negative-k", some, {"k": -1}, r"k = -1 is negative"),
        ("default", some, {"missing": None}, r"NaN|nan|missing|finite"),
        ("infinite", np.where(np.eye(40, 4) > 0, np.inf, some), {}, r"inf|finite"),
    ]


@pytest.mark.parametrize("x, given, message", [case[1:] for case in refusal_cases()],
                         ids=[case[0] for case in refusal_cases()])
def test_refusals_name_what_cannot_be_fitted(x, given, message):
    given = dict(given)
    k = given.pop("k", 2)
    given.setdefault("missing", "em")
    # The plain fit's refusals are LinAlgErrors, a ValueError only from numpy 1.22 on.
    with pytest.raises((ValueError, np.linalg.LinAlgError), match=message):
        mspcmon.fit(x, k, **given)


def test_companion_load_and_score_carry_the_completion(tmp_path):
    x, _ = low_rank(rows=150, n=5)
    model = mspcmon.fit(with_gaps(x, block_mask(x.shape, 0.1, seed=4)), 2,
                        names=list("ABCDE"), missing="em")
    companion_path = model.save(tmp_path / "model.json")
    loaded = mspcmon.load(tmp_path / "model.json")
    assert loaded.fitting == model.fitting
    assert json.loads(open(companion_path).read())["fitting"]["missing"] == "em"
    # The document alone reads as a plain model (other programs read it).
    plain = mspcmon.from_document((tmp_path / "model.json").read_text(encoding="utf-8"))
    assert plain.fitting is None and plain.k == 2
    rows = with_gaps(x[:20], np.arange(20)[:, None] % 5 == np.arange(5))
    scored = loaded.score(rows)
    assert scored["estimated"].all() and np.isfinite(scored["Q"]).all()


def write_csv(path, matrix, names):
    lines = [",".join(names)]
    lines += [",".join("" if np.isnan(v) else repr(float(v)) for v in row) for row in matrix]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


def test_command_line_fits_with_gaps_and_the_report_says_so(tmp_path, capsys):
    x, _ = low_rank(rows=150, n=4)
    mask = random_mask(x.shape, 0.1, seed=8)
    table = write_csv(tmp_path / "train.csv", with_gaps(x, mask), list("ABCD"))
    status = cli.main(["fit", "--csv", str(table), "-k", "2"])
    out, err = capsys.readouterr()
    assert status != 0 and len(err.strip().splitlines()) == 1
    doc = tmp_path / "model.json"
    status = cli.main(["fit", "--csv", str(table), "-k", "2", "--missing", "em",
                       "--out", str(doc)])
    out, err = capsys.readouterr()
    assert status == 0, err
    assert "gaps             %d values missing" % mask.sum() in out
    expected = mspcmon.fit(with_gaps(x, mask), 2, names=list("ABCD"), missing="em")
    assert doc.read_text(encoding="utf-8") == expected.document()
    report = tmp_path / "report"
    status = cli.main(["score", "--document", str(doc), "--csv",
                       str(write_csv(tmp_path / "test.csv", x[:60], list("ABCD"))),
                       "--out", str(report)])
    capsys.readouterr()
    assert status == 0
    assert "fitted on data with gaps" in (report / "report.html").read_text(encoding="utf-8")
