// The five callables of the module. Each takes the module object as its self,
// so that it finds the module's globals wherever the host calls it from.
#ifndef MSPCFIT_MODULE_BINDINGS_H
#define MSPCFIT_MODULE_BINDINGS_H

#include "pyutil.h"

namespace mspcfit::bindings {

PyObject* get_history_value(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* pca(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* main(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* isnumber(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* clearmain(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace mspcfit::bindings

#endif  // MSPCFIT_MODULE_BINDINGS_H
