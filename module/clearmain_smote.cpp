// The oversampling step of `clearmain`: `smote` over the cleaned matrix when
// the request asks for it, with the positions and classes of its entries.
#include <utility>

#include "clearmain_steps.h"

namespace mspcfit::bindings::clearmain_steps {

using py::get_index;
using py::get_item;
using py::Ref;

namespace {

constexpr const char* kSourceFile = "clearmain_smote.cpp";

// Whether the request asks for oversampling: its "smote" in the host's
// truth; a missing "smote" (the host's KeyError, and only that) is false.
bool smote_wanted(PyObject* info, bool& wanted, py::FailedStep& step) {
    Ref smote_data(get_item(info, "smote"));
    if (!smote_data) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return CLEARMAIN_FAIL(step);
        PyErr_Clear();
        smote_data = Ref::borrow(Py_False);
    }
    const int truth = PyObject_IsTrue(smote_data.get());
    if (truth < 0) return CLEARMAIN_FAIL(step);
    wanted = truth == 1;
    return true;
}

// For each entry of info["smote_config"], in order: the position of its
// "smote_point" among `points`.
bool smote_positions(PyObject* info, PyObject* points, Ref& positions, py::FailedStep& step) {
    positions.reset(PyList_New(0));
    if (!positions) return CLEARMAIN_FAIL(step);
    Ref entries(get_item(info, "smote_config"));
    if (!entries) return CLEARMAIN_FAIL(step);
    Ref index_name(PyUnicode_InternFromString("index"));
    if (!index_name) return CLEARMAIN_FAIL(step);
    Ref walk(PyObject_GetIter(entries.get()));
    if (!walk) return CLEARMAIN_FAIL(step);
    while (Ref entry{PyIter_Next(walk.get())}) {
        Ref name(get_item(entry.get(), "smote_point"));
        if (!name) return CLEARMAIN_FAIL(step);
        // The name as the one argument: a tuple is looked for, not unpacked.
        Ref position(PyObject_CallMethodObjArgs(points, index_name.get(), name.get(), nullptr));
        if (!position) return CLEARMAIN_FAIL(step);
        if (PyList_Append(positions.get(), position.get()) != 0) return CLEARMAIN_FAIL(step);
    }
    if (PyErr_Occurred()) return CLEARMAIN_FAIL(step);
    return true;
}

// For each entry of info["smote_config"], read again, in order: its
// "break_point_num" unchanged.
bool smote_classes(PyObject* info, Ref& classes, py::FailedStep& step) {
    classes.reset(PyList_New(0));
    if (!classes) return CLEARMAIN_FAIL(step);
    Ref entries(get_item(info, "smote_config"));
    if (!entries) return CLEARMAIN_FAIL(step);
    Ref walk(PyObject_GetIter(entries.get()));
    if (!walk) return CLEARMAIN_FAIL(step);
    while (Ref entry{PyIter_Next(walk.get())}) {
        Ref number(get_item(entry.get(), "break_point_num"));
        if (!number) return CLEARMAIN_FAIL(step);
        if (PyList_Append(classes.get(), number.get()) != 0) return CLEARMAIN_FAIL(step);
    }
    if (PyErr_Occurred()) return CLEARMAIN_FAIL(step);
    return true;
}

}  // namespace

// `smote`(data, positions, classes) in place of `data` when the request asks
// for it.
bool oversample(PyObject* module, PyObject* info, PyObject* points, Ref& data,
                py::FailedStep& step) {
    bool wanted = false;
    if (!smote_wanted(info, wanted, step)) return false;
    if (!wanted) return true;
    Ref smote_index;
    if (!smote_positions(info, points, smote_index, step)) return false;
    Ref smote_num;
    if (!smote_classes(info, smote_num, step)) return false;
    Ref smote(py::lookup_global(module, "smote"));
    if (!smote) return CLEARMAIN_FAIL(step);
    Ref oversampled(py::call(smote.get(), data.get(), smote_index.get(), smote_num.get()));
    if (!oversampled) return CLEARMAIN_FAIL(step);
    data = std::move(oversampled);
    return true;
}

}  // namespace mspcfit::bindings::clearmain_steps
