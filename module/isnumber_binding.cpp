// `isnumber(limits)`: whether every entry of a limit list is a whole number
// once all minus signs are taken out. The entries' own `replace` and
// `isdigit` decide (so digits of any script count, and an entry that is not
// text fails with its own attribute error); the walk stops at the first
// entry that fails.
#include "bindings.h"

namespace mspcfit::bindings {

namespace {

using py::Ref;

constexpr const char* kSourceFile = "isnumber_binding.cpp";

// Returns Py_True or Py_False (new references), or NULL with the exception set.
PyObject* isnumber_body(PyObject* limits, py::FailedStep& step) {
    Ref minus(PyUnicode_FromString("-"));
    if (!minus) return MSPCFIT_FAIL(step);
    Ref nothing(PyUnicode_FromString(""));
    if (!nothing) return MSPCFIT_FAIL(step);
    Ref replace_name(PyUnicode_InternFromString("replace"));
    if (!replace_name) return MSPCFIT_FAIL(step);
    Ref isdigit_name(PyUnicode_InternFromString("isdigit"));
    if (!isdigit_name) return MSPCFIT_FAIL(step);

    Ref entries(PyObject_GetIter(limits));
    if (!entries) return MSPCFIT_FAIL(step);
    bool flag = true;
    while (Ref item{PyIter_Next(entries.get())}) {
        Ref bare(PyObject_CallMethodObjArgs(item.get(), replace_name.get(), minus.get(),
                                            nothing.get(), nullptr));
        if (!bare) return MSPCFIT_FAIL(step);
        Ref digits(PyObject_CallMethodObjArgs(bare.get(), isdigit_name.get(), nullptr));
        if (!digits) return MSPCFIT_FAIL(step);
        const int truth = PyObject_IsTrue(digits.get());
        if (truth < 0) return MSPCFIT_FAIL(step);
        if (truth == 0) {
            flag = false;
            break;  // later entries are not looked at
        }
    }
    if (PyErr_Occurred()) return MSPCFIT_FAIL(step);  // the iterator's own failure
    return PyBool_FromLong(flag ? 1 : 0);
}

}  // namespace

PyObject* isnumber(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
    PyObject* limits = nullptr;  // borrowed
    if (!py::bind_one_argument("isnumber", args, kwargs, &limits)) return nullptr;
    py::FailedStep step{kSourceFile};
    PyObject* result = isnumber_body(limits, step);
    if (result == nullptr) step.add_frame("mspcfit.isnumber");
    return result;
}

}  // namespace mspcfit::bindings
