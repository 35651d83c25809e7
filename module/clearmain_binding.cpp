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
// The request texts are built with the host's own operations (item access,
// str.split/replace, ==, str() of the descriptor lists) so that any request
// the host accepts gives the same texts. On the wire each parameter value is
// percent-encoded on its own: a "&", "#", "+" or "%" in a condition or a
// point name reaches the service as that character.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bindings.h"
#include "mspcfit/cleaning/cleaning_answer.h"
#include "mspcfit/cleaning/cleaning_request.h"
#include "mspcfit/history/http_client.h"
#include "pyhttp.h"

namespace mspcfit::bindings {

namespace {

using py::Ref;

constexpr const char* kSourceFile = "clearmain_binding.cpp";

// What json.dumps writes for [{"CleanOrNot": False}].
constexpr const char* kFailureResult = "[{\"CleanOrNot\": false}]";

// Marks the failing line and yields false, for the steps that answer a bool.
#define CLEARMAIN_FAIL(step) (MSPCFIT_FAIL(step), false)

// obj[key] with a text key: the host's item access.
PyObject* get_item(PyObject* object, const char* key) {
    Ref name(PyUnicode_FromString(key));
    if (!name) return nullptr;
    return PyObject_GetItem(object, name.get());
}

// obj[i]: the host's indexing with an int.
PyObject* get_index(PyObject* object, Py_ssize_t index) {
    Ref position(PyLong_FromSsize_t(index));
    if (!position) return nullptr;
    return PyObject_GetItem(object, position.get());
}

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

// What the first half hands the second.
struct CleaningRequest {
    Ref points;   // the request's point names, split at ","
    Ref percent;  // the component count for `pca`
    Ref config;   // the `config` module as read for the address
    std::string url;
};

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

// The first half: the request keys read in their order, the descriptors, the
// constraint and the address.
bool build_request(PyObject* module, PyObject* info, CleaningRequest& request,
                   py::FailedStep& step) {
    Ref train_data(get_item(info, "Train_Data"));
    if (!train_data) return CLEARMAIN_FAIL(step);

    // "=" is written for equality; ">=" and "<=" come out as they went in.
    Ref condition(get_item(info, "conditon"));
    if (!condition) return CLEARMAIN_FAIL(step);
    condition.reset(replace(condition.get(), "=", "=="));
    if (!condition) return CLEARMAIN_FAIL(step);
    condition.reset(replace(condition.get(), ">=", ">"));
    if (!condition) return CLEARMAIN_FAIL(step);
    condition.reset(replace(condition.get(), "<=", "<"));
    if (!condition) return CLEARMAIN_FAIL(step);

    Ref time_text(get_item(train_data.get(), "time"));
    if (!time_text) return CLEARMAIN_FAIL(step);
    Ref times(split(time_text.get(), ";"));
    if (!times) return CLEARMAIN_FAIL(step);
    Ref points_text(get_item(train_data.get(), "points"));
    if (!points_text) return CLEARMAIN_FAIL(step);
    request.points.reset(split(points_text.get(), ","));
    if (!request.points) return CLEARMAIN_FAIL(step);
    Ref interval(get_item(train_data.get(), "interval"));
    if (!interval) return CLEARMAIN_FAIL(step);

    long dcount = 4;
    if (!dcount_of(interval.get(), dcount)) return CLEARMAIN_FAIL(step);

    Ref dead_text(get_item(train_data.get(), "dead"));
    if (!dead_text) return CLEARMAIN_FAIL(step);
    Ref dead(split(dead_text.get(), ","));
    if (!dead) return CLEARMAIN_FAIL(step);
    Ref limit_text(get_item(train_data.get(), "limit"));
    if (!limit_text) return CLEARMAIN_FAIL(step);
    Ref limit(split(limit_text.get(), ","));
    if (!limit) return CLEARMAIN_FAIL(step);
    Ref uplow_text(get_item(train_data.get(), "uplow"));
    if (!uplow_text) return CLEARMAIN_FAIL(step);
    Ref uplower(split(uplow_text.get(), ";"));
    if (!uplower) return CLEARMAIN_FAIL(step);
    Ref hyper_para(get_item(info, "Hyper_para"));
    if (!hyper_para) return CLEARMAIN_FAIL(step);
    request.percent.reset(get_item(hyper_para.get(), "percent"));
    if (!request.percent) return CLEARMAIN_FAIL(step);

    Ref items_info(PyList_New(0));
    if (!items_info) return CLEARMAIN_FAIL(step);
    Ref constraint(PyUnicode_FromString(""));
    if (!constraint) return CLEARMAIN_FAIL(step);
    long count = 0;

    const Py_ssize_t point_count = PyObject_Length(request.points.get());
    if (point_count < 0) return CLEARMAIN_FAIL(step);
    for (Py_ssize_t i = 0; i < point_count; ++i) {
        Ref name(get_index(request.points.get(), i));
        if (!name) return CLEARMAIN_FAIL(step);
        Ref dead_flag(get_index(dead.get(), i));
        if (!dead_flag) return CLEARMAIN_FAIL(step);
        Ref descriptor(point_descriptor(name.get(), dead_flag.get()));
        if (!descriptor) return CLEARMAIN_FAIL(step);

        Ref limit_flag(get_index(limit.get(), i));
        if (!limit_flag) return CLEARMAIN_FAIL(step);
        const int apply = equals_text(limit_flag.get(), "1");
        if (apply < 0) return CLEARMAIN_FAIL(step);
        if (apply == 1) {
            Ref pair(get_index(uplower.get(), i));
            if (!pair) return CLEARMAIN_FAIL(step);
            Ref limits(split(pair.get(), ","));
            if (!limits) return CLEARMAIN_FAIL(step);
            bool applied = false;
            if (!add_range_constraint(module, name.get(), limits.get(), constraint, applied,
                                      step)) {
                return false;
            }
            if (applied) ++count;
        }
        if (PyList_Append(items_info.get(), descriptor.get()) != 0) return CLEARMAIN_FAIL(step);
    }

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
    if (!append_text(constraint, condition.get())) return CLEARMAIN_FAIL(step);
    if (!append_text(constraint, ")")) return CLEARMAIN_FAIL(step);

    Ref periods(PyList_New(0));
    if (!periods) return CLEARMAIN_FAIL(step);
    const Py_ssize_t span_count = PyObject_Length(times.get());
    if (span_count < 0) return CLEARMAIN_FAIL(step);
    for (Py_ssize_t i = 0; i < span_count; ++i) {
        Ref span(get_index(times.get(), i));
        if (!span) return CLEARMAIN_FAIL(step);
        Ref descriptor(span_descriptor(span.get()));
        if (!descriptor) return CLEARMAIN_FAIL(step);
        if (PyList_Append(periods.get(), descriptor.get()) != 0) return CLEARMAIN_FAIL(step);
    }

    constraint.reset(replace(constraint.get(), "\n", " "));
    if (!constraint) return CLEARMAIN_FAIL(step);

    cleaning::CleaningQuery query;
    query.dcount = dcount;
    if (!py::printed_utf8(items_info.get(), query.items_info)) return CLEARMAIN_FAIL(step);
    if (!py::printed_utf8(periods.get(), query.sampling_time_periods)) return CLEARMAIN_FAIL(step);
    if (!py::printed_utf8(constraint.get(), query.constraint)) return CLEARMAIN_FAIL(step);
    if (!py::printed_utf8(interval.get(), query.sampling_period)) return CLEARMAIN_FAIL(step);

    request.config.reset(py::lookup_global(module, "config"));
    if (!request.config) return CLEARMAIN_FAIL(step);
    std::string address_text;
    if (!py::config_address(request.config.get(), "_CLEAN_IP", address_text))
        return CLEARMAIN_FAIL(step);
    request.url = cleaning::cleaning_url(address_text, query);
    return true;
}

// The exchange and the native reading, done without the host's lock.
struct Exchange {
    http::HttpResult answer;
    cleaning::AnswerReading reading = cleaning::AnswerReading::needs_host;
    cleaning::CleanedAnswer cleaned;
    std::string failure;  // set when the client itself threw
};

bool is_utf8(const std::string& charset) {
    return charset.empty() || charset == "utf-8" || charset == "utf8";
}

void exchange_without_lock(const std::string& url, http::RequestOptions& options,
                           Exchange& exchange) {
    py::UnlockedExchange unlocked;  // a Ctrl-C ends the exchange
    options.watch = &unlocked;
    try {
        http::HttpSession session;
        session.get(url, options, exchange.answer);
        if (exchange.answer.ok() && is_utf8(exchange.answer.charset)) {
            exchange.reading =
                cleaning::read_cleaning_answer(exchange.answer.body, exchange.cleaned);
        }
    } catch (const std::exception& error) {
        exchange.failure = error.what();
        if (exchange.failure.empty()) exchange.failure = "the HTTP client failed";
    }
    options.watch = nullptr;
}

// The body as the host's text of the answer: the declared charset, else
// UTF-8; undecodable bytes replaced; an unknown charset read as UTF-8.
PyObject* answer_text(const http::HttpResult& answer) {
    const char* body = answer.body.data();
    const auto size = static_cast<Py_ssize_t>(answer.body.size());
    if (!is_utf8(answer.charset)) {
        PyObject* text = PyUnicode_Decode(body, size, answer.charset.c_str(), "replace");
        if (text != nullptr || !PyErr_ExceptionMatches(PyExc_LookupError)) return text;
        PyErr_Clear();
    }
    return PyUnicode_DecodeUTF8(body, size, "replace");
}

// json.loads(text) through the module's `json`.
PyObject* json_loads(PyObject* module, PyObject* text) {
    Ref json(py::lookup_global(module, "json"));
    if (!json) return nullptr;
    return PyObject_CallMethod(json.get(), "loads", "O", text);
}

PyObject* json_dumps(PyObject* module, PyObject* value) {
    Ref json(py::lookup_global(module, "json"));
    if (!json) return nullptr;
    return PyObject_CallMethod(json.get(), "dumps", "O", value);
}

// The cleaned data and the two counts as the host values of the answer.
struct CleanedData {
    Ref data;     // N x P sample matrix
    Ref before;   // "BeforeCleanSamNum", or NULL when `content` must be asked
    Ref after;    // "AfterCleanSamNum"
    Ref content;  // the parsed answer on the host path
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

// The status and the first line of an error answer's body, bounded.
std::string refusal_of(const http::HttpResult& answer) {
    constexpr std::size_t kMaxReason = 200;
    const std::string& body = answer.body;
    std::size_t end = std::min(body.find_first_of("\r\n"), body.size());
    std::string reason = body.substr(0, std::min(end, kMaxReason));
    if (end > kMaxReason) reason += "...";
    return "HTTP " + std::to_string(answer.status) + " from the cleaning service: " + reason;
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
    Py_buffer view;
    if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
        return nullptr;
    }
    const bool fits = view.len == static_cast<Py_ssize_t>(count) * itemsize;
    if (fits && !cleaned.integral) {
        std::memcpy(view.buf, cleaned.reals.data(), count * sizeof(double));
    } else if (fits && itemsize == 8) {
        std::memcpy(view.buf, cleaned.integers.data(), count * sizeof(std::int64_t));
    } else if (fits) {  // a 32-bit default integer, which every value fits
        auto* out = static_cast<std::int32_t*>(view.buf);
        for (std::int64_t value : cleaned.integers) *out++ = static_cast<std::int32_t>(value);
    }
    PyBuffer_Release(&view);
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
    return json_loads(module, text.get());
}

// The host path for every answer that is not the common one: json.loads of
// the text and np.array of the elements of "ClearData", transposed.
bool read_on_host(PyObject* module, const http::HttpResult& answer, CleanedData& out) {
    Ref text(answer_text(answer));
    if (!text) return false;
    out.content.reset(json_loads(module, text.get()));
    if (!out.content) return false;
    Ref series(get_item(out.content.get(), "ClearData"));
    if (!series) return false;
    Ref elements(PySequence_List(series.get()));
    if (!elements) return false;
    Ref np(py::lookup_global(module, "np"));
    if (!np) return false;
    Ref array(PyObject_CallMethod(np.get(), "array", "O", elements.get()));
    if (!array) return false;
    out.data.reset(PyObject_GetAttrString(array.get(), "T"));
    return static_cast<bool>(out.data);
}

// Steps 1 to 3 of the second half: the GET, the answer, the matrix.
bool fetch_cleaned_data(PyObject* module, const CleaningRequest& request, CleanedData& out,
                        py::FailedStep& step) {
    http::RequestOptions options;
    if (!py::request_options(request.config.get(), request.url, options))
        return CLEARMAIN_FAIL(step);

    Exchange exchange;
    exchange_without_lock(request.url, options, exchange);
    // An interrupt ends the exchange with its KeyboardInterrupt set; one that
    // arrived as the exchange ended is raised here, not at some later step.
    if (exchange.answer.error == http::ErrorKind::interrupted) return CLEARMAIN_FAIL(step);
    if (PyErr_CheckSignals() != 0) return CLEARMAIN_FAIL(step);
    if (!exchange.failure.empty()) {
        PyErr_SetString(PyExc_RuntimeError, exchange.failure.c_str());
        return CLEARMAIN_FAIL(step);
    }
    if (!exchange.answer.ok()) {
        PyErr_Format(PyExc_ConnectionError, "the cleaning service gave no answer: %s",
                     exchange.answer.error_message.c_str());
        return CLEARMAIN_FAIL(step);
    }
    if (exchange.answer.status >= 400) out.refusal = refusal_of(exchange.answer);
    if (exchange.reading == cleaning::AnswerReading::needs_host) {
        if (!read_on_host(module, exchange.answer, out)) return CLEARMAIN_FAIL(step);
        return true;
    }
    // The counts are host values from here, read before any oversampling or
    // fit as the host's reader of the whole answer would have read them.
    out.before.reset(count_of(module, exchange.cleaned.before_count));
    if (!out.before) return CLEARMAIN_FAIL(step);
    out.after.reset(count_of(module, exchange.cleaned.after_count));
    if (!out.after) return CLEARMAIN_FAIL(step);
    out.data.reset(matrix_of(module, exchange.cleaned));
    if (!out.data) return CLEARMAIN_FAIL(step);
    return true;
}

// Steps 4 and 5: `smote` when the request asks for it. A missing "smote"
// (the host's KeyError, and only that) means no oversampling.
bool oversample(PyObject* module, PyObject* info, PyObject* points, Ref& data,
                py::FailedStep& step) {
    Ref smote_data(get_item(info, "smote"));
    if (!smote_data) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return CLEARMAIN_FAIL(step);
        PyErr_Clear();
        smote_data = Ref::borrow(Py_False);
    }
    const int wanted = PyObject_IsTrue(smote_data.get());
    if (wanted < 0) return CLEARMAIN_FAIL(step);
    if (wanted == 0) return true;

    Ref smote_index(PyList_New(0));
    if (!smote_index) return CLEARMAIN_FAIL(step);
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
        if (PyList_Append(smote_index.get(), position.get()) != 0) return CLEARMAIN_FAIL(step);
    }
    if (PyErr_Occurred()) return CLEARMAIN_FAIL(step);

    Ref smote_num(PyList_New(0));
    if (!smote_num) return CLEARMAIN_FAIL(step);
    entries.reset(get_item(info, "smote_config"));  // read again
    if (!entries) return CLEARMAIN_FAIL(step);
    walk.reset(PyObject_GetIter(entries.get()));
    if (!walk) return CLEARMAIN_FAIL(step);
    while (Ref entry{PyIter_Next(walk.get())}) {
        Ref number(get_item(entry.get(), "break_point_num"));
        if (!number) return CLEARMAIN_FAIL(step);
        if (PyList_Append(smote_num.get(), number.get()) != 0) return CLEARMAIN_FAIL(step);
    }
    if (PyErr_Occurred()) return CLEARMAIN_FAIL(step);

    Ref smote(py::lookup_global(module, "smote"));
    if (!smote) return CLEARMAIN_FAIL(step);
    Ref oversampled(py::call(smote.get(), data.get(), smote_index.get(), smote_num.get()));
    if (!oversampled) return CLEARMAIN_FAIL(step);
    data = std::move(oversampled);
    return true;
}

bool is_own_pca(PyObject* module, PyObject* pca) {
    if (!PyCFunction_Check(pca) || PyCFunction_GET_SELF(pca) != module) return false;
    const auto own = reinterpret_cast<void (*)(void)>(&bindings::pca);
    return reinterpret_cast<void (*)(void)>(PyCFunction_GET_FUNCTION(pca)) == own;
}

// The document of the module's own `pca` is already in json.dumps form, so
// the three members can follow its last member directly.
PyObject* append_members_to_text(PyObject* module, PyObject* document, PyObject* before,
                                 PyObject* after) {
    Ref before_text(json_dumps(module, before));
    if (!before_text) return nullptr;
    Ref after_text(json_dumps(module, after));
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

// A document of the module's own `pca`: an exact text "{...}" with members.
bool appendable(PyObject* module, PyObject* pca, PyObject* document) {
    if (!is_own_pca(module, pca) || !PyUnicode_CheckExact(document)) return false;
    const Py_ssize_t length = PyUnicode_GetLength(document);
    return length > 2 && PyUnicode_ReadChar(document, 0) == '{' &&
           PyUnicode_ReadChar(document, length - 1) == '}';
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
    Ref pca(py::lookup_global(module, "pca"));
    if (!pca) return MSPCFIT_FAIL(step);
    Ref document(py::call(pca.get(), cleaned.data.get(), request.percent.get()));
    if (!document) return MSPCFIT_FAIL(step);
    document.reset(replace(document.get(), "NaN", "-1"));
    if (!document) return MSPCFIT_FAIL(step);

    // On the host path the counts are read only now, after the fit.
    stage = "the result document";
    if (!cleaned.before) {
        cleaned.before.reset(get_item(cleaned.content.get(), "BeforeCleanSamNum"));
        if (!cleaned.before) return MSPCFIT_FAIL(step);
    }
    if (!cleaned.after) {
        cleaned.after.reset(get_item(cleaned.content.get(), "AfterCleanSamNum"));
        if (!cleaned.after) return MSPCFIT_FAIL(step);
    }

    if (appendable(module, pca.get(), document.get())) {
        PyObject* text = append_members_to_text(module, document.get(), cleaned.before.get(),
                                                cleaned.after.get());
        if (text == nullptr) return MSPCFIT_FAIL(step);
        return text;
    }
    // Any other `pca` (one the host bound): its answer is read and written
    // again by the host's json, as the host would.
    Ref result(json_loads(module, document.get()));
    if (!result) return MSPCFIT_FAIL(step);
    Ref key(PyUnicode_FromString("BeforeCleanSamNum"));
    if (!key || PyObject_SetItem(result.get(), key.get(), cleaned.before.get()) != 0) {
        return MSPCFIT_FAIL(step);
    }
    key.reset(PyUnicode_FromString("AfterCleanSamNum"));
    if (!key || PyObject_SetItem(result.get(), key.get(), cleaned.after.get()) != 0) {
        return MSPCFIT_FAIL(step);
    }
    key.reset(PyUnicode_FromString("CleanOrNot"));
    if (!key || PyObject_SetItem(result.get(), key.get(), Py_True) != 0) {
        return MSPCFIT_FAIL(step);
    }
    PyObject* text = json_dumps(module, result.get());
    if (text == nullptr) return MSPCFIT_FAIL(step);
    return text;
}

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
        PyObject* raw_type = nullptr;
        PyObject* raw_value = nullptr;
        PyObject* raw_traceback = nullptr;
        PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
        PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
        Ref type(raw_type);
        Ref value(raw_value);
        Ref traceback(raw_traceback);
        if (!warn_of_failure(module, stage, refusal, value.get())) {
            step.add_frame("mspcfit.clearmain");
            return nullptr;
        }
        return PyUnicode_FromString(kFailureResult);
    }
    step.add_frame("mspcfit.clearmain");
    return nullptr;
}

}  // namespace mspcfit::bindings
