"""fit --lags and score on the dynamic document it writes."""
import csv

import numpy as np
import pytest

import mspcmon
from mspcmon import cli

NAMES = ["A", "B", "C"]


def ar_plant(rows, seed):
    """Three AR(1) series (a = 0.8), B following A."""
    rng = np.random.RandomState(seed)
    x = np.zeros((rows + 200, 3))
    for t in range(1, x.shape[0]):
        x[t] = 0.8 * x[t - 1] + rng.standard_normal(3)
    x[:, 1] += x[:, 0]
    return x[200:]


def write_table(path, matrix):
    with open(str(path), "w", newline="") as out:
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(NAMES)
        writer.writerows([[repr(float(v)) for v in row] for row in matrix])
    return str(path)


def run(argv, capsys):
    status = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


@pytest.mark.parametrize("lags, expected", [("2", (2, 2, 2)), ("auto", (1, 1, 1))],
                         ids=["given", "auto"])
def test_fit_lags_writes_the_dynamic_model(tmp_path, capsys, lags, expected):
    train = ar_plant(800, 1)
    table = write_table(tmp_path / "train.csv", train)
    status, out, _ = run(["fit", "--csv", table, "-k", "2", "--lags", lags, "--out",
                          tmp_path / "dyn.json"], capsys)
    assert status == 0
    assert ("chosen" if lags == "auto" else "given") in out
    model = mspcmon.load(str(tmp_path / "dyn.json"))
    assert model.lags == expected and model.names == tuple(NAMES)
    reference = mspcmon.fit_dynamic(train, 2, lags=expected[0], names=NAMES)
    probe = ar_plant(100, 2)
    np.testing.assert_array_equal(model.score(probe)["Q"], reference.score(probe)["Q"])


def test_score_reads_the_dynamic_document(tmp_path, capsys):
    model = mspcmon.fit_dynamic(ar_plant(800, 1), 2, lags=1, names=NAMES)
    model.save(str(tmp_path / "dyn.json"))
    test = ar_plant(300, 3)
    test[150:, 2] += 8.0
    table = write_table(tmp_path / "test.csv", test)
    status, out, _ = run(["score", "--document", tmp_path / "dyn.json", "--csv", table,
                          "--out", tmp_path / "out", "--index", "Q"], capsys)
    assert status == 0
    with open(str(tmp_path / "out" / "scores.csv"), newline="") as source:
        rows = list(csv.DictReader(source))
    written = np.array([float(r["Q"]) for r in rows])
    expected = model.score(test)["Q"]
    assert np.isnan(written[0])
    np.testing.assert_array_equal(written[1:], expected[1:])
    assert " C " in out.split("alarm windows")[1].splitlines()[2]  # the top variable
    assert (tmp_path / "out" / "report.html").exists()


def test_calibrate_rewrites_the_dynamic_document(tmp_path, capsys):
    model = mspcmon.fit_dynamic(ar_plant(800, 1), 2, lags=1, names=NAMES)
    model.save(str(tmp_path / "dyn.json"))
    normal = ar_plant(400, 4)
    status, out, _ = run(["calibrate", "--document", tmp_path / "dyn.json", "--csv",
                          write_table(tmp_path / "normal.csv", normal)], capsys)
    assert status == 0 and "dyn.json" in out
    loaded = mspcmon.load(str(tmp_path / "dyn.json"))
    assert loaded.calibrated and loaded.limits == model.calibrate(normal).limits
    assert not (tmp_path / "dyn.companion.json").exists()


@pytest.mark.parametrize("argv, message", [
    (["--lags", "-1"], "expected a number of lags"),
    (["--lags", "2", "--max-lags", "3"], "--max-lags caps the lags chosen by --lags auto"),
    (["--lags", "1", "--missing", "em"], "--lags fits on complete rows"),
], ids=["negative", "cap without auto", "with gaps"])
def test_fit_lags_refuses(tmp_path, capsys, argv, message):
    table = write_table(tmp_path / "train.csv", ar_plant(300, 1))
    try:
        status, _, err = run(["fit", "--csv", table, "-k", "2", "--out", tmp_path / "d.json"]
                             + argv, capsys)
    except SystemExit as stop:  # argparse refuses the value itself
        status, err = stop.code, capsys.readouterr().err
    assert status != 0 and message in err
    assert not (tmp_path / "d.json").exists()
