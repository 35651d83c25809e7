"""``score --parquet``: a Parquet data set scored block by block writes the
scores.csv that ``score --csv`` writes for the same rows."""
import numpy as np
import pytest

import mspcmon
from mspcmon.cli import main

NAMES = ["a", "b", "c"]


def _rows(m, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(m, 3)) @ np.array([[1.0, 0.5, 0.2], [0.0, 1.0, 0.7],
                                               [0.0, 0.0, 1.0]])


def _save(tmp_path, lags):
    path = tmp_path / "model.json"
    if lags:  # each row scored with the rows before it
        from mspcmon.dynamic import fit_dynamic

        fit_dynamic(_rows(400, 1), 2, lags=lags, names=NAMES).save(str(path))
    else:
        mspcmon.fit(_rows(400, 1), 1, names=NAMES).save(str(path))
    return path


@pytest.fixture
def document(tmp_path):
    return _save(tmp_path, 0)


def _test_data(tmp_path):
    import pyarrow
    import pyarrow.parquet as pq

    X = _rows(500, 2)
    X[40:60] += 6.0  # alarms
    X[17, 1] = np.nan  # a gap: estimated
    csv_path = tmp_path / "test.csv"
    np.savetxt(str(csv_path), X, delimiter=",", header=",".join(NAMES), comments="", fmt="%.17g")
    parquet_path = tmp_path / "test.parquet"
    shuffled = ["c", "a", "b"]  # matched by name
    pq.write_table(pyarrow.table({name: X[:, NAMES.index(name)] for name in shuffled}),
                   str(parquet_path), row_group_size=64)
    return csv_path, parquet_path


def _table(path):
    with open(str(path), encoding="utf-8") as handle:
        return [line.split(",") for line in handle.read().splitlines()]


def _run(argv, capsys):
    status = main([str(a) for a in argv])
    captured = capsys.readouterr()
    return status, captured.out, captured.err


@pytest.mark.parametrize("lags", [0, 3], ids=["plain", "dynamic_3_lags"])
@pytest.mark.parametrize("block_rows", [1, 7, None], ids=lambda r: "rows_%s" % r)
def test_parquet_scores_equal_the_in_memory_scores(tmp_path, capsys, block_rows, lags):
    document = _save(tmp_path, lags)
    csv_path, parquet_path = _test_data(tmp_path)
    status, _, err = _run(["score", "--document", document, "--csv", csv_path,
                           "--out", tmp_path / "memory", "--no-report"], capsys)
    assert status == 0, err
    argv = ["score", "--document", document, "--parquet", parquet_path,
            "--out", tmp_path / "blocks"]
    if block_rows is not None:  # three blocks' values of 3 columns within the budget
        argv += ["--memory-mb", 8 * 3 * 3 * block_rows / float(1 << 20)]
    status, out, err = _run(argv, capsys)
    assert status == 0, err
    expected = _table(tmp_path / "memory" / "scores.csv")
    got = _table(tmp_path / "blocks" / "scores.csv")
    assert got[0] == expected[0] and len(got) == 501  # the header, then a row a sample
    numbers = slice(1, 5)  # T2, Q, phi95, phi99: the last bit or two may differ where a
    # block's rows go through other paths of the matrix kernels than the whole matrix's
    for want, have in zip(expected[1:], got[1:]):
        assert have[:1] + have[5:] == want[:1] + want[5:]  # label, estimated, the alarms
        np.testing.assert_allclose(np.array(have[numbers], dtype=float),
                                   np.array(want[numbers], dtype=float), rtol=1e-13, atol=0)
    assert sum(row[-1] == "1" for row in got[1:]) >= 10  # the shifted rows alarm
    if block_rows is not None:
        assert "scored           500 rows in blocks of %d rows" % block_rows in out
    assert "windows, report  not made for --parquet" in out


@pytest.mark.parametrize("extra,words", [
    (["--csv", "x.csv"], "drop --csv"),
    (["--sensor-checks"], "drop --sensor-checks"),
])
def test_parquet_is_scored_on_its_own(tmp_path, capsys, document, extra, words):
    _, parquet_path = _test_data(tmp_path)
    with pytest.raises(SystemExit):
        main(["score", "--document", str(document), "--parquet", str(parquet_path)] + extra)
    assert words in capsys.readouterr().err


def test_memory_mb_without_parquet_is_refused(tmp_path, capsys, document):
    csv_path, _ = _test_data(tmp_path)
    with pytest.raises(SystemExit):
        main(["score", "--document", str(document), "--csv", str(csv_path),
              "--memory-mb", "1"])
    assert "--memory-mb sizes the blocks of --parquet" in capsys.readouterr().err


def test_columns_the_model_does_not_have_are_refused_naming_them(tmp_path, capsys, document):
    import pyarrow
    import pyarrow.parquet as pq

    path = tmp_path / "other.parquet"
    pq.write_table(pyarrow.table({"a": [1.0, 2.0], "b": [2.0, 3.0], "z": [0.0, 1.0]}), str(path))
    status, _, err = _run(["score", "--document", document, "--parquet", path,
                           "--out", tmp_path / "out"], capsys)
    assert status != 0
    assert "cannot be scored" in err and "z" in err
