#include "mspcfit/cpython/pyutil.h"

#include <cstdint>
#include <limits>
// PyFrame_New: not part of Python.h before 3.11, nor of the limited API on
// any version (these extensions do not build against the limited API).
#include <frameobject.h>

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

namespace {

// A frame of an empty code object named `function` in `file` whose line is
// `line`: the code's first line, which is what the host reports for a frame
// that has run no instruction, on every version.
Ref new_frame(const char* function, const char* file, int line) {
    Ref globals(PyDict_New());
    if (!globals) return Ref();
    Ref code(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, function, line)));
    if (!code) return Ref();
    return Ref(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), nullptr)));
}

}  // namespace

void add_frame(const char* function, const char* file, int line) {
    if (PyErr_Occurred() == nullptr) return;
    PendingError pending;
    pending.take();
    Ref frame(new_frame(function, file, line));
    // Without memory for a frame the exception is raised as it is: losing one
    // frame is better than replacing what the caller must see.
    PyErr_Clear();
    pending.put_back();
    // A failure here leaves an exception set all the same (the host chains it).
    if (frame) (void)PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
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

bool utf8_of(PyObject* text, std::string& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool printed_utf8(PyObject* value, std::string& out) {
    if (PyUnicode_Check(value)) return utf8_of(value, out);
    Ref printed(PyObject_Str(value));
    return printed && utf8_of(printed.get(), out);
}

PyObject* get_item(PyObject* container, const char* key) {
    Ref name(PyUnicode_FromString(key));
    if (!name) return nullptr;
    return PyObject_GetItem(container, name.get());
}

PyObject* get_index(PyObject* container, Py_ssize_t index) {
    Ref position(PyLong_FromSsize_t(index));
    if (!position) return nullptr;
    return PyObject_GetItem(container, position.get());
}

bool config_address(PyObject* config, const char* name, std::string& out) {
    Ref value(PyObject_GetAttrString(config, name));
    if (!value) return false;
    Ref no_spec(PyUnicode_FromString(""));
    if (!no_spec) return false;
    Ref address(PyObject_Format(value.get(), no_spec.get()));
    return address && utf8_of(address.get(), out);
}

bool config_http_timeout(PyObject* config, double& seconds) {
    seconds = 0.0;
    Ref value(PyObject_GetAttrString(config, "_HTTP_TIMEOUT"));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (value.get() == Py_None) return true;
    seconds = PyFloat_AsDouble(value.get());
    if (seconds == -1.0 && PyErr_Occurred()) return false;
    if (!(seconds > 0)) {
        PyErr_Format(PyExc_ValueError,
                     "config._HTTP_TIMEOUT must be a positive number of seconds, got %R",
                     value.get());
        return false;
    }
    return true;
}

bool config_max_answer_bytes(PyObject* config, std::size_t& bytes) {
    bytes = 0;
    Ref value(PyObject_GetAttrString(config, "_MAX_ANSWER_BYTES"));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    if (value.get() == Py_None) return true;
    int positive = 0;
    if (PyLong_Check(value.get()) && !PyBool_Check(value.get())) {
        Ref zero(PyLong_FromLong(0));
        if (!zero) return false;
        positive = PyObject_RichCompareBool(value.get(), zero.get(), Py_GT);
        if (positive < 0) return false;
    }
    if (positive == 0) {
        PyErr_Format(PyExc_ValueError,
                     "config._MAX_ANSWER_BYTES must be a whole number of bytes >= 1, got %R",
                     value.get());
        return false;
    }
    unsigned long long count = PyLong_AsUnsignedLongLong(value.get());
    if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();  // beyond 64 bits: more than memory holds, no bound in effect
    }
    bytes = count > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(count);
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

PyObject* integer_dtype(PyObject* np, std::int64_t low, std::int64_t high, Py_ssize_t& itemsize) {
    Ref default_int(
        PyObject_CallMethod(np, "dtype", "O", reinterpret_cast<PyObject*>(&PyLong_Type)));
    if (!default_int) return nullptr;
    Ref size(PyObject_GetAttrString(default_int.get(), "itemsize"));
    if (!size) return nullptr;
    itemsize = PyLong_AsSsize_t(size.get());
    if (itemsize == -1 && PyErr_Occurred()) return nullptr;
    const bool fits32 = low >= std::numeric_limits<std::int32_t>::min() &&
                        high <= std::numeric_limits<std::int32_t>::max();
    if (itemsize == 8 || (itemsize == 4 && fits32)) return default_int.release();
    itemsize = 8;
    return PyObject_CallMethod(np, "dtype", "s", "int64");
}

}  // namespace mspcfit::py
