"""Sample matrices read block by block: fitting (and scoring) rows that need
not fit in memory at once.

A block source is re-iterable, since the fit reads its rows twice (the
column statistics and covariance first, the residual statistics then):

- a callable that returns a new iterable of 2-D arrays (numpy arrays, or
  anything numpy.asarray makes one of) at each call;
- the path of a Parquet file, or of a folder of Parquet files read in the
  order of their names (through pyarrow, the "parquet" extra);
- the path of a CSV table with a header of column names (a first column
  "time" is skipped), read with pandas in blocks.

A one-shot iterator (a generator) is refused: it cannot be read again.

The blocks' sums are merged exactly as the pairwise update of Chan et al.
does, in the native core (mspcmon._core.block_moments / merge_moments, then
block_residuals / merge_residuals): the model is the one the in-memory fit
of the same rows gives, to the last few bits of each statistic.

Memory: paths are read in blocks of block_rows(n, budget_bytes) rows, the
budget (DEFAULT_BUDGET_BYTES unless given) covering three blocks: the one
being summed, the next one waiting, and the one after being read (a thread
reads one block ahead: mspcmon.read_ahead). Float64 columns without nulls
are summed where pyarrow decoded them; other columns are converted once.
"""
import contextlib
import os
import warnings

import numpy as np

from mspcmon import _core
from mspcmon.read_ahead import read_ahead
from mspcmon.warning_types import MissingStatisticWarning

DEFAULT_BUDGET_BYTES = 64 << 20
# The block being summed, the one read ahead and the one being read: three
# blocks' values (the native kernels' scratch is a few MB a thread).
_COPIES = 3
_TIME_COLUMN = "time"


def block_rows(n_columns, budget_bytes=None):
    """The rows of a block of `n_columns` float64 values that keep about
    three copies of it within `budget_bytes` (at least one row)."""
    budget = DEFAULT_BUDGET_BYTES if budget_bytes is None else int(budget_bytes)
    if budget <= 0:
        raise ValueError("budget_bytes is %r, expected a positive number of bytes"
                         % (budget_bytes,))
    return max(1, budget // (8 * _COPIES * max(1, int(n_columns))))


class BlockSource(object):
    """Rows that can be read in blocks, more than once. blocks(rows) yields
    2-D arrays; names is the column names (or None)."""

    names = None

    def blocks(self, rows):
        raise NotImplementedError


class _CallableSource(BlockSource):
    def __init__(self, make):
        self._make = make

    def blocks(self, rows):
        return iter(self._make())


def _require_pyarrow():
    try:
        import pyarrow.parquet as pq
    except ImportError:
        raise ImportError("reading Parquet needs pyarrow: install mspcfit with the "
                          "'parquet' extra (pip install mspcfit[parquet])")
    return pq


class ParquetSource(BlockSource):
    """A Parquet file, or a folder of them in the order of their names;
    every column is a variable."""

    def __init__(self, path):
        pq = _require_pyarrow()
        self.path = os.fspath(path) if hasattr(os, "fspath") else str(path)
        if os.path.isdir(self.path):
            files = sorted(os.path.join(self.path, name) for name in os.listdir(self.path)
                           if name.endswith(".parquet"))
            if not files:
                raise ValueError("%s: a folder without .parquet files" % self.path)
        else:
            files = [self.path]
        self.files = files
        self.names = list(pq.ParquetFile(files[0]).schema_arrow.names)
        self._pq = pq

    def blocks(self, rows):
        for path in self.files:
            handle = self._pq.ParquetFile(path)
            names = list(handle.schema_arrow.names)
            if names != self.names:
                raise ValueError("%s: columns %r differ from %r of %s"
                                 % (path, names, self.names, self.files[0]))
            for batch in handle.iter_batches(batch_size=rows):
                yield ColumnBlock([column.to_numpy(zero_copy_only=False)
                                   for column in batch.columns])


class ColumnBlock(object):
    """A block given by its columns (1-D arrays of equal length), as a
    columnar file holds it: the native kernel gathers its rows strip by
    strip, so that the block is never copied whole into rows. numpy.asarray
    makes the row-major matrix of it."""

    def __init__(self, columns):
        self.kind = combined_kind([element_kind(np.asarray(c).dtype) for c in columns])
        self.columns = [np.ascontiguousarray(c, dtype=np.float64) for c in columns]
        self.shape = (self.columns[0].shape[0] if self.columns else 0, len(self.columns))
        self.ndim = 2

    def __array__(self, dtype=None, copy=None):
        out = np.empty(self.shape, dtype=np.float64)
        for j, column in enumerate(self.columns):
            out[:, j] = column
        return out if dtype is None else out.astype(dtype)


class CsvSource(BlockSource):
    """A CSV table with a header (a first column "time" is skipped), read
    by pandas in blocks; an empty cell is NaN (which the fit refuses)."""

    def __init__(self, path):
        self.path = str(path)
        import pandas

        self._pandas = pandas
        header = pandas.read_csv(self.path, nrows=0)
        names = [str(name) for name in header.columns]
        self._skip_time = bool(names) and names[0] == _TIME_COLUMN
        self.names = names[1:] if self._skip_time else names

    def blocks(self, rows):
        usecols = self.names
        dtypes = {name: np.float64 for name in usecols}
        for frame in self._pandas.read_csv(self.path, usecols=usecols, dtype=dtypes,
                                           chunksize=rows):
            yield frame.to_numpy(dtype=np.float64)


def _is_path(X):
    return isinstance(X, str) or (hasattr(os, "PathLike") and isinstance(X, os.PathLike))


def as_source(X):
    """The block source X stands for, or None when X is a matrix for the
    in-memory fit. Refuses a one-shot iterator (TypeError)."""
    if isinstance(X, BlockSource):
        return X
    if _is_path(X):
        path = str(X)
        if path.lower().endswith(".csv"):
            return CsvSource(path)
        return ParquetSource(path)
    if callable(X) and not isinstance(X, type):
        return _CallableSource(X)
    if not isinstance(X, np.ndarray) and hasattr(X, "__next__") and iter(X) is X:
        raise TypeError("a one-shot iterator of blocks cannot be read twice (the fit reads "
                        "its rows again for the residual statistics): pass a callable that "
                        "returns a new iterator of blocks, or the path of a Parquet or CSV file")
    return None


def element_kind(dtype):
    if dtype.kind == "b":
        return "boolean"
    if dtype.kind in "iu":
        return "integer"
    return "floating"


def _read_blocks(source, rows):
    """(first_row, float64 C-ordered block or ColumnBlock, kind) for every
    non-empty block, read and converted one block ahead on a thread of its
    own while the caller sums the one before."""
    return read_ahead(_checked_blocks(source, rows), depth=1)


def _checked_blocks(source, rows):
    first = 0
    width = None
    for block in source.blocks(rows):
        array = block if isinstance(block, ColumnBlock) else np.asarray(block)
        if array.ndim != 2:
            raise ValueError("fit: block at row %d has %d dimensions, expected 2 (rows x "
                             "columns)" % (first, array.ndim))
        if width is None:
            width = array.shape[1]
        elif array.shape[1] != width:
            raise ValueError("fit: block at row %d has %d columns, expected %d"
                             % (first, array.shape[1], width))
        if array.shape[0] == 0:
            continue
        if isinstance(array, ColumnBlock):
            yield first, array, array.kind
        else:
            yield first, np.ascontiguousarray(array, dtype=np.float64), element_kind(array.dtype)
        first += array.shape[0]


def combined_kind(kinds):
    """How the rows held their values: floating if any block did, else
    integer if any block did, else boolean."""
    for kind in ("floating", "integer", "boolean"):
        if kind in kinds:
            return kind
    return "floating"


def fit_sums(source, k, budget_bytes=None):
    """The tuple of _core.fit for the rows of `source`, read twice in blocks."""
    rows = block_rows(_width_hint(source), budget_bytes)
    moments, kind = _moments(source, rows)
    components = _core.fit_moments(moments)
    if k > components[1]:
        return None
    residuals = _residuals(source, rows, components, k)
    return _core.model_from_sums(components, residuals, k, k_text(k), kind)


def _moments(source, rows):
    """The first pass: the merged moments of every block, and how the rows
    held their values."""
    moments = (0, 0, b"", b"", b"", b"")
    kinds = set()
    # Closed at once when a block fails, so that the thread reading ahead stops.
    with contextlib.closing(_read_blocks(source, rows)) as reader:
        for first, block, kind in reader:
            kinds.add(kind)
            if isinstance(block, ColumnBlock):
                part = _core.column_moments(block.columns, first)
            else:
                part = _core.block_moments(block, first)
            moments = _core.merge_moments(moments, part)
    return moments, combined_kind(kinds)


def _residuals(source, rows, components, k):
    """The second pass: the merged residual sums of every block."""
    residuals = (0.0, components[1], b"", b"", b"", b"", b"")
    with contextlib.closing(_read_blocks(source, rows)) as reader:
        for _, block, _ in reader:
            if isinstance(block, ColumnBlock):
                part = _core.column_residuals(components, block.columns, k)
            else:
                part = _core.block_residuals(components, block, k)
            residuals = _core.merge_residuals(residuals, part)
    return residuals


def _width_hint(source):
    return len(source.names) if source.names else 1


def k_text(k):
    """"K" as the host's json writer puts it."""
    if isinstance(k, bool):
        return "true" if k else "false"
    return str(int(k))


def score_sums(model, source, budget_bytes=None):
    """Model.score of the rows of `source`, block by block: the per-row
    statistics (five values a row) are joined, the blocks are not kept. A
    source with column names is matched to the model's names."""
    pieces = list(scored_blocks(model, source, budget_bytes))
    if not pieces:
        names = ("T2", "Q", "phi95", "phi99", "estimated")
        return {name: np.empty(0, dtype=bool if name == "estimated" else np.float64)
                for name in names}
    return {name: np.concatenate([piece[name] for piece in pieces]) for name in pieces[0]}


def scored_blocks(model, source, budget_bytes=None):
    """Model.score of each block of `source` in turn (the next block read
    ahead meanwhile), its columns matched to the model's names when the
    source has names. A model whose score of a row needs the rows before it
    (history_rows, mspcmon.kinds) is given the previous block's last rows
    ahead of each block, so that every row scores as in memory."""
    history = int(getattr(model, "history_rows", 0) or 0)
    tail = None
    order = None
    if source.names is not None:
        order = model.column_order(source.names)
        if order == list(range(len(order))):
            order = None
    model.warn_of_missing_statistics()
    reader = read_ahead(source.blocks(block_rows(model.n_variables, budget_bytes)))
    with contextlib.closing(reader):
        for block in reader:
            rows = np.asarray(block)
            if order is not None:
                rows = rows[:, order]
            lead = 0
            if history and tail is not None:
                lead = tail.shape[0]
                rows = np.concatenate((tail, rows))
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", MissingStatisticWarning)  # said once, above
                statistics = model.score(rows)
            if history:
                tail = rows[-history:].copy()
            yield {name: values[lead:] for name, values in statistics.items()}
