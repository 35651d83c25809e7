// The host operations on texts that the steps of `clearmain` use: the
// host's own methods and comparisons, so that any request the host accepts
// gives the same texts.
#include "clearmain_steps.h"

namespace mspcfit::bindings::clearmain_steps {

using py::Ref;

// value.split(separator): the value's own method.
PyObject* split(PyObject* value, const char* separator) {
    return PyObject_CallMethod(value, "split", "s", separator);
}

// value.replace(old, new): the value's own method.
PyObject* replace(PyObject* value, const char* old_text, const char* new_text) {
    return PyObject_CallMethod(value, "replace", "ss", old_text, new_text);
}

// left + right for texts; the host's type error when one is not a text.
bool append_text(Ref& text, PyObject* tail) {
    Ref joined(PyUnicode_Concat(text.get(), tail));
    if (!joined) return false;
    text = std::move(joined);
    return true;
}

bool append_text(Ref& text, const char* tail) {
    Ref piece(PyUnicode_FromString(tail));
    return piece && append_text(text, piece.get());
}

// 1 when `value == number` is true for the host, 0 when not, -1 on failure.
int equals_int(PyObject* value, long number) {
    Ref other(PyLong_FromLong(number));
    if (!other) return -1;
    return PyObject_RichCompareBool(value, other.get(), Py_EQ);
}

int equals_text(PyObject* value, const char* text) {
    Ref other(PyUnicode_FromString(text));
    if (!other) return -1;
    return PyObject_RichCompareBool(value, other.get(), Py_EQ);
}

// json.<method>(value) through the module's `json`.
PyObject* host_json(PyObject* module, const char* method, PyObject* value) {
    Ref json(py::lookup_global(module, "json"));
    if (!json) return nullptr;
    return PyObject_CallMethod(json.get(), method, "O", value);
}

}  // namespace mspcfit::bindings::clearmain_steps
