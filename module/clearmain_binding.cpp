// `clearmain(info)`: a training on data that the cleaning service has cleaned.
//
// The request's points, spans, dead-zone flags, limit pairs and free condition
// become one cleaning request; its answer becomes the sample matrix, which is
// oversampled by `smote` when the request asks for it, fitted by `pca`, and
// returned as the model document with the service's two sample counts and
// "CleanOrNot" appended. The whole call is guarded: every ordinary failure
// (an instance of the host's Exception) gives the failure result instead of
// an exception; only interrupts and exit requests pass through.
//
// Each function below is one step, in the order the call takes them: the
// request keys, the point descriptors with their range constraints, the
// constraint, the span descriptors, the address; then the exchange, the
// sample matrix, the oversampling, the fit and the result document.
//
// The request texts are built with the host's own operations (item access,
// str.split/replace, ==, str() of the descriptor lists) so that any request
// the host accepts gives the same texts. On the wire each parameter value is
// percent-encoded on its own: a "&", "#", "+" or "%" in a condition or a
// point name reaches the service as that character.
//
// The steps are in files of their own (clearmain_steps.h): the request texts,
// the exchange, the two answer readers, the oversampling, the result and the
// failure policy; this file holds the guarded block and the entry.
#include <string>

#include "bindings.h"
#include "clearmain_steps.h"

namespace mspcfit::bindings {

namespace {

using py::Ref;
using namespace clearmain_steps;

constexpr const char* kSourceFile = "clearmain_binding.cpp";

// What json.dumps writes for [{"CleanOrNot": False}].
constexpr const char* kFailureResult = "[{\"CleanOrNot\": false}]";

// The whole guarded block. Returns the result text, or NULL with the failing
// step's exception set and `stage` naming that step for the warning.
PyObject* clearmain_body(PyObject* module, PyObject* info, py::FailedStep& step, const char*& stage,
                         std::string& refusal) {
    stage = "reading the request";
    CleaningRequest request;
    if (!build_request(module, info, request, step)) return nullptr;

    stage = "the cleaning service call";
    CleanedData cleaned;
    if (!fetch_cleaned_data(module, request, cleaned, step)) {
        refusal = cleaned.refusal;
        return nullptr;
    }
    stage = "the oversampling (smote)";
    if (!oversample(module, info, request.points.get(), cleaned.data, step)) return nullptr;

    stage = "the fit (pca)";
    Ref pca;
    Ref document;
    if (!fit_document(module, cleaned.data.get(), request.percent.get(), pca, document, step)) {
        return nullptr;
    }
    stage = "the result document";
    return result_document(module, pca.get(), document.get(), cleaned, step);
}

}  // namespace

PyObject* clearmain(PyObject* module, PyObject* args, PyObject* kwargs) {
    PyObject* info = nullptr;  // borrowed
    if (!py::bind_one_argument("clearmain", args, kwargs, &info)) return nullptr;
    py::FailedStep step{kSourceFile};
    const char* stage = "reading the request";
    std::string refusal;
    PyObject* result = clearmain_body(module, info, step, stage, refusal);
    if (result != nullptr) return result;
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "clearmain failed without an exception");
    }
    // Every ordinary failure, of whatever step, is the failure result.
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        const py::CaughtError caught = py::CaughtError::take();
        if (!warn_of_failure(module, stage, refusal, caught.value.get())) {
            step.add_frame("mspcfit.clearmain");
            return nullptr;
        }
        return PyUnicode_FromString(kFailureResult);
    }
    step.add_frame("mspcfit.clearmain");
    return nullptr;
}

}  // namespace mspcfit::bindings
