// The trainer's rules exposed to the request checker (shared_rules.h).
#include "shared_rules.h"

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "mspcfit/cleaning/cleaning_request.h"
#include "mspcfit/cpython/fit_call.h"
#include "mspcfit/history/address.h"
#include "mspcfit/model/pca_model.h"

namespace mspcmon::rules {

using mspcfit::py::Ref;

PyObject* constant_columns(PyObject* /*module*/, PyObject* args) {
    Py_buffer view{};
    Py_ssize_t m = 0, n = 0;
    if (!PyArg_ParseTuple(args, "y*nn:constant_columns", &view, &m, &n)) return nullptr;
    // Owns the view from here on.
    struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    if (m < 0 || n < 0 || (n != 0 && m > PY_SSIZE_T_MAX / n) ||
        view.len != m * n * Py_ssize_t(sizeof(double))) {
        PyErr_Format(PyExc_ValueError,
                     "constant_columns: X holds %zd bytes, expected %zd x %zd float64 values",
                     view.len, m, n);
        return nullptr;
    }
    mspcfit::model::MatrixView x;
    x.data = static_cast<const double*>(view.buf);
    x.rows = std::size_t(m);
    x.cols = std::size_t(n);
    std::vector<mspcfit::model::FitStatus> statuses;
    if (!mspcfit::bindings::run_unlocked(mspcfit::bindings::Caller{"constant_columns", "X"},
                                         [&] { statuses = mspcfit::model::column_statuses(x); }))
        return nullptr;
    if (statuses.empty() && n != 0) Py_RETURN_NONE;
    Ref columns(PyList_New(0));
    if (!columns) return nullptr;
    for (std::size_t j = 0; j < statuses.size(); ++j) {
        if (statuses[j] != mspcfit::model::FitStatus::constant_column) continue;
        Ref position(PyLong_FromSize_t(j));
        if (!position || PyList_Append(columns.get(), position.get()) != 0) return nullptr;
    }
    return PyList_AsTuple(columns.get());
}

namespace {

// The one text argument (a str) as UTF-8; `format` names the callable.
bool text_argument(PyObject* args, const char* format, std::string& out) {
    PyObject* text = nullptr;
    if (!PyArg_ParseTuple(args, format, &PyUnicode_Type, &text)) return false;
    return mspcfit::py::utf8_of(text, out);
}

}  // namespace

PyObject* carries_port(PyObject* /*module*/, PyObject* args) {
    std::string authority;
    if (!text_argument(args, "O!:carries_port", authority)) return nullptr;
    return PyBool_FromLong(mspcfit::history::carries_port(authority) ? 1 : 0);
}

PyObject* with_service_port(PyObject* /*module*/, PyObject* args) {
    std::string authority;
    if (!text_argument(args, "O!:with_service_port", authority)) return nullptr;
    const std::string text =
        mspcfit::history::with_default_port(authority, mspcfit::history::kServicePort);
    return PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "strict");
}

bool add_dcount_choices(PyObject* module) {
    constexpr std::size_t count = std::size(mspcfit::cleaning::kDCountChoices);
    Ref choices(PyTuple_New(Py_ssize_t(count)));
    if (!choices) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const mspcfit::cleaning::DCountChoice& choice = mspcfit::cleaning::kDCountChoices[i];
        PyObject* pair = Py_BuildValue("(ll)", choice.interval_ms, choice.dcount);
        if (pair == nullptr) return false;
        PyTuple_SET_ITEM(choices.get(), Py_ssize_t(i), pair);  // steals `pair`
    }
    if (PyModule_AddObject(module, "DCOUNT_CHOICES", choices.get()) != 0) return false;
    choices.release();
    return PyModule_AddIntConstant(module, "DCOUNT_OTHERWISE",
                                   mspcfit::cleaning::kDCountOtherwise) == 0;
}

}  // namespace mspcmon::rules
