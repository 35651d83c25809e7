"""The fit by blocks (mspcmon.blocks): the model of rows read in blocks and
merged by the pairwise update is the in-memory fit's.

How the documents are compared: the in-memory fit sums its columns row
after row, the block fit merges block sums, so the unrounded statistics
agree to a few units in the last place, not bit for bit. Every member
written to three decimals must be the same text; the two Q limits, written
with all their digits, are compared as numbers to 1e-12 relative. A rounded
value that lay within 1e-12 of a half-way point could still differ by one
in its last decimal: the data below are seeded and none does, and the
unrounded model (mean, std, covariance, eigenvalues, limits) is compared to
1e-12 besides, which a wrong merge cannot pass.
"""
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import mspcmon
from mspcmon import blocks

Q_KEYS = ("QCUL_95", "QCUL_99")


def chunked(X, rows):
    """A re-iterable source of X in blocks of `rows` rows."""
    return lambda: (X[i:i + rows] for i in range(0, X.shape[0], rows))


def assert_same_document(expected, got, rel_tol=1e-12):
    a = json.loads(expected)
    b = json.loads(got)
    assert list(a) == list(b)
    for key in a:
        if key in Q_KEYS:
            assert (math.isnan(a[key]) and math.isnan(b[key])) or \
                math.isclose(a[key], b[key], rel_tol=rel_tol), key
        else:
            assert json.dumps(a[key]) == json.dumps(b[key]), key


def assert_same_model(expected, got, rel_tol=1e-12):
    for name in ("mean", "std", "eigenvalues", "loadings"):
        np.testing.assert_allclose(getattr(got, name), getattr(expected, name),
                                   rtol=rel_tol, atol=rel_tol, err_msg=name)
    for index in expected.limits:
        for level in expected.limits[index]:
            want, have = expected.limits[index][level], got.limits[index][level]
            assert (want is None) == (have is None)
            if want is not None:
                assert math.isclose(want, have, rel_tol=rel_tol, abs_tol=rel_tol), (index, level)


def correlated(m, n, seed, scale=1.0, offset=0.0):
    rng = np.random.default_rng(seed)
    return (rng.normal(size=(m, n)) @ rng.normal(size=(n, n))) * scale + offset


# The unrounded statistics of both fits carry rounding that grows with a
# column's |mean| / std (the condition of its variance): 1e-12 relative for
# ordinary data, eps |mean|^2 / var-ish for the nearly constant columns,
# whose unrounded Q limits then differ from about 1e-8 on.
CASES = [
    # (name, matrix, k, relative tolerance of the unrounded values)
    ("tall_5", correlated(2000, 5, 1), 2, 1e-12),
    ("wide_40", correlated(300, 40, 2), 7, 1e-12),
    ("two_rows", np.array([[1.0, 2.0], [3.0, 1.0]]), 1, 1e-12),
    ("worked_case_ints", np.array([[1, 1], [2, 3], [3, 2]]), 1, 1e-12),
    ("large_offset", correlated(500, 4, 3, scale=1e-3, offset=1e6), 1, 1e-5),
    ("nearly_constant_column",
     np.column_stack([correlated(400, 3, 4), 5.0 + 1e-7 * (np.arange(400) % 3)]), 2, 1e-5),
    ("float32", correlated(700, 6, 5).astype(np.float32), 3, 1e-12),
    ("int64", np.rint(correlated(900, 4, 6) * 100).astype(np.int64), 2, 1e-12),
    ("k_zero", correlated(300, 3, 7), 0, 1e-12),
    ("k_all", correlated(300, 3, 8), 3, 1e-12),
]


@pytest.mark.parametrize("name,X,k,rel_tol", CASES, ids=[case[0] for case in CASES])
@pytest.mark.parametrize("rows", [1, 3, 64, 999, None], ids=lambda r: "rows_%s" % r)
def test_block_fit_equals_in_memory_fit(name, X, k, rel_tol, rows):
    expected = mspcmon.fit(X, k)
    got = mspcmon.fit(chunked(X, rows or X.shape[0]), k)
    assert_same_document(expected.document(), got.document(), rel_tol)
    assert_same_model(expected, got, rel_tol)


def test_blocks_of_uneven_sizes_and_empty_blocks():
    X = correlated(1000, 5, 9)
    cuts = [0, 0, 1, 2, 500, 500, 733, 1000]
    source = lambda: (X[a:b] for a, b in zip(cuts, cuts[1:]))  # noqa: E731
    assert_same_document(mspcmon.fit(X, 2).document(), mspcmon.fit(source, 2).document())


def test_integer_minima_and_maxima_are_written_as_integers():
    X = np.array([[1, 5], [2, 3], [4, 2], [0, 7]], dtype=np.int32)
    document = json.loads(mspcmon.fit(chunked(X, 3), 1).document())
    assert document["Train_X_min"] == [0, 2]
    assert document["Train_X_max"] == [4, 7]
    assert all(isinstance(v, int) for v in document["Train_X_max"])


@pytest.mark.parametrize("rows", [1, 4, 10])
@pytest.mark.parametrize("value,word", [(np.nan, "NaN"), (np.inf, "infinity"),
                                        (-np.inf, "-infinity")])
def test_non_finite_value_is_refused_naming_its_absolute_row(rows, value, word):
    X = correlated(10, 3, 10)
    X[7, 2] = value
    with pytest.raises(np.linalg.LinAlgError) as caught:
        mspcmon.fit(chunked(X, rows), 1)
    assert str(caught.value) == "fit: X[7][2] is %s; a fit needs finite values" % word
    with pytest.raises(np.linalg.LinAlgError) as in_memory:
        mspcmon.fit(X, 1)
    assert str(caught.value) == str(in_memory.value)


@pytest.mark.parametrize("rows", [1, 2, 5])
def test_constant_column_is_refused_as_in_memory(rows):
    X = correlated(12, 3, 11)
    X[:, 1] = 0.1  # not exact in binary: the rounding of the mean is what the rule allows
    with pytest.raises(np.linalg.LinAlgError) as caught:
        mspcmon.fit(chunked(X, rows), 1)
    with pytest.raises(np.linalg.LinAlgError) as in_memory:
        mspcmon.fit(X, 1)
    assert str(caught.value) == str(in_memory.value)


@pytest.mark.parametrize("rows,message", [(0, "no rows"), (1, "one row is too few")])
def test_too_few_rows(rows, message):
    X = correlated(rows, 3, 12)
    with pytest.raises(np.linalg.LinAlgError, match=message):
        mspcmon.fit(chunked(X, 1), 1)


def test_one_shot_iterator_is_refused_naming_what_to_pass():
    X = correlated(10, 3, 13)
    with pytest.raises(TypeError, match="callable that returns a new iterator.*path"):
        mspcmon.fit(iter([X[:5], X[5:]]), 1)


def test_k_beyond_width_and_negative_k():
    X = correlated(10, 3, 14)
    with pytest.raises(ValueError, match="exceeds"):
        mspcmon.fit(chunked(X, 4), 4)
    with pytest.raises(ValueError, match="negative"):
        mspcmon.fit(chunked(X, 4), -1)


def test_blocks_of_different_widths_are_refused():
    source = lambda: iter([np.ones((3, 2)), np.ones((3, 3))])  # noqa: E731
    with pytest.raises(ValueError, match="block at row 3 has 3 columns, expected 2"):
        mspcmon.fit(source, 1)


@pytest.mark.parametrize("n,budget,expected", [
    (50, 64 << 20, (64 << 20) // (8 * 3 * 50)),
    (1, 10, 1),                # never fewer than one row
    (2000, 48000, 1),
])
def test_block_rows_from_budget(n, budget, expected):
    assert blocks.block_rows(n, budget) == expected


def test_block_rows_refuses_a_budget_that_is_not_positive():
    with pytest.raises(ValueError, match="budget_bytes"):
        blocks.block_rows(3, 0)


def test_merge_is_associative_in_any_tree():
    from mspcmon import _core
    X = correlated(90, 4, 15)
    parts = [_core.block_moments(np.ascontiguousarray(X[i:i + 30]), i) for i in (0, 30, 60)]
    left = _core.merge_moments(_core.merge_moments(parts[0], parts[1]), parts[2])
    right = _core.merge_moments(parts[0], _core.merge_moments(parts[1], parts[2]))
    for a, b in zip(left[2:], right[2:]):
        np.testing.assert_allclose(np.frombuffer(a), np.frombuffer(b), rtol=1e-13, atol=1e-12)
    whole = X - X.mean(axis=0)
    np.testing.assert_allclose(np.frombuffer(left[5]).reshape(4, 4), whole.T @ whole,
                               rtol=1e-12)


def test_csv_source(tmp_path):
    X = correlated(300, 3, 16)
    path = tmp_path / "rows.csv"
    with open(str(path), "w") as handle:
        handle.write("time,a,b,c\n")
        for i, row in enumerate(X):
            handle.write("t%d,%s\n" % (i, ",".join(repr(float(v)) for v in row)))
    model = mspcmon.fit(str(path), 2, budget_bytes=8 * 3 * 3 * 7)  # blocks of 7 rows
    assert model.names == ("a", "b", "c")
    assert_same_document(mspcmon.fit(X, 2).document(), model.document())


def write_parquet(path, X, names, row_group_rows):
    pyarrow = pytest.importorskip("pyarrow")
    import pyarrow.parquet as pq

    table = pyarrow.table({name: X[:, j] for j, name in enumerate(names)})
    pq.write_table(table, str(path), row_group_size=row_group_rows)


@pytest.mark.parametrize("budget", [8 * 3 * 4 * 1, 8 * 3 * 4 * 50, None])
def test_parquet_file_source(tmp_path, budget):
    X = correlated(600, 4, 17)
    path = tmp_path / "rows.parquet"
    write_parquet(path, X, ["p", "q", "r", "s"], 128)
    model = mspcmon.fit(str(path), 2, budget_bytes=budget)
    assert model.names == ("p", "q", "r", "s")
    assert_same_document(mspcmon.fit(X, 2).document(), model.document())


def test_parquet_folder_in_name_order(tmp_path):
    X = correlated(500, 3, 18)
    for part, (a, b) in enumerate([(0, 100), (100, 350), (350, 500)]):
        write_parquet(tmp_path / ("part-%02d.parquet" % part), X[a:b], ["x", "y", "z"], 64)
    assert_same_document(mspcmon.fit(X, 1).document(),
                         mspcmon.fit(str(tmp_path), 1).document())


def test_parquet_integer_columns_and_nulls(tmp_path):
    X = np.rint(correlated(200, 3, 19) * 10).astype(np.int64)
    path = tmp_path / "ints.parquet"
    write_parquet(path, X, ["a", "b", "c"], 50)
    assert_same_document(mspcmon.fit(X, 1).document(), mspcmon.fit(str(path), 1).document())
    import pyarrow
    import pyarrow.parquet as pq

    table = pyarrow.table({"a": pyarrow.array([1.0, 2.0, None, 4.0]),
                           "b": pyarrow.array([2.0, 1.0, 0.0, 3.0])})
    pq.write_table(table, str(tmp_path / "nulls.parquet"))
    with pytest.raises(np.linalg.LinAlgError, match=r"X\[2\]\[0\] is NaN"):
        mspcmon.fit(str(tmp_path / "nulls.parquet"), 1)


def test_parquet_without_pyarrow_names_the_extra(monkeypatch, tmp_path):
    import builtins
    real_import = builtins.__import__

    def no_pyarrow(name, *args, **kwargs):
        if name.startswith("pyarrow"):
            raise ImportError("No module named 'pyarrow'")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_pyarrow)
    with pytest.raises(ImportError, match=r"'parquet' extra"):
        mspcmon.fit(os.path.join(str(tmp_path), "rows.parquet"), 1)


def run_cli(argv, capsys):
    from mspcmon.cli import main
    status = main([str(a) for a in argv])
    captured = capsys.readouterr()
    return status, captured.out, captured.err


@pytest.mark.parametrize("memory_mb", [None, 0.001])
def test_cli_fit_parquet_writes_the_in_memory_document(tmp_path, capsys, memory_mb):
    X = correlated(400, 3, 20)
    path = tmp_path / "rows.parquet"
    write_parquet(path, X, ["u", "v", "w"], 100)
    out = tmp_path / "doc.json"
    argv = ["fit", "--parquet", path, "-k", 1, "--out", out]
    if memory_mb is not None:
        argv += ["--memory-mb", memory_mb]
    status, stdout, err = run_cli(argv, capsys)
    assert status == 0, err
    assert "3 variables, k = 1, 400 rows" in stdout
    assert_same_document(mspcmon.fit(X, 1).document(), out.read_text(encoding="utf-8"))
    assert mspcmon.load(str(out)).names == ("u", "v", "w")


def test_cli_fit_parquet_names_the_bad_row(tmp_path, capsys):
    X = correlated(50, 2, 21)
    X[33, 1] = np.nan
    path = tmp_path / "rows.parquet"
    write_parquet(path, X, ["a", "b"], 10)
    status, stdout, err = run_cli(["fit", "--parquet", path, "-k", 1], capsys)
    assert status != 0
    assert "X[33][1] is NaN" in err and str(path) in err


def test_the_plain_path_never_imports_dask(tmp_path):
    code = ("import sys, numpy as np, mspcmon\n"
            "mspcmon.fit(lambda: iter([np.random.default_rng(0).normal(size=(50, 3))]), 1)\n"
            "mspcmon.fit(np.random.default_rng(1).normal(size=(50, 3)), 1).score(np.ones((2, 3)))\n"
            "print(sorted(m for m in sys.modules if m.split('.')[0] in "
            "('dask', 'distributed')))\n")
    out = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, check=True,
                         cwd=str(tmp_path))
    assert out.stdout.decode().strip() == "[]"


@pytest.mark.parametrize("rows", [1, 13, 500])
def test_score_of_a_block_source_equals_in_memory_score(rows):
    model = mspcmon.fit(correlated(400, 4, 30), 2)
    test = correlated(500, 4, 31)
    test[17, 1] = np.nan  # a gap: estimated, as in memory
    got = model.score(chunked(test, rows))
    expected = model.score(test)
    for name in expected:
        np.testing.assert_allclose(got[name], expected[name], rtol=1e-14, atol=1e-15,
                                   err_msg=name)
    assert got["estimated"].dtype == np.bool_ and got["estimated"][17]


def test_score_of_parquet_matches_columns_by_name(tmp_path):
    X = correlated(300, 3, 32)
    model = mspcmon.fit(X, 1, names=["a", "b", "c"])
    path = tmp_path / "shuffled.parquet"
    write_parquet(path, X[:, [2, 0, 1]], ["c", "a", "b"], 64)
    got = model.score(str(path))
    np.testing.assert_allclose(got["T2"], model.score(X)["T2"], rtol=1e-14, atol=1e-15)


def column_blocks(X, rows):
    return lambda: (blocks.ColumnBlock([X[i:i + rows, j] for j in range(X.shape[1])])
                    for i in range(0, X.shape[0], rows))


def test_column_blocks_gathered_in_several_strips():
    # 1000 columns: strips of 256 rows, so a block of 5000 rows takes twenty.
    X = correlated(5000, 1000, 33)
    assert_same_document(mspcmon.fit(X, 5).document(),
                         mspcmon.fit(column_blocks(X, 5000), 5).document())
    X[4900, 17] = -np.inf  # in the second strip of the second block
    with pytest.raises(np.linalg.LinAlgError, match=r"X\[4900\]\[17\] is -infinity"):
        mspcmon.fit(column_blocks(X, 2500), 5)


def test_column_block_as_array_and_kind():
    block = blocks.ColumnBlock([np.arange(3), np.arange(3) * 2])
    assert block.kind == "integer"
    np.testing.assert_array_equal(np.asarray(block), [[0, 0], [1, 2], [2, 4]])


@pytest.mark.parametrize("rows", [40, 280, 1200])
def test_the_first_bad_value_in_row_order_is_named_whichever_strip_ends_first(rows):
    # 512 columns: strips of 256 rows, summed on several threads at once; the
    # later strip's infinity is found as soon as the earlier strip's NaN.
    X = correlated(1200, 512, 34)
    X[1100, 3] = np.inf
    X[290, 500] = np.nan
    with pytest.raises(np.linalg.LinAlgError, match=r"X\[290\]\[500\] is NaN"):
        mspcmon.fit(column_blocks(X, rows), 2)


@pytest.mark.parametrize("budget_rows", [1, 5, None], ids=lambda r: "rows_%s" % r)
def test_parquet_columns_of_several_types_equal_the_in_memory_fit(tmp_path, budget_rows):
    import pyarrow
    import pyarrow.parquet as pq

    X = correlated(240, 4, 35)
    columns = {"f64": X[:, 0], "f32": X[:, 1].astype(np.float32),
               "i32": np.rint(X[:, 2] * 50).astype(np.int32),
               "i64": np.rint(X[:, 3] * 50).astype(np.int64)}
    pq.write_table(pyarrow.table(columns), str(tmp_path / "mixed.parquet"), row_group_size=70)
    expected = np.column_stack([columns[name].astype(np.float64) for name in columns])
    budget = None if budget_rows is None else 8 * 3 * 4 * budget_rows
    model = mspcmon.fit(str(tmp_path / "mixed.parquet"), 2, budget_bytes=budget)
    assert model.names == tuple(columns)
    assert_same_document(mspcmon.fit(expected, 2).document(), model.document())


@pytest.mark.parametrize("column,values", [
    ("a", [1.0, 2.0, 3.0, None, 5.0, 6.0]),  # a null float
    ("b", [1, 2, 3, None, 5, 6]),  # a null integer: read as NaN
])
def test_a_null_in_any_column_type_is_refused_naming_its_row(tmp_path, column, values):
    import pyarrow
    import pyarrow.parquet as pq

    other = "b" if column == "a" else "a"
    table = pyarrow.table({column: pyarrow.array(values),
                           other: pyarrow.array([3.0, 1, 4, 1, 5, 9])}).select(["a", "b"])
    pq.write_table(table, str(tmp_path / "nulls.parquet"), row_group_size=2)
    index = ["a", "b"].index(column)
    with pytest.raises(np.linalg.LinAlgError, match=r"X\[3\]\[%d\] is NaN" % index):
        mspcmon.fit(str(tmp_path / "nulls.parquet"), 1, budget_bytes=8 * 3 * 2)


@pytest.mark.parametrize("n,rows", [(3, 50000), (50, 9000), (600, 700)])
def test_column_sums_are_the_same_bits_for_every_thread_count(n, rows):
    from mspcmon import _core

    X = correlated(rows, n, 36)
    columns = [np.ascontiguousarray(X[:, j]) for j in range(n)]
    moments = [_core.column_moments(columns, 0, threads) for threads in (1, 2, 7)]
    assert moments[0] == moments[1] == moments[2]
    components = _core.fit_moments(moments[0])
    residuals = [_core.column_residuals(components, columns, 2, threads) for threads in (1, 3)]
    assert residuals[0] == residuals[1]


def test_a_negative_thread_count_is_refused():
    from mspcmon import _core

    with pytest.raises(ValueError, match="threads is -1, expected 0"):
        _core.column_moments([np.ones(3), np.arange(3.0)], 0, -1)
