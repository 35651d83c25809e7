// The first half of `clearmain`: the request keys, the point descriptors
// with their range constraints, the constraint, the span descriptors and the
// address of the cleaning request.
#include <string>
#include <utility>

#include "clearmain_steps.h"
#include "mspcfit/cleaning/cleaning_request.h"

namespace mspcfit::bindings::clearmain_steps {

using py::get_index;
using py::get_item;
using py::Ref;

namespace {

constexpr const char* kSourceFile = "clearmain_request.cpp";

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
    for (const cleaning::DCountChoice& choice : cleaning::kDCountChoices) {
        const int match = equals_int(interval, choice.interval_ms);
        if (match < 0) return false;
        if (match == 1) {
            dcount = choice.dcount;
            return true;
        }
    }
    dcount = cleaning::kDCountOtherwise;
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

}  // namespace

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

}  // namespace mspcfit::bindings::clearmain_steps
