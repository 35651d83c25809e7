// The fit as mergeable sums over blocks of rows (mspcfit/model/block_sums.h)
// for the Python half of mspcmon, which reads the blocks (out of core, or on
// the workers of a cluster) and merges them in any order or tree. Every
// partial result is a tuple of numbers and bytes, so that it pickles.
//
//   moments:    (count, n, mean, min, max, comoment)
//   components: (m, n, mean, std, min, max, cov, eigenvalues, eigenvectors)
//   residuals:  (count, n, abs_max, abs_min, abs_sum, mean, m2)
// (vectors as n float64, matrices as n x n row-major float64 bytes).
#ifndef MSPCFIT_MONITOR_BLOCK_SUMS_MODULE_H
#define MSPCFIT_MONITOR_BLOCK_SUMS_MODULE_H

#include "mspcfit/cpython/pyutil.h"  // Python.h first

namespace mspcmon::blocks {

// block_moments(X, first_row) -> moments of the rows of the C-ordered
// float64 matrix X; a NaN or an infinity raises numpy's LinAlgError as the
// fit does, naming its row counted from the start of all blocks (first_row
// plus its row in X).
PyObject* block_moments(PyObject* module, PyObject* args);

// column_moments(columns, first_row): the same for a block given as a
// sequence of n 1-D float64 arrays of equal length (its columns), in strips
// of about 1 MB shared among the fit's threads, each gathered into rows by
// its thread: the whole block is never copied. An optional third argument
// `threads` (0: the fit's, config._THREADS) sets the threads of the call.
PyObject* column_moments(PyObject* module, PyObject* args);

// merge_moments(a, b) -> the moments of a's rows followed by b's.
PyObject* merge_moments(PyObject* module, PyObject* args);

// fit_moments(moments) -> components; the fit's refusals (too few rows, a
// constant column, overflow) raise its LinAlgError.
PyObject* fit_moments(PyObject* module, PyObject* args);

// block_residuals(components, X, k) -> residuals of the rows of X.
PyObject* block_residuals(PyObject* module, PyObject* args);

// column_residuals(components, columns, k, threads=0): block_residuals of
// a block given as its columns.
PyObject* column_residuals(PyObject* module, PyObject* args);

// merge_residuals(a, b) -> the residuals of a's rows followed by b's.
PyObject* merge_residuals(PyObject* module, PyObject* args);

// model_from_sums(components, residuals, k, k_text, kind) -> the tuple of
// _core.fit: (document, m, mean, std, eigenvalues, loadings, cov, limits).
// kind: "floating", "integer" or "boolean", how the rows held their values.
PyObject* model_from_sums(PyObject* module, PyObject* args);

}  // namespace mspcmon::blocks

#endif  // MSPCFIT_MONITOR_BLOCK_SUMS_MODULE_H
