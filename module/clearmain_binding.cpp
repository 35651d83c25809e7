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
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bindings.h"
#include "mspcfit/cleaning/cleaning_answer.h"
#include "mspcfit/cleaning/cleaning_request.h"
#include "mspcfit/history/http_client.h"
#include "pyanswer.h"
#include "pyexchange.h"
#include "pyrequest.h"

namespace mspcfit::bindings {

namespace {

using py::get_index;
using py::get_item;
using py::Ref;

constexpr const char* kSourceFile = "clearmain_binding.cpp";

// What json.dumps writes for [{"CleanOrNot": False}].
constexpr const char* kFailureResult = "[{\"CleanOrNot\": false}]";

// Marks the failing line and yields false, for the steps that answer a bool.
#define CLEARMAIN_FAIL(step) (MSPCFIT_FAIL(step), false)

// ---------------------------------------------------------------------------
// Host operations on texts, as the request building uses them.

// value.split(separator): the value's own method.
PyObject* split(PyObject* value, const char* separator) {
    return PyObject_CallMethod(value, "split", "s", separator);
}

// value.replace(old, new): the value's own method.
PyObject* replace(PyObject* value, const char* old_text, const char* new_text) {
    return PyObject_CallMethod(value, "replace", "ss", old_text, new_text);
}

// left + right for texts; the host's type error when one is not a text.
bool append_text(Ref& text, PyObject* tail) {
    Ref joined(PyUnicode_Concat(text.get(), tail));
    if (!joined) return false;
    text = std::move(joined);
    return true;
}

bool append_text(Ref& text, const char* tail) {
    Ref piece(PyUnicode_FromString(tail));
    return piece && append_text(text, piece.get());
}

// 1 when `value == number` is true for the host, 0 when not, -1 on failure.
int equals_int(PyObject* value, long number) {
    Ref other(PyLong_FromLong(number));
    if (!other) return -1;
    return PyObject_RichCompareBool(value, other.get(), Py_EQ);
}

int equals_text(PyObject* value, const char* text) {
    Ref other(PyUnicode_FromString(text));
    if (!other) return -1;
    return PyObject_RichCompareBool(value, other.get(), Py_EQ);
}

// json.<method>(value) through the module's `json`.
PyObject* host_json(PyObject* module, const char* method, PyObject* value) {
    Ref json(py::lookup_global(module, "json"));
    if (!json) return nullptr;
    return PyObject_CallMethod(json.get(), method, "O", value);
}

// ---------------------------------------------------------------------------
// The cleaning request.

// The request entries, read in the order of the request's steps.
struct RequestKeys {
    Ref train_data;
    Ref condition;  // rewritten for the service's equality
    Ref times;      // "time" split at ";"
    Ref points;     // "points" split at ","
    Ref interval;
    long dcount = 4;
    Ref dead;     // "dead" split at ","
    Ref limit;    // "limit" split at ","
    Ref uplower;  // "uplow" split at ";"
    Ref percent;  // the component count for `pca`
};

// What the first half hands the second.
struct CleaningRequest {
    Ref points;   // the request's point names, split at ","
    Ref percent;  // the component count for `pca`
    Ref config;   // the `config` module as read for the address
    std::string url;
};

// "=" is written for equality; ">=" and "<=" come out as they went in.
PyObject* service_condition(PyObject* condition) {
    Ref text(replace(condition, "=", "=="));
    if (!text) return nullptr;
    text.reset(replace(text.get(), ">=", ">"));
    if (!text) return nullptr;
    return replace(text.get(), "<=", "<");
}

// The samples per period asked of the service, chosen by the host's numeric
// equality of the interval (a text interval never matches and gives 4).
bool dcount_of(PyObject* interval, long& dcount) {
    static const long kChoices[][2] = {{10000, 60}, {100000, 6}, {300000, 5}};
    for (const auto& choice : kChoices) {
        const int match = equals_int(interval, choice[0]);
        if (match < 0) return false;
        if (match == 1) {
            dcount = choice[1];
            return true;
        }
    }
    dcount = 4;
    return true;
}

// container[key].split(separator) into `out`.
bool split_entry(PyObject* container, const char* key, const char* separator, Ref& out) {
    Ref text(get_item(container, key));
    if (!text) return false;
    out.reset(split(text.get(), separator));
    return static_cast<bool>(out);
}

// Every key the request building reads, in its order; a missing key or a
// value that cannot be split or rewritten fails here, before any request.
bool read_request_keys(PyObject* info, RequestKeys& keys, py::FailedStep& step) {
    keys.train_data.reset(get_item(info, "Train_Data"));
    if (!keys.train_data) return CLEARMAIN_FAIL(step);
    PyObject* train_data = keys.train_data.get();
    Ref condition(get_item(info, "conditon"));
    if (!condition) return CLEARMAIN_FAIL(step);
    keys.condition.reset(service_condition(condition.get()));
    if (!keys.condition) return CLEARMAIN_FAIL(step);
    if (!split_entry(train_data, "time", ";", keys.times)) return CLEARMAIN_FAIL(step);
    if (!split_entry(train_data, "points", ",", keys.points)) return CLEARMAIN_FAIL(step);
    keys.interval.reset(get_item(train_data, "interval"));
    if (!keys.interval) return CLEARMAIN_FAIL(step);
    if (!dcount_of(keys.interval.get(), keys.dcount)) return CLEARMAIN_FAIL(step);
    if (!split_entry(train_data, "dead", ",", keys.dead)) return CLEARMAIN_FAIL(step);
    if (!split_entry(train_data, "limit", ",", keys.limit)) return CLEARMAIN_FAIL(step);
    if (!split_entry(train_data, "uplow", ";", keys.uplower)) return CLEARMAIN_FAIL(step);
    Ref hyper_para(get_item(info, "Hyper_para"));
    if (!hyper_para) return CLEARMAIN_FAIL(step);
    keys.percent.reset(get_item(hyper_para.get(), "percent"));
    if (!keys.percent) return CLEARMAIN_FAIL(step);
    return true;
}

// The range constraint of point `name` with the pair `limits`, appended to
// `constraint` when `isnumber` passes the pair; `applied` tells whether it did.
bool add_range_constraint(PyObject* module, PyObject* name, PyObject* limits, Ref& constraint,
                          bool& applied, py::FailedStep& step) {
    applied = false;
    Ref isnumber(py::lookup_global(module, "isnumber"));
    if (!isnumber) return CLEARMAIN_FAIL(step);
    Ref verdict(py::call(isnumber.get(), limits));
    if (!verdict) return CLEARMAIN_FAIL(step);
    const int passes = PyObject_RichCompareBool(verdict.get(), Py_True, Py_EQ);
    if (passes < 0) return CLEARMAIN_FAIL(step);
    if (passes == 0) return true;
    Ref lower(get_index(limits, 0));
    if (!lower) return CLEARMAIN_FAIL(step);
    Ref upper(get_index(limits, 1));
    if (!upper) return CLEARMAIN_FAIL(step);
    // "[P]>lower and [P]<upper and ", piece by piece as the host adds them.
    PyObject* pieces[] = {nullptr, name, nullptr, lower.get(), nullptr,
                          nullptr, name, nullptr, upper.get(), nullptr};
    const char* texts[] = {"[", nullptr, "]>", nullptr, " and ",
                           "[", nullptr, "]<", nullptr, " and "};
    for (std::size_t i = 0; i < 10; ++i) {
        const bool ok = texts[i] != nullptr ? append_text(constraint, texts[i])
                                            : append_text(constraint, pieces[i]);
        if (!ok) return CLEARMAIN_FAIL(step);
    }
    applied = true;
    return true;
}

// The descriptor {"ItemName": name, "ClearDeadZone": "true"/"false"}.
PyObject* point_descriptor(PyObject* name, PyObject* dead_flag) {
    Ref descriptor(PyDict_New());
    if (!descriptor) return nullptr;
    if (PyDict_SetItemString(descriptor.get(), "ItemName", name) != 0) return nullptr;
    const int clear = equals_text(dead_flag, "1");
    if (clear < 0) return nullptr;
    Ref flag(PyUnicode_FromString(clear == 1 ? "true" : "false"));
    if (!flag) return nullptr;
    if (PyDict_SetItemString(descriptor.get(), "ClearDeadZone", flag.get()) != 0) return nullptr;
    return descriptor.release();
}

// Point i: its descriptor appended to `items_info` and, when its limit flag
// is "1", its range constraint to `constraint` (`count` counts those).
bool add_point(PyObject* module, const RequestKeys& keys, Py_ssize_t i, PyObject* items_info,
               Ref& constraint, long& count, py::FailedStep& step) {
    Ref name(get_index(keys.points.get(), i));
    if (!name) return CLEARMAIN_FAIL(step);
    Ref dead_flag(get_index(keys.dead.get(), i));
    if (!dead_flag) return CLEARMAIN_FAIL(step);
    Ref descriptor(point_descriptor(name.get(), dead_flag.get()));
    if (!descriptor) return CLEARMAIN_FAIL(step);

    Ref limit_flag(get_index(keys.limit.get(), i));
    if (!limit_flag) return CLEARMAIN_FAIL(step);
    const int apply = equals_text(limit_flag.get(), "1");
    if (apply < 0) return CLEARMAIN_FAIL(step);
    if (apply == 1) {
        Ref pair(get_index(keys.uplower.get(), i));
        if (!pair) return CLEARMAIN_FAIL(step);
        Ref limits(split(pair.get(), ","));
        if (!limits) return CLEARMAIN_FAIL(step);
        bool applied = false;
        if (!add_range_constraint(module, name.get(), limits.get(), constraint, applied, step)) {
            return false;
        }
        if (applied) ++count;
    }
    if (PyList_Append(items_info, descriptor.get()) != 0) return CLEARMAIN_FAIL(step);
    return true;
}

// The descriptors of every point, in point order, and their range
// constraints, each ending in " and ".
bool point_descriptors(PyObject* module, const RequestKeys& keys, Ref& items_info, Ref& constraint,
                       long& count, py::FailedStep& step) {
    items_info.reset(PyList_New(0));
    if (!items_info) return CLEARMAIN_FAIL(step);
    constraint.reset(PyUnicode_FromString(""));
    if (!constraint) return CLEARMAIN_FAIL(step);
    count = 0;
    const Py_ssize_t point_count = PyObject_Length(keys.points.get());
    if (point_count < 0) return CLEARMAIN_FAIL(step);
    for (Py_ssize_t i = 0; i < point_count; ++i) {
        if (!add_point(module, keys, i, items_info.get(), constraint, count, step)) return false;
    }
    return true;
}

// The range constraints without their last "and", or "1==1" when there are
// none, joined with the caller's condition.
bool join_condition(Ref& constraint, long count, PyObject* condition, py::FailedStep& step) {
    if (count != 0) {
        // Four, not five: the blank before the trailing "and " stays.
        const Py_ssize_t length = PyUnicode_GetLength(constraint.get());
        if (length < 0) return CLEARMAIN_FAIL(step);
        constraint.reset(PyUnicode_Substring(constraint.get(), 0, length - 4));
    } else {
        constraint.reset(PyUnicode_FromString("1==1"));
    }
    if (!constraint) return CLEARMAIN_FAIL(step);
    if (!append_text(constraint, " and (")) return CLEARMAIN_FAIL(step);
    if (!append_text(constraint, condition)) return CLEARMAIN_FAIL(step);
    if (!append_text(constraint, ")")) return CLEARMAIN_FAIL(step);
    return true;
}

// The descriptor {"StartingTime": field 0, "TerminalTime": field 1} of a span.
PyObject* span_descriptor(PyObject* span) {
    Ref fields(split(span, ","));
    if (!fields) return nullptr;
    Ref start(get_index(fields.get(), 0));
    if (!start) return nullptr;
    Ref end(get_index(fields.get(), 1));
    if (!end) return nullptr;
    Ref descriptor(PyDict_New());
    if (!descriptor) return nullptr;
    if (PyDict_SetItemString(descriptor.get(), "StartingTime", start.get()) != 0) return nullptr;
    if (PyDict_SetItemString(descriptor.get(), "TerminalTime", end.get()) != 0) return nullptr;
    return descriptor.release();
}

// The descriptors of every span, in span order.
bool span_descriptors(PyObject* times, Ref& periods, py::FailedStep& step) {
    periods.reset(PyList_New(0));
    if (!periods) return CLEARMAIN_FAIL(step);
    const Py_ssize_t span_count = PyObject_Length(times);
    if (span_count < 0) return CLEARMAIN_FAIL(step);
    for (Py_ssize_t i = 0; i < span_count; ++i) {
        Ref span(get_index(times, i));
        if (!span) return CLEARMAIN_FAIL(step);
        Ref descriptor(span_descriptor(span.get()));
        if (!descriptor) return CLEARMAIN_FAIL(step);
        if (PyList_Append(periods.get(), descriptor.get()) != 0) return CLEARMAIN_FAIL(step);
    }
    return true;
}

// The address: the printed forms of the texts, config._CLEAN_IP read now.
bool cleaning_address(PyObject* module, const RequestKeys& keys, PyObject* items_info,
                      PyObject* periods, PyObject* constraint, CleaningRequest& request,
                      py::FailedStep& step) {
    cleaning::CleaningQuery query;
    query.dcount = keys.dcount;
    if (!py::printed_utf8(items_info, query.items_info)) return CLEARMAIN_FAIL(step);
    if (!py::printed_utf8(periods, query.sampling_time_periods)) return CLEARMAIN_FAIL(step);
    if (!py::printed_utf8(constraint, query.constraint)) return CLEARMAIN_FAIL(step);
    if (!py::printed_utf8(keys.interval.get(), query.sampling_period)) return CLEARMAIN_FAIL(step);

    request.config.reset(py::lookup_global(module, "config"));
    if (!request.config) return CLEARMAIN_FAIL(step);
    std::string address_text;
    if (!py::config_address(request.config.get(), "_CLEAN_IP", address_text))
        return CLEARMAIN_FAIL(step);
    request.url = cleaning::cleaning_url(address_text, query);
    return true;
}

// The first half: the request keys, the descriptors, the constraint and the
// address, one step each.
bool build_request(PyObject* module, PyObject* info, CleaningRequest& request,
                   py::FailedStep& step) {
    RequestKeys keys;
    if (!read_request_keys(info, keys, step)) return false;
    Ref items_info;
    Ref constraint;
    long count = 0;
    if (!point_descriptors(module, keys, items_info, constraint, count, step)) return false;
    if (!join_condition(constraint, count, keys.condition.get(), step)) return false;
    Ref periods;
    if (!span_descriptors(keys.times.get(), periods, step)) return false;
    // The service reads the constraint as one line.
    constraint.reset(replace(constraint.get(), "\n", " "));
    if (!constraint) return CLEARMAIN_FAIL(step);
    if (!cleaning_address(module, keys, items_info.get(), periods.get(), constraint.get(), request,
                          step)) {
        return false;
    }
    request.points = std::move(keys.points);
    request.percent = std::move(keys.percent);
    return true;
}

// ---------------------------------------------------------------------------
// The cleaning call and the sample matrix.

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

// The cleaned data and the two counts as the host values of the answer.
struct CleanedData {
    Ref data;               // N x P sample matrix
    Ref before;             // "BeforeCleanSamNum", or NULL when `content` must be asked
    Ref after;              // "AfterCleanSamNum"
    Ref content;            // the parsed answer on the host path
    Py_ssize_t series = 0;  // the number of series in "ClearData"
    // An answer with an error status: "HTTP 404 from the cleaning service:
    // <the first line of its body>", for the warning of a failure.
    std::string refusal;
};

// The dtype of the native matrix: the raw-history path's integer rule, or
// float64. Sets `itemsize` to the dtype's size.
PyObject* matrix_dtype(PyObject* np, const cleaning::CleanedAnswer& cleaned, Py_ssize_t& itemsize) {
    itemsize = 8;
    if (!cleaned.integral) return PyObject_CallMethod(np, "dtype", "s", "float64");
    const auto range = std::minmax_element(cleaned.integers.begin(), cleaned.integers.end());
    const std::int64_t low = range.first == cleaned.integers.end() ? 0 : *range.first;
    const std::int64_t high = range.second == cleaned.integers.end() ? 0 : *range.second;
    return py::integer_dtype(np, low, high, itemsize);
}

// The native matrix: a P x N array of the common type filled from the
// series, transposed, as the host's np.array(series).T.
PyObject* matrix_of(PyObject* module, const cleaning::CleanedAnswer& cleaned) {
    Ref np(py::lookup_global(module, "np"));
    if (!np) return nullptr;
    Py_ssize_t itemsize = 8;
    Ref dtype(matrix_dtype(np.get(), cleaned, itemsize));
    if (!dtype) return nullptr;
    Ref shape(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(cleaned.points),
                            static_cast<Py_ssize_t>(cleaned.samples)));
    if (!shape) return nullptr;
    Ref array(PyObject_CallMethod(np.get(), "empty", "OO", shape.get(), dtype.get()));
    if (!array) return nullptr;

    const std::size_t count = cleaned.points * cleaned.samples;
    py::BufferView view;
    if (!view.acquire(array.get(), PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS)) return nullptr;
    void* target = view.get().buf;
    const bool fits = view.get().len == static_cast<Py_ssize_t>(count) * itemsize;
    if (fits && !cleaned.integral) {
        std::memcpy(target, cleaned.reals.data(), count * sizeof(double));
    } else if (fits && itemsize == 8) {
        std::memcpy(target, cleaned.integers.data(), count * sizeof(std::int64_t));
    } else if (fits) {  // a 32-bit default integer, which every value fits
        auto* out = static_cast<std::int32_t*>(target);
        for (std::int64_t value : cleaned.integers) *out++ = static_cast<std::int32_t>(value);
    }
    view.release();
    if (!fits) {
        PyErr_SetString(PyExc_SystemError, "the sample array has an unexpected size");
        return nullptr;
    }
    return PyObject_GetAttrString(array.get(), "T");
}

// A count sent as JSON text, as the host's value.
PyObject* count_of(PyObject* module, const std::string& json_text) {
    Ref text(PyUnicode_DecodeUTF8(json_text.data(), static_cast<Py_ssize_t>(json_text.size()),
                                  "replace"));
    if (!text) return nullptr;
    return host_json(module, "loads", text.get());
}

// The host path for every answer that is not the common one: json.loads of
// the text and np.array of the elements of "ClearData", transposed.
bool read_on_host(PyObject* module, const http::HttpResult& answer, CleanedData& out) {
    std::string text;
    if (!py::answer_text(answer, false, text)) return false;
    out.content.reset(py::json_loads(module, text));
    if (!out.content) return false;
    Ref series(get_item(out.content.get(), "ClearData"));
    if (!series) return false;
    Ref elements(PySequence_List(series.get()));
    if (!elements) return false;
    out.series = PyList_GET_SIZE(elements.get());
    Ref np(py::lookup_global(module, "np"));
    if (!np) return false;
    Ref array(PyObject_CallMethod(np.get(), "array", "O", elements.get()));
    if (!array) return false;
    out.data.reset(PyObject_GetAttrString(array.get(), "T"));
    return static_cast<bool>(out.data);
}

// The common answer read natively: the counts become host values here,
// before any oversampling or fit, as the host's reader of the whole answer
// would have read them.
bool read_natively(PyObject* module, const cleaning::CleanedAnswer& cleaned, CleanedData& out) {
    out.before.reset(count_of(module, cleaned.before_count));
    if (!out.before) return false;
    out.after.reset(count_of(module, cleaned.after_count));
    if (!out.after) return false;
    out.data.reset(matrix_of(module, cleaned));
    out.series = static_cast<Py_ssize_t>(cleaned.points);
    return static_cast<bool>(out.data);
}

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

// ---------------------------------------------------------------------------
// The oversampling, the fit and the result.

// Whether the request asks for oversampling: its "smote" in the host's
// truth; a missing "smote" (the host's KeyError, and only that) is false.
bool smote_wanted(PyObject* info, bool& wanted, py::FailedStep& step) {
    Ref smote_data(get_item(info, "smote"));
    if (!smote_data) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return CLEARMAIN_FAIL(step);
        PyErr_Clear();
        smote_data = Ref::borrow(Py_False);
    }
    const int truth = PyObject_IsTrue(smote_data.get());
    if (truth < 0) return CLEARMAIN_FAIL(step);
    wanted = truth == 1;
    return true;
}

// For each entry of info["smote_config"], in order: the position of its
// "smote_point" among `points`.
bool smote_positions(PyObject* info, PyObject* points, Ref& positions, py::FailedStep& step) {
    positions.reset(PyList_New(0));
    if (!positions) return CLEARMAIN_FAIL(step);
    Ref entries(get_item(info, "smote_config"));
    if (!entries) return CLEARMAIN_FAIL(step);
    Ref index_name(PyUnicode_InternFromString("index"));
    if (!index_name) return CLEARMAIN_FAIL(step);
    Ref walk(PyObject_GetIter(entries.get()));
    if (!walk) return CLEARMAIN_FAIL(step);
    while (Ref entry{PyIter_Next(walk.get())}) {
        Ref name(get_item(entry.get(), "smote_point"));
        if (!name) return CLEARMAIN_FAIL(step);
        // The name as the one argument: a tuple is looked for, not unpacked.
        Ref position(PyObject_CallMethodObjArgs(points, index_name.get(), name.get(), nullptr));
        if (!position) return CLEARMAIN_FAIL(step);
        if (PyList_Append(positions.get(), position.get()) != 0) return CLEARMAIN_FAIL(step);
    }
    if (PyErr_Occurred()) return CLEARMAIN_FAIL(step);
    return true;
}

// For each entry of info["smote_config"], read again, in order: its
// "break_point_num" unchanged.
bool smote_classes(PyObject* info, Ref& classes, py::FailedStep& step) {
    classes.reset(PyList_New(0));
    if (!classes) return CLEARMAIN_FAIL(step);
    Ref entries(get_item(info, "smote_config"));
    if (!entries) return CLEARMAIN_FAIL(step);
    Ref walk(PyObject_GetIter(entries.get()));
    if (!walk) return CLEARMAIN_FAIL(step);
    while (Ref entry{PyIter_Next(walk.get())}) {
        Ref number(get_item(entry.get(), "break_point_num"));
        if (!number) return CLEARMAIN_FAIL(step);
        if (PyList_Append(classes.get(), number.get()) != 0) return CLEARMAIN_FAIL(step);
    }
    if (PyErr_Occurred()) return CLEARMAIN_FAIL(step);
    return true;
}

// `smote`(data, positions, classes) in place of `data` when the request asks
// for it.
bool oversample(PyObject* module, PyObject* info, PyObject* points, Ref& data,
                py::FailedStep& step) {
    bool wanted = false;
    if (!smote_wanted(info, wanted, step)) return false;
    if (!wanted) return true;
    Ref smote_index;
    if (!smote_positions(info, points, smote_index, step)) return false;
    Ref smote_num;
    if (!smote_classes(info, smote_num, step)) return false;
    Ref smote(py::lookup_global(module, "smote"));
    if (!smote) return CLEARMAIN_FAIL(step);
    Ref oversampled(py::call(smote.get(), data.get(), smote_index.get(), smote_num.get()));
    if (!oversampled) return CLEARMAIN_FAIL(step);
    data = std::move(oversampled);
    return true;
}

// The document of the module's global `pca` (the one bound now) with every
// "NaN" written as "-1"; `pca` is handed back for the result step.
bool fit(PyObject* module, PyObject* data, PyObject* percent, Ref& pca, Ref& document,
         py::FailedStep& step) {
    pca.reset(py::lookup_global(module, "pca"));
    if (!pca) return CLEARMAIN_FAIL(step);
    document.reset(py::call(pca.get(), data, percent));
    if (!document) return CLEARMAIN_FAIL(step);
    if (document.get() == Py_None) {
        if (components_fit(data, percent)) {
            PyErr_SetString(PyExc_ValueError, "pca gave no document (None)");
        }
        return CLEARMAIN_FAIL(step);
    }
    document.reset(replace(document.get(), "NaN", "-1"));
    if (!document) return CLEARMAIN_FAIL(step);
    return true;
}

bool is_own_pca(PyObject* module, PyObject* pca) {
    if (!PyCFunction_Check(pca) || PyCFunction_GET_SELF(pca) != module) return false;
    const auto own = reinterpret_cast<void (*)(void)>(&bindings::pca);
    return reinterpret_cast<void (*)(void)>(PyCFunction_GET_FUNCTION(pca)) == own;
}

// A document of the module's own `pca`: an exact text "{...}" with members.
bool appendable(PyObject* module, PyObject* pca, PyObject* document) {
    if (!is_own_pca(module, pca) || !PyUnicode_CheckExact(document)) return false;
    const Py_ssize_t length = PyUnicode_GetLength(document);
    return length > 2 && PyUnicode_ReadChar(document, 0) == '{' &&
           PyUnicode_ReadChar(document, length - 1) == '}';
}

// The document of the module's own `pca` is already in json.dumps form, so
// the three members can follow its last member directly.
PyObject* append_members_to_text(PyObject* module, PyObject* document, PyObject* before,
                                 PyObject* after) {
    Ref before_text(host_json(module, "dumps", before));
    if (!before_text) return nullptr;
    Ref after_text(host_json(module, "dumps", after));
    if (!after_text) return nullptr;
    const Py_ssize_t length = PyUnicode_GetLength(document);
    if (length < 0) return nullptr;
    Ref text(PyUnicode_Substring(document, 0, length - 1));
    if (!text) return nullptr;
    if (!append_text(text, ", \"BeforeCleanSamNum\": ")) return nullptr;
    if (!append_text(text, before_text.get())) return nullptr;
    if (!append_text(text, ", \"AfterCleanSamNum\": ")) return nullptr;
    if (!append_text(text, after_text.get())) return nullptr;
    if (!append_text(text, ", \"CleanOrNot\": true}")) return nullptr;
    return text.release();
}

// Any other `pca` (one the host bound): its answer is read and written
// again by the host's json, as the host would.
PyObject* append_members_on_host(PyObject* module, PyObject* document, PyObject* before,
                                 PyObject* after) {
    Ref result(host_json(module, "loads", document));
    if (!result) return nullptr;
    const std::pair<const char*, PyObject*> members[] = {
        {"BeforeCleanSamNum", before}, {"AfterCleanSamNum", after}, {"CleanOrNot", Py_True}};
    for (const auto& member : members) {
        Ref key(PyUnicode_FromString(member.first));
        if (!key || PyObject_SetItem(result.get(), key.get(), member.second) != 0) return nullptr;
    }
    return host_json(module, "dumps", result.get());
}

// The result text: the document with the service's two counts and
// "CleanOrNot" appended. On the host path the counts are read only now,
// after the fit.
PyObject* result_document(PyObject* module, PyObject* pca, PyObject* document, CleanedData& cleaned,
                          py::FailedStep& step) {
    if (!cleaned.before) {
        cleaned.before.reset(get_item(cleaned.content.get(), "BeforeCleanSamNum"));
        if (!cleaned.before) return MSPCFIT_FAIL(step);
    }
    if (!cleaned.after) {
        cleaned.after.reset(get_item(cleaned.content.get(), "AfterCleanSamNum"));
        if (!cleaned.after) return MSPCFIT_FAIL(step);
    }
    PyObject* text =
        appendable(module, pca, document)
            ? append_members_to_text(module, document, cleaned.before.get(), cleaned.after.get())
            : append_members_on_host(module, document, cleaned.before.get(), cleaned.after.get());
    if (text == nullptr) return MSPCFIT_FAIL(step);
    return text;
}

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
    if (!fit(module, cleaned.data.get(), request.percent.get(), pca, document, step)) {
        return nullptr;
    }
    stage = "the result document";
    return result_document(module, pca.get(), document.get(), cleaned, step);
}

// ---------------------------------------------------------------------------
// The failure path.

// The optional setting config._WARN_FAILURES, read at the moment of use. An
// absent setting, or one that cannot be read or judged, is false: the
// failure result must not depend on the setting being readable.
bool warn_failures(PyObject* module) {
    Ref config(py::lookup_global(module, "config"));
    Ref value(config ? PyObject_GetAttrString(config.get(), "_WARN_FAILURES") : nullptr);
    const int wanted = value ? PyObject_IsTrue(value.get()) : 0;
    PyErr_Clear();
    return wanted > 0;
}

// With config._WARN_FAILURES true, the caught failure (already fetched and
// normalised) also reaches the host as a RuntimeWarning naming the step and
// the exception: "clearmain: the failure result, because reading the request
// failed: KeyError: 'conditon'"; a refusal of the cleaning service is named
// after the step. False with the error set when the host turns the warning
// into an exception (a warnings filter "error").
bool warn_of_failure(PyObject* module, const char* stage, const std::string& refusal,
                     PyObject* error) {
    if (!warn_failures(module)) return true;
    Ref described(PyObject_Str(error));
    if (!described) {
        PyErr_Clear();
        described.reset(PyUnicode_FromString("?"));
        if (!described) return false;
    }
    Ref why(
        PyUnicode_DecodeUTF8(refusal.data(), static_cast<Py_ssize_t>(refusal.size()), "replace"));
    if (!why) return false;
    Ref message(
        PyUnicode_FromFormat("clearmain: the failure result, because %s failed%s%U%s: %s: %U",
                             stage, refusal.empty() ? "" : " (", why.get(),
                             refusal.empty() ? "" : ")", Py_TYPE(error)->tp_name, described.get()));
    if (!message) return false;
    std::string text;
    if (!py::utf8_of(message.get(), text)) return false;
    return PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) == 0;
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
