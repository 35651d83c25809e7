#include "bindings.h"

namespace mspcfit::bindings {

PyObject* pca(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "pca is not built yet");
    return nullptr;
}

}  // namespace mspcfit::bindings
