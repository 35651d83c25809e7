// get_history_value(points, time, interval): one GET per point and time span
// to the history data service, the element at position 1 of every answer row
// strung together per point, and the N x P sample matrix of all points.
//
// The host's lock is released while a request waits for its answer and while
// the answer is read; everything that runs host code (splitting the argument
// texts, text forms of the query values, errors) happens with the lock held,
// in the order in which the requests need it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bindings.h"
#include "mspcfit/history/address.h"
#include "mspcfit/history/answer.h"
#include "mspcfit/history/http_client.h"
#include "pyanswer.h"
#include "pyexchange.h"
#include "pyrequest.h"

namespace mspcfit::bindings {

namespace {

using history::Column;
using history::ReadStatus;
using history::Sample;
using py::FailedStep;
using py::Ref;

constexpr const char* kSourceFile = "history_binding.cpp";
constexpr const char* kServicePath = "/vorwebapi/vortime/GetSamplingValueArrayFloat";
constexpr const char* kContentType = "Content-Type: application/json;charset=utf-8";

// The repr of a host value as UTF-8, for messages; "?" when it has none.
std::string repr_text(PyObject* value) {
    Ref repr(PyObject_Repr(value));
    std::string out = "?";
    if (!repr || !py::printed_utf8(repr.get(), out)) PyErr_Clear();
    return out;
}

// The address of the service: the host's format(config._VOR_IP, ""), with
// port 9000 unless it names a port of its own ("host:8080").
bool service_url(PyObject* config, std::string& url) {
    std::string host;
    if (!py::config_address(config, "_VOR_IP", host)) return false;
    url = "http://" + history::with_default_port(host, history::kServicePort) + kServicePath;
    return true;
}

// One span taken apart: entry 0 and entry 1 of the span text split at ",".
struct Span {
    std::string start;
    std::string end;
    std::string label;  // the span text's repr, for messages
};

bool split_span(PyObject* piece, PyObject* zero, PyObject* one, Span& span) {
    Ref fields(PyObject_CallMethod(piece, "split", "s", ","));
    if (!fields) return false;
    Ref start(PyObject_GetItem(fields.get(), zero));
    if (!start) return false;
    // Split once more for the end, as each field is taken from its own split.
    fields.reset(PyObject_CallMethod(piece, "split", "s", ","));
    if (!fields) return false;
    Ref end(PyObject_GetItem(fields.get(), one));
    if (!end) return false;
    if (!py::printed_utf8(start.get(), span.start) || !py::printed_utf8(end.get(), span.end))
        return false;
    span.label = repr_text(piece);
    return true;
}

// An interval of None sends no SamplingPeriod, as a parameter whose value is
// None is left out of the host's query building.
std::string request_url(const std::string& url, const std::string& name, const Span& span,
                        const std::string* interval) {
    std::string target = url + "?ItemName=" + http::form_encode(name) +
                         "&StartingTime=" + http::form_encode(span.start) +
                         "&TerminalTime=" + http::form_encode(span.end);
    if (interval != nullptr) target += "&SamplingPeriod=" + http::form_encode(*interval);
    return target;
}

// The native reading of one answer, run without the host's lock: the plain
// UTF-8 array of rows, the service's usual answer, straight from the body
// with no copy; else, when the body is UTF-8 or latin-1, its unwrapped text.
// One reader serves every request of a call, so that its text buffer is
// allocated once.
class RowReader final : public py::NativeReader {
  public:
    Column* column = nullptr;  // where the values of the current request go
    bool decoded = false;      // `text` holds the unwrapped answer
    std::string text;
    ReadStatus status = ReadStatus::invalid;

    void start(Column& target) {
        column = &target;
        decoded = false;
        text.clear();
        status = ReadStatus::invalid;
    }

    void read(const http::HttpResult& answer) override {
        if (history::read_plain_rows(answer.body, answer.charset, *column)) {
            decoded = true;
            status = ReadStatus::rows;
            return;
        }
        decoded = py::native_text(answer, true, text);
        if (decoded) status = history::read_rows(text, *column);
    }
};

// An answer that is not a plain array of rows, or not JSON at all, goes
// through the host's JSON reader and the host's iteration and indexing, so
// that its values and errors are the host's own.
bool host_rows(PyObject* module, const std::string& text, Column& column,
               std::vector<Ref>& externals) {
    Ref value(py::json_loads(module, text));
    if (!value) return false;
    Ref iterator(PyObject_GetIter(value.get()));
    if (!iterator) return false;
    Ref one(PyLong_FromLong(1));
    if (!one) return false;
    while (Ref row{PyIter_Next(iterator.get())}) {
        Ref element(PyObject_GetItem(row.get(), one.get()));
        if (!element) return false;
        column.add_external(externals.size());
        externals.push_back(std::move(element));
    }
    return PyErr_Occurred() == nullptr;
}

// An error answer (status 400 and up) whose body is no JSON: the host's
// JSONDecodeError keeps its class, document and position, and its message
// gains the status and the service's one-line reason, which is otherwise
// only in `doc`. Any other error is left as it is.
void explain_decode_error(PyObject* module, long status, const std::string& text) {
    if (status < 400 || !PyErr_Occurred()) return;
    py::CaughtError caught = py::CaughtError::take();
    Ref& type = caught.type;
    Ref& value = caught.value;
    Ref& traceback = caught.traceback;

    Ref explained;
    Ref json(py::lookup_global(module, "json"));
    Ref decode_error(json ? PyObject_GetAttrString(json.get(), "JSONDecodeError") : nullptr);
    if (decode_error && PyErr_GivenExceptionMatches(type.get(), decode_error.get())) {
        Ref msg(PyObject_GetAttrString(value.get(), "msg"));
        Ref doc(msg ? PyObject_GetAttrString(value.get(), "doc") : nullptr);
        Ref pos(doc ? PyObject_GetAttrString(value.get(), "pos") : nullptr);
        Ref message(pos ? PyUnicode_FromFormat("%S (HTTP %ld from the history service: %s)",
                                               msg.get(), status, py::reason_line(text).c_str())
                        : nullptr);
        if (message) explained.reset(py::call(type.get(), message.get(), doc.get(), pos.get()));
    }
    // Whatever failed on the way, the original error is raised rather than it.
    PyErr_Clear();
    if (!explained) {
        PyErr_Restore(type.release(), value.release(), traceback.release());
        return;
    }
    if (traceback) PyException_SetTraceback(explained.get(), traceback.get());
    PyErr_Restore(type.release(), explained.release(), traceback.release());
}

// Raises requests.exceptions.<name>(message), the class read from the
// module's `requests` global.
void raise_requests_error(PyObject* module, const char* name, PyObject* message) {
    Ref requests(py::lookup_global(module, "requests"));
    if (!requests) return;
    Ref exceptions(PyObject_GetAttrString(requests.get(), "exceptions"));
    if (!exceptions) return;
    Ref error_class(PyObject_GetAttrString(exceptions.get(), name));
    if (!error_class) return;
    Ref error(py::call(error_class.get(), message));
    if (!error) return;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
}

void raise_transport_error(PyObject* module, const http::HttpResult& result, double timeout,
                           PyObject* point, const Span& span, const std::string& url) {
    Ref message;
    if (result.error == http::ErrorKind::timeout) {
        Ref seconds(PyFloat_FromDouble(timeout));
        if (!seconds) return;
        message.reset(PyUnicode_FromFormat(
            "get_history_value: no answer within %R s for point %R, span %s: %s (%s)",
            seconds.get(), point, span.label.c_str(), url.c_str(), result.error_message.c_str()));
        if (message) raise_requests_error(module, "Timeout", message.get());
        return;
    }
    if (result.error == http::ErrorKind::too_large) {
        // No class of the host's HTTP stack says "too large"; its base class
        // is what a caller of the host's stack catches for a failed fetch.
        message.reset(PyUnicode_FromFormat(
            "get_history_value: the answer of %s exceeds config._MAX_ANSWER_BYTES (%s)",
            url.c_str(), result.error_message.c_str()));
        if (message) raise_requests_error(module, "RequestException", message.get());
        return;
    }
    message.reset(PyUnicode_FromFormat("get_history_value: the request to %s failed: %s",
                                       url.c_str(), result.error_message.c_str()));
    // The classes the host's HTTP stack raises for the same failures.
    const char* name =
        result.error == http::ErrorKind::bad_header ? "InvalidHeader" : "ConnectionError";
    if (message) raise_requests_error(module, name, message.get());
}

// A ValueError naming every point with the number of values it delivered.
void raise_unequal_lengths(PyObject* points, const std::vector<Column>& columns) {
    std::string counts;
    for (std::size_t p = 0; p < columns.size(); ++p) {
        if (p > 0) counts += ", ";
        counts += repr_text(PySequence_Fast_GET_ITEM(points, static_cast<Py_ssize_t>(p)));
        counts += ": " + std::to_string(columns[p].samples.size());
    }
    PyErr_Format(PyExc_ValueError,
                 "get_history_value: the points delivered different numbers of values: %s",
                 counts.c_str());
}

PyObject* host_value(PyObject* json, const Column& column, const Sample& sample,
                     const std::vector<Ref>& externals) {
    switch (sample.kind) {
        case Sample::Kind::integer:
            return PyLong_FromLongLong(sample.integer);
        case Sample::Kind::real:
            return PyFloat_FromDouble(sample.real);
        case Sample::Kind::fragment:
            return PyObject_CallMethod(json, "loads", "s", column.fragments[sample.index].c_str());
        case Sample::Kind::external:
            break;
    }
    PyObject* value = externals[sample.index].get();
    Py_INCREF(value);
    return value;
}

// numpy transpose(array(value_array)) of the host values: what numpy makes
// of values that are not all plain numbers, and of zero rows.
PyObject* host_matrix(PyObject* module, PyObject* np, const std::vector<Column>& columns,
                      const std::vector<std::vector<Ref>>& externals) {
    Ref json(py::lookup_global(module, "json"));
    if (!json) return nullptr;
    Ref value_array(PyList_New(static_cast<Py_ssize_t>(columns.size())));
    if (!value_array) return nullptr;
    for (std::size_t p = 0; p < columns.size(); ++p) {
        const Column& column = columns[p];
        Ref group(PyList_New(static_cast<Py_ssize_t>(column.samples.size())));
        if (!group) return nullptr;
        for (std::size_t i = 0; i < column.samples.size(); ++i) {
            PyObject* value = host_value(json.get(), column, column.samples[i], externals[p]);
            if (value == nullptr) return nullptr;
            PyList_SET_ITEM(group.get(), static_cast<Py_ssize_t>(i), value);  // steals
        }
        PyList_SET_ITEM(value_array.get(), static_cast<Py_ssize_t>(p), group.release());  // steals
    }
    Ref array(PyObject_CallMethod(np, "array", "O", value_array.get()));
    if (!array) return nullptr;
    return PyObject_CallMethod(np, "transpose", "O", array.get());
}

template <typename T>
void fill_row(char* target, const Column& column) {
    T* out = reinterpret_cast<T*>(target);
    for (const Sample& sample : column.samples) {
        if (sample.kind == Sample::Kind::integer) {
            *out++ = static_cast<T>(sample.integer);
        } else {
            *out++ = static_cast<T>(sample.real);
        }
    }
}

// The N x P sample matrix: numeric answers are written straight into a
// P x N numpy array, which is then transposed as numpy array + transpose
// would have it.
PyObject* sample_matrix(PyObject* module, const std::vector<Column>& columns,
                        const std::vector<std::vector<Ref>>& externals) {
    Ref np(py::lookup_global(module, "np"));
    if (!np) return nullptr;
    // A `points` whose own split gave no names: numpy's reading of no rows.
    if (columns.empty()) return host_matrix(module, np.get(), columns, externals);
    const std::size_t rows = columns.front().samples.size();
    bool all_integers = true;
    std::int64_t low = 0;
    std::int64_t high = 0;
    for (const Column& column : columns) {
        for (const Sample& sample : column.samples) {
            if (sample.kind == Sample::Kind::integer) {
                low = std::min(low, sample.integer);
                high = std::max(high, sample.integer);
            } else if (sample.kind == Sample::Kind::real) {
                all_integers = false;
            } else {
                return host_matrix(module, np.get(), columns, externals);
            }
        }
    }
    if (rows == 0) return host_matrix(module, np.get(), columns, externals);

    Py_ssize_t itemsize = 8;
    Ref dtype(all_integers ? py::integer_dtype(np.get(), low, high, itemsize)
                           : PyObject_CallMethod(np.get(), "dtype", "s", "float64"));
    if (!dtype) return nullptr;
    Ref shape(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(columns.size()),
                            static_cast<Py_ssize_t>(rows)));
    if (!shape) return nullptr;
    Ref array(PyObject_CallMethod(np.get(), "empty", "OO", shape.get(), dtype.get()));
    if (!array) return nullptr;
    py::BufferView view;
    if (!view.acquire(array.get(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS)) return nullptr;
    char* data = static_cast<char*>(view.get().buf);
    const std::size_t row_bytes = rows * static_cast<std::size_t>(itemsize);
    for (std::size_t p = 0; p < columns.size(); ++p) {
        char* target = data + p * row_bytes;
        if (!all_integers) {
            fill_row<double>(target, columns[p]);
        } else if (itemsize == 4) {
            fill_row<std::int32_t>(target, columns[p]);
        } else {
            fill_row<std::int64_t>(target, columns[p]);
        }
    }
    view.release();
    return PyObject_CallMethod(np.get(), "transpose", "O", array.get());
}

PyObject* get_history_value_body(PyObject* module, PyObject* args, PyObject* kwargs,
                                 FailedStep& step) {
    static const char* const kNames[] = {"points", "time", "interval"};
    PyObject* arguments[3];  // borrowed
    if (!py::bind_arguments("get_history_value", args, kwargs, kNames, 3, arguments)) {
        return MSPCFIT_FAIL(step);
    }
    PyObject* points = arguments[0];
    PyObject* time = arguments[1];
    PyObject* interval = arguments[2];

    Ref config(py::lookup_global(module, "config"));
    if (!config) return MSPCFIT_FAIL(step);
    std::string url;
    if (!service_url(config.get(), url)) return MSPCFIT_FAIL(step);
    http::RequestOptions options;  // every request of the call goes to the same host
    if (!py::request_options(module, config.get(), url, options)) return MSPCFIT_FAIL(step);
    options.headers = {kContentType};
    const double timeout = options.timeout_seconds;

    Ref point_list(PyObject_CallMethod(points, "split", "s", ","));
    if (!point_list) return MSPCFIT_FAIL(step);
    Ref span_list(PyObject_CallMethod(time, "split", "s", ";"));
    if (!span_list) return MSPCFIT_FAIL(step);
    Ref point_array(PySequence_Fast(point_list.get(), "the points are not a sequence"));
    if (!point_array) return MSPCFIT_FAIL(step);
    Ref time_span(PySequence_Fast(span_list.get(), "the time spans are not a sequence"));
    if (!time_span) return MSPCFIT_FAIL(step);
    const Py_ssize_t point_count = PySequence_Fast_GET_SIZE(point_array.get());
    const Py_ssize_t span_count = PySequence_Fast_GET_SIZE(time_span.get());
    Ref zero(PyLong_FromLong(0));
    Ref one(PyLong_FromLong(1));
    if (!zero || !one) return MSPCFIT_FAIL(step);

    std::vector<Column> columns(static_cast<std::size_t>(point_count));
    std::vector<std::vector<Ref>> externals(static_cast<std::size_t>(point_count));
    std::vector<Span> spans;  // taken apart during the first point, reused after
    std::string interval_text;
    bool interval_ready = false;
    std::unique_ptr<http::HttpSession> session = py::open_session();
    if (!session) return MSPCFIT_FAIL(step);
    http::HttpResult answer;  // its body buffer serves every request of the call
    RowReader reader;

    for (Py_ssize_t p = 0; p < point_count; ++p) {
        PyObject* item = PySequence_Fast_GET_ITEM(point_array.get(), p);  // borrowed
        std::string name;
        if (!py::printed_utf8(item, name)) return MSPCFIT_FAIL(step);
        Column& column = columns[static_cast<std::size_t>(p)];
        // The points mostly deliver alike: room for as many values as the first.
        if (p > 0) column.samples.reserve(columns.front().samples.size());
        for (Py_ssize_t s = 0; s < span_count; ++s) {
            if (static_cast<std::size_t>(s) == spans.size()) {
                Span span;
                PyObject* piece = PySequence_Fast_GET_ITEM(time_span.get(), s);  // borrowed
                if (!split_span(piece, zero.get(), one.get(), span)) return MSPCFIT_FAIL(step);
                spans.push_back(std::move(span));
            }
            if (!interval_ready) {
                if (interval != Py_None && !py::printed_utf8(interval, interval_text))
                    return MSPCFIT_FAIL(step);
                interval_ready = true;
            }
            const Span& span = spans[static_cast<std::size_t>(s)];
            const std::string target =
                request_url(url, name, span, interval == Py_None ? nullptr : &interval_text);

            reader.start(column);
            if (!py::exchange(*session, target, options, answer, &reader))
                return MSPCFIT_FAIL(step);
            if (!answer.answered()) {
                raise_transport_error(module, answer, timeout, item, span, target);
                return MSPCFIT_FAIL(step);
            }
            if (!reader.decoded) {
                if (!py::answer_text(answer, true, reader.text)) return MSPCFIT_FAIL(step);
                reader.status = history::read_rows(reader.text, column);
            }
            if (reader.status != ReadStatus::rows &&
                !host_rows(module, reader.text, column, externals[static_cast<std::size_t>(p)])) {
                explain_decode_error(module, answer.status, reader.text);
                return MSPCFIT_FAIL(step);
            }
        }
    }

    for (const Column& column : columns) {
        if (column.samples.size() != columns.front().samples.size()) {
            raise_unequal_lengths(point_array.get(), columns);
            return MSPCFIT_FAIL(step);
        }
    }
    PyObject* matrix = sample_matrix(module, columns, externals);
    if (matrix == nullptr) return MSPCFIT_FAIL(step);
    return matrix;
}

}  // namespace

PyObject* get_history_value(PyObject* module, PyObject* args, PyObject* kwargs) {
    FailedStep step{kSourceFile};
    PyObject* result = nullptr;
    try {
        result = get_history_value_body(module, args, kwargs, step);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    if (result == nullptr) step.add_frame("mspcfit.get_history_value");
    return result;
}

}  // namespace mspcfit::bindings
