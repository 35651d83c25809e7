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


@pytest.fixture
def document(tmp_path):
    path = tmp_path / "model.json"
    mspcmon.fit(_rows(400, 1), 1, names=NAMES).save(str(path))
    return path


def _test_data(tmp_path):
    import pyarrow
    import pyarrow.parquet as pq

    X = _rows(500, 2)
    X[40:60] += 6.0  # alarms
    X[17, 1] = np.nan  # a gap: estimated
    csv_path = tmp_path / "test.csv"
    np.savetxt(str(csv_path), X, delimiter=",", header=",".join(NAMES), comments="", fmt="%r")
    parquet_path = tmp_path / "test.parquet"
    shuffled = ["c", "a", "b"]  # matched by name
    pq.write_table(pyarrow.table({name: X[:, NAMES.index(name)] for name in shuffled}),
                   str(parquet_path), row_group_size=64)
    return csv_path, parquet_path


def _run(argv, capsys):
    status = main([str(a) for a in argv])
    captured = capsys.readouterr()
    return status, captured.out, captured.err


@pytest.mark.parametrize("block_rows", [1, 7, None], ids=lambda r: "rows_%s" % r)
def test_parquet_scores_equal_the_in_memory_scores(tmp_path, capsys, document, block_rows):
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
    expected = (tmp_path / "memory" / "scores.csv").read_text(encoding="utf-8")
    got = (tmp_path / "blocks" / "scores.csv").read_text(encoding="utf-8")
    assert got.splitlines()[0] == expected.splitlines()[0]
    assert len(got.splitlines()) == 501
    assert got == expected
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
