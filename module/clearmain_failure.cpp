// The failure policy of `clearmain`: every ordinary failure is the failure
// result; config._WARN_FAILURES also makes it a RuntimeWarning.
#include <string>

#include "clearmain_steps.h"

namespace mspcfit::bindings::clearmain_steps {

using py::Ref;

namespace {

// The optional setting config._WARN_FAILURES, read at the moment of use. An
// absent setting, or one that cannot be read or judged, is false: the
// failure result must not depend on the setting being readable.
bool warn_failures(PyObject* module) {
    Ref config(py::lookup_global(module, "config"));
    Ref value(config ? PyObject_GetAttrString(config.get(), "_WARN_FAILURES") : nullptr);
    const int wanted = value ? PyObject_IsTrue(value.get()) : 0;
    PyErr_Clear();
    return wanted > 0;
}

}  // namespace

// With config._WARN_FAILURES true, the caught failure (already fetched and
// normalised) also reaches the host as a RuntimeWarning naming the step and
// the exception: "clearmain: the failure result, because reading the request
// failed: KeyError: 'conditon'"; a refusal of the cleaning service is named
// after the step. False with the error set when the host turns the warning
// into an exception (a warnings filter "error").
bool warn_of_failure(PyObject* module, const char* stage, const std::string& refusal,
                     PyObject* error) {
    if (!warn_failures(module)) return true;
    Ref described(PyObject_Str(error));
    if (!described) {
        PyErr_Clear();
        described.reset(PyUnicode_FromString("?"));
        if (!described) return false;
    }
    Ref why(
        PyUnicode_DecodeUTF8(refusal.data(), static_cast<Py_ssize_t>(refusal.size()), "replace"));
    if (!why) return false;
    Ref message(
        PyUnicode_FromFormat("clearmain: the failure result, because %s failed%s%U%s: %s: %U",
                             stage, refusal.empty() ? "" : " (", why.get(),
                             refusal.empty() ? "" : ")", Py_TYPE(error)->tp_name, described.get()));
    if (!message) return false;
    std::string text;
    if (!py::utf8_of(message.get(), text)) return false;
    return PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) == 0;
}

}  // namespace mspcfit::bindings::clearmain_steps
