#include "bindings.h"

namespace mspcfit::bindings {

PyObject* clearmain(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "clearmain is not built yet");
    return nullptr;
}

}  // namespace mspcfit::bindings
