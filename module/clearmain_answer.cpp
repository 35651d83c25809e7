// The two readers of the cleaning service's answer: the native one for the
// common answer (the matrix filled from the parsed series) and the host's
// json for every other.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "clearmain_steps.h"
#include "pyanswer.h"

namespace mspcfit::bindings::clearmain_steps {

using py::get_index;
using py::get_item;
using py::Ref;

namespace {

constexpr const char* kSourceFile = "clearmain_answer.cpp";

// The dtype of the native matrix: the raw-history path's integer rule, or
// float64. Sets `itemsize` to the dtype's size.
PyObject* matrix_dtype(PyObject* np, const cleaning::CleanedAnswer& cleaned, Py_ssize_t& itemsize) {
    itemsize = 8;
    if (!cleaned.integral) return PyObject_CallMethod(np, "dtype", "s", "float64");
    const auto range = std::minmax_element(cleaned.integers.begin(), cleaned.integers.end());
    const std::int64_t low = range.first == cleaned.integers.end() ? 0 : *range.first;
    const std::int64_t high = range.second == cleaned.integers.end() ? 0 : *range.second;
    return py::integer_dtype(np, low, high, itemsize);
}

// The native matrix: a P x N array of the common type filled from the
// series, transposed, as the host's np.array(series).T.
PyObject* matrix_of(PyObject* module, const cleaning::CleanedAnswer& cleaned) {
    Ref np(py::lookup_global(module, "np"));
    if (!np) return nullptr;
    Py_ssize_t itemsize = 8;
    Ref dtype(matrix_dtype(np.get(), cleaned, itemsize));
    if (!dtype) return nullptr;
    Ref shape(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(cleaned.points),
                            static_cast<Py_ssize_t>(cleaned.samples)));
    if (!shape) return nullptr;
    Ref array(PyObject_CallMethod(np.get(), "empty", "OO", shape.get(), dtype.get()));
    if (!array) return nullptr;

    const std::size_t count = cleaned.points * cleaned.samples;
    py::BufferView view;
    if (!view.acquire(array.get(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS)) return nullptr;
    void* target = view.get().buf;
    const bool fits = view.get().len == static_cast<Py_ssize_t>(count) * itemsize;
    if (fits && !cleaned.integral) {
        std::memcpy(target, cleaned.reals.data(), count * sizeof(double));
    } else if (fits && itemsize == 8) {
        std::memcpy(target, cleaned.integers.data(), count * sizeof(std::int64_t));
    } else if (fits) {  // a 32-bit default integer, which every value fits
        auto* out = static_cast<std::int32_t*>(target);
        for (std::int64_t value : cleaned.integers) *out++ = static_cast<std::int32_t>(value);
    }
    view.release();
    if (!fits) {
        PyErr_SetString(PyExc_SystemError, "the sample array has an unexpected size");
        return nullptr;
    }
    return PyObject_GetAttrString(array.get(), "T");
}

// A count sent as JSON text, as the host's value.
PyObject* count_of(PyObject* module, const std::string& json_text) {
    Ref text(PyUnicode_DecodeUTF8(json_text.data(), static_cast<Py_ssize_t>(json_text.size()),
                                  "replace"));
    if (!text) return nullptr;
    return host_json(module, "loads", text.get());
}

}  // namespace

// The host path for every answer that is not the common one: json.loads of
// the text and np.array of the elements of "ClearData", transposed.
bool read_on_host(PyObject* module, const http::HttpResult& answer, CleanedData& out) {
    std::string text;
    if (!py::answer_text(answer, false, text)) return false;
    out.content.reset(py::json_loads(module, text));
    if (!out.content) return false;
    Ref series(get_item(out.content.get(), "ClearData"));
    if (!series) return false;
    Ref elements(PySequence_List(series.get()));
    if (!elements) return false;
    out.series = PyList_GET_SIZE(elements.get());
    Ref np(py::lookup_global(module, "np"));
    if (!np) return false;
    Ref array(PyObject_CallMethod(np.get(), "array", "O", elements.get()));
    if (!array) return false;
    out.data.reset(PyObject_GetAttrString(array.get(), "T"));
    return static_cast<bool>(out.data);
}

// The common answer read natively: the counts become host values here,
// before any oversampling or fit, as the host's reader of the whole answer
// would have read them.
bool read_natively(PyObject* module, const cleaning::CleanedAnswer& cleaned, CleanedData& out) {
    out.before.reset(count_of(module, cleaned.before_count));
    if (!out.before) return false;
    out.after.reset(count_of(module, cleaned.after_count));
    if (!out.after) return false;
    out.data.reset(matrix_of(module, cleaned));
    out.series = static_cast<Py_ssize_t>(cleaned.points);
    return static_cast<bool>(out.data);
}

}  // namespace mspcfit::bindings::clearmain_steps
