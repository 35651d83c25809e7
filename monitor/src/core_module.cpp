// The native half of mspcmon: the fit (the shared fit path of mspcfit.pca)
// and the numeric work of applying a model, on buffers that the Python half
// has checked and prepared (C-contiguous float64 arrays, outputs allocated by
// the caller). The work runs without the interpreter lock.
#include <cstdint>
#include <cstring>
#include <string>

#include "block_sums_module.h"
#include "model_bytes.h"
#include "monitor_core.h"
#include "mspcfit/cpython/fit_call.h"  // Python.h first
#include "shared_rules.h"

namespace {

using mspcfit::bindings::Caller;
using mspcfit::bindings::FitOutcome;
using mspcfit::bindings::FittedModel;
using mspcfit::bindings::run_unlocked;
using mspcfit::py::FailedStep;
using mspcfit::py::Ref;

constexpr const char* kSourceFile = "core_module.cpp";

// A buffer filled by PyArg_ParseTuple's "y*" or "w*", released with its owner
// (PyBuffer_Release clears `obj`, so a failed parse leaves nothing to release).
struct Buffer {
    Py_buffer view{};
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (view.obj != nullptr) PyBuffer_Release(&view);
    }
    const double* doubles() const { return static_cast<const double*>(view.buf); }
    double* writable() const { return static_cast<double*>(view.buf); }
};

// A buffer's size in bytes against the `count` values of `size` bytes that
// the caller announced: a mismatch is the caller's error, named.
bool check_size(const Buffer& buffer, Py_ssize_t count, Py_ssize_t size, const char* what) {
    if (count >= 0 && buffer.view.len == count * size) return true;
    PyErr_Format(PyExc_ValueError, "%s holds %zd bytes, expected %zd values of %zd bytes", what,
                 buffer.view.len, count, size);
    return false;
}

constexpr Caller kFitCaller{"fit", "X"};

// fit(X, k) -> None when k > n, else (document, m, mean, std, eigenvalues,
// loadings, cov, limits): the text that mspcfit.pca(X, k) returns and the
// unrounded model (row-major float64 bytes; limits the six document limits
// Q 95, Q 99, T2 95, T2 99, phi 95, phi 99).
PyObject* fit_body(PyObject* module, PyObject* args, FailedStep& step) {
    PyObject* xmat = nullptr;
    PyObject* k = nullptr;
    if (!PyArg_ParseTuple(args, "OO:fit", &xmat, &k)) return MSPCFIT_FAIL(step);
    FitOutcome outcome = FitOutcome::fitted;
    FittedModel fitted;
    if (!mspcfit::bindings::fit_from_host(module, kFitCaller, xmat, k, outcome, fitted, step))
        return nullptr;
    if (outcome == FitOutcome::too_many_components) Py_RETURN_NONE;
    const mspcfit::model::MonitoringModel& built = fitted.model;
    std::string text;
    if (!run_unlocked(kFitCaller,
                      [&] { text = mspcfit::model::write_document(built, fitted.k_text); }))
        return MSPCFIT_FAIL(step);
    PyObject* result = mspcmon::bytes::fitted_tuple(text, fitted.rows, built);
    if (result == nullptr) return MSPCFIT_FAIL(step);
    return result;
}

PyObject* fit(PyObject* module, PyObject* args) {
    FailedStep step{kSourceFile};
    PyObject* result = fit_body(module, args, step);
    if (result == nullptr) step.add_frame("mspcmon.fit");
    return result;
}

// The model as the Python half passes it: (n, k, mean, std, loadings,
// eigenvalues, cov, q95, q99, t2_95, t2_99, loadings_rounding), every array
// row-major float64.
struct ModelArgs {
    Py_ssize_t n = 0, k = 0;
    Buffer mean, std_dev, loadings, eigenvalues, cov;
    double limits[4] = {0, 0, 0, 0};
    double loadings_rounding = 0;

    bool parse(PyObject* tuple) {
        if (!PyArg_ParseTuple(tuple, "nny*y*y*y*y*ddddd:model", &n, &k, &mean.view, &std_dev.view,
                              &loadings.view, &eigenvalues.view, &cov.view, &limits[0], &limits[1],
                              &limits[2], &limits[3], &loadings_rounding))
            return false;
        const Py_ssize_t d = sizeof(double);
        return check_size(mean, n, d, "mean") && check_size(std_dev, n, d, "std") &&
               check_size(loadings, n * k, d, "loadings") &&
               check_size(eigenvalues, k, d, "eigenvalues") && check_size(cov, n * n, d, "cov");
    }

    mspcmon::ScoringModel build() const {
        using Rows = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
        mspcmon::ScoringModel model;
        model.mean = Eigen::Map<const Eigen::VectorXd>(mean.doubles(), n);
        model.std = Eigen::Map<const Eigen::VectorXd>(std_dev.doubles(), n);
        model.loadings = Eigen::Map<const Rows>(loadings.doubles(), n, k);
        model.eigenvalues = Eigen::Map<const Eigen::VectorXd>(eigenvalues.doubles(), k);
        model.cov = Eigen::Map<const Rows>(cov.doubles(), n, n);
        model.q_limit[mspcmon::level_95] = limits[0];
        model.q_limit[mspcmon::level_99] = limits[1];
        model.t2_limit[mspcmon::level_95] = limits[2];
        model.t2_limit[mspcmon::level_99] = limits[3];
        model.loadings_rounding = loadings_rounding;
        return model;
    }
};

// The rows to apply the model to: (X, m) with X row-major float64 of m x n.
bool rows_view(const Buffer& x, Py_ssize_t m, const ModelArgs& model, mspcmon::MatrixView& view) {
    if (!check_size(x, m * model.n, sizeof(double), "X")) return false;
    view.data = x.doubles();
    view.rows = static_cast<std::size_t>(m);
    view.cols = static_cast<std::size_t>(model.n);
    return true;
}

// The host's error for rows the core refused.
bool report(const mspcmon::ApplyResult& result) {
    if (result.status == mspcmon::ApplyStatus::ok) return true;
    if (result.status == mspcmon::ApplyStatus::shape_mismatch) {
        PyErr_SetString(PyExc_ValueError, "X and the model have different numbers of variables");
        return false;
    }
    PyErr_Format(PyExc_ValueError,
                 "X[%zu][%zu] is infinite; rows may hold finite values and NaN (a missing value)",
                 result.row, result.column);
    return false;
}

// score(model, X, m, t2, q, phi95, phi99, estimated): fills the five output
// buffers (m float64 each, estimated m bytes).
PyObject* score(PyObject* module, PyObject* args) {
    PyObject* model_tuple = nullptr;
    Buffer x, t2, q, phi95, phi99, estimated;
    Py_ssize_t m = 0;
    if (!PyArg_ParseTuple(args, "Oy*nw*w*w*w*w*:score", &model_tuple, &x.view, &m, &t2.view,
                          &q.view, &phi95.view, &phi99.view, &estimated.view))
        return nullptr;
    ModelArgs model_args;
    if (!model_args.parse(model_tuple)) return nullptr;
    mspcmon::MatrixView rows;
    if (!rows_view(x, m, model_args, rows)) return nullptr;
    const Py_ssize_t d = sizeof(double);
    if (!check_size(t2, m, d, "t2") || !check_size(q, m, d, "q") ||
        !check_size(phi95, m, d, "phi95") || !check_size(phi99, m, d, "phi99") ||
        !check_size(estimated, m, 1, "estimated"))
        return nullptr;
    unsigned threads = 0;
    if (!mspcfit::bindings::fit_threads(module, threads)) return nullptr;
    const mspcmon::ScoringModel model = model_args.build();
    mspcmon::ScoreOutput out;
    out.t2 = t2.writable();
    out.q = q.writable();
    out.phi95 = phi95.writable();
    out.phi99 = phi99.writable();
    out.estimated = static_cast<std::uint8_t*>(estimated.view.buf);
    mspcmon::ApplyResult result;
    if (!run_unlocked(Caller{"score", "X"},
                      [&] { result = mspcmon::score(model, rows, out, threads); }))
        return nullptr;
    if (!report(result)) return nullptr;
    Py_RETURN_NONE;
}

// The index named "Q", "T2" or "phi"; ValueError otherwise.
bool index_of(const char* name, mspcmon::Index& index) {
    if (std::strcmp(name, "Q") == 0) {
        index = mspcmon::Index::q;
    } else if (std::strcmp(name, "T2") == 0) {
        index = mspcmon::Index::t2;
    } else if (std::strcmp(name, "phi") == 0) {
        index = mspcmon::Index::phi;
    } else {
        PyErr_Format(PyExc_ValueError, "index is %s, expected 'Q', 'T2' or 'phi'", name);
        return false;
    }
    return true;
}

// The level named "95" or "99"; ValueError otherwise.
bool level_of(const char* name, mspcmon::Level& level) {
    if (std::strcmp(name, "95") == 0) {
        level = mspcmon::level_95;
    } else if (std::strcmp(name, "99") == 0) {
        level = mspcmon::level_99;
    } else {
        PyErr_Format(PyExc_ValueError, "level is %s, expected '95' or '99'", name);
        return false;
    }
    return true;
}

// contributions(model, X, m, index, method, level, out): index "Q", "T2" or
// "phi"; method "rbc" or "classical"; level "95" or "99"; out m x n float64.
PyObject* contributions(PyObject* module, PyObject* args) {
    PyObject* model_tuple = nullptr;
    Buffer x, out;
    Py_ssize_t m = 0;
    const char* index_name = nullptr;
    const char* method_name = nullptr;
    const char* level_name = nullptr;
    if (!PyArg_ParseTuple(args, "Oy*nsssw*:contributions", &model_tuple, &x.view, &m, &index_name,
                          &method_name, &level_name, &out.view))
        return nullptr;
    ModelArgs model_args;
    if (!model_args.parse(model_tuple)) return nullptr;
    mspcmon::MatrixView rows;
    if (!rows_view(x, m, model_args, rows)) return nullptr;
    if (!check_size(out, m * model_args.n, sizeof(double), "out")) return nullptr;
    mspcmon::Index index = mspcmon::Index::q;
    if (!index_of(index_name, index)) return nullptr;
    mspcmon::Method method = mspcmon::Method::rbc;
    if (std::strcmp(method_name, "classical") == 0) {
        method = mspcmon::Method::classical;
    } else if (std::strcmp(method_name, "rbc") != 0) {
        PyErr_Format(PyExc_ValueError, "method is %s, expected 'rbc' or 'classical'", method_name);
        return nullptr;
    }
    mspcmon::Level level = mspcmon::level_99;
    if (!level_of(level_name, level)) return nullptr;
    unsigned threads = 0;
    if (!mspcfit::bindings::fit_threads(module, threads)) return nullptr;
    const mspcmon::ScoringModel model = model_args.build();
    mspcmon::ApplyResult result;
    if (!run_unlocked(Caller{"contributions", "X"}, [&] {
            result =
                mspcmon::contributions(model, rows, index, method, level, out.writable(), threads);
        }))
        return nullptr;
    if (!report(result)) return nullptr;
    Py_RETURN_NONE;
}

// rbc_limits(model, index, level, chi2_quantile, out): the n limits of the
// RBC of `index` at `level` (out: n float64).
PyObject* rbc_limits(PyObject*, PyObject* args) {
    PyObject* model_tuple = nullptr;
    Buffer out;
    const char* index_name = nullptr;
    const char* level_name = nullptr;
    double chi2_quantile = 0;
    if (!PyArg_ParseTuple(args, "Ossdw*:rbc_limits", &model_tuple, &index_name, &level_name,
                          &chi2_quantile, &out.view))
        return nullptr;
    ModelArgs model_args;
    if (!model_args.parse(model_tuple)) return nullptr;
    if (!check_size(out, model_args.n, sizeof(double), "out")) return nullptr;
    mspcmon::Index index = mspcmon::Index::q;
    mspcmon::Level level = mspcmon::level_99;
    if (!index_of(index_name, index) || !level_of(level_name, level)) return nullptr;
    // O(n^3) on n x n matrices: without the lock, and out of memory is the
    // host's MemoryError rather than an exception through the C API.
    const mspcmon::ScoringModel model = model_args.build();
    bool shapes_agree = false;
    if (!run_unlocked(Caller{"rbc_limits", "model"}, [&] {
            shapes_agree = mspcmon::rbc_limits(model, index, level, chi2_quantile, out.writable());
        }))
        return nullptr;
    if (!shapes_agree) {
        PyErr_SetString(PyExc_ValueError, "the model's parts disagree in shape");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// control_limits(eigenvalues, k, m) -> (Q 95, Q 99, T2 95, T2 99, phi 95,
// phi 99): the document's six limits for a spectrum (n float64, largest
// first), k components and m rows, by the formulas of the fit itself, for
// a model whose covariance was updated outside a fit (mspcmon.adaptive).
PyObject* control_limits(PyObject*, PyObject* args) {
    Buffer values;
    long long k = 0;
    Py_ssize_t m = 0;
    if (!PyArg_ParseTuple(args, "y*Ln:control_limits", &values.view, &k, &m)) return nullptr;
    if (m < 0) {
        PyErr_Format(PyExc_ValueError, "m is %zd, expected a count of rows (0 or more)", m);
        return nullptr;
    }
    if (values.view.len % Py_ssize_t(sizeof(double)) != 0) {
        PyErr_Format(PyExc_ValueError, "eigenvalues hold %zd bytes, not a whole number of float64",
                     values.view.len);
        return nullptr;
    }
    const Eigen::Index n = values.view.len / Py_ssize_t(sizeof(double));
    if (n == 0 || k < 0 || k > static_cast<long long>(n)) {
        PyErr_Format(PyExc_ValueError,
                     "k is %lld for %zd eigenvalues, expected 0 to the number of eigenvalues "
                     "(at least one)",
                     k, static_cast<Py_ssize_t>(n));
        return nullptr;
    }
    const Eigen::VectorXd spectrum = Eigen::Map<const Eigen::VectorXd>(values.doubles(), n);
    mspcfit::model::ControlLimits limits;
    if (!run_unlocked(Caller{"control_limits", "eigenvalues"}, [&] {
            limits = mspcfit::model::control_limits(spectrum, k, static_cast<std::size_t>(m));
        }))
        return nullptr;
    return Py_BuildValue("(dddddd)", limits.q_limit_95, limits.q_limit_99, limits.t2_limit_95,
                         limits.t2_limit_99, limits.combined_limit_95, limits.combined_limit_99);
}

PyMethodDef core_methods[] = {
    {"fit", fit, METH_VARARGS, "fit(X, k): the document text and the unrounded model."},
    {"score", score, METH_VARARGS, "score(model, X, m, t2, q, phi95, phi99, estimated)."},
    {"contributions", contributions, METH_VARARGS,
     "contributions(model, X, m, index, method, level, out)."},
    {"rbc_limits", rbc_limits, METH_VARARGS,
     "rbc_limits(model, index, level, chi2_quantile, out): the RBC's control limits."},
    {"control_limits", control_limits, METH_VARARGS,
     "control_limits(eigenvalues, k, m): the six document limits of a spectrum."},
    {"block_moments", mspcmon::blocks::block_moments, METH_VARARGS,
     "block_moments(X, first_row): the mergeable first-pass sums of a block of rows."},
    {"column_moments", mspcmon::blocks::column_moments, METH_VARARGS,
     "column_moments(columns, first_row, threads=0): block_moments of a block given by its "
     "columns (threads 0: the fit's)."},
    {"column_residuals", mspcmon::blocks::column_residuals, METH_VARARGS,
     "column_residuals(components, columns, k, threads=0): block_residuals of a block's "
     "columns."},
    {"merge_moments", mspcmon::blocks::merge_moments, METH_VARARGS,
     "merge_moments(a, b): the first-pass sums of a's rows and then b's."},
    {"fit_moments", mspcmon::blocks::fit_moments, METH_VARARGS,
     "fit_moments(moments): the components of the rows summed."},
    {"block_residuals", mspcmon::blocks::block_residuals, METH_VARARGS,
     "block_residuals(components, X, k): the mergeable residual sums of a block."},
    {"merge_residuals", mspcmon::blocks::merge_residuals, METH_VARARGS,
     "merge_residuals(a, b): the residual sums of a's rows and then b's."},
    {"model_from_sums", mspcmon::blocks::model_from_sums, METH_VARARGS,
     "model_from_sums(components, residuals, k, k_text, kind): as fit(X, k)."},
    {"constant_columns", mspcmon::rules::constant_columns, METH_VARARGS,
     "constant_columns(X, m, n): the columns the fit refuses as constant, or None."},
    {"carries_port", mspcmon::rules::carries_port, METH_VARARGS,
     "carries_port(authority): whether a service address names its own port."},
    {"with_service_port", mspcmon::rules::with_service_port, METH_VARARGS,
     "with_service_port(authority): the address with the history service's port."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {PyModuleDef_HEAD_INIT,
                                 "mspcmon._core",
                                 "Native numeric core of mspcmon.",
                                 -1,
                                 core_methods,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};

// The globals that the shared fit path reads at each call: `np` (numpy) and,
// when the installation has it, the sibling module `config` (its _THREADS).
bool bind_globals(PyObject* module) {
    Ref np(PyImport_ImportModule("numpy"));
    if (!np) return false;
    if (PyModule_AddObject(module, "np", np.get()) != 0) return false;
    np.release();
    Ref config(PyImport_ImportModule("config"));
    if (!config) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
        PyErr_Clear();
        return true;
    }
    if (PyModule_AddObject(module, "config", config.get()) != 0) return false;
    config.release();
    return true;
}

}  // namespace

MSPCFIT_MODINIT_FUNC PyInit__core(void) {
    Ref module(PyModule_Create(&module_definition));
    if (!module || !bind_globals(module.get()) || !mspcmon::rules::add_dcount_choices(module.get()))
        return nullptr;
    return module.release();
}
