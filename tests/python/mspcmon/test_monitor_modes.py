"""A model per operating mode (mspcmon.fit_modes, mspcmon.modes) and the
rows left out of a fit (mspcmon.exclusion)."""
import json
import sys

import numpy as np
import pytest

import mspcmon
from mspcmon import mode_rule, sensor_checks
from mspcmon.mode_rule import NO_MODE, TRANSITION, ModeRule
from repo_paths import BENCH

A, B, N, T = "A", "B", NO_MODE, TRANSITION
RANGES = {"A": {"point": "g", "low": 0, "high": 10}, "B": {"point": "g", "low": 10, "high": 20}}


def _plant():
    sys.path.insert(0, str(BENCH))
    try:
        import two_grade_plant
    finally:
        sys.path.remove(str(BENCH))
    return two_grade_plant


@pytest.mark.parametrize("values, hold, expected", [
    ([1, 2, 11, 12, 3], 0, [A, A, B, B, A]),
    ([1, 2, 11, 12, 13, 3, 4], 2, [T, T, T, T, B, T, T]),
    ([1, 1, 1, 11, 1, 1], 1, [T, A, A, T, A, A]),            # a one-row blip back: no switch
    ([1, 25, 1, float("nan"), 1], 0, [A, N, A, N, A]),       # out of every range, missing
    ([1, 1, 25, 1, 1, 1], 1, [T, A, N, T, A, A]),            # no mode ends the mode
    ([10, 9.999, 20, -1], 0, [B, A, N, N]),                  # low end held, high end not
], ids=["no hold", "hold 2", "blip", "no mode rows", "no mode ends mode", "range ends"])
def test_assignment(values, hold, expected):
    rule = ModeRule(RANGES, hold)
    codes, _ = mode_rule.assign(rule.raw_codes(values), hold)
    assert list(mode_rule.labels_of(codes, rule.names)) == expected


def test_assignment_in_pieces_is_one_pass():
    rule = ModeRule(RANGES, 3)
    values = [1, 2, 11, 12, 13, 14, 15, 3, 4, 5, 6, 7]
    whole, _ = mode_rule.assign(rule.raw_codes(values), 3)
    first, state = mode_rule.assign(rule.raw_codes(values[:5]), 3)
    state = mode_rule.HoldState.from_dict(json.loads(json.dumps(state.as_dict())))
    rest, _ = mode_rule.assign(rule.raw_codes(values[5:]), 3, state)
    assert list(np.concatenate([first, rest])) == list(whole)


@pytest.mark.parametrize("ranges, words", [
    ({"A": {"point": "g", "low": 0, "high": 10}, "B": {"point": "g", "low": 5, "high": 20}},
     ["'A'", "'B'", "overlap"]),
    ({"A": {"point": "g", "low": None, "high": 10}, "B": {"point": "g", "low": 0, "high": None}},
     ["'A'", "'B'", "overlap"]),
    ({"A": {"point": "g", "low": 0, "high": 10}, "B": {"point": "h", "low": 10, "high": 20}},
     ["'g'", "'h'", "one point"]),
    ({"A": {"point": "g", "low": 10, "high": 10}}, ["'A'", "not below"]),
], ids=["overlap", "open ends overlap", "two points", "empty range"])
def test_rule_refused(ranges, words):
    with pytest.raises(ValueError) as caught:
        ModeRule(ranges)
    for word in words:
        assert word in str(caught.value)


@pytest.fixture(scope="module")
def plant():
    X, names, grade, switches = _plant().make(rows_per_run=300, runs=4, ramp=10, seed=3)
    return X, names, grade, switches


def test_each_mode_is_the_fit_of_its_rows(plant):
    X, names, _, _ = plant
    rule = _plant().RULE
    model = mspcmon.fit_modes(X, 2, rule, names=names, hold=10)
    codes, _ = mode_rule.assign(ModeRule(rule).raw_codes(X[:, 0]), 10)
    for position, name in enumerate(model.mode_names):
        alone = mspcmon.fit(np.ascontiguousarray(X[codes == position][:, 1:]), 2,
                            names=names[1:])
        mine = model.models[name]
        assert mine.document() == alone.document()
        np.testing.assert_allclose(mine.loadings, alone.loadings, rtol=0, atol=1e-12)
        np.testing.assert_allclose(mine.mean, alone.mean, rtol=0, atol=1e-12)
    # three switches of 10-row ramps: the hold leaves out the rows of B's
    # (or A's) range on each ramp and 10 rows at the start
    assert model.training["transition"] == int((codes == mode_rule.TRANSITION_CODE).sum())
    assert sum(model.training["by_mode"].values()) + model.training["transition"] + \
        model.training["no_mode"] == X.shape[0]
    assert model.training["no_mode"] == int((codes == mode_rule.NO_MODE_CODE).sum()) > 0


def test_scores_only_by_the_mode_of_the_row(plant):
    X, names, _, _ = plant
    model = mspcmon.fit_modes(X, 2, _plant().RULE, names=names, hold=10)
    rows = X[[0, 15, 20, 400, 401]].copy()
    rows[3, 0] = 150.0  # the grade tag in no range
    stats = model.score(rows, start=mode_rule.HoldState(0, -1, 0))
    assert list(stats["mode"]) == ["grade A"] * 3 + [NO_MODE, TRANSITION]
    a = model.models["grade A"].score(rows[:3, 1:])
    np.testing.assert_array_equal(stats["Q"][:3], a["Q"])
    assert np.isnan(stats["Q"][3:]).all() and np.isnan(stats["T2"][3:]).all()
    alarms = model.alarms(rows, "99")
    assert not alarms["Q"][3:].any()


def test_save_and_load(plant, tmp_path):
    X, names, _, _ = plant
    model = mspcmon.fit_modes(X, 2, _plant().RULE, names=names, hold=10,
                              exclude="x1<0")
    path = tmp_path / "modes.json"
    model.save(str(path))
    assert path.read_text().startswith('{"kind": "mspcmon.modes"')
    back = mspcmon.load(str(path))
    assert back.mode_names == model.mode_names and back.rule.hold == 10
    assert back.training == json.loads(json.dumps(model.training))
    # each mode's document as written, read back as a plain document is
    got, want = back.score(X), model.score(X)
    assert list(got["mode"]) == list(want["mode"])
    for name in model.mode_names:
        assert back.models[name].document() == model.models[name].document()
        mine = got["mode"] == name
        plain = mspcmon.from_document(model.models[name].document()).score(X[mine][:, 1:])
        np.testing.assert_array_equal(got["Q"][mine], plain["Q"])
    assert back.models["grade A"].excluded is None  # the exclusion is the modes' record
    assert back.training["excluded"]["by"][0]["condition"] == "x1<0"
    with pytest.raises(ValueError, match="kind"):
        mspcmon.from_document(path.read_text())


def test_switching_without_false_alarms_after_the_hold():
    plant = _plant()
    X, names, _, _ = plant.make(rows_per_run=600, runs=6, ramp=10, seed=5)
    hold, ramp = 10, 10
    model = mspcmon.fit_modes(X, 2, plant.RULE, names=names, hold=hold)
    fresh, _, _, switches = plant.make(rows_per_run=600, runs=6, ramp=ramp, seed=6)
    stats = model.score(fresh)
    alarms = model.alarms(fresh, "99")["Q"]
    after = np.zeros(fresh.shape[0], dtype=bool)
    for at in switches:
        # the ramp's rows are out of both grades' bands, the first of the new
        # grade's in the hold: not scored
        assert set(stats["mode"][at:at + ramp]) == {NO_MODE}
        assert set(stats["mode"][at + ramp:at + ramp + hold]) == {TRANSITION}
        after[at:at + ramp + 50] = True
    # at the switches the rows alarm no more than normal rows do (1 % at
    # 99 %): at most 3 of the 300
    assert int(alarms[after].sum()) <= 3


def test_given_modes():
    rng = np.random.RandomState(1)
    X = rng.standard_normal((200, 3))
    modes = ["a"] * 100 + ["b"] * 90 + [None] * 10
    model = mspcmon.fit_modes(X, 1, names=["p", "q", "r"], modes=modes)
    alone = mspcmon.fit(np.ascontiguousarray(X[100:190]), 1, names=["p", "q", "r"])
    assert model.models["b"].document() == alone.document()
    stats = model.score(X, modes=modes)
    assert list(stats["mode"][-10:]) == [NO_MODE] * 10
    with pytest.raises(ValueError, match="given per row"):
        model.score(X)


# -- exclusion ----------------------------------------------------------------

def _table():
    # hand-made: FI is below 5 on rows 3, 4 and 9 (NaN on row 7 is no row of
    # the condition); rows 12-14 a given span, row 14 below 5 as well
    rng = np.random.RandomState(2)
    X = rng.standard_normal((40, 3)) + [20.0, 0.0, 0.0]
    X[[3, 4, 9, 14], 0] = [1.0, 4.9, 0.0, 2.0]
    X[7, 0] = np.nan
    return X


@pytest.mark.parametrize("exclude, rows, by", [
    ("FI<5", [3, 4, 9, 14], [4]),
    ("FI<=4.9", [3, 4, 9, 14], [4]),
    (["FI<2", [12, 15]], [3, 9, 12, 13, 14], [2, 3]),
    ({"conditions": ["FI>=20"], "spans": [[0, 2]]}, None, None),
], ids=["below", "at or below", "condition and span", "file form"])
def test_exclude_leaves_out_exactly_the_rows(exclude, rows, by):
    from mspcmon import exclusion

    X = _table()
    X[7, 0] = 20.0 if rows is None else X[7, 0]
    mask, record = exclusion.excluded_rows(exclude, X, ["FI", "b", "c"])
    if rows is None:  # FI >= 20: by hand from the data, with rows 0 and 1
        rows = sorted(set(np.flatnonzero(X[:, 0] >= 20).tolist()) | {0, 1})
        by = [int((X[:, 0] >= 20).sum()), 2]
    assert np.flatnonzero(mask).tolist() == rows
    assert record["rows"] == len(rows) and record["of"] == 40
    assert [entry["rows"] for entry in record["by"]] == by


def test_fit_with_exclude_is_the_fit_of_the_other_rows(tmp_path):
    X = _table()
    X[7, 0] = 20.0
    model = mspcmon.fit(X, 1, names=["FI", "b", "c"], exclude="FI<5")
    kept = np.delete(X, [3, 4, 9, 14], axis=0)
    assert model.document() == mspcmon.fit(kept, 1).document()
    assert model.excluded["rows"] == 4
    assert model.excluded["by"] == [{"condition": "FI<5", "rows": 4}]
    model.save(str(tmp_path / "m.json"))
    assert mspcmon.load(str(tmp_path / "m.json")).excluded == model.excluded


@pytest.mark.parametrize("exclude, words", [
    ("FI<<5", ["'FI<<5'", "op"]),
    ("ZZ<5", ["'ZZ'", "not a column"]),
    ("FI<abc", ["'abc'", "finite number"]),
    ([[5, 2]], ["[5, 2]", "first <= stop"]),
], ids=["bad operator", "unknown point", "no number", "span backwards"])
def test_exclude_refused(exclude, words):
    with pytest.raises(ValueError) as caught:
        mspcmon.fit(_table()[[0, 1, 2, 5, 6, 8, 10, 11]], 1, names=["FI", "b", "c"],
                    exclude=exclude)
    for word in words:
        assert word in str(caught.value)


# -- the command line -----------------------------------------------------------

def _write_csv(path, X, names):
    stamps = ["2024-01-01 %02d:%02d:00" % (i // 60 % 24, i % 60) for i in range(X.shape[0])]
    with open(str(path), "w") as out:
        out.write("time," + ",".join(names) + "\n")
        for stamp, row in zip(stamps, X):
            out.write(stamp + "," + ",".join(repr(float(v)) for v in row) + "\n")
    return stamps


def test_fit_modes_and_score_on_the_command_line(tmp_path, capsys):
    import csv

    from mspcmon import cli

    plant = _plant()
    X, names, _, _ = plant.make(rows_per_run=300, runs=4, ramp=10, seed=3)
    X = X[:1200]
    train = tmp_path / "train.csv"
    stamps = _write_csv(train, X, names)
    rule = tmp_path / "modes.json"
    rule.write_text(json.dumps({"modes": plant.RULE, "hold": 10}))
    spans = tmp_path / "exclude.json"
    spans.write_text(json.dumps({"spans": [[stamps[100], stamps[109]]]}))
    document = tmp_path / "model.json"
    assert cli.main(["fit", "--csv", str(train), "-k", "2", "--modes", str(rule),
                     "--exclude", "x1<9", "--exclude", str(spans), "--out",
                     str(document)]) == 0
    said = capsys.readouterr().out
    model = mspcmon.load(str(document))
    excluded = X[:, 1] < 9
    excluded[100:110] = True
    assert model.training["excluded"]["rows"] == int(excluded.sum())
    assert "%d of 1200 rows left out" % int(excluded.sum()) in said
    out = tmp_path / "scored"
    assert cli.main(["score", "--document", str(document), "--csv", str(train), "--out",
                     str(out), "--no-report"]) == 0
    with open(str(out / "scores.csv")) as handle:
        table = list(csv.DictReader(handle))
    want = model.score(X)
    assert [row["mode"] for row in table] == list(want["mode"])
    assert all(row["Q"] == "nan" for row in table if row["mode"] in (NO_MODE, TRANSITION))
    counts = {m: list(want["mode"]).count(m) for m in set(want["mode"])}
    assert "modes            rows of each: grade A %d, grade B %d, no mode %d, transition %d" % (
        counts["grade A"], counts["grade B"], counts[NO_MODE], counts[TRANSITION]) in \
        capsys.readouterr().out
    # block by block the hold would start afresh in every block: refused
    assert cli.main(["score", "--document", str(document), "--parquet", str(tmp_path / "x"),
                     "--out", str(out)]) == 1
    assert "model per operating mode" in capsys.readouterr().err


def test_plain_fit_exclude_on_the_command_line(tmp_path, capsys):
    from mspcmon import cli

    X = _table()
    X[7, 0] = 20.0
    path = tmp_path / "t.csv"
    _write_csv(path, X, ["FI", "b", "c"])
    document = tmp_path / "m.json"
    assert cli.main(["fit", "--csv", str(path), "-k", "1", "--exclude", "FI<5", "--out",
                     str(document), "--sensor-checks"]) == 0
    assert "4 of 40 rows left out (FI<5: 4)" in capsys.readouterr().out
    kept = np.delete(X, [3, 4, 9, 14], axis=0)
    model = mspcmon.load(str(document))
    assert model.document() == mspcmon.fit(kept, 1).document()
    # the sensor checks too are learned from the rows kept, not the shutdown's
    assert model.sensor_checks.training_rows == 36
    assert model.sensor_checks.limits["low"][0] == \
        sensor_checks.learn(kept, names=["FI", "b", "c"]).limits["low"][0]


def test_calibrate_with_exclude_is_the_calibration_of_the_other_rows(tmp_path, capsys):
    from mspcmon import cli

    rng = np.random.RandomState(4)
    model = mspcmon.fit(rng.standard_normal((300, 3)) + [20.0, 0, 0], 1, names=["FI", "b", "c"])
    normal = rng.standard_normal((250, 3)) + [20.0, 0, 0]
    normal[:40, 0] = 0.5  # a shutdown: left out
    kept = normal[40:]
    want = model.calibrate(kept)
    assert model.calibrate(normal, exclude="FI<5").limits == want.limits
    assert model.calibrate(normal).limits != want.limits
    document = tmp_path / "m.json"
    model.save(str(document))
    read = mspcmon.load(str(document)).calibrate(kept)  # as the command reads the model
    path = tmp_path / "normal.csv"
    _write_csv(path, normal, ["FI", "b", "c"])
    assert cli.main(["calibrate", "--document", str(document), "--csv", str(path),
                     "--exclude", "FI<5"]) == 0
    assert "40 of 250 rows left out of the calibration" in capsys.readouterr().out
    assert mspcmon.load(str(document)).limits == read.limits
