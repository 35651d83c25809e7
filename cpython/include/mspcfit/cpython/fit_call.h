// The path from a host sample matrix and component count to a fitted model,
// shared by `mspcfit.pca` and `mspcmon.fit`: one conversion of the matrix,
// one set of checks, one set of messages, whichever extension calls it.
//
// The matrix is converted through the calling module's `np` global, its
// element kind read from the dtype (an object array element by element),
// handed to the numeric core as a row-major double buffer, fitted with the
// interpreter lock released, and the model built for `k`.
//
// Every message starts with the callable's name and names the matrix by its
// parameter name ("pca: XMat[5][1] is NaN; ..."), so that each extension
// speaks of its own arguments.
#ifndef MSPCFIT_CPYTHON_FIT_CALL_H
#define MSPCFIT_CPYTHON_FIT_CALL_H

#include <cstdint>
#include <new>
#include <string>

#include "mspcfit/cpython/pyutil.h"
#include "mspcfit/cpython/unlocked.h"
#include "mspcfit/model/pca_model.h"
#include "mspcfit/model/work_watch.h"

namespace mspcfit::bindings {

// The callable's name and its matrix parameter's name, for messages.
struct Caller {
    const char* function;  // "pca"
    const char* matrix;    // "XMat"
};

// Runs `work` with the interpreter lock released, watched (UnlockedWatch):
// a Ctrl-C stops it within about 100 ms and its KeyboardInterrupt is raised.
// The core touches no host object; a C++ failure (out of memory) is turned
// into the host's error once the lock is held again. False with the error
// set when `work` threw or was interrupted.
template <typename Work>
bool run_unlocked(const Caller& caller, Work&& work) {
    bool out_of_memory = false;
    bool failed = false;
    bool interrupted = false;
    {
        py::UnlockedWatch unlocked;
        {
            model::WatchScope scope(&unlocked);
            try {
                work();
            } catch (const model::WorkInterrupted&) {
                interrupted = true;
            } catch (const std::bad_alloc&) {
                out_of_memory = true;
            } catch (...) {
                failed = true;
            }
        }
        unlocked.relock();  // the handler's exception, if any, is set again
    }
    // A signal that came during a stretch the watch does not see (one long
    // library call) is raised here, at the step it interrupted.
    if (!interrupted && PyErr_CheckSignals() != 0) return false;
    if (interrupted) {  // the signal handler's exception is set
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_SystemError, "%s: interrupted without an exception",
                         caller.function);
        }
        return false;
    }
    if (out_of_memory) {
        PyErr_NoMemory();
        return false;
    }
    if (failed) {
        PyErr_Format(PyExc_SystemError, "%s: the numeric core failed unexpectedly",
                     caller.function);
        return false;
    }
    return true;
}

// config._THREADS when the module's `config` global sets it: the threads of
// one fit, a whole number from 0 to 1024 (0: one per CPU the process may use).
// Absent, None, or no `config` global at all: 0. Read at each call.
bool fit_threads(PyObject* module, unsigned& threads);

// How a fit call ended when it did not fail.
enum class FitOutcome {
    fitted,               // `model` and `k_text` hold the model
    too_many_components,  // k > n: no model (the caller decides what that means)
};

// What a completed fit hands back.
struct FittedModel {
    model::MonitoringModel model;  // unrounded
    std::string k_text;            // "K" as the host's json writer puts `k`
    std::size_t rows = 0;          // m, the training rows
    unsigned threads = 0;          // the fit's threads, for writing its document
};

// Converts and checks `xmat`, fits it and builds the model for `k`. False
// with the host's error set (and `step` recording the failing line) on any
// failure: the index, value and type errors of the conversion, numpy's
// LinAlgError for a matrix the core refuses, the type errors of a `k` that is
// no integer. On success `outcome` says whether a model was built.
bool fit_from_host(PyObject* module, const Caller& caller, PyObject* xmat, PyObject* k,
                   FitOutcome& outcome, FittedModel& fitted, py::FailedStep& step);

// Whether a buffer's struct format names doubles in this machine's byte
// order ("d", "=d", "@d", or "<d" / ">d" where that is the order).
bool is_double_format(const char* format);

// Why the core refused a matrix (fit.status other than ok), as numpy's
// LinAlgError with the caller's names: a non-finite value at fit.row,
// fit.column of `x`; returns nullptr. The second form takes that value
// itself, for a caller whose row counts from the start of all its blocks.
PyObject* raise_fit_failure(PyObject* module, const Caller& caller, const model::FitResult& fit,
                            const model::MatrixView& x);
PyObject* raise_fit_failure(PyObject* module, const Caller& caller, const model::FitResult& fit,
                            double value);

}  // namespace mspcfit::bindings

#endif  // MSPCFIT_CPYTHON_FIT_CALL_H
