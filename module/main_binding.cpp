#include "bindings.h"

namespace mspcfit::bindings {

PyObject* main(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "main is not built yet");
    return nullptr;
}

}  // namespace mspcfit::bindings
