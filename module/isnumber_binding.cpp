#include "bindings.h"

namespace mspcfit::bindings {

PyObject* isnumber(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "isnumber is not built yet");
    return nullptr;
}

}  // namespace mspcfit::bindings
