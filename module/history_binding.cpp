#include "bindings.h"

namespace mspcfit::bindings {

PyObject* get_history_value(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "get_history_value is not built yet");
    return nullptr;
}

}  // namespace mspcfit::bindings
