// The shared fit path of `mspcfit.pca` and `mspcmon.fit` (see fit_call.h).
#include "mspcfit/cpython/fit_call.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mspcfit::bindings {

namespace {

using model::ElementKind;
using model::FitStatus;
using py::FailedStep;
using py::Ref;

// Records the failing line of this file in `step` and answers false: the
// host still sees one frame per callable, named after it, whose file and line
// are those of the step that failed.
bool failed_at(FailedStep& step, int line) {
    step.file = "fit_call.cpp";
    step.line = line;
    return false;
}

// `XMat[i][j]...` for the element at `flat` (C order) of an array of `shape`.
std::string element_position(const Caller& caller, Py_ssize_t flat,
                             const std::vector<Py_ssize_t>& shape) {
    std::vector<Py_ssize_t> index(shape.size());
    for (std::size_t d = shape.size(); d-- > 0;) {
        index[d] = flat % shape[d];
        flat /= shape[d];
    }
    std::string text = caller.matrix;
    for (Py_ssize_t i : index) text += "[" + std::to_string(i) + "]";
    return text;
}

// The shape of `array` as sizes. False with the host's error set on failure.
bool read_shape(PyObject* array, std::vector<Py_ssize_t>& shape) {
    Ref shape_object(PyObject_GetAttrString(array, "shape"));
    if (!shape_object) return false;
    Ref sizes(PySequence_Tuple(shape_object.get()));
    if (!sizes) return false;
    const Py_ssize_t ndim = PyTuple_GET_SIZE(sizes.get());
    shape.resize(static_cast<std::size_t>(ndim));
    for (Py_ssize_t d = 0; d < ndim; ++d) {
        const Py_ssize_t size = PyNumber_AsSsize_t(PyTuple_GET_ITEM(sizes.get(), d), nullptr);
        if (size == -1 && PyErr_Occurred()) return false;
        shape[static_cast<std::size_t>(d)] = size;
    }
    return true;
}

// The numpy scalar classes that an object array may hold besides host numbers.
struct NumpyNumberTypes {
    Ref integer, floating, boolean;
};

bool load_numpy_number_types(PyObject* module, NumpyNumberTypes& types) {
    Ref np(py::lookup_global(module, "np"));
    if (!np) return false;
    types.integer.reset(PyObject_GetAttrString(np.get(), "integer"));
    if (!types.integer) return false;
    types.floating.reset(PyObject_GetAttrString(np.get(), "floating"));
    if (!types.floating) return false;
    types.boolean.reset(PyObject_GetAttrString(np.get(), "bool_"));
    return static_cast<bool>(types.boolean);
}

enum class Number { integer, floating, other, error };

Number classify_element(PyObject* value, const NumpyNumberTypes& types) {
    if (PyLong_Check(value)) return Number::integer;  // bool included
    if (PyFloat_Check(value)) return Number::floating;
    const std::pair<PyObject*, Number> numpy_kinds[] = {
        {types.integer.get(), Number::integer},
        {types.boolean.get(), Number::integer},
        {types.floating.get(), Number::floating},
    };
    for (const auto& [type, kind] : numpy_kinds) {
        const int is = PyObject_IsInstance(value, type);
        if (is < 0) return Number::error;
        if (is == 1) return kind;
    }
    return Number::other;
}

// An object array is accepted when every element is a number: all integers
// give an integer matrix, any float a floating one. Otherwise the host's type
// error names the first element that is not.
bool classify_object_array(PyObject* module, const Caller& caller, PyObject* array,
                           const std::vector<Py_ssize_t>& shape, ElementKind& kind) {
    NumpyNumberTypes types;
    if (!load_numpy_number_types(module, types)) return false;
    Ref flat(PyObject_CallMethod(array, "ravel", nullptr));
    if (!flat) return false;
    Ref elements(PySequence_List(flat.get()));
    if (!elements) return false;
    bool all_integers = true;
    const Py_ssize_t count = PyList_GET_SIZE(elements.get());
    for (Py_ssize_t t = 0; t < count; ++t) {
        PyObject* value = PyList_GET_ITEM(elements.get(), t);  // borrowed
        switch (classify_element(value, types)) {
            case Number::integer:
                break;
            case Number::floating:
                all_integers = false;
                break;
            case Number::error:
                return false;
            case Number::other:
                PyErr_Format(PyExc_TypeError, "%s: %s is %.100s (%.200R), expected a number",
                             caller.function, element_position(caller, t, shape).c_str(),
                             Py_TYPE(value)->tp_name, value);
                return false;
        }
    }
    kind = all_integers ? ElementKind::integer : ElementKind::floating;
    return true;
}

// The element kind of `array` from its dtype; texts, bytes, complex numbers
// and dates are refused by name.
bool classify_array(PyObject* module, const Caller& caller, PyObject* array,
                    const std::vector<Py_ssize_t>& shape, ElementKind& kind) {
    Ref dtype(PyObject_GetAttrString(array, "dtype"));
    if (!dtype) return false;
    Ref dtype_kind(PyObject_GetAttrString(dtype.get(), "kind"));
    if (!dtype_kind) return false;
    const char* code = PyUnicode_Check(dtype_kind.get()) ? PyUnicode_AsUTF8(dtype_kind.get()) : "";
    if (code == nullptr) return false;
    switch (code[0] != '\0' && code[1] == '\0' ? code[0] : '\0') {
        case 'b':
            kind = ElementKind::boolean;
            return true;
        case 'i':
        case 'u':
            kind = ElementKind::integer;
            return true;
        case 'f':
            kind = ElementKind::floating;
            return true;
        case 'O':
            return classify_object_array(module, caller, array, shape, kind);
        default:
            PyErr_Format(PyExc_TypeError, "%s: %s has elements of dtype %S, expected numbers",
                         caller.function, caller.matrix, dtype.get());
            return false;
    }
}

// `integer`'s decimal digits, as int's own repr writes them.
bool integer_digits(PyObject* integer, std::string& digits) {
    Ref exact(PyNumber_Long(integer));  // a numpy integer or bool as a host int
    if (!exact) return false;
    Ref text(PyLong_Type.tp_repr(exact.get()));
    if (!text) return false;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (utf8 == nullptr) return false;
    digits.assign(utf8, static_cast<std::size_t>(size));
    return true;
}

// numpy's `reduction` ("min" or "max") of `array` over the rows, each
// column's result in decimal digits.
bool column_reduction_digits(PyObject* array, const char* reduction,
                             std::vector<std::string>& digits) {
    Ref method(PyObject_GetAttrString(array, reduction));
    if (!method) return false;
    Ref no_args(PyTuple_New(0));
    if (!no_args) return false;
    Ref axis(Py_BuildValue("{s:i}", "axis", 0));
    if (!axis) return false;
    Ref reduced(PyObject_Call(method.get(), no_args.get(), axis.get()));
    if (!reduced) return false;
    // Element by element: a numpy matrix reduces to a 1 x n matrix.
    Ref flat(PyObject_GetAttrString(reduced.get(), "flat"));
    if (!flat) return false;
    Ref items(PySequence_List(flat.get()));
    if (!items) return false;
    const Py_ssize_t count = PyList_GET_SIZE(items.get());
    digits.resize(static_cast<std::size_t>(count));
    for (Py_ssize_t j = 0; j < count; ++j) {
        PyObject* value = PyList_GET_ITEM(items.get(), j);  // borrowed
        if (!integer_digits(value, digits[static_cast<std::size_t>(j)])) return false;
    }
    return true;
}

// The minima and maxima of an integer matrix from its integers, in the
// array's own type: the double copy that the core reads holds int64 values
// beyond 2^53, and wider host integers, only to the nearest double.
bool integer_extremes(PyObject* array, std::vector<std::string>& mins,
                      std::vector<std::string>& maxs) {
    return column_reduction_digits(array, "min", mins) &&
           column_reduction_digits(array, "max", maxs);
}

// "K" as the host's json writer would put `k`: a bool as true/false, an
// integer (host or numpy, anything with __index__) in decimal digits.
Ref render_k(PyObject* k, PyObject* k_index) {
    if (PyBool_Check(k)) return Ref(PyUnicode_FromString(k == Py_True ? "true" : "false"));
    // int's own repr: a subclass may override its __repr__, json does not use it.
    return Ref(PyLong_Type.tp_repr(k_index));
}

// `k` as the host's slicing reads a bound: through __index__ (none is a type
// error), clamped to the Py_ssize_t range. The core clamps the kept columns
// further to [0, n] and takes the degrees of freedom from this value; a k
// beyond the Py_ssize_t range makes them NaN either way.
bool read_kept_count(PyObject* k, Ref& k_index, std::int64_t& kept) {
    if (!PyIndex_Check(k)) {
        PyErr_SetString(PyExc_TypeError,
                        "slice indices must be integers or None or have an __index__ method");
        return false;
    }
    k_index.reset(PyNumber_Index(k));
    if (!k_index) return false;
    const Py_ssize_t value = PyNumber_AsSsize_t(k_index.get(), nullptr);
    if (value == -1 && PyErr_Occurred()) return false;
    kept = static_cast<std::int64_t>(value);
    return true;
}

// `array` as C-ordered doubles: the array itself when it already is one,
// else one converted copy.
PyObject* as_c_doubles(PyObject* array) {
    Ref astype(PyObject_GetAttrString(array, "astype"));
    if (!astype) return nullptr;
    Ref args(Py_BuildValue("(s)", "float64"));
    if (!args) return nullptr;
    Ref kwargs(Py_BuildValue("{s:s,s:O}", "order", "C", "copy", Py_False));
    if (!kwargs) return nullptr;
    return PyObject_Call(astype.get(), args.get(), kwargs.get());
}

// The most threads one fit may be given through config._THREADS.
constexpr long long kMaxThreads = 1024;

// config._THREADS when the installation sets it: the threads of one fit, a
// whole number from 0 to kMaxThreads (0: one per CPU the process may use). Absent,
// None, or no `config` global at all: 0. Read at each call, so that a host
// that sets it between calls changes the next fit.
bool read_fit_threads(PyObject* module, unsigned& threads) {
    threads = 0;
    PyObject* globals = PyModule_GetDict(module);  // borrowed
    if (globals == nullptr) return false;
    PyObject* found = PyDict_GetItemString(globals, "config");  // borrowed
    if (found == nullptr) return true;
    Ref config = Ref::borrow(found);  // held: the attribute lookup may rebind the global
    Ref value(PyObject_GetAttrString(config.get(), "_THREADS"));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (value.get() == Py_None) return true;
    if (!PyLong_Check(value.get()) || PyBool_Check(value.get())) {
        PyErr_Format(PyExc_TypeError,
                     "config._THREADS must be a whole number of threads (0: automatic), got %R",
                     value.get());
        return false;
    }
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (count == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || count < 0 || count > kMaxThreads) {
        PyErr_Format(PyExc_ValueError,
                     "config._THREADS must be from 0 (automatic) to %lld threads, got %R",
                     kMaxThreads, value.get());
        return false;
    }
    threads = static_cast<unsigned>(count);
    return true;
}

// `XMat` as an array: a numpy array as it stands, every other array-like
// through `np.array`, so that lists of rows, tuples and pandas rows are taken
// as numpy takes them. Not copying an array the caller already holds matters:
// plants pass matrices of hundreds of megabytes. Returns a new reference.
PyObject* as_array(PyObject* np, PyObject* xmat) {
    Ref ndarray(PyObject_GetAttrString(np, "ndarray"));
    if (ndarray && PyType_Check(ndarray.get())) {
        const int is_array = PyObject_IsInstance(xmat, ndarray.get());
        if (is_array < 0) return nullptr;
        if (is_array) return Ref::borrow(xmat).release();
    } else if (!ndarray) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();  // an `np` without `ndarray`: everything goes through `array`
    }
    Ref np_array(PyObject_GetAttrString(np, "array"));
    if (!np_array) return nullptr;
    return py::call(np_array.get(), xmat);
}

}  // namespace

bool is_double_format(const char* format) {
    if (format == nullptr) return false;
    const std::string text(format);
    return text == "d" || text == "=d" || text == "@d" || (text == "<d" && PY_LITTLE_ENDIAN) ||
           (text == ">d" && PY_BIG_ENDIAN);
}

PyObject* raise_fit_failure(PyObject* module, const Caller& caller, const model::FitResult& fit,
                            double value) {
    const std::string name = caller.function;
    const std::string matrix = caller.matrix;
    std::string message;
    switch (fit.status) {
        case FitStatus::no_rows:
            message = name + ": " + matrix + " has no rows; a fit needs at least two rows";
            break;
        case FitStatus::single_row:
            message = name + ": one row is too few; a fit needs at least two rows";
            break;
        case FitStatus::non_finite: {
            const char* what = std::isnan(value) ? "NaN" : value > 0 ? "infinity" : "-infinity";
            message = name + ": " + matrix + "[" + std::to_string(fit.row) + "][" +
                      std::to_string(fit.column) + "] is " + what + "; a fit needs finite values";
            break;
        }
        case FitStatus::constant_column:
            message = name + ": column " + std::to_string(fit.column) +
                      " is constant (zero standard deviation); a fit needs every column to vary";
            break;
        case FitStatus::no_convergence:
            message = name + ": the eigen-decomposition of the covariance matrix did not converge";
            break;
        case FitStatus::overflow:
            message = name + ": column " + std::to_string(fit.column) +
                      " has values too large in magnitude: their squared deviations overflow "
                      "double precision; a fit needs values below about 1e154 in magnitude";
            break;
        case FitStatus::ok:
            break;
    }
    return py::raise_linalg_error(module, message.c_str());
}

PyObject* raise_fit_failure(PyObject* module, const Caller& caller, const model::FitResult& fit,
                            const model::MatrixView& x) {
    const bool inside = fit.row < x.rows && fit.column < x.cols;
    return raise_fit_failure(module, caller, fit, inside ? x(fit.row, fit.column) : std::nan(""));
}

bool fit_threads(PyObject* module, unsigned& threads) { return read_fit_threads(module, threads); }

bool fit_from_host(PyObject* module, const Caller& caller, PyObject* xmat, PyObject* k,
                   FitOutcome& outcome, FittedModel& fitted, FailedStep& step) {
    Ref np(py::lookup_global(module, "np"));
    if (!np) return failed_at(step, __LINE__);
    Ref array(as_array(np.get(), xmat));
    if (!array) return failed_at(step, __LINE__);
    np.reset();

    std::vector<Py_ssize_t> shape;
    if (!read_shape(array.get(), shape)) return failed_at(step, __LINE__);
    if (shape.size() < 2) {
        // What reading the column count of a vector raises.
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return failed_at(step, __LINE__);
    }
    ElementKind kind = ElementKind::floating;
    if (!classify_array(module, caller, array.get(), shape, kind)) return failed_at(step, __LINE__);
    if (shape.size() > 2) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                     static_cast<Py_ssize_t>(2));
        return failed_at(step, __LINE__);
    }

    std::vector<std::string> exact_min, exact_max;
    if (kind == ElementKind::integer && shape[0] > 0 &&
        !integer_extremes(array.get(), exact_min, exact_max)) {
        return failed_at(step, __LINE__);
    }

    Ref doubles(as_c_doubles(array.get()));
    if (!doubles) return failed_at(step, __LINE__);
    array.reset();
    py::BufferView buffer;
    if (!buffer.acquire(doubles.get(), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT))
        return failed_at(step, __LINE__);
    const Py_buffer& view = buffer.get();
    if (view.ndim != 2 || view.itemsize != sizeof(double) || !is_double_format(view.format)) {
        PyErr_Format(PyExc_TypeError, "%s: %s did not convert to a matrix of doubles",
                     caller.function, caller.matrix);
        return failed_at(step, __LINE__);
    }
    model::MatrixView x;
    x.data = static_cast<const double*>(view.buf);
    x.rows = static_cast<std::size_t>(view.shape[0]);
    x.cols = static_cast<std::size_t>(view.shape[1]);
    x.kind = kind;

    unsigned threads = 0;
    if (!read_fit_threads(module, threads)) return failed_at(step, __LINE__);
    model::FitResult fit;
    if (!run_unlocked(caller, [&] { fit = model::fit_components(x, threads); }))
        return failed_at(step, __LINE__);
    if (fit.status != FitStatus::ok) {
        raise_fit_failure(module, caller, fit, x);
        return failed_at(step, __LINE__);
    }

    Ref column_count(PyLong_FromSize_t(x.cols));
    if (!column_count) return failed_at(step, __LINE__);
    const int too_many = PyObject_RichCompareBool(k, column_count.get(), Py_GT);
    if (too_many < 0) return failed_at(step, __LINE__);
    if (too_many == 1) {
        outcome = FitOutcome::too_many_components;
        return true;
    }

    Ref k_index;
    std::int64_t kept = 0;
    if (!read_kept_count(k, k_index, kept)) return failed_at(step, __LINE__);
    Ref k_object(render_k(k, k_index.get()));
    if (!k_object) return failed_at(step, __LINE__);
    const char* k_text = PyUnicode_AsUTF8(k_object.get());
    if (k_text == nullptr) return failed_at(step, __LINE__);
    fitted.k_text = k_text;
    fitted.rows = x.rows;
    fitted.threads = threads;

    // The fit's n x n matrices move into the model instead of being copied.
    if (!run_unlocked(caller, [&] {
            fitted.model = model::build_model(std::move(fit.fit), x, kept, threads);
            fitted.model.exact_min = std::move(exact_min);
            fitted.model.exact_max = std::move(exact_max);
        }))
        return failed_at(step, __LINE__);
    outcome = FitOutcome::fitted;
    return true;
}

}  // namespace mspcfit::bindings
