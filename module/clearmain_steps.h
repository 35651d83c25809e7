// The steps of `clearmain` (clearmain_binding.cpp), each in a file of its
// own, in the order the call takes them. Private to the module.
//
// Every step that fails records its file and line in the caller's
// FailedStep (CLEARMAIN_FAIL), so that the one frame of `mspcfit.clearmain`
// names the step that failed.
#ifndef MSPCFIT_MODULE_CLEARMAIN_STEPS_H
#define MSPCFIT_MODULE_CLEARMAIN_STEPS_H

#include <string>

#include "mspcfit/cleaning/cleaning_answer.h"
#include "mspcfit/cpython/pyutil.h"  // Python.h first
#include "mspcfit/history/http_client.h"

// Marks the failing file (each step file's kSourceFile) and line, and
// yields false or NULL.
#define CLEARMAIN_FAIL(step) ((step).file = kSourceFile, (step).line = __LINE__, false)
#define CLEARMAIN_FAIL_NULL(step) ((step).file = kSourceFile, (step).line = __LINE__, nullptr)

namespace mspcfit::bindings::clearmain_steps {

// --- clearmain_texts.cpp: the host's operations on texts -----------------

PyObject* split(PyObject* value, const char* separator);
PyObject* replace(PyObject* value, const char* old_text, const char* new_text);
bool append_text(py::Ref& text, PyObject* tail);
bool append_text(py::Ref& text, const char* tail);
int equals_int(PyObject* value, long number);
int equals_text(PyObject* value, const char* text);
PyObject* host_json(PyObject* module, const char* method, PyObject* value);

// --- clearmain_request.cpp: the cleaning request -------------------------

// What the first half hands the second.
struct CleaningRequest {
    py::Ref points;   // the request's point names, split at ","
    py::Ref percent;  // the component count for `pca`
    py::Ref config;   // the `config` module as read for the address
    std::string url;
};

// The first half: the request keys, the descriptors, the constraint and the
// address (config._CLEAN_IP read now), one step each.
bool build_request(PyObject* module, PyObject* info, CleaningRequest& request,
                   py::FailedStep& step);

// --- clearmain_exchange.cpp and clearmain_answer.cpp ---------------------

// The cleaned data and the two counts as the host values of the answer.
struct CleanedData {
    py::Ref data;           // N x P sample matrix
    py::Ref before;         // "BeforeCleanSamNum", or NULL when `content` must be asked
    py::Ref after;          // "AfterCleanSamNum"
    py::Ref content;        // the parsed answer on the host path
    Py_ssize_t series = 0;  // the number of series in "ClearData"
    // An answer with an error status: "HTTP 404 from the cleaning service:
    // <the first line of its body>", for the warning of a failure.
    std::string refusal;
};

// The GET of the cleaning request, its answer read into the matrix; a
// ValueError unless it holds one series per point of the request.
bool fetch_cleaned_data(PyObject* module, const CleaningRequest& request, CleanedData& out,
                        py::FailedStep& step);
// The host's reading of any answer but the common one (json.loads, np.array).
bool read_on_host(PyObject* module, const http::HttpResult& answer, CleanedData& out);
// The common answer, parsed without the lock, as host values.
bool read_natively(PyObject* module, const cleaning::CleanedAnswer& cleaned, CleanedData& out);

// --- clearmain_smote.cpp -------------------------------------------------

// `smote`(data, positions, classes) in place of `data` when the request asks
// for it ("smote" true).
bool oversample(PyObject* module, PyObject* info, PyObject* points, py::Ref& data,
                py::FailedStep& step);

// --- clearmain_result.cpp ------------------------------------------------

// The document of the module's global `pca` (the one bound now) with every
// "NaN" written as "-1"; `pca` is handed back for the result step.
bool fit_document(PyObject* module, PyObject* data, PyObject* percent, py::Ref& pca,
                  py::Ref& document, py::FailedStep& step);
// The result text: the document with the service's two counts and
// "CleanOrNot" appended.
PyObject* result_document(PyObject* module, PyObject* pca, PyObject* document, CleanedData& cleaned,
                          py::FailedStep& step);

// --- clearmain_failure.cpp -----------------------------------------------

// With config._WARN_FAILURES true, the caught failure also reaches the host
// as a RuntimeWarning naming the step; false with the error set when the
// warning became an exception.
bool warn_of_failure(PyObject* module, const char* stage, const std::string& refusal,
                     PyObject* error);

}  // namespace mspcfit::bindings::clearmain_steps

#endif  // MSPCFIT_MODULE_CLEARMAIN_STEPS_H
