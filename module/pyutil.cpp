#include "pyutil.h"

namespace mspcfit::py {

PyObject* lookup_global(PyObject* module, const char* name) {
    PyObject* globals = PyModule_GetDict(module);  // borrowed
    if (globals == nullptr) return nullptr;
    PyObject* value = PyDict_GetItemString(globals, name);  // borrowed
    if (value == nullptr) {
        PyObject* builtins = PyEval_GetBuiltins();  // borrowed
        if (builtins != nullptr) value = PyDict_GetItemString(builtins, name);
    }
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        return nullptr;
    }
    Py_INCREF(value);
    return value;
}

void add_frame(const char* function, const char* file, int line) {
    if (PyErr_Occurred() == nullptr) return;
    _PyTraceback_Add(function, file, line);
}

namespace {

void raise_argument_count(const char* function, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function, "exactly", expected, expected == 1 ? "" : "s", given);
}

// Position of the keyword `key` among `names`, or -1.
Py_ssize_t parameter_position(PyObject* key, const char* const* names, Py_ssize_t count) {
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) return i;
    }
    return -1;
}

}  // namespace

bool bind_arguments(const char* function, PyObject* args, PyObject* kwargs,
                    const char* const* names, Py_ssize_t count, PyObject** values) {
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    // PyDict_Size, not PyDict_GET_SIZE: the macro came with Python 3.7.
    const bool has_keywords = kwargs != nullptr && PyDict_Size(kwargs) > 0;
    if (!has_keywords || given > count) {
        if (given != count) {
            raise_argument_count(function, count, given);
            return false;
        }
        for (Py_ssize_t i = 0; i < count; ++i) values[i] = PyTuple_GET_ITEM(args, i);
        return true;
    }
    for (Py_ssize_t i = 0; i < given; ++i) values[i] = PyTuple_GET_ITEM(args, i);
    // The parameters not given by position are looked up among the keywords in
    // order; the first one missing is reported with its position as the count.
    Py_ssize_t keywords_left = PyDict_Size(kwargs);
    for (Py_ssize_t i = given; i < count; ++i) {
        PyObject* value = PyDict_GetItemString(kwargs, names[i]);  // borrowed
        if (value == nullptr) {
            raise_argument_count(function, count, i);
            return false;
        }
        values[i] = value;
        --keywords_left;
    }
    if (keywords_left == 0) return true;
    // Something else is among the keywords: say what.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
            return false;
        }
        const Py_ssize_t position = parameter_position(key, names, count);
        if (position >= given) continue;  // bound above
        if (position >= 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         function, key);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                         key);
        }
        return false;
    }
    return true;
}

bool bind_one_argument(const char* function, PyObject* args, PyObject* kwargs, PyObject** value) {
    if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", function);
        return false;
    }
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", function,
                     given);
        return false;
    }
    *value = PyTuple_GET_ITEM(args, 0);
    return true;
}

PyObject* raise_linalg_error(PyObject* module, const char* message) {
    Ref np(lookup_global(module, "np"));
    if (!np) return nullptr;
    Ref linalg(PyObject_GetAttrString(np.get(), "linalg"));
    if (!linalg) return nullptr;
    Ref error_class(PyObject_GetAttrString(linalg.get(), "LinAlgError"));
    if (!error_class) return nullptr;
    PyErr_SetString(error_class.get(), message);
    return nullptr;
}

}  // namespace mspcfit::py
