// The cleaning service's call: the GET with the module's request options,
// the answer read natively where it can be, one series per point.
#include <memory>
#include <string>

#include "clearmain_steps.h"
#include "mspcfit/history/http_client.h"
#include "pyanswer.h"
#include "pyexchange.h"
#include "pyrequest.h"

namespace mspcfit::bindings::clearmain_steps {

using py::get_index;
using py::get_item;
using py::Ref;

namespace {

constexpr const char* kSourceFile = "clearmain_exchange.cpp";

// The native reading of the common answer, run without the host's lock.
class CleaningReader final : public py::NativeReader {
  public:
    cleaning::AnswerReading reading = cleaning::AnswerReading::needs_host;
    cleaning::CleanedAnswer cleaned;

    void read(const http::HttpResult& answer) override {
        if (py::declares_utf8(answer.charset)) {
            reading = cleaning::read_cleaning_answer(answer.body, cleaned);
        }
    }
};

// One series per point of the request: with more or fewer, no column can
// be said to belong to a point. A ValueError naming both counts otherwise.
bool one_series_per_point(const CleanedData& cleaned, PyObject* points) {
    const Py_ssize_t count = PyObject_Length(points);
    if (count < 0) return false;
    if (cleaned.series == count) return true;
    Ref comma(PyUnicode_FromString(","));
    if (!comma) return false;
    Ref names(PyUnicode_Join(comma.get(), points));
    if (!names) return false;
    PyErr_Format(PyExc_ValueError,
                 "\"ClearData\" holds %zd series for the %zd points %U of the request",
                 cleaned.series, count, names.get());
    return false;
}

}  // namespace

// The GET, the answer, the matrix.
bool fetch_cleaned_data(PyObject* module, const CleaningRequest& request, CleanedData& out,
                        py::FailedStep& step) {
    http::RequestOptions options;
    if (!py::request_options(module, request.config.get(), request.url, options))
        return CLEARMAIN_FAIL(step);
    std::unique_ptr<http::HttpSession> session = py::open_session();
    if (!session) return CLEARMAIN_FAIL(step);
    http::HttpResult answer;
    CleaningReader reader;
    if (!py::exchange(*session, request.url, options, answer, &reader)) {
        return CLEARMAIN_FAIL(step);
    }
    if (!answer.answered()) {
        PyErr_Format(PyExc_ConnectionError, "the cleaning service gave no answer: %s",
                     answer.error_message.c_str());
        return CLEARMAIN_FAIL(step);
    }
    if (answer.status >= 400) {
        out.refusal = "HTTP " + std::to_string(answer.status) +
                      " from the cleaning service: " + py::reason_line(answer.body);
    }
    const bool read = reader.reading == cleaning::AnswerReading::needs_host
                          ? read_on_host(module, answer, out)
                          : read_natively(module, reader.cleaned, out);
    if (!read || !one_series_per_point(out, request.points.get())) return CLEARMAIN_FAIL(step);
    return true;
}

}  // namespace mspcfit::bindings::clearmain_steps
