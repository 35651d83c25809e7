// `pca(XMat, k)`: the sample matrix is converted, checked and fitted by the
// shared fit path (fit_call.h), and the model result document comes back as
// text. The core runs without the interpreter lock; no host object is touched
// while it is released.
#include <cstddef>
#include <string>

#include "bindings.h"
#include "mspcfit/cpython/fit_call.h"
#include "mspcfit/model/pca_model.h"

namespace mspcfit::bindings {

namespace {

using py::FailedStep;
using py::Ref;

constexpr const char* kSourceFile = "pca_binding.cpp";
constexpr const char* kParameterNames[] = {"XMat", "k"};
constexpr Caller kCaller{"pca", "XMat"};

// The document of `built`, `length` ASCII characters, as a new str. The text
// is written with the interpreter lock released: the str is new and nobody
// else holds it until it is returned.
PyObject* document_text(const model::MonitoringModel& built, const std::string& k_text,
                        std::size_t length, unsigned threads, FailedStep& step) {
    if (length > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        PyErr_NoMemory();
        return MSPCFIT_FAIL(step);
    }
    Ref text(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
    if (!text) return MSPCFIT_FAIL(step);
    char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text.get()));
    if (!run_unlocked(kCaller, [&] { model::write_document_into(built, k_text, out, threads); }))
        return MSPCFIT_FAIL(step);
    return text.release();
}

PyObject* pca_body(PyObject* module, PyObject* args, PyObject* kwargs, FailedStep& step) {
    PyObject* bound[2] = {nullptr, nullptr};  // borrowed
    if (!py::bind_arguments("pca", args, kwargs, kParameterNames, 2, bound))
        return MSPCFIT_FAIL(step);
    FitOutcome outcome = FitOutcome::fitted;
    FittedModel fitted;
    if (!fit_from_host(module, kCaller, bound[0], bound[1], outcome, fitted, step)) return nullptr;
    if (outcome == FitOutcome::too_many_components) {
        // More components than variables: one empty line, no model.
        Ref print(py::lookup_global(module, "print"));
        if (!print) return MSPCFIT_FAIL(step);
        Ref printed(PyObject_CallObject(print.get(), nullptr));
        if (!printed) return MSPCFIT_FAIL(step);
        Py_RETURN_NONE;
    }
    // The document is written straight into the str that is returned: its
    // length first, then its text, so that the text exists once.
    std::size_t length = 0;
    if (!run_unlocked(kCaller, [&] {
            length = model::document_length(fitted.model, fitted.k_text, fitted.threads);
        }))
        return MSPCFIT_FAIL(step);
    return document_text(fitted.model, fitted.k_text, length, fitted.threads, step);
}

}  // namespace

PyObject* pca(PyObject* module, PyObject* args, PyObject* kwargs) {
    FailedStep step{kSourceFile};
    PyObject* result = pca_body(module, args, kwargs, step);
    if (result == nullptr) step.add_frame("mspcfit.pca");
    return result;
}

}  // namespace mspcfit::bindings
