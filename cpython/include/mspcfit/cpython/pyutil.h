// Shared helpers of the CPython layer: an owning reference handle, global
// look-ups at the moment of use, traceback frames and argument binding.
//
// Only C API that Python 3.6 already has is used here; anything newer is
// guarded with PY_VERSION_HEX.
#ifndef MSPCFIT_CPYTHON_PYUTIL_H
#define MSPCFIT_CPYTHON_PYUTIL_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The init function of an extension, the one symbol it exports:
//
//   MSPCFIT_MODINIT_FUNC PyInit_mspcfit(void) { ... }
//
// The build hides every symbol by default (one rule in the top CMakeLists),
// and PyMODINIT_FUNC carries no visibility attribute before Python 3.9, so
// the export is spelt out here for every version.
#if defined(_WIN32) || defined(__CYGWIN__)
#define MSPCFIT_EXPORT __declspec(dllexport)
#else
#define MSPCFIT_EXPORT __attribute__((visibility("default")))
#endif
#define MSPCFIT_MODINIT_FUNC extern "C" MSPCFIT_EXPORT PyObject*

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

namespace mspcfit::py {

// An owned reference. Starts NULL, releases what it holds when it goes out of
// scope; `release()` hands the reference on (for a function that steals it or
// for returning it to the host).
class Ref {
  public:
    Ref() = default;
    // Steals `object` (may be NULL).
    explicit Ref(PyObject* object) : object_(object) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = other.object_;
            other.object_ = nullptr;
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    // A new owned reference to a borrowed one.
    static Ref borrow(PyObject* object) {
        Py_XINCREF(object);
        return Ref(object);
    }

    PyObject* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    PyObject* release() {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }
    // Replaces what is held; steals `object`.
    void reset(PyObject* object = nullptr) {
        PyObject* old = object_;
        object_ = object;
        Py_XDECREF(old);
    }

  private:
    PyObject* object_ = nullptr;
};

// The exception being raised, taken off the thread and put back later, as it
// stands (not normalised): while a traceback frame is built, or while a
// transfer ends before a handler's exception may be raised. Owns what it
// holds between take() and put_back(); the versions differ in how the host
// keeps a raised exception.
struct PendingError {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* error = nullptr;
    void take() { error = PyErr_GetRaisedException(); }
    void put_back() {
        PyErr_SetRaisedException(error);
        error = nullptr;
    }
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    void take() { PyErr_Fetch(&type, &value, &traceback); }
    void put_back() {
        PyErr_Restore(type, value, traceback);
        type = value = traceback = nullptr;
    }
#endif
};

// The exception being raised, taken off the thread and normalised, so that
// `value` is the exception object a handler would see.
struct CaughtError {
    Ref type;
    Ref value;
    Ref traceback;
    // Takes the pending exception (there must be one).
    static CaughtError take() {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        return CaughtError{Ref(type), Ref(value), Ref(traceback)};
    }
};

// A view of an object's buffer, released when it goes out of scope: the one
// way the module and its siblings hold a Py_buffer, so that no failure path
// between acquiring and releasing can leak the exporter's lock on its memory.
class BufferView {
  public:
    BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() { release(); }

    // Borrows `object`'s buffer with the PyBUF_* `flags`. Returns false with
    // the host's error set when the object offers no such buffer. A view
    // already held is released first.
    bool acquire(PyObject* object, int flags) {
        release();
        if (PyObject_GetBuffer(object, &view_, flags) != 0) return false;
        held_ = true;
        return true;
    }
    // Gives the buffer back now (once); the view is then empty.
    void release() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }
    bool held() const { return held_; }
    // The view; meaningful only while `held()`.
    const Py_buffer& get() const { return view_; }

  private:
    Py_buffer view_{};
    bool held_ = false;
};

// container[key] with a text key, the host's item access (mappings and
// anything with __getitem__). A new reference, or NULL with the host's error
// (a KeyError naming the key) set.
PyObject* get_item(PyObject* container, const char* key);

// container[index] with a host int, the host's indexing (negative positions
// and the IndexError included). A new reference, or NULL with the error set.
PyObject* get_index(PyObject* container, Py_ssize_t index);

// Looks `name` up as the callables do at every use: first in the globals of
// the module `module` (the callable's self), then in the host's builtins.
// Returns a new reference, or NULL with the host's name error
// "name '%U' is not defined" set.
PyObject* lookup_global(PyObject* module, const char* name);

// Adds one frame named `function` with `file` and `line` to the traceback of
// the exception being raised. Does nothing when no exception is set.
void add_frame(const char* function, const char* file, int line);

// Binds the arguments of a callable with `count` required parameters, each
// given by position or by keyword. On success fills `values` with borrowed
// references in parameter order and returns true; on failure sets the host's
// type error with the binding messages of the module and returns false.
bool bind_arguments(const char* function, PyObject* args, PyObject* kwargs,
                    const char* const* names, Py_ssize_t count, PyObject** values);

// Binds the single positional argument of `main`, `isnumber` and
// `clearmain`; no keyword form. Stores a borrowed reference in `value`.
bool bind_one_argument(const char* function, PyObject* args, PyObject* kwargs, PyObject** value);

// Calls `callable` with the given positional arguments (borrowed). Returns a
// new reference or NULL with the exception set.
template <typename... Args>
PyObject* call(PyObject* callable, Args... args) {
    return PyObject_CallFunctionObjArgs(callable, static_cast<PyObject*>(args)..., nullptr);
}

// `text` (a host str) as UTF-8 in `out`. False with the host's error set
// (a lone surrogate cannot be encoded).
bool utf8_of(PyObject* text, std::string& out);

// The printed form of any value (the host's str(), the %s of %-formatting),
// as UTF-8.
bool printed_utf8(PyObject* value, std::string& out);

// The address setting `name` of the sibling module `config` (`_VOR_IP`,
// `_CLEAN_IP`) as the host's format(value, "") gives it, as UTF-8: a text
// unchanged, a number as its decimal text. Read at each use.
bool config_address(PyObject* config, const char* name, std::string& out);

// The optional setting config._HTTP_TIMEOUT: seconds that bound every request
// to a service. Absent or None: no time-out, `seconds` = 0. Anything but a
// positive number is refused with a value error naming it.
bool config_http_timeout(PyObject* config, double& seconds);

// The optional setting config._MAX_ANSWER_BYTES: the most bytes the body of
// one answer may hold. Absent or None: no bound, `bytes` = 0. Anything but a
// whole number >= 1 is refused with a value error naming it.
bool config_max_answer_bytes(PyObject* config, std::size_t& bytes);

// The module's own exception classes are the host's: numpy's LinAlgError is
// read from the module's `np` global at the moment of use. Sets the error
// with `message` (UTF-8) and returns NULL; when `np` or its `linalg` cannot be
// read, that failure is what is raised instead.
PyObject* raise_linalg_error(PyObject* module, const char* message);

// The dtype numpy (`np`, the module's global) gives an array of host
// integers that all lie in [low, high]: its default integer when they fit
// (a C long: 32 bits on Windows before numpy 2), int64 otherwise. Sets
// `itemsize` to that dtype's size (4 or 8). The one rule for every integer
// sample matrix the module builds. Returns a new reference, or NULL with the
// host's error set.
PyObject* integer_dtype(PyObject* np, std::int64_t low, std::int64_t high, Py_ssize_t& itemsize);

// A host thread that comes back from native work while the interpreter is
// being finalized (a daemon thread at the host's exit) would be ended inside
// PyEval_RestoreThread by pthread_exit, whose unwinding runs the destructors
// of the caller's references without the lock, beside the finalizing thread:
// a crash at exit. Such a thread waits for the process to end instead, as
// CPython does itself from 3.14 on. Py_IsInitialized turns false when the
// finalization begins and may be read without the lock. Called before every
// PyEval_RestoreThread of the project (through restore_thread); it narrows
// the window, restore_thread closes it.
inline void wait_if_host_is_exiting() {
    while (!Py_IsInitialized()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// PyEval_RestoreThread(saved) with the exit guard: the one way the project
// takes the lock back after native work. A thread that was already waiting
// for the lock when the finalization began is ended by the host from inside
// PyEval_RestoreThread (before 3.14, pthread_exit on POSIX, which unwinds the
// thread): the unwinding is stopped at once here and the thread waits for the
// process to end, so that no noexcept frame above is reached (which would be
// std::terminate, an abort at exit) and no destructor of the caller's
// references runs without the lock. The host's exit is then a clean one.
inline void restore_thread(PyThreadState* saved) noexcept {
    wait_if_host_is_exiting();
    try {
        PyEval_RestoreThread(saved);
    } catch (...) {  // the host ending this thread: never returns
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace mspcfit::py

// Where a callable's body failed. The body records the line of the failing
// step and returns NULL; the callable's entry then adds its frame with that
// line (the pattern of every callable):
//
//   static PyObject* pca_body(PyObject* module, ..., mspcfit::py::FailedStep& step) {
//       Ref array(call(np_array.get(), xmat));
//       if (!array) return MSPCFIT_FAIL(step);
//       ...
//   }
//   PyObject* pca_entry(...) {
//       mspcfit::py::FailedStep step{"pca_binding.cpp"};
//       PyObject* result = pca_body(module, args, kwargs, step);
//       if (!result) step.add_frame("mspcfit.pca");
//       return result;
//   }
namespace mspcfit::py {
struct FailedStep {
    const char* file;  // the source file name shown in the frame
    int line = 0;      // the line of the failing step
    void add_frame(const char* function) const { py::add_frame(function, file, line); }
};
}  // namespace mspcfit::py

#define MSPCFIT_FAIL(step) ((step).line = __LINE__, nullptr)

#endif  // MSPCFIT_CPYTHON_PYUTIL_H
