"""The adaptive model (mspcmon.adaptive): its moments against numpy's, its
refreshed model against the plain fit, a step fault not absorbed, a slow
drift of normal operation followed, the drift test stopping a fault that
passes row by row, the document's round trip and the frozen copy."""
import json

import numpy as np
import pytest

import mspcmon
from mspcmon import adaptive

N = 6
K = 2


def plant(rows, seed, drift=0.0):
    """rows x 6 samples of two latent signals and noise; `drift` adds a
    ramp from 0 to drift standard deviations of X5 and X6 over the rows."""
    rng = np.random.default_rng(seed)
    latent = rng.normal(0.0, 1.0, (rows, 2))
    mix = np.array([[1.0, 0.5, -0.8, 0.3, 0.0, 0.2], [0.0, 1.0, 0.4, -0.9, 0.6, 0.1]])
    x = latent @ mix + rng.normal(0.0, 0.3, (rows, N)) + np.arange(1, N + 1) * 10.0
    ramp = np.linspace(0.0, drift, rows)
    x[:, 4] += ramp * x[:, 4].std()
    x[:, 5] += ramp * x[:, 5].std()
    return x


def weighted_moments(rows, forgetting):
    """numpy's weighted count, mean and co-moment of rows, the last row
    weighing 1 and each earlier one `forgetting` times less."""
    weights = forgetting ** np.arange(rows.shape[0] - 1, -1, -1, dtype=float)
    weight = weights.sum()
    mean = np.average(rows, axis=0, weights=weights)
    centred = rows - mean
    return weight, mean, (centred * weights[:, None]).T @ centred


@pytest.mark.parametrize("forgetting, refresh_every", [(1.0, 1), (1.0, 7), (1.0, 50),
                                                       (0.99, 13)])
def test_moments_are_numpys_over_the_training_and_accepted_rows(forgetting, refresh_every):
    train = plant(400, seed=1)
    model = mspcmon.fit_adaptive(train, K, forgetting=forgetting, refresh_every=refresh_every)
    new = plant(300, seed=2)
    stats = model.score(new)
    assert stats["updated"].sum() > 200  # in control: most rows update
    # the training rows weigh 1 each, then forgetting per accepted row
    accepted = new[stats["updated"]]
    weight, mean, comoment = model.moments
    old = forgetting ** accepted.shape[0]
    w_new, m_new, c_new = weighted_moments(accepted, forgetting)
    w_train, m_train, c_train = train.shape[0], train.mean(0), np.cov(train.T, ddof=0) * 400
    expected_weight = old * w_train + w_new
    expected_mean = (old * w_train * m_train + w_new * m_new) / expected_weight
    expected_c = (old * (c_train + w_train * np.outer(m_train - expected_mean,
                                                      m_train - expected_mean))
                  + c_new + w_new * np.outer(m_new - expected_mean, m_new - expected_mean))
    if forgetting == 1.0:  # plainly numpy's over every row taken
        everything = np.vstack([train, accepted])
        centred = everything - everything.mean(0)
        expected_c = centred.T @ centred
        np.testing.assert_allclose(mean, everything.mean(0), rtol=1e-10, atol=1e-10)
        assert weight == everything.shape[0]
    assert weight == pytest.approx(expected_weight, rel=1e-12)
    np.testing.assert_allclose(mean, expected_mean, rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(comoment, expected_c, rtol=1e-10, atol=1e-10 * expected_c.max())
    assert model.state["accepted"] == accepted.shape[0]
    assert model.state["refused"] == new.shape[0] - accepted.shape[0]


def test_a_model_refreshed_from_moments_is_the_plain_fit():
    x = plant(500, seed=3)
    plain = mspcmon.fit(x, K)
    centred = x - x.mean(0)
    refreshed = adaptive.model_from_moments(500, x.mean(0), centred.T @ centred, K,
                                            plain.document())
    for part in ("mean", "std", "eigenvalues", "loadings"):
        np.testing.assert_allclose(getattr(refreshed, part), getattr(plain, part), rtol=1e-10,
                                   atol=1e-12)
    for index in ("T2", "Q", "phi"):
        for level in ("95", "99"):
            assert refreshed.limits[index][level] == pytest.approx(plain.limits[index][level],
                                                                   rel=1e-10)
    np.testing.assert_allclose(refreshed.score(x)["Q"], plain.score(x)["Q"], rtol=1e-9)


def _step(x, first, column, size):
    x = np.array(x)
    x[first:, column] += size * x[:first, column].std()
    return x


def test_a_step_fault_is_not_absorbed_and_stays_detected():
    train = plant(500, seed=4)
    static = mspcmon.fit(train, K)
    data = _step(plant(1000, seed=5), 300, 3, 4.0)
    model = mspcmon.fit_adaptive(train, K, forgetting=0.99, refresh_every=20)
    stats = model.score(data)
    assert stats["updated"][:300].sum() > 200
    # the fault's rows over the 95 % limits are refused one by one, and the
    # drift test stops the updates within its memory of the step
    assert stats["updated"][300:].sum() <= 5
    assert not model.updating
    assert any(entry["event"] == "stopped" and entry["row"] >= 300 for entry in model.updates)
    later = slice(650, 1000)
    ours = np.mean(stats["Q"][later] > stats["Q_limit99"][later])
    theirs = np.mean(static.score(data)["Q"][later] > static.limits["Q"]["99"])
    assert theirs > 0.9
    assert ours >= theirs - 0.05


def test_the_drift_test_stops_a_fault_whose_rows_pass_one_by_one():
    # A step of 2 sd of X6 (mostly noise: the step is seen by Q): 38 % of
    # its rows stay under the 95 % limits of the first model. Without the
    # drift test the model learns it; with it, it stops.
    train = plant(500, seed=6)
    data = _step(plant(1500, seed=7), 300, 5, 2.0)
    static = mspcmon.fit(train, K)
    kept = mspcmon.fit_adaptive(train, K, forgetting=0.995, refresh_every=10)
    learnt = mspcmon.fit_adaptive(train, K, forgetting=0.995, refresh_every=10,
                                  drift_limit=1e9)
    kept_stats, learnt_stats = kept.score(data), learnt.score(data)
    assert learnt_stats["updated"][1000:].mean() > 0.7  # absorbed: it updates as on normal rows
    assert kept_stats["updated"][300:].sum() < 0.1 * learnt_stats["updated"][300:].sum()
    late = slice(1000, 1500)
    detected = np.mean(kept_stats["Q"][late] > kept_stats["Q_limit99"][late])
    lost = np.mean(learnt_stats["Q"][late] > learnt_stats["Q_limit99"][late])
    assert detected > lost + 0.2
    assert detected >= np.mean(static.alarms(data[late])["Q"]) - 0.05


def test_a_slow_drift_of_normal_operation_is_followed_with_fewer_false_alarms():
    train = plant(500, seed=8)
    data = plant(3000, seed=9, drift=6.0)
    static = mspcmon.fit(train, K)
    model = mspcmon.fit_adaptive(train, K, forgetting=0.99, refresh_every=10)
    stats = model.score(data)
    assert model.updating
    assert model.state["refreshes"] > 100
    static_alarms = np.mean(static.alarms(data)["Q"])
    ours = np.mean(stats["Q"] > stats["Q_limit99"])
    assert static_alarms > 0.3
    assert ours < 0.05
    moved = [entry for entry in model.updates if entry["event"] == "refresh"]
    assert all(entry["angle_deg"] >= 0 for entry in moved)
    assert max(entry["mean_shift_sd"] for entry in moved) > 0
    # each row alarms against the limits of the last refresh before it
    for entry in moved[:-1]:
        after = entry["row"] + 1
        for index, level in (("T2", "99"), ("Q", "95"), ("phi", "99")):
            assert stats["%s_limit%s" % (index, level)][after] == \
                entry["limits_after"][index][level]
    assert stats["Q_limit99"][0] == static.limits["Q"]["99"]


def test_scoring_in_pieces_is_scoring_at_once():
    train = plant(400, seed=10)
    data = _step(plant(900, seed=11, drift=2.0), 600, 1, 3.0)
    whole = mspcmon.fit_adaptive(train, K, forgetting=0.995, refresh_every=9)
    pieces = mspcmon.fit_adaptive(train, K, forgetting=0.995, refresh_every=9)
    at_once = whole.score(data)
    parts = [pieces.score(data[i:i + 37]) for i in range(0, 900, 37)]
    for name in ("T2", "Q", "updated"):
        np.testing.assert_allclose(np.concatenate([p[name] for p in parts]), at_once[name],
                                   rtol=1e-9)
    assert_same_state(whole, pieces)


def assert_same_state(a, b):
    """The same counts, log events and drift trip; the sums equal up to
    the order of their additions."""
    first, second = a.state, b.state
    for name in adaptive.COUNTS + ("updating",):
        assert first[name] == second[name], name
    assert first["weight"] == pytest.approx(second["weight"], rel=1e-12)
    assert [e["event"] for e in a.updates] == [e["event"] for e in b.updates]
    assert [e["row"] for e in a.updates] == [e["row"] for e in b.updates]
    for index in ("T2", "Q"):
        assert first["drift"]["value"][index] == pytest.approx(second["drift"]["value"][index],
                                                               rel=1e-9)
    for ours, theirs in zip(a.moments[1:], b.moments[1:]):
        np.testing.assert_allclose(ours, theirs, rtol=1e-9, atol=1e-9 * np.abs(theirs).max())


def test_the_document_round_trip_scores_on_as_the_model(tmp_path):
    train = plant(400, seed=12)
    names = ["X%d" % i for i in range(1, N + 1)]
    model = mspcmon.fit_adaptive(train, K, names=names, forgetting=0.99, refresh_every=11)
    model.score(plant(250, seed=13))
    path = tmp_path / "adaptive.json"
    model.save(str(path))
    text = path.read_text(encoding="utf-8")
    assert text.startswith('{"kind": "mspcmon.adaptive", "version": 1')
    read = mspcmon.load(str(path))
    assert isinstance(read, mspcmon.AdaptiveModel)
    assert read.names == tuple(names) and read.state == model.state
    assert read.updates == model.updates
    assert read.document() == mspcmon.fit(train, K).document()
    more = _step(plant(300, seed=14), 100, 2, 5.0)
    a, b = model.score(more), read.score(more)
    for name in ("T2", "Q", "phi99", "updated"):
        np.testing.assert_array_equal(a[name], b[name])
    with pytest.raises(ValueError, match="mspcmon.adaptive"):
        mspcmon.from_document(text)


def test_a_newer_version_is_refused_naming_both(tmp_path):
    model = mspcmon.fit_adaptive(plant(300, seed=15), K)
    content = json.loads(model.document_json())
    content["version"] = 2
    path = tmp_path / "adaptive.json"
    path.write_text(json.dumps(content), encoding="utf-8")
    with pytest.raises(ValueError, match="version 2.*reads version 1"):
        mspcmon.load(str(path))


def test_the_frozen_copy_scores_without_updating():
    model = mspcmon.fit_adaptive(plant(400, seed=16), K, refresh_every=5)
    frozen = model.frozen()
    data = plant(200, seed=17)
    first, again = frozen.score(data), frozen.score(data)
    assert not first["updated"].any()
    np.testing.assert_array_equal(first["Q"], again["Q"])
    np.testing.assert_array_equal(first["Q"], model.current.score(data)["Q"])
    assert frozen.state["accepted"] == 0 and frozen.updates == []
    assert model.score(data)["updated"].any()  # the original still updates


def test_updates_resume_when_the_operator_says_so():
    train = plant(400, seed=18)
    model = mspcmon.fit_adaptive(train, K, forgetting=0.99, refresh_every=10)
    model.score(_step(plant(300, seed=19), 50, 3, 6.0))
    assert not model.updating
    model.resume_updates()
    assert model.updating and model.updates[-1]["event"] == "resumed"
    assert model.score(plant(100, seed=20))["updated"].any()


@pytest.mark.parametrize("setting, value, named", [
    ("forgetting", 0.0, "forgetting is 0.0"),
    ("forgetting", 1.5, "forgetting is 1.5"),
    ("refresh_every", 0, "refresh_every is 0"),
    ("refresh_every", 2.5, "refresh_every is 2.5"),
    ("update_level", 95, "update_level is 95"),
    ("drift_smoothing", 0.0, "drift_smoothing is 0.0"),
    ("drift_limit", -1.0, "drift_limit is -1.0"),
])
def test_a_bad_setting_is_refused_naming_it(setting, value, named):
    with pytest.raises(ValueError, match=named):
        mspcmon.fit_adaptive(plant(100, seed=21), K, **{setting: value})


@pytest.mark.filterwarnings("ignore::mspcmon.MissingStatisticWarning")
@pytest.mark.parametrize("k", [0, N])
def test_a_model_without_t2_or_q_is_refused(k):
    with pytest.raises(ValueError, match="0 < k < 6"):
        mspcmon.fit_adaptive(plant(100, seed=22), k)


def _csv(path, x):
    header = ",".join("X%d" % i for i in range(1, x.shape[1] + 1))
    np.savetxt(str(path), x, delimiter=",", header=header, comments="")


def test_fit_adaptive_and_score_on_the_command_line(tmp_path, capsys):
    from mspcmon import cli

    train = plant(400, seed=23)
    _csv(tmp_path / "train.csv", train)
    data = _step(plant(500, seed=24), 200, 3, 6.0)
    _csv(tmp_path / "data.csv", data)
    document = tmp_path / "adaptive.json"
    assert cli.main(["fit", "--csv", str(tmp_path / "train.csv"), "-k", str(K), "--adaptive",
                     "--forgetting", "0.99", "--refresh-every", "10",
                     "--out", str(document)]) == 0
    assert "forgetting 0.99 per accepted row (memory 100 rows)" in capsys.readouterr()[0]
    expected = mspcmon.fit_adaptive(train, K, names=["X%d" % i for i in range(1, N + 1)],
                                    forgetting=0.99, refresh_every=10).score(data)
    assert cli.main(["score", "--document", str(document), "--csv", str(tmp_path / "data.csv"),
                     "--out", str(tmp_path / "out"), "--no-report"]) == 0
    out = capsys.readouterr()[0]
    assert "updates stopped" in out and "the document stays as it was" in out
    scores = np.genfromtxt(str(tmp_path / "out" / "scores.csv"), delimiter=",", names=True)
    np.testing.assert_allclose(scores["Q"], expected["Q"], rtol=1e-6)
    assert document.read_text(encoding="utf-8") == mspcmon.load(str(document)).document_json()
    assert cli.main(["calibrate", "--document", str(document),
                     "--csv", str(tmp_path / "train.csv")]) == 1
    assert "cannot be calibrated" in capsys.readouterr()[1]


def test_a_row_with_a_gap_is_scored_but_never_updates():
    model = mspcmon.fit_adaptive(plant(400, seed=25), K, refresh_every=5)
    data = plant(40, seed=26)
    data[::2, 1] = np.nan  # every other row estimated from the others
    data[5] = np.nan  # one row with nothing
    stats = model.score(data)
    assert stats["estimated"][::2].all()
    assert not stats["updated"][::2].any() and not stats["updated"][5]
    assert stats["updated"][1::2].sum() >= 15
    assert np.isnan(stats["Q"][5]) and model.state["rows_seen"] == 40


@pytest.mark.parametrize("extra, message", [
    (["--parquet", "data.parquet"], "--adaptive, --sensor-checks, --exclude and --modes need "
                                    "the table in memory"),
    (["--csv", "train.csv", "--missing", "em"], "without --missing"),
    (["--csv", "train.csv", "--lags", "2"], "without --missing, --lags"),
    (["--csv", "train.csv", "--out", "a.json", "--exclude", "X1<0"], "--exclude or --modes"),
    (["--csv", "train.csv"], "--adaptive needs --out FILE"),
    (["--csv", "train.csv", "--out", "a.json", "--forgetting", "1.5"], "forgetting is 1.5"),
])
def test_fit_adaptive_refuses_what_it_cannot_do(tmp_path, capsys, monkeypatch, extra, message):
    from mspcmon import cli

    monkeypatch.chdir(tmp_path)
    _csv(tmp_path / "train.csv", plant(100, seed=27))
    assert cli.main(["fit", "-k", str(K), "--adaptive"] + extra) == 1
    assert message in capsys.readouterr()[1]


@pytest.mark.parametrize("eigenvalues, k, m, message", [
    (b"\x00" * 12, 1, 10, "not a whole number of float64"),
    (np.ones(3).tobytes(), 1, -1, "m is -1"),
    (np.ones(3).tobytes(), -1, 10, "k is -1 for 3 eigenvalues"),
    (np.ones(3).tobytes(), 4, 10, "k is 4 for 3 eigenvalues"),
    (b"", 0, 10, "k is 0 for 0 eigenvalues"),
])
def test_the_native_limits_of_a_spectrum_refuse_bad_arguments(eigenvalues, k, m, message):
    from mspcmon import _core

    with pytest.raises(ValueError, match=message):
        _core.control_limits(eigenvalues, k, m)
