// main(info): a training on raw history. Reads the six request entries,
// fetches the sample matrix through the module's `get_history_value`, fits it
// through the module's `pca` and writes every NaN of the document as -1.
#include "bindings.h"

namespace mspcfit::bindings {

namespace {

using py::FailedStep;
using py::Ref;

constexpr const char* kSourceFile = "main_binding.cpp";

// The number of columns of the sample matrix, or NULL (no error set) when the
// matrix has no two-dimensional shape to tell.
PyObject* column_count(PyObject* matrix) {
    Ref shape(PyObject_GetAttrString(matrix, "shape"));
    PyObject* count = nullptr;
    if (shape && PyTuple_Check(shape.get()) && PyTuple_GET_SIZE(shape.get()) == 2) {
        count = PyTuple_GET_ITEM(shape.get(), 1);  // borrowed
        Py_INCREF(count);
    }
    PyErr_Clear();
    return count;
}

PyObject* main_body(PyObject* module, PyObject* info, FailedStep& step) {
    Ref train_data(py::get_item(info, "Train_Data"));
    if (!train_data) return MSPCFIT_FAIL(step);
    Ref points(py::get_item(train_data.get(), "points"));
    if (!points) return MSPCFIT_FAIL(step);
    Ref time(py::get_item(train_data.get(), "time"));
    if (!time) return MSPCFIT_FAIL(step);
    Ref interval(py::get_item(train_data.get(), "interval"));
    if (!interval) return MSPCFIT_FAIL(step);
    Ref hyper_para(py::get_item(info, "Hyper_para"));
    if (!hyper_para) return MSPCFIT_FAIL(step);
    Ref percent(py::get_item(hyper_para.get(), "percent"));
    if (!percent) return MSPCFIT_FAIL(step);

    Ref get_history_value(py::lookup_global(module, "get_history_value"));
    if (!get_history_value) return MSPCFIT_FAIL(step);
    Ref xmat(py::call(get_history_value.get(), points.get(), time.get(), interval.get()));
    if (!xmat) return MSPCFIT_FAIL(step);

    Ref pca(py::lookup_global(module, "pca"));
    if (!pca) return MSPCFIT_FAIL(step);
    Ref result(py::call(pca.get(), xmat.get(), percent.get()));
    if (!result) return MSPCFIT_FAIL(step);
    if (result.get() == Py_None && !components_fit(xmat.get(), percent.get())) {
        return MSPCFIT_FAIL(step);
    }

    PyObject* text = PyObject_CallMethod(result.get(), "replace", "ss", "NaN", "-1");
    if (text == nullptr) return MSPCFIT_FAIL(step);
    return text;
}

}  // namespace

bool components_fit(PyObject* matrix, PyObject* percent) {
    Ref columns(column_count(matrix));
    if (!columns) return true;
    const int exceeds = PyObject_RichCompareBool(percent, columns.get(), Py_GT);
    if (exceeds < 0) {
        PyErr_Clear();
        return true;
    }
    if (exceeds == 0) return true;
    PyErr_Format(PyExc_ValueError, "percent (%S) exceeds the number of points (%S)", percent,
                 columns.get());
    return false;
}

PyObject* main(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* info = nullptr;  // borrowed
    // Binding errors carry no frame of the module.
    if (!py::bind_one_argument("main", args, kwargs, &info)) return nullptr;
    FailedStep step{kSourceFile};
    PyObject* result = main_body(module, info, step);
    if (result == nullptr) step.add_frame("mspcfit.main");
    return result;
}

}  // namespace mspcfit::bindings
