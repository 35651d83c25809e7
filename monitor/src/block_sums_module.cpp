// mspcmon._core's functions of the fit by blocks: each turns the tuples of
// the Python half into the model core's sums and back (block_sums_module.h).
#include "block_sums_module.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model_bytes.h"
#include "mspcfit/cpython/fit_call.h"
#include "mspcfit/model/block_sums.h"
#include "mspcfit/model/parallel.h"

namespace mspcmon::blocks {

namespace {

using mspcfit::bindings::Caller;
using mspcfit::bindings::run_unlocked;
using mspcfit::model::ColumnMoments;
using mspcfit::model::ComponentFit;
using mspcfit::model::ElementKind;
using mspcfit::model::FitResult;
using mspcfit::model::FitStatus;
using mspcfit::model::MatrixView;
using mspcfit::model::ResidualSums;
using mspcfit::py::BufferView;
using mspcfit::py::Ref;

constexpr Caller kFitCaller{"fit", "X"};

// A C-ordered float64 matrix of `width` columns (any width when negative)
// borrowed from `object` as a view.
bool read_block(PyObject* object, Py_ssize_t width, BufferView& buffer, MatrixView& x) {
    if (!buffer.acquire(object, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_ND)) return false;
    const Py_buffer& view = buffer.get();
    const bool doubles = view.itemsize == Py_ssize_t(sizeof(double)) &&
                         mspcfit::bindings::is_double_format(view.format);
    if (view.ndim != 2 || !doubles) {
        PyErr_SetString(PyExc_TypeError, "a block must be a C-ordered 2-D float64 array");
        return false;
    }
    if (width >= 0 && view.shape[1] != width) {
        PyErr_Format(PyExc_ValueError, "a block has %zd columns, expected %zd", view.shape[1],
                     width);
        return false;
    }
    x.data = static_cast<const double*>(view.buf);
    x.rows = static_cast<std::size_t>(view.shape[0]);
    x.cols = static_cast<std::size_t>(view.shape[1]);
    return true;
}

// The columns of a block, each its own buffer of `rows` float64 values (a
// Parquet batch's columns as pyarrow hands them over, without copying).
struct ColumnBlock {
    std::vector<BufferView> buffers;
    std::vector<const double*> columns;
    std::size_t rows = 0;
};

bool read_columns(PyObject* sequence, ColumnBlock& block) {
    Ref items(PySequence_Fast(sequence, "the columns must be a sequence of float64 arrays"));
    if (!items) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    block.buffers = std::vector<BufferView>(static_cast<std::size_t>(count));
    for (Py_ssize_t j = 0; j < count; ++j) {
        BufferView& buffer = block.buffers[std::size_t(j)];
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), j);
        if (!buffer.acquire(item, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_ND)) return false;
        const Py_buffer& view = buffer.get();
        if (view.ndim != 1 || view.itemsize != Py_ssize_t(sizeof(double)) ||
            !mspcfit::bindings::is_double_format(view.format)) {
            PyErr_Format(PyExc_TypeError, "column %zd is not a 1-D float64 array", j);
            return false;
        }
        const auto rows = static_cast<std::size_t>(view.shape[0]);
        if (j > 0 && rows != block.rows) {
            PyErr_Format(PyExc_ValueError, "column %zd has %zd values, column 0 %zd", j,
                         view.shape[0], static_cast<Py_ssize_t>(block.rows));
            return false;
        }
        block.rows = rows;
        block.columns.push_back(static_cast<const double*>(view.buf));
    }
    return true;
}

// Rows [first, first + count) of the columns, row-major into `out`, row
// after row: the stores run on, and the loads of a row come from one cache
// line of each column, which serves the next rows too.
void gather_rows(const ColumnBlock& block, std::size_t first, std::size_t count, double* out) {
    const std::size_t n = block.columns.size();
    const double* const* columns = block.columns.data();
    for (std::size_t r = 0; r < count; ++r) {
        double* row = out + r * n;
        for (std::size_t j = 0; j < n; ++j) row[j] = columns[j][first + r];
    }
}

// Rows per strip of a column block: about 1 MB of values (at least 256
// rows), so that a strip gathered into rows stays in its core's cache while
// the kernels read it again. Fixed by the width alone: the strips, and so
// the sums, do not depend on the thread count.
std::size_t strip_rows(std::size_t n) {
    return std::max<std::size_t>(256, (std::size_t(1) << 17) / std::max<std::size_t>(n, 1));
}

// sum(strip) for every strip of the block on `threads` threads, each thread
// gathering its strips into a buffer of its own, and merge(partial, first)
// of the strips' partials in strip order (whatever order they finish in), so
// that the result is the same for every thread count.
template <typename Partial, typename Sum, typename Merge>
void sum_strips(const ColumnBlock& block, unsigned threads, Sum&& sum, Merge&& merge) {
    const std::size_t n = block.columns.size();
    const std::size_t rows = strip_rows(n);
    const std::size_t strips = (block.rows + rows - 1) / rows;
    struct Delivered {
        Partial partial;
        std::size_t first;
    };
    auto deliver = [&merge](const Delivered& d) { merge(d.partial, d.first); };
    mspcfit::model::detail::OrderedSum<Delivered, decltype(deliver)> ordered(strips, deliver);
    mspcfit::model::detail::run_units(
        strips, mspcfit::model::detail::worker_count(threads, strips), [&](std::size_t s) {
            thread_local std::vector<double> buffer;
            const std::size_t first = s * rows;
            const std::size_t count = std::min(rows, block.rows - first);
            if (buffer.size() < count * n) buffer.resize(count * n);
            gather_rows(block, first, count, buffer.data());
            MatrixView view;
            view.data = buffer.data();
            view.rows = count;
            view.cols = n;
            auto delivered = std::make_unique<Delivered>(Delivered{sum(view), first});
            ordered.deliver(s, std::move(delivered));
        });
}

// The threads of one call: `given` when it is positive (a task on a worker
// of a cluster takes one, the cluster running its tasks side by side), else
// the fit's (config._THREADS).
bool call_threads(PyObject* module, int given, unsigned& threads) {
    if (given < 0) {
        PyErr_Format(PyExc_ValueError, "threads is %d, expected 0 (the fit's) or more", given);
        return false;
    }
    if (given > 0) {
        threads = static_cast<unsigned>(given);
        return true;
    }
    return mspcfit::bindings::fit_threads(module, threads);
}

// --- moments -------------------------------------------------------------

PyObject* moments_tuple(const ColumnMoments& moments, Py_ssize_t n) {
    Ref mean(bytes::vector_bytes(moments.mean));
    if (!mean) return nullptr;
    Ref min(bytes::vector_bytes(moments.min));
    if (!min) return nullptr;
    Ref max(bytes::vector_bytes(moments.max));
    if (!max) return nullptr;
    Ref comoment(bytes::matrix_bytes(moments.comoment));
    if (!comoment) return nullptr;
    return Py_BuildValue("(nnOOOO)", static_cast<Py_ssize_t>(moments.count), n, mean.get(),
                         min.get(), max.get(), comoment.get());
}

bool read_moments(PyObject* tuple, ColumnMoments& moments, Py_ssize_t& n) {
    Py_ssize_t count = 0;
    PyObject *mean, *min, *max, *comoment;
    if (!PyArg_ParseTuple(tuple, "nnOOOO:moments", &count, &n, &mean, &min, &max, &comoment))
        return false;
    if (count < 0 || n < 0) {
        PyErr_SetString(PyExc_ValueError, "moments with a negative count or width");
        return false;
    }
    moments.count = static_cast<std::size_t>(count);
    if (count == 0) return true;  // no rows: no vectors
    return bytes::read_vector(mean, n, "the moments' mean", moments.mean) &&
           bytes::read_vector(min, n, "the moments' minima", moments.min) &&
           bytes::read_vector(max, n, "the moments' maxima", moments.max) &&
           bytes::read_matrix(comoment, n, n, "the moments' co-moment", moments.comoment);
}

// --- components ----------------------------------------------------------

PyObject* components_tuple(const ComponentFit& fit) {
    Ref mean(bytes::vector_bytes(fit.mean));
    if (!mean) return nullptr;
    Ref std_dev(bytes::vector_bytes(fit.std));
    if (!std_dev) return nullptr;
    Ref min(bytes::vector_bytes(fit.min));
    if (!min) return nullptr;
    Ref max(bytes::vector_bytes(fit.max));
    if (!max) return nullptr;
    Ref cov(bytes::matrix_bytes(fit.cov));
    if (!cov) return nullptr;
    Ref values(bytes::vector_bytes(fit.eigenvalues));
    if (!values) return nullptr;
    Ref vectors(bytes::matrix_bytes(fit.eigenvectors));
    if (!vectors) return nullptr;
    return Py_BuildValue("(nnOOOOOOO)", static_cast<Py_ssize_t>(fit.m),
                         static_cast<Py_ssize_t>(fit.n), mean.get(), std_dev.get(), min.get(),
                         max.get(), cov.get(), values.get(), vectors.get());
}

bool read_components(PyObject* tuple, ComponentFit& fit) {
    Py_ssize_t m = 0, n = 0;
    PyObject *mean, *std_dev, *min, *max, *cov, *values, *vectors;
    if (!PyArg_ParseTuple(tuple, "nnOOOOOOO:components", &m, &n, &mean, &std_dev, &min, &max, &cov,
                          &values, &vectors))
        return false;
    if (m < 2 || n < 0) {
        PyErr_Format(PyExc_ValueError, "components of %zd rows and %zd columns", m, n);
        return false;
    }
    fit.m = static_cast<std::size_t>(m);
    fit.n = static_cast<std::size_t>(n);
    return bytes::read_vector(mean, n, "the components' mean", fit.mean) &&
           bytes::read_vector(std_dev, n, "the components' std", fit.std) &&
           bytes::read_vector(min, n, "the components' minima", fit.min) &&
           bytes::read_vector(max, n, "the components' maxima", fit.max) &&
           bytes::read_matrix(cov, n, n, "the components' covariance", fit.cov) &&
           bytes::read_vector(values, n, "the components' eigenvalues", fit.eigenvalues) &&
           bytes::read_matrix(vectors, n, n, "the components' eigenvectors", fit.eigenvectors);
}

// --- residuals -----------------------------------------------------------

PyObject* residuals_tuple(const ResidualSums& sums, Py_ssize_t n) {
    Ref abs_max(bytes::vector_bytes(sums.abs_max));
    if (!abs_max) return nullptr;
    Ref abs_min(bytes::vector_bytes(sums.abs_min));
    if (!abs_min) return nullptr;
    Ref abs_sum(bytes::vector_bytes(sums.abs_sum));
    if (!abs_sum) return nullptr;
    Ref mean(bytes::vector_bytes(sums.mean));
    if (!mean) return nullptr;
    Ref m2(bytes::vector_bytes(sums.m2));
    if (!m2) return nullptr;
    return Py_BuildValue("(dnOOOOO)", sums.count, n, abs_max.get(), abs_min.get(), abs_sum.get(),
                         mean.get(), m2.get());
}

bool read_residuals(PyObject* tuple, ResidualSums& sums, Py_ssize_t& n) {
    PyObject *abs_max, *abs_min, *abs_sum, *mean, *m2;
    if (!PyArg_ParseTuple(tuple, "dnOOOOO:residuals", &sums.count, &n, &abs_max, &abs_min, &abs_sum,
                          &mean, &m2))
        return false;
    if (!(sums.count >= 0) || n < 0) {
        PyErr_SetString(PyExc_ValueError, "residual sums with a negative count or width");
        return false;
    }
    if (sums.count == 0) return true;
    return bytes::read_vector(abs_max, n, "the residuals' maxima", sums.abs_max) &&
           bytes::read_vector(abs_min, n, "the residuals' minima", sums.abs_min) &&
           bytes::read_vector(abs_sum, n, "the residuals' sums", sums.abs_sum) &&
           bytes::read_vector(mean, n, "the residuals' mean", sums.mean) &&
           bytes::read_vector(m2, n, "the residuals' squares", sums.m2);
}

bool read_kind(const char* text, ElementKind& kind) {
    const std::string name(text);
    if (name == "floating") {
        kind = ElementKind::floating;
    } else if (name == "integer") {
        kind = ElementKind::integer;
    } else if (name == "boolean") {
        kind = ElementKind::boolean;
    } else {
        PyErr_Format(PyExc_ValueError, "kind is '%s', expected 'floating', 'integer' or 'boolean'",
                     text);
        return false;
    }
    return true;
}

}  // namespace

PyObject* block_moments(PyObject* module, PyObject* args) {
    PyObject* block = nullptr;
    Py_ssize_t first_row = 0;
    if (!PyArg_ParseTuple(args, "On:block_moments", &block, &first_row)) return nullptr;
    BufferView buffer;
    MatrixView x;
    if (!read_block(block, -1, buffer, x)) return nullptr;
    unsigned threads = 0;
    if (!mspcfit::bindings::fit_threads(module, threads)) return nullptr;
    mspcfit::model::BlockMoments out;
    if (!run_unlocked(kFitCaller, [&] { out = mspcfit::model::block_moments(x, threads); }))
        return nullptr;
    if (out.status != FitStatus::ok) {
        FitResult failure;
        failure.status = out.status;
        failure.row = static_cast<std::size_t>(first_row) + out.row;
        failure.column = out.column;
        return mspcfit::bindings::raise_fit_failure(module, kFitCaller, failure,
                                                    x(out.row, out.column));
    }
    return moments_tuple(out.moments, static_cast<Py_ssize_t>(x.cols));
}

PyObject* column_moments(PyObject* module, PyObject* args) {
    PyObject* sequence = nullptr;
    Py_ssize_t first_row = 0;
    int given_threads = 0;
    if (!PyArg_ParseTuple(args, "On|i:column_moments", &sequence, &first_row, &given_threads))
        return nullptr;
    ColumnBlock block;
    if (!read_columns(sequence, block)) return nullptr;
    unsigned threads = 0;
    if (!call_threads(module, given_threads, threads)) return nullptr;
    ColumnMoments total;
    mspcfit::model::BlockMoments failed;
    std::size_t failed_first = 0;
    double failed_value = 0;
    const auto sum = [](const MatrixView& strip) {
        mspcfit::model::BlockMoments part = mspcfit::model::block_moments(strip, 1);
        // The failing value is read here, while the strip is still gathered.
        double value = part.status != FitStatus::ok ? strip(part.row, part.column) : 0.0;
        return std::make_pair(std::move(part), value);
    };
    // The first failing strip in row order is the one reported.
    const auto merge = [&](const std::pair<mspcfit::model::BlockMoments, double>& part,
                           std::size_t first) {
        if (failed.status != FitStatus::ok) return;
        if (part.first.status != FitStatus::ok) {
            failed = part.first;
            failed_first = first;
            failed_value = part.second;
            return;
        }
        mspcfit::model::merge_moments(total, part.first.moments);
    };
    if (!run_unlocked(kFitCaller, [&] {
            sum_strips<std::pair<mspcfit::model::BlockMoments, double>>(block, threads, sum, merge);
        }))
        return nullptr;
    if (failed.status != FitStatus::ok) {
        FitResult failure;
        failure.status = failed.status;
        failure.row = static_cast<std::size_t>(first_row) + failed_first + failed.row;
        failure.column = failed.column;
        return mspcfit::bindings::raise_fit_failure(module, kFitCaller, failure, failed_value);
    }
    return moments_tuple(total, static_cast<Py_ssize_t>(block.columns.size()));
}

PyObject* column_residuals(PyObject* module, PyObject* args) {
    PyObject *components, *sequence;
    long long k = 0;
    int given_threads = 0;
    if (!PyArg_ParseTuple(args, "O!OL|i:column_residuals", &PyTuple_Type, &components, &sequence,
                          &k, &given_threads))
        return nullptr;
    ComponentFit fit;
    if (!read_components(components, fit)) return nullptr;
    ColumnBlock block;
    if (!read_columns(sequence, block)) return nullptr;
    if (block.columns.size() != fit.n) {
        PyErr_Format(PyExc_ValueError, "a block has %zd columns, expected %zd",
                     static_cast<Py_ssize_t>(block.columns.size()), static_cast<Py_ssize_t>(fit.n));
        return nullptr;
    }
    unsigned threads = 0;
    if (!call_threads(module, given_threads, threads)) return nullptr;
    ResidualSums sums;
    const auto sum = [&](const MatrixView& strip) {
        return mspcfit::model::block_residuals(fit, strip, k, 1);
    };
    const auto merge = [&](const ResidualSums& part, std::size_t) {
        mspcfit::model::merge_residuals(sums, part);
    };
    if (!run_unlocked(kFitCaller, [&] { sum_strips<ResidualSums>(block, threads, sum, merge); }))
        return nullptr;
    return residuals_tuple(sums, static_cast<Py_ssize_t>(fit.n));
}

PyObject* merge_moments(PyObject*, PyObject* args) {
    PyObject *first, *later;
    if (!PyArg_ParseTuple(args, "O!O!:merge_moments", &PyTuple_Type, &first, &PyTuple_Type, &later))
        return nullptr;
    ColumnMoments into, other;
    Py_ssize_t n = 0, other_n = 0;
    if (!read_moments(first, into, n) || !read_moments(later, other, other_n)) return nullptr;
    if (into.count != 0 && other.count != 0 && n != other_n) {
        PyErr_Format(PyExc_ValueError, "blocks of %zd and %zd columns cannot be merged", n,
                     other_n);
        return nullptr;
    }
    if (!run_unlocked(kFitCaller, [&] { mspcfit::model::merge_moments(into, other); }))
        return nullptr;
    return moments_tuple(into, into.count == other.count ? other_n : n);
}

PyObject* fit_moments(PyObject* module, PyObject* args) {
    PyObject* tuple = nullptr;
    if (!PyArg_ParseTuple(args, "O!:fit_moments", &PyTuple_Type, &tuple)) return nullptr;
    ColumnMoments total;
    Py_ssize_t n = 0;
    if (!read_moments(tuple, total, n)) return nullptr;
    unsigned threads = 0;
    if (!mspcfit::bindings::fit_threads(module, threads)) return nullptr;
    FitResult fit;
    if (!run_unlocked(kFitCaller, [&] { fit = mspcfit::model::fit_from_moments(total, threads); }))
        return nullptr;
    if (fit.status != FitStatus::ok) {
        return mspcfit::bindings::raise_fit_failure(module, kFitCaller, fit, std::nan(""));
    }
    return components_tuple(fit.fit);
}

PyObject* block_residuals(PyObject* module, PyObject* args) {
    PyObject *components, *block;
    long long k = 0;
    if (!PyArg_ParseTuple(args, "O!OL:block_residuals", &PyTuple_Type, &components, &block, &k))
        return nullptr;
    ComponentFit fit;
    if (!read_components(components, fit)) return nullptr;
    BufferView buffer;
    MatrixView x;
    if (!read_block(block, static_cast<Py_ssize_t>(fit.n), buffer, x)) return nullptr;
    unsigned threads = 0;
    if (!mspcfit::bindings::fit_threads(module, threads)) return nullptr;
    ResidualSums sums;
    if (!run_unlocked(kFitCaller,
                      [&] { sums = mspcfit::model::block_residuals(fit, x, k, threads); }))
        return nullptr;
    return residuals_tuple(sums, static_cast<Py_ssize_t>(fit.n));
}

PyObject* merge_residuals(PyObject*, PyObject* args) {
    PyObject *first, *later;
    if (!PyArg_ParseTuple(args, "O!O!:merge_residuals", &PyTuple_Type, &first, &PyTuple_Type,
                          &later))
        return nullptr;
    ResidualSums into, other;
    Py_ssize_t n = 0, other_n = 0;
    if (!read_residuals(first, into, n) || !read_residuals(later, other, other_n)) return nullptr;
    if (into.count != 0 && other.count != 0 && n != other_n) {
        PyErr_Format(PyExc_ValueError, "residual sums of %zd and %zd columns cannot be merged", n,
                     other_n);
        return nullptr;
    }
    if (!run_unlocked(kFitCaller, [&] { mspcfit::model::merge_residuals(into, other); }))
        return nullptr;
    return residuals_tuple(into, into.count == other.count ? other_n : n);
}

PyObject* model_from_sums(PyObject* module, PyObject* args) {
    PyObject *components, *residuals;
    long long k = 0;
    const char* k_text = nullptr;
    const char* kind_text = nullptr;
    if (!PyArg_ParseTuple(args, "O!O!Lss:model_from_sums", &PyTuple_Type, &components,
                          &PyTuple_Type, &residuals, &k, &k_text, &kind_text))
        return nullptr;
    ElementKind kind = ElementKind::floating;
    if (!read_kind(kind_text, kind)) return nullptr;
    ComponentFit fit;
    if (!read_components(components, fit)) return nullptr;
    ResidualSums sums;
    Py_ssize_t n = 0;
    if (!read_residuals(residuals, sums, n)) return nullptr;
    if (sums.count != double(fit.m) || std::size_t(n) != fit.n) {
        PyErr_Format(PyExc_ValueError,
                     "residual sums of %.0f rows and %zd columns for a fit of %zd rows and %zd "
                     "columns: the second pass did not read the same rows",
                     sums.count, n, static_cast<Py_ssize_t>(fit.m), static_cast<Py_ssize_t>(fit.n));
        return nullptr;
    }
    unsigned threads = 0;
    if (!mspcfit::bindings::fit_threads(module, threads)) return nullptr;
    mspcfit::model::MonitoringModel built;
    std::string text;
    if (!run_unlocked(kFitCaller, [&] {
            built = mspcfit::model::model_from_sums(fit, sums, k, kind);
            text = mspcfit::model::write_document(built, k_text, threads);
        }))
        return nullptr;
    return bytes::fitted_tuple(text, fit.m, built);
}

}  // namespace mspcmon::blocks
