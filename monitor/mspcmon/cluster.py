"""Fits, scores and fleets of models on Dask (the optional "dask" extra,
CPython 3.10 and later): nothing here is imported by the rest of mspcmon
unless a Dask collection or a client is given.

- fit_collection: the partial sums of every chunk of a dask.array (or of
  every partition of a dask.dataframe) computed by the native kernel on the
  workers (mspcmon._core.block_moments, then block_residuals), merged in a
  binary tree of tasks, the model made on the client: the model of the
  in-memory fit of the same rows, as for the fit by blocks
  (mspcmon.blocks). Dask schedules and retries the tasks; the tree is fixed
  by the chunks, so a retried task gives the same bits.
- score_collection: Model.score of a dask.array, lazily: the model is one
  task of the graph (shipped once to each worker that needs it), each chunk
  one task.
- ParquetRowGroups: a Parquet data set as one task a row group (read by
  pyarrow on the worker, its row counts from the footers), for both.
- train_many: many models trained at once on a cluster, each written with
  its companion.
"""
import operator

import numpy as np

from mspcmon import _core, blocks

# Statistics per row that score_collection stacks, in this order.
_SCORE_COLUMNS = ("T2", "Q", "phi95", "phi99", "estimated")


def is_collection(X):
    """Whether X is a Dask array or DataFrame, or ParquetRowGroups (without
    importing dask)."""
    if isinstance(X, ParquetRowGroups):
        return True
    module = type(X).__module__ or ""
    return module.startswith("dask.") or module.startswith("dask_expr")


class ParquetRowGroups(object):
    """A Parquet file or folder (mspcmon.blocks.ParquetSource) fitted or
    scored on a Dask cluster one row group a task: each task reads its row
    group with pyarrow on the worker and sums its columns where pyarrow
    decoded them. The row counts come from the files' footers (read here,
    on the client), so that every task knows its first row and no pass is
    spent counting. Costs the client the footers alone."""

    def __init__(self, path):
        source = blocks.ParquetSource(path)
        self.names = source.names
        self.parts = []  # (file, row group, first row, rows)
        first = 0
        for name in source.files:
            metadata = source._pq.ParquetFile(name).metadata
            columns = [metadata.schema.column(j).name for j in range(metadata.num_columns)]
            if columns != self.names:
                raise ValueError("%s: columns %r differ from %r of %s"
                                 % (name, columns, self.names, source.files[0]))
            for group in range(metadata.num_row_groups):
                rows = metadata.row_group(group).num_rows
                if rows:
                    self.parts.append((name, group, first, rows))
                    first += rows
        self.rows = first

    def to_dask_array(self):
        """The rows as a dask.array, one chunk a row group (float64)."""
        _dask()
        import dask
        import dask.array as da

        read = dask.delayed(_row_group_matrix, pure=True)
        pieces = [da.from_delayed(read(name, group), shape=(rows, len(self.names)),
                                  dtype=np.float64)
                  for name, group, _, rows in self.parts]
        return da.concatenate(pieces, axis=0)


def _row_group_columns(name, group):
    """One row group as a ColumnBlock (float64 columns and how they held
    their values), read on the worker."""
    import pyarrow.parquet as pq

    table = pq.ParquetFile(name).read_row_group(group)
    return blocks.ColumnBlock([column.to_numpy() for column in table.columns])


def _row_group_matrix(name, group):
    return np.asarray(_row_group_columns(name, group))


def _row_group_moments(name, group, first_row):
    block = _row_group_columns(name, group)
    # One thread a task: the workers run their tasks side by side.
    return _core.column_moments(block.columns, first_row, 1), block.kind


def _row_group_residuals(components, name, group, k):
    return _core.column_residuals(components, _row_group_columns(name, group).columns, k, 1)


def _fit_row_groups(dask, X, k):
    """fit_collection of ParquetRowGroups: the moments, then the residuals,
    each a task a row group, merged in the same trees."""
    moments_task = dask.delayed(_row_group_moments, pure=True)
    parts = [moments_task(name, group, first) for name, group, first, _ in X.parts]
    moments, kind = (_tree(dask, parts, _merge_moments).compute() if parts
                     else ((0, 0, b"", b"", b"", b""), "floating"))  # refused as no rows
    components = _core.fit_moments(moments)
    if k > components[1]:
        return None
    shared = dask.delayed(components, pure=True)
    residuals_task = dask.delayed(_row_group_residuals, pure=True)
    parts = [residuals_task(shared, name, group, k) for name, group, _, _ in X.parts]
    residuals = _tree(dask, parts, _core.merge_residuals).compute()
    return _core.model_from_sums(components, residuals, k, blocks.k_text(k), kind)


def _dask():
    try:
        import dask
    except ImportError:
        raise ImportError("fitting a Dask collection needs dask: install mspcfit with the "
                          "'dask' extra (CPython 3.10 and later)")
    return dask


def _is_frame(X):
    return hasattr(X, "columns") and hasattr(X, "partitions")


def _as_block(chunk):
    """A chunk as the native kernel takes it: a DataFrame partition by its
    columns (views of pandas' own storage, gathered into rows strip by strip
    in the kernel, so that the partition is never copied whole), an array
    as C-ordered float64 rows."""
    if hasattr(chunk, "columns") and hasattr(chunk, "iloc"):
        return blocks.ColumnBlock([chunk.iloc[:, j].to_numpy()
                                   for j in range(chunk.shape[1])])
    return np.asarray(chunk)


def _block_moments(block, first_row):
    if isinstance(block, blocks.ColumnBlock):
        return _core.column_moments(block.columns, first_row), block.kind
    values = np.ascontiguousarray(block, dtype=np.float64)
    return _core.block_moments(values, first_row), blocks.element_kind(block.dtype)


def _chunk_moments(chunk, first_row, partition):
    """The moments of one chunk; a NaN names the chunk's rows counted from
    the start (arrays), or the partition and its row (DataFrames, whose
    partition lengths are not known ahead)."""
    block = _as_block(chunk)
    if partition is None:
        return _block_moments(block, first_row)
    try:
        return _block_moments(block, 0)
    except np.linalg.LinAlgError as error:
        raise type(error)("%s (row within partition %d of the DataFrame)" % (error, partition))


def _merge_moments(a, b):
    return _core.merge_moments(a[0], b[0]), blocks.combined_kind([a[1], b[1]])


def _chunk_residuals(components, chunk, k):
    block = _as_block(chunk)
    if isinstance(block, blocks.ColumnBlock):
        return _core.column_residuals(components, block.columns, k)
    return _core.block_residuals(components, np.ascontiguousarray(block, dtype=np.float64), k)


def _tree(dask, parts, merge):
    """The parts merged pairwise, level by level: a balanced binary tree of
    tasks, the same tree for the same chunks."""
    merge_task = dask.delayed(merge, pure=True)
    while len(parts) > 1:
        level = [merge_task(parts[i], parts[i + 1]) for i in range(0, len(parts) - 1, 2)]
        if len(parts) % 2:
            level.append(parts[-1])
        parts = level
    return parts[0]


def _row_chunks(X):
    """(delayed chunks, first rows or None, partition numbers or None)."""
    if _is_frame(X):
        chunks = list(X.to_delayed())
        return chunks, [0] * len(chunks), list(range(len(chunks)))
    if X.ndim != 2:
        raise ValueError("fit: a Dask array of %d dimensions, expected 2 (rows x columns)"
                         % X.ndim)
    whole_rows = X.rechunk({1: -1})  # a chunk holds whole rows
    chunks = list(whole_rows.to_delayed().ravel())
    lengths = whole_rows.chunks[0]
    if any(np.isnan(length) for length in lengths):
        return chunks, [0] * len(chunks), list(range(len(chunks)))
    firsts = [int(sum(lengths[:i])) for i in range(len(lengths))]
    return chunks, firsts, [None] * len(chunks)


def fit_collection(X, k):
    """The tuple of _core.fit for a Dask array or DataFrame X (None when
    k exceeds its columns)."""
    dask = _dask()
    k = operator.index(k)
    if isinstance(X, ParquetRowGroups):
        return _fit_row_groups(dask, X, k)
    chunks, firsts, partitions = _row_chunks(X)
    if not chunks:
        raise ValueError("fit: a Dask collection without chunks")
    moments_task = dask.delayed(_chunk_moments, pure=True)
    parts = [moments_task(chunk, first, partition)
             for chunk, first, partition in zip(chunks, firsts, partitions)]
    moments, kind = _tree(dask, parts, _merge_moments).compute()
    components = _core.fit_moments(moments)
    if k > components[1]:
        return None
    # One task of the graph: sent once to each worker that runs a chunk.
    shared = dask.delayed(components, pure=True)
    residuals_task = dask.delayed(_chunk_residuals, pure=True)
    parts = [residuals_task(shared, chunk, k) for chunk in chunks]
    residuals = _tree(dask, parts, _core.merge_residuals).compute()
    return _core.model_from_sums(components, residuals, k, blocks.k_text(k), kind)


def frame_names(X):
    """A Dask DataFrame's (or ParquetRowGroups') column names, or None for
    an array."""
    if isinstance(X, ParquetRowGroups):
        return list(X.names)
    return [str(name) for name in X.columns] if _is_frame(X) else None


def _score_chunk(model, block):
    stats = model.score(np.asarray(block))
    out = np.empty((stats["T2"].shape[0], len(_SCORE_COLUMNS)), dtype=np.float64)
    for j, name in enumerate(_SCORE_COLUMNS):
        out[:, j] = stats[name]
    return out


def score_collection(model, X):
    """{"T2", "Q", "phi95", "phi99", "estimated"}: Dask arrays of the rows
    of X, computed when asked. A DataFrame's columns are matched by name
    first (Model.column_order)."""
    dask = _dask()
    import dask.array as da

    if isinstance(X, ParquetRowGroups):
        order = model.column_order(X.names)
        X = X.to_dask_array()
        if order != list(range(len(order))):
            X = X[:, order]
    elif _is_frame(X):
        if model.names is not None:
            X = X[list(model.names)]
        X = X.to_dask_array(lengths=True)
    X = X.rechunk({1: -1})
    shared = dask.delayed(model, pure=True)
    score_task = dask.delayed(_score_chunk, pure=True)
    pieces = [da.from_delayed(score_task(shared, chunk), shape=(rows, len(_SCORE_COLUMNS)),
                              dtype=np.float64)
              for chunk, rows in zip(X.to_delayed().ravel(), X.chunks[0])]
    stacked = da.concatenate(pieces, axis=0)
    out = {name: stacked[:, j] for j, name in enumerate(_SCORE_COLUMNS)}
    out["estimated"] = out["estimated"].astype(bool)
    return out


def _train_one(request):
    """One entry of train_many: {"out": path, and either "request": a
    training request for mspcfit.main (with "cleaned": True for
    clearmain), or "data": a matrix or a block source (a Parquet or CSV
    path) and "k"}. Returns (out, rows)."""
    import mspcmon

    out = request["out"]
    if "request" in request:
        model = mspcmon.train(request["request"], out, cleaned=bool(request.get("cleaned")))
    else:
        model = mspcmon.fit(request["data"], request["k"], names=request.get("names"),
                            source=request.get("source"))
        model.save(out)
    return out, model.training_rows


def train_many(requests, client=None):
    """Trains every request (see _train_one) as its own task and writes its
    document and companion; with `client` (a distributed.Client) on its
    cluster, else on Dask's default scheduler. Returns [(out, rows)] in the
    order of the requests; the first failure is raised."""
    requests = list(requests)
    for position, request in enumerate(requests):
        if "out" not in request:
            raise ValueError("train_many: request %d has no \"out\" path" % position)
    if client is not None:
        futures = client.map(_train_one, requests, pure=False)
        return client.gather(futures)
    dask = _dask()
    return list(dask.compute(*[dask.delayed(_train_one, pure=False)(r) for r in requests]))
