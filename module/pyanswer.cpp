#include "pyanswer.h"

#include "mspcfit/history/answer.h"
#include "mspcfit/json/utf8.h"

namespace mspcfit::py {

bool declares_utf8(const std::string& charset) { return json::is_utf8_charset(charset); }

bool native_text(const http::HttpResult& answer, bool unwrap, std::string& text) {
    if (!history::decode_to_utf8(answer.body, answer.charset, text)) return false;
    if (unwrap) text = history::unwrap_answer(text);
    return true;
}

bool answer_text(const http::HttpResult& answer, bool unwrap, std::string& text) {
    if (native_text(answer, unwrap, text)) return true;
    const char* body = answer.body.data();
    const auto size = static_cast<Py_ssize_t>(answer.body.size());
    Ref decoded;
    if (!declares_utf8(answer.charset)) {
        decoded.reset(PyUnicode_Decode(body, size, answer.charset.c_str(), "replace"));
        if (!decoded && !PyErr_ExceptionMatches(PyExc_LookupError)) return false;
        PyErr_Clear();
    }
    if (!decoded) decoded.reset(PyUnicode_DecodeUTF8(body, size, "replace"));
    if (!decoded) return false;
    // A codec may produce lone surrogates, which the host's text keeps;
    // they travel to json_loads as themselves.
    Ref bytes(PyUnicode_AsEncodedString(decoded.get(), "utf-8", "surrogatepass"));
    if (!bytes) return false;
    text.assign(PyBytes_AS_STRING(bytes.get()),
                static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    if (unwrap) text = history::unwrap_answer(text);
    return true;
}

PyObject* json_loads(PyObject* module, std::string_view text) {
    Ref json(lookup_global(module, "json"));
    if (!json) return nullptr;
    Ref doc(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
    if (!doc) return nullptr;
    return PyObject_CallMethod(json.get(), "loads", "O", doc.get());
}

std::string reason_line(std::string_view text) {
    constexpr std::size_t kMaxReason = 200;
    std::size_t end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    if (end <= kMaxReason) return std::string(text.substr(0, end));
    std::size_t cut = kMaxReason;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

}  // namespace mspcfit::py
