// The native half of mspcmon: the numeric work of applying a model, on
// buffers that the Python half has checked and prepared. The work runs
// without the GIL.
#include "pyutil.h"  // Python.h first

namespace {

PyMethodDef core_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {PyModuleDef_HEAD_INIT,
                                 "mspcmon._core",
                                 "Native numeric core of mspcmon.",
                                 -1,
                                 core_methods,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__core(void) { return PyModule_Create(&module_definition); }
