// `pca(XMat, k)`: the sample matrix is converted through the module's `np`
// global, checked, handed to the numeric core as a row-major double buffer, and
// the model result document comes back as text. The core runs without the
// interpreter lock; no host object is touched while it is released.
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"
#include "mspcfit/model/pca_model.h"

namespace mspcfit::bindings {

namespace {

using model::ElementKind;
using model::FitStatus;
using py::FailedStep;
using py::Ref;

constexpr const char* kSourceFile = "pca_binding.cpp";
constexpr const char* kParameterNames[] = {"XMat", "k"};

// A buffer view that is released with its owner.
class BufferView {
  public:
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }
    // Asks `object` for a C-contiguous buffer with its format; false with the
    // host's error set when it has none.
    bool acquire(PyObject* object) {
        if (PyObject_GetBuffer(object, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0)
            return false;
        held_ = true;
        return true;
    }
    const Py_buffer& get() const { return view_; }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

// `XMat[i][j]...` for the element at `flat` (C order) of an array of `shape`.
std::string element_position(Py_ssize_t flat, const std::vector<Py_ssize_t>& shape) {
    std::vector<Py_ssize_t> index(shape.size());
    for (std::size_t d = shape.size(); d-- > 0;) {
        index[d] = flat % shape[d];
        flat /= shape[d];
    }
    std::string text = "XMat";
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
bool classify_object_array(PyObject* module, PyObject* array, const std::vector<Py_ssize_t>& shape,
                           ElementKind& kind) {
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
                PyErr_Format(PyExc_TypeError, "pca: %s is %.100s (%.200R), expected a number",
                             element_position(t, shape).c_str(), Py_TYPE(value)->tp_name, value);
                return false;
        }
    }
    kind = all_integers ? ElementKind::integer : ElementKind::floating;
    return true;
}

// The element kind of `array` from its dtype; texts, bytes, complex numbers
// and dates are refused by name.
bool classify_array(PyObject* module, PyObject* array, const std::vector<Py_ssize_t>& shape,
                    ElementKind& kind) {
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
            return classify_object_array(module, array, shape, kind);
        default:
            PyErr_Format(PyExc_TypeError, "pca: XMat has elements of dtype %S, expected numbers",
                         dtype.get());
            return false;
    }
}

bool is_double_format(const char* format) {
    if (format == nullptr) return false;
    const std::string text(format);
    return text == "d" || text == "=d" || text == "@d" || (text == "<d" && PY_LITTLE_ENDIAN) ||
           (text == ">d" && PY_BIG_ENDIAN);
}

// Why the core refused the matrix, as numpy's LinAlgError.
PyObject* raise_fit_failure(PyObject* module, const model::FitResult& fit,
                            const model::MatrixView& x) {
    std::string message;
    switch (fit.status) {
        case FitStatus::no_rows:
            message = "pca: XMat has no rows; a fit needs at least two rows";
            break;
        case FitStatus::single_row:
            message = "pca: one row is too few; a fit needs at least two rows";
            break;
        case FitStatus::non_finite: {
            const bool inside = fit.row < x.rows && fit.column < x.cols;
            const double value = inside ? x(fit.row, fit.column) : std::nan("");
            const char* what = std::isnan(value) ? "NaN" : value > 0 ? "infinity" : "-infinity";
            message = "pca: XMat[" + std::to_string(fit.row) + "][" + std::to_string(fit.column) +
                      "] is " + what + "; a fit needs finite values";
            break;
        }
        case FitStatus::constant_column:
            message = "pca: column " + std::to_string(fit.column) +
                      " is constant (zero standard deviation); a fit needs every column to vary";
            break;
        case FitStatus::no_convergence:
            message = "pca: the eigen-decomposition of the covariance matrix did not converge";
            break;
        case FitStatus::overflow:
            message = "pca: column " + std::to_string(fit.column) +
                      " has values too large in magnitude: their squared deviations overflow "
                      "double precision; a fit needs values below about 1e154 in magnitude";
            break;
        case FitStatus::ok:
            break;
    }
    return py::raise_linalg_error(module, message.c_str());
}

// "K" as the host's json writer would put `k`: a bool as true/false, an
// integer (host or numpy, anything with __index__) in decimal digits.
Ref render_k(PyObject* k, PyObject* k_index) {
    if (PyBool_Check(k)) return Ref(PyUnicode_FromString(k == Py_True ? "true" : "false"));
    // int's own repr: a subclass may override its __repr__, json does not use it.
    return Ref(PyLong_Type.tp_repr(k_index));
}

// The slice bound that the fit takes from `k`, as the host's slicing reads it:
// clamped to the Py_ssize_t range, no __index__ is a type error.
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
// whole number from 0 to kMaxThreads (0: one per hardware thread). Absent,
// None, or no `config` global at all: 0. Read at each call, so that a host
// that sets it between calls changes the next fit.
bool fit_threads(PyObject* module, unsigned& threads) {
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

// Runs `work` with the interpreter lock released. The core touches no host
// object; a C++ failure (out of memory) is turned into the host's error once
// the lock is held again. False with the error set when `work` threw.
template <typename Work>
bool run_unlocked(Work&& work) {
    bool out_of_memory = false;
    bool failed = false;
    PyThreadState* saved = PyEval_SaveThread();
    try {
        work();
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    } catch (...) {
        failed = true;
    }
    PyEval_RestoreThread(saved);
    if (out_of_memory) {
        PyErr_NoMemory();
        return false;
    }
    if (failed) {
        PyErr_SetString(PyExc_SystemError, "pca: the numeric core failed unexpectedly");
        return false;
    }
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

// The document of `built`, `length` ASCII characters, as a new str. The text
// is written with the interpreter lock released: the str is new and nobody
// else holds it until it is returned.
PyObject* document_text(const model::MonitoringModel& built, const std::string& k_text,
                        std::size_t length, unsigned threads, FailedStep& step) {
    if (length > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
        return MSPCFIT_FAIL(step);
    }
    Ref text(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
    if (!text) return MSPCFIT_FAIL(step);
    char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text.get()));
    if (!run_unlocked([&] { model::write_document_into(built, k_text, out, threads); }))
        return MSPCFIT_FAIL(step);
    return text.release();
}

PyObject* pca_body(PyObject* module, PyObject* args, PyObject* kwargs, FailedStep& step) {
    PyObject* bound[2] = {nullptr, nullptr};  // borrowed
    if (!py::bind_arguments("pca", args, kwargs, kParameterNames, 2, bound))
        return MSPCFIT_FAIL(step);
    PyObject* xmat = bound[0];
    PyObject* k = bound[1];

    Ref np(py::lookup_global(module, "np"));
    if (!np) return MSPCFIT_FAIL(step);
    Ref array(as_array(np.get(), xmat));
    if (!array) return MSPCFIT_FAIL(step);
    np.reset();

    std::vector<Py_ssize_t> shape;
    if (!read_shape(array.get(), shape)) return MSPCFIT_FAIL(step);
    if (shape.size() < 2) {
        // What reading the column count of a vector raises.
        PyErr_SetString(PyExc_IndexError, "tuple index out of range");
        return MSPCFIT_FAIL(step);
    }
    ElementKind kind = ElementKind::floating;
    if (!classify_array(module, array.get(), shape, kind)) return MSPCFIT_FAIL(step);
    if (shape.size() > 2) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                     static_cast<Py_ssize_t>(2));
        return MSPCFIT_FAIL(step);
    }

    Ref doubles(as_c_doubles(array.get()));
    if (!doubles) return MSPCFIT_FAIL(step);
    array.reset();
    BufferView buffer;
    if (!buffer.acquire(doubles.get())) return MSPCFIT_FAIL(step);
    const Py_buffer& view = buffer.get();
    if (view.ndim != 2 || view.itemsize != sizeof(double) || !is_double_format(view.format)) {
        PyErr_SetString(PyExc_TypeError, "pca: XMat did not convert to a matrix of doubles");
        return MSPCFIT_FAIL(step);
    }
    model::MatrixView x;
    x.data = static_cast<const double*>(view.buf);
    x.rows = static_cast<std::size_t>(view.shape[0]);
    x.cols = static_cast<std::size_t>(view.shape[1]);
    x.kind = kind;

    unsigned threads = 0;
    if (!fit_threads(module, threads)) return MSPCFIT_FAIL(step);
    model::FitResult fit;
    if (!run_unlocked([&] { fit = model::fit_components(x, threads); })) return MSPCFIT_FAIL(step);
    if (fit.status != FitStatus::ok) {
        raise_fit_failure(module, fit, x);
        return MSPCFIT_FAIL(step);
    }

    Ref column_count(PyLong_FromSize_t(x.cols));
    if (!column_count) return MSPCFIT_FAIL(step);
    const int too_many = PyObject_RichCompareBool(k, column_count.get(), Py_GT);
    if (too_many < 0) return MSPCFIT_FAIL(step);
    if (too_many == 1) {
        // More components than variables: one empty line, no model.
        Ref print(py::lookup_global(module, "print"));
        if (!print) return MSPCFIT_FAIL(step);
        Ref printed(PyObject_CallObject(print.get(), nullptr));
        if (!printed) return MSPCFIT_FAIL(step);
        Py_RETURN_NONE;
    }

    Ref k_index;
    std::int64_t kept = 0;
    if (!read_kept_count(k, k_index, kept)) return MSPCFIT_FAIL(step);
    Ref k_object(render_k(k, k_index.get()));
    if (!k_object) return MSPCFIT_FAIL(step);
    const char* k_text = PyUnicode_AsUTF8(k_object.get());
    if (k_text == nullptr) return MSPCFIT_FAIL(step);
    const std::string k_rendered(k_text);

    // The fit's n x n matrices move into the model, and the document is
    // written straight into the str that is returned: its length first, then
    // its text, so that the text exists once and no more than once.
    model::MonitoringModel built;
    std::size_t length = 0;
    if (!run_unlocked([&] {
            built = model::build_model(std::move(fit.fit), x, kept, threads);
            length = model::document_length(built, k_rendered, threads);
        }))
        return MSPCFIT_FAIL(step);
    return document_text(built, k_rendered, length, threads, step);
}

}  // namespace

PyObject* pca(PyObject* module, PyObject* args, PyObject* kwargs) {
    FailedStep step{kSourceFile};
    PyObject* result = pca_body(module, args, kwargs, step);
    if (result == nullptr) step.add_frame("mspcfit.pca");
    return result;
}

}  // namespace mspcfit::bindings
