// The native half of the sibling module `smote`: the neighbour search and the
// interpolation, on buffers that the Python half has checked and prepared.
//
//   _smote.oversample(data, labels, scale, out, seed) -> None
//
// data    C-contiguous float64, n x p        (read)
// labels  C-contiguous int64, n, in [0, classes)  (read; classes = max + 1)
// scale   C-contiguous float64, p, positive finite  (read)
// out     C-contiguous float64, m x p, writable; m = the synthetic row count
// seed    unsigned 64-bit integer
//
// Only buffer-protocol and argument calls that Python 3.6 has are used, so the
// module needs no numpy headers. The work runs without the GIL.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "mspcfit/cpython/pyutil.h"  // Python.h first
#include "oversample.h"

namespace {

using mspcfit::py::BufferView;

// Borrows `object`'s C-contiguous buffer with its format. False with the
// host's error set when it has none.
bool acquire(BufferView& view, PyObject* object, bool writable) {
    const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    return view.acquire(object, flags);
}

bool format_is(const Py_buffer& view, const char* kinds) {
    if (view.format == nullptr) return false;
    const char* code = view.format;
    if (*code == '@' || *code == '=' || *code == '<') ++code;  // native little-endian hosts
    return code[0] != '\0' && code[1] == '\0' && std::strchr(kinds, code[0]) != nullptr;
}

bool check_matrix(const Py_buffer& view, const char* name) {
    if (view.ndim != 2 || view.itemsize != 8 || !format_is(view, "d")) {
        PyErr_Format(PyExc_ValueError, "_smote: %s must be a two-dimensional float64 array", name);
        return false;
    }
    return true;
}

bool check_vector(const Py_buffer& view, const char* name, const char* kinds, const char* kind) {
    if (view.ndim != 1 || view.itemsize != 8 || !format_is(view, kinds)) {
        PyErr_Format(PyExc_ValueError, "_smote: %s must be a one-dimensional %s array", name, kind);
        return false;
    }
    return true;
}

// Checks the labels and returns the class count (max + 1), or -1 with the
// error set.
Py_ssize_t class_count(const Py_buffer& labels) {
    const auto* values = static_cast<const std::int64_t*>(labels.buf);
    std::int64_t largest = -1;
    for (Py_ssize_t i = 0; i < labels.shape[0]; ++i) {
        if (values[i] < 0 || values[i] >= labels.shape[0]) {
            PyErr_Format(PyExc_ValueError, "_smote: label %lld at row %zd is outside [0, %zd)",
                         static_cast<long long>(values[i]), i, labels.shape[0]);
            return -1;
        }
        if (values[i] > largest) largest = values[i];
    }
    return static_cast<Py_ssize_t>(largest + 1);
}

bool check_scale(const Py_buffer& scale) {
    const auto* values = static_cast<const double*>(scale.buf);
    for (Py_ssize_t d = 0; d < scale.shape[0]; ++d) {
        if (!(std::isfinite(values[d]) && values[d] > 0.0)) {
            PyErr_Format(PyExc_ValueError,
                         "_smote: scale of column %zd must be positive and finite", d);
            return false;
        }
    }
    return true;
}

PyObject* oversample(PyObject* /*module*/, PyObject* args) {
    PyObject* data_object;  // borrowed, like the other arguments
    PyObject* labels_object;
    PyObject* scale_object;
    PyObject* out_object;
    unsigned long long seed;
    if (!PyArg_ParseTuple(args, "OOOOK:oversample", &data_object, &labels_object, &scale_object,
                          &out_object, &seed)) {
        return nullptr;
    }
    BufferView data, labels, scale, out;
    if (!acquire(data, data_object, false) || !check_matrix(data.get(), "data")) return nullptr;
    if (!acquire(labels, labels_object, false) ||
        !check_vector(labels.get(), "labels", "lq", "int64")) {
        return nullptr;
    }
    if (!acquire(scale, scale_object, false) ||
        !check_vector(scale.get(), "scale", "d", "float64")) {
        return nullptr;
    }
    if (!acquire(out, out_object, true) || !check_matrix(out.get(), "out")) return nullptr;

    const Py_ssize_t n = data.get().shape[0];
    const Py_ssize_t p = data.get().shape[1];
    if (labels.get().shape[0] != n || scale.get().shape[0] != p || out.get().shape[1] != p) {
        PyErr_SetString(PyExc_ValueError,
                        "_smote: labels must have one entry per row and scale and out one per "
                        "column of data");
        return nullptr;
    }
    const Py_ssize_t classes = class_count(labels.get());
    if (classes < 0 || !check_scale(scale.get())) return nullptr;

    const auto* label_values = static_cast<const std::int64_t*>(labels.get().buf);
    const std::size_t rows = smote::synthetic_rows(label_values, static_cast<std::size_t>(n),
                                                   static_cast<std::size_t>(classes));
    if (static_cast<std::size_t>(out.get().shape[0]) != rows) {
        PyErr_Format(PyExc_ValueError, "_smote: out has %zd rows, the labels need %zu",
                     out.get().shape[0], rows);
        return nullptr;
    }

    // The buffers stay held while the GIL is released; no host object is touched.
    bool out_of_memory = false;
    PyThreadState* thread_state = PyEval_SaveThread();
    try {
        smote::oversample(static_cast<const double*>(data.get().buf), static_cast<std::size_t>(n),
                          static_cast<std::size_t>(p), label_values,
                          static_cast<std::size_t>(classes),
                          static_cast<const double*>(scale.get().buf),
                          static_cast<std::uint64_t>(seed), static_cast<double*>(out.get().buf));
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    mspcfit::py::restore_thread(thread_state);
    if (out_of_memory) return PyErr_NoMemory();
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"oversample", oversample, METH_VARARGS,
     "oversample(data, labels, scale, out, seed)\n--\n\n"
     "Writes into out the synthetic rows that grow every class of labels to the\n"
     "size of the largest."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_definition = {PyModuleDef_HEAD_INIT,
                                 "_smote",
                                 "Neighbour search and interpolation of the oversampling.",
                                 -1,
                                 methods,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};

}  // namespace

MSPCFIT_MODINIT_FUNC PyInit__smote(void) { return PyModule_Create(&module_definition); }
