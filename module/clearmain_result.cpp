// The fit and the result of `clearmain`: the document of the module's
// global `pca` with the service's two counts and "CleanOrNot" appended.
#include <utility>

#include "bindings.h"
#include "clearmain_steps.h"

namespace mspcfit::bindings::clearmain_steps {

using py::get_index;
using py::get_item;
using py::Ref;

namespace {

constexpr const char* kSourceFile = "clearmain_result.cpp";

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

}  // namespace

// The document of the module's global `pca` (the one bound now) with every
// "NaN" written as "-1"; `pca` is handed back for the result step.
bool fit_document(PyObject* module, PyObject* data, PyObject* percent, Ref& pca, Ref& document,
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

// The result text: the document with the service's two counts and
// "CleanOrNot" appended. On the host path the counts are read only now,
// after the fit.
PyObject* result_document(PyObject* module, PyObject* pca, PyObject* document, CleanedData& cleaned,
                          py::FailedStep& step) {
    if (!cleaned.before) {
        cleaned.before.reset(get_item(cleaned.content.get(), "BeforeCleanSamNum"));
        if (!cleaned.before) return CLEARMAIN_FAIL_NULL(step);
    }
    if (!cleaned.after) {
        cleaned.after.reset(get_item(cleaned.content.get(), "AfterCleanSamNum"));
        if (!cleaned.after) return CLEARMAIN_FAIL_NULL(step);
    }
    PyObject* text =
        appendable(module, pca, document)
            ? append_members_to_text(module, document, cleaned.before.get(), cleaned.after.get())
            : append_members_on_host(module, document, cleaned.before.get(), cleaned.after.get());
    if (text == nullptr) return CLEARMAIN_FAIL_NULL(step);
    return text;
}

}  // namespace mspcfit::bindings::clearmain_steps
