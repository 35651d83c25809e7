// The five callables of the module. Each takes the module object as its self,
// so that it finds the module's globals wherever the host calls it from.
#ifndef MSPCFIT_MODULE_BINDINGS_H
#define MSPCFIT_MODULE_BINDINGS_H

#include "mspcfit/cpython/pyutil.h"

namespace mspcfit::bindings {

PyObject* get_history_value(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* pca(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* main(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* isnumber(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* clearmain(PyObject* module, PyObject* args, PyObject* kwargs);

// A fit asked for more components than `matrix` has points prints its empty
// line and gives no document; the training entries say so instead of failing
// on the missing text. False with a ValueError naming both numbers set when
// `percent` exceeds the matrix's columns; true otherwise.
bool components_fit(PyObject* matrix, PyObject* percent);

}  // namespace mspcfit::bindings

#endif  // MSPCFIT_MODULE_BINDINGS_H
