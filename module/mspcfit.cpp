// Start-up of the extension module: the module object, its globals in their
// order, the five callables and the self-test block.
//
// The module uses multi-phase initialisation: PyInit_mspcfit hands the host the
// module definition, the host creates the module from its import spec and then
// runs `exec_module` below. That is what lets a launcher create the module
// under the name "__main__" and so run the self-test block (see README).
#include "bindings.h"

namespace {

using mspcfit::py::Ref;

constexpr const char* kSourceFile = "mspcfit.cpp";

// `import NAME` (bound as `global`): the host's own import errors.
bool import_module(PyObject* globals, const char* name, const char* global) {
    Ref module(PyImport_ImportModule(name));
    if (!module) return false;
    return PyDict_SetItemString(globals, global, module.get()) == 0;
}

// `from MODULE import NAME`: the module is imported first and the name read as
// its attribute; a missing name is "cannot import name %S".
bool import_from(PyObject* globals, const char* module_name, const char* name) {
    Ref module(PyImport_ImportModule(module_name));
    if (!module) return false;
    Ref value(PyObject_GetAttrString(module.get(), name));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        Ref bare(PyUnicode_FromString(name));
        if (!bare) return false;
        PyErr_Format(PyExc_ImportError, "cannot import name %S", bare.get());
        return false;
    }
    return PyDict_SetItemString(globals, name, value.get()) == 0;
}

// METH_VARARGS | METH_KEYWORDS functions are stored as PyCFunction.
PyCFunction as_method(PyObject* (*function)(PyObject*, PyObject*, PyObject*)) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

// The callables, created and bound in this order. ml_doc stays NULL: the
// callables carry no doc string.
PyMethodDef callable_defs[] = {
    {"get_history_value", as_method(mspcfit::bindings::get_history_value),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"pca", as_method(mspcfit::bindings::pca), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"main", as_method(mspcfit::bindings::main), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"isnumber", as_method(mspcfit::bindings::isnumber), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"clearmain", as_method(mspcfit::bindings::clearmain), METH_VARARGS | METH_KEYWORDS, nullptr},
};

bool bind_callables(PyObject* module, PyObject* globals) {
    Ref module_name(PyUnicode_FromString("mspcfit"));
    if (!module_name) return false;
    for (PyMethodDef& def : callable_defs) {
        // `self` is the module: the callables find its globals through it.
        Ref function(PyCFunction_NewEx(&def, module, module_name.get()));
        if (!function) return false;
        if (PyDict_SetItemString(globals, def.ml_name, function.get()) != 0) return false;
    }
    return true;
}

// The self-test block: a three-component fit of every row of the sheet
// "Sheet1" of "train_data_1.xlsx" in the current directory. The result is
// discarded; `worksheet`, `data`, `_` and `item` stay behind as globals.
bool run_self_test(PyObject* module, PyObject* globals) {
    Ref pd(mspcfit::py::lookup_global(module, "pd"));
    if (!pd) return false;
    Ref read_excel(PyObject_GetAttrString(pd.get(), "read_excel"));
    if (!read_excel) return false;
    Ref args(Py_BuildValue("(s)", "train_data_1.xlsx"));
    if (!args) return false;
    Ref kwargs(Py_BuildValue("{s:s}", "sheet_name", "Sheet1"));
    if (!kwargs) return false;
    Ref worksheet(PyObject_Call(read_excel.get(), args.get(), kwargs.get()));
    if (!worksheet) return false;
    if (PyDict_SetItemString(globals, "worksheet", worksheet.get()) != 0) return false;

    Ref rows(PyObject_CallMethod(worksheet.get(), "iterrows", nullptr));
    if (!rows) return false;
    Ref iterator(PyObject_GetIter(rows.get()));
    if (!iterator) return false;
    Ref data(PyList_New(0));
    if (!data) return false;
    while (Ref pair{PyIter_Next(iterator.get())}) {
        Ref label(PySequence_GetItem(pair.get(), 0));
        if (!label) return false;
        Ref row(PySequence_GetItem(pair.get(), 1));
        if (!row) return false;
        if (PyDict_SetItemString(globals, "_", label.get()) != 0) return false;
        if (PyDict_SetItemString(globals, "item", row.get()) != 0) return false;
        Ref item(mspcfit::py::lookup_global(module, "item"));
        if (!item) return false;
        if (PyList_Append(data.get(), item.get()) != 0) return false;
    }
    if (PyErr_Occurred()) return false;
    if (PyDict_SetItemString(globals, "data", data.get()) != 0) return false;

    Ref pca(mspcfit::py::lookup_global(module, "pca"));
    if (!pca) return false;
    Ref components(PyLong_FromLong(3));
    if (!components) return false;
    Ref result(mspcfit::py::call(pca.get(), data.get(), components.get()));
    return static_cast<bool>(result);
}

// Records the line of the failing start-up step for its frame.
bool failed_at(mspcfit::py::FailedStep& step, int line) {
    step.line = line;
    return false;
}

// `step` records the failing step, so that the frame carries its line.
bool start_up(PyObject* module, mspcfit::py::FailedStep& step) {
    PyObject* globals = PyModule_GetDict(module);  // borrowed
    if (globals == nullptr) return failed_at(step, __LINE__);

    // The globals, one import statement each, in their fixed order.
    if (!import_module(globals, "numpy", "np")) return failed_at(step, __LINE__);
    if (!import_module(globals, "traceback", "traceback")) return failed_at(step, __LINE__);
    if (!import_module(globals, "pandas", "pd")) return failed_at(step, __LINE__);
    if (!import_from(globals, "scipy.stats", "norm")) return failed_at(step, __LINE__);
    if (!import_from(globals, "scipy.stats", "f")) return failed_at(step, __LINE__);
    if (!import_from(globals, "scipy.stats.distributions", "chi2"))
        return failed_at(step, __LINE__);
    if (!import_module(globals, "json", "json")) return failed_at(step, __LINE__);
    if (!import_module(globals, "sys", "sys")) return failed_at(step, __LINE__);
    if (!import_module(globals, "requests", "requests")) return failed_at(step, __LINE__);
    if (!import_module(globals, "datetime", "datetime")) return failed_at(step, __LINE__);
    if (!import_module(globals, "jenkspy", "jenkspy")) return failed_at(step, __LINE__);
    if (!import_module(globals, "xlrd", "xlrd")) return failed_at(step, __LINE__);
    if (!import_from(globals, "smote", "smote")) return failed_at(step, __LINE__);
    if (!import_module(globals, "config", "config")) return failed_at(step, __LINE__);

    if (!bind_callables(module, globals)) return failed_at(step, __LINE__);

    PyObject* name = PyDict_GetItemString(globals, "__name__");  // borrowed
    if (name != nullptr && PyUnicode_Check(name) &&
        PyUnicode_CompareWithASCIIString(name, "__main__") == 0) {
        if (!run_self_test(module, globals)) return failed_at(step, __LINE__);
    }
    return true;
}

int exec_module(PyObject* module) {
    mspcfit::py::FailedStep step{kSourceFile};
    if (start_up(module, step)) return 0;
    step.add_frame("init mspcfit");
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "mspcfit",
    "PCA source code\n\nCreated on 2026-12-22.",
    0,  // no per-module state
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

MSPCFIT_MODINIT_FUNC PyInit_mspcfit(void) { return PyModuleDef_Init(&module_def); }
