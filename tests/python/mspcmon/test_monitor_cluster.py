"""Fits, scores and fleets on a real Dask cluster (mspcmon.cluster): a
distributed.LocalCluster of two worker processes on loopback, started once
for the module. Skipped where dask is not installed (before CPython 3.10).

The documents are compared as in test_monitor_blocks: every rounded member
as text, the two unrounded Q limits to 1e-12 relative."""
import json
import math
import os
import signal
import threading
import time

import numpy as np
import pytest

import mspcmon

# Under the sanitizer run's preload every worker process starts at about
# 500 MB, near its memory limit: the nanny restarts it again and again and the
# fit never ends. The native kernels the workers run are checked under the
# sanitizer by test_monitor_blocks.
if "libasan" in os.environ.get("LD_PRELOAD", ""):
    pytest.skip("the cluster's worker processes do not fit their memory limits under the "
                "address sanitizer's preload", allow_module_level=True)

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")
dd = pytest.importorskip("dask.dataframe")
import dask  # noqa: E402
import pandas as pd  # noqa: E402


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       memory_limit="600MB", host="127.0.0.1",
                                       dashboard_address=None)
    with distributed.Client(cluster) as connected:
        yield connected
    cluster.close()


def correlated(m, n, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(m, n)) @ rng.normal(size=(n, n))


def assert_same_document(expected, got):
    a, b = json.loads(expected), json.loads(got)
    assert list(a) == list(b)
    for key in a:
        if key in ("QCUL_95", "QCUL_99"):
            assert math.isclose(a[key], b[key], rel_tol=1e-12), key
        else:
            assert json.dumps(a[key]) == json.dumps(b[key]), key


@pytest.mark.parametrize("m,chunk_rows", [(60, 1), (3000, 97), (3000, 1000), (3000, 3000)])
def test_dask_array_fit_equals_in_memory_fit(client, m, chunk_rows):
    X = correlated(m, 6, 1)
    got = mspcmon.fit(da.from_array(X, chunks=(chunk_rows, 3)), 2)
    assert_same_document(mspcmon.fit(X, 2).document(), got.document())


@pytest.mark.parametrize("dtype", [np.float32, np.int64])
def test_dask_array_of_other_element_types(client, dtype):
    X = (correlated(500, 4, 2) * 100).astype(dtype)
    got = mspcmon.fit(da.from_array(X, chunks=(60, 4)), 1)
    assert_same_document(mspcmon.fit(X, 1).document(), got.document())


def test_dask_dataframe_fit_takes_its_column_names(client):
    X = correlated(800, 3, 3)
    frame = dd.from_pandas(pd.DataFrame(X, columns=["a", "b", "c"]), npartitions=5)
    got = mspcmon.fit(frame, 1)
    assert got.names == ("a", "b", "c")
    assert_same_document(mspcmon.fit(X, 1).document(), got.document())


def test_dask_fit_refuses_nan_naming_its_row(client):
    X = correlated(100, 3, 4)
    X[61, 2] = np.nan
    with pytest.raises(np.linalg.LinAlgError, match=r"X\[61\]\[2\] is NaN"):
        mspcmon.fit(da.from_array(X, chunks=(25, 3)), 1)


def test_dask_score_is_lazy_and_equals_in_memory_score(client):
    X = correlated(2000, 5, 5)
    model = mspcmon.fit(X, 2)
    test = correlated(900, 5, 6)
    lazy = model.score(da.from_array(test, chunks=(128, 5)))
    assert all(isinstance(value, da.Array) for value in lazy.values())
    expected = model.score(test)
    # Chunks of other sizes than the in-memory score's blocks: the same
    # statistics to the last bit or two.
    for name, value in lazy.items():
        np.testing.assert_allclose(value.compute(), expected[name], rtol=1e-14, atol=1e-15,
                                   err_msg=name)


def test_dask_score_ships_the_model_once(client):
    model = mspcmon.fit(correlated(300, 4, 7), 1)
    lazy = model.score(da.from_array(correlated(400, 4, 8), chunks=(10, 4)))
    graph = dict(lazy["T2"].__dask_graph__())
    held = [key for key, task in graph.items() if _holds(task, mspcmon.Model)]
    assert len(held) == 1


def _holds(task, kind):
    data = getattr(task, "value", task)
    return isinstance(data, kind)


def _slow_chunk(X, first, rows, delay):
    time.sleep(delay)
    return X[first:first + rows]


def test_a_worker_killed_mid_fit_changes_no_bit(client):
    X = correlated(1200, 4, 9)
    rows = 100

    def slow_array(delay):
        pieces = [da.from_delayed(dask.delayed(_slow_chunk)(X, i, rows, delay),
                                  shape=(rows, 4), dtype=np.float64)
                  for i in range(0, X.shape[0], rows)]
        return da.concatenate(pieces)

    calm = mspcmon.fit(slow_array(0.0), 2).document()
    pids = list(client.run(os.getpid).values())
    killer = threading.Timer(0.5, os.kill, args=(pids[0], signal.SIGKILL))
    killer.start()
    try:
        disturbed = mspcmon.fit(slow_array(0.25), 2).document()
    finally:
        killer.cancel()
    assert disturbed == calm
    client.wait_for_workers(2, timeout=60)
    assert pids[0] not in client.run(os.getpid).values()


def test_train_many_writes_documents_and_companions(client, tmp_path):
    requests = []
    matrices = []
    for i in range(4):
        X = correlated(300, 3, 20 + i)
        matrices.append(X)
        requests.append({"data": X, "k": 1, "names": ["p", "q", "r"],
                         "out": str(tmp_path / ("model-%d.json" % i))})
    done = mspcmon.train_many(requests, client=client)
    assert [out for out, _ in done] == [r["out"] for r in requests]
    for X, request in zip(matrices, requests):
        with open(request["out"]) as handle:
            assert handle.read() == mspcmon.fit(X, 1).document()
        assert mspcmon.load(request["out"]).names == ("p", "q", "r")


def test_train_many_refuses_a_request_without_out(client):
    with pytest.raises(ValueError, match="request 0 has no \"out\""):
        mspcmon.train_many([{"data": np.ones((3, 2)), "k": 1}], client=client)


def test_cli_fit_parquet_on_the_scheduler(client, tmp_path, capsys):
    import pyarrow
    import pyarrow.parquet as pq
    from mspcmon.cli import main

    X = correlated(600, 3, 40)
    path = tmp_path / "rows.parquet"
    pq.write_table(pyarrow.table({"u": X[:, 0], "v": X[:, 1], "w": X[:, 2]}), str(path),
                   row_group_size=100)
    out = tmp_path / "doc.json"
    status = main(["fit", "--parquet", str(path), "-k", "1", "--out", str(out),
                   "--scheduler", client.scheduler.address])
    assert status == 0, capsys.readouterr().err
    with open(str(out)) as handle:
        assert_same_document(mspcmon.fit(X, 1).document(), handle.read())
    assert mspcmon.load(str(out)).names == ("u", "v", "w")


def _write_row_groups(path, X, names, row_group_rows, types=None):
    import pyarrow
    import pyarrow.parquet as pq

    types = types or [np.float64] * len(names)
    table = pyarrow.table({name: X[:, j].astype(types[j]) for j, name in enumerate(names)})
    pq.write_table(table, str(path), row_group_size=row_group_rows)


@pytest.mark.parametrize("row_group_rows", [1, 77, 600])
def test_parquet_row_groups_fit_equals_in_memory_fit(client, tmp_path, row_group_rows):
    from mspcmon import cluster

    X = correlated(600, 4, 41)
    X[:, 2] = np.rint(X[:, 2] * 20)
    types = [np.float64, np.float32, np.int32, np.float64]
    _write_row_groups(tmp_path / "rows.parquet", X, ["a", "b", "c", "d"], row_group_rows, types)
    expected = np.column_stack([X[:, j].astype(types[j]).astype(np.float64) for j in range(4)])
    groups = cluster.ParquetRowGroups(str(tmp_path / "rows.parquet"))
    assert groups.rows == 600 and len(groups.parts) == -(-600 // row_group_rows)
    model = mspcmon.fit(groups, 2)
    assert model.names == ("a", "b", "c", "d")
    assert_same_document(mspcmon.fit(expected, 2).document(), model.document())


def test_parquet_row_groups_of_a_folder_name_the_absolute_row_of_a_nan(client, tmp_path):
    from mspcmon import cluster

    X = correlated(500, 3, 42)
    for part, (a, b) in enumerate([(0, 120), (120, 500)]):
        _write_row_groups(tmp_path / ("part-%d.parquet" % part), X[a:b], ["x", "y", "z"], 50)
    assert_same_document(mspcmon.fit(X, 1).document(),
                         mspcmon.fit(cluster.ParquetRowGroups(str(tmp_path)), 1).document())
    X[321, 2] = np.nan
    _write_row_groups(tmp_path / "part-1.parquet", X[120:500], ["x", "y", "z"], 50)
    with pytest.raises(np.linalg.LinAlgError, match=r"X\[321\]\[2\] is NaN"):
        mspcmon.fit(cluster.ParquetRowGroups(str(tmp_path)), 1)


def test_parquet_row_groups_score_equals_in_memory_score(client, tmp_path):
    from mspcmon import cluster

    X = correlated(400, 3, 43)
    model = mspcmon.fit(X, 1, names=["a", "b", "c"])
    test = correlated(700, 3, 44)
    _write_row_groups(tmp_path / "test.parquet", test[:, [2, 0, 1]], ["c", "a", "b"], 128)
    lazy = model.score(cluster.ParquetRowGroups(str(tmp_path / "test.parquet")))
    expected = model.score(test)
    for name, value in lazy.items():
        np.testing.assert_allclose(value.compute(), expected[name], rtol=1e-14, atol=1e-15,
                                   err_msg=name)
