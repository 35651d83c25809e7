#include "pyhttp.h"

#include <exception>
#include <new>

#include "mspcfit/history/answer.h"
#include "mspcfit/json/utf8.h"

namespace mspcfit::py {

namespace {

// The scheme and the host name of `url`; false when it has no "://".
bool scheme_and_host(const std::string& url, std::string& scheme, std::string& host) {
    const auto colon = url.find("://");
    if (colon == std::string::npos) return false;
    scheme = url.substr(0, colon);
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    const auto start = colon + 3;
    const auto end = url.find_first_of("/?#", start);
    host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto at = host.rfind('@');  // credentials are no part of the host
    if (at != std::string::npos) host.erase(0, at + 1);
    // The name without the port (an IPv6 literal without its brackets), in
    // lower case, as the host's URL parser gives it.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        const auto port = host.rfind(':');
        if (port != std::string::npos) host.resize(port);
    }
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return true;
}

// proxies[key] as UTF-8 when it is a non-empty text; `found` says whether.
bool proxy_entry(PyObject* proxies, const char* key, std::string& out, bool& found) {
    found = false;
    Ref name(PyUnicode_FromString(key));
    if (!name) return false;
    Ref value(PyObject_CallMethod(proxies, "get", "O", name.get()));
    if (!value) return false;
    if (value.get() == Py_None) return true;
    if (!printed_utf8(value.get(), out)) return false;
    found = !out.empty();
    return true;
}

// The host's own proxy decision for `url`, through urllib.request.
bool host_proxy(const std::string& url, http::Proxy& proxy) {
    proxy = http::Proxy{};
    std::string scheme;
    std::string host;
    if (!scheme_and_host(url, scheme, host)) return true;  // curl refuses the URL itself
    Ref urllib(PyImport_ImportModule("urllib.request"));
    if (!urllib) return false;
    Ref proxies(PyObject_CallMethod(urllib.get(), "getproxies", nullptr));
    if (!proxies) return false;
    std::string chosen;
    bool found = false;
    if (!proxy_entry(proxies.get(), scheme.c_str(), chosen, found)) return false;
    if (!found && !proxy_entry(proxies.get(), "all", chosen, found)) return false;
    if (!found) return true;
    Ref bypass(PyObject_CallMethod(urllib.get(), "proxy_bypass", "s", host.c_str()));
    if (!bypass) return false;
    const int straight = PyObject_IsTrue(bypass.get());
    if (straight < 0) return false;
    if (straight == 0) {
        proxy.use = true;
        proxy.url = chosen;
    }
    return true;
}

}  // namespace

bool request_options(PyObject* config, const std::string& url, http::RequestOptions& options) {
    return config_http_timeout(config, options.timeout_seconds) &&
           config_max_answer_bytes(config, options.max_body_bytes) &&
           host_proxy(url, options.proxy);
}

bool UnlockedExchange::keep_going() noexcept {
    if (locked_ || stashed_) return !stashed_;
    PyEval_RestoreThread(saved_);
    stashed_ = PyErr_CheckSignals() != 0;
    if (stashed_) {
        // Kept until the lock is taken back for good: the exchange ends first.
        stash_.take();
    }
    saved_ = PyEval_SaveThread();
    return !stashed_;
}

void UnlockedExchange::relock() {
    if (locked_) return;
    PyEval_RestoreThread(saved_);
    locked_ = true;
    if (!stashed_) return;
    stash_.put_back();
}

std::unique_ptr<http::HttpSession> open_session() {
    try {
        return std::make_unique<http::HttpSession>();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

bool exchange(http::HttpSession& session, const std::string& url, http::RequestOptions& options,
              http::HttpResult& answer, NativeReader* reader) {
    enum class Failure { none, memory, other } failure = Failure::none;
    std::string what;
    {
        UnlockedExchange unlocked;
        options.watch = &unlocked;
        // Nothing may leave this block by an exception: the lock must be
        // taken back first.
        try {
            session.get(url, options, answer);
            if (answer.ok() && reader != nullptr) reader->read(answer);
        } catch (const std::bad_alloc&) {
            failure = Failure::memory;
        } catch (const std::exception& error) {
            failure = Failure::other;
            what = error.what();
        }
    }
    options.watch = nullptr;
    // An interrupt ends the exchange with its exception set; one that came
    // in as the exchange ended is raised here, before the next step.
    if (answer.error == http::ErrorKind::interrupted && PyErr_Occurred()) return false;
    if (PyErr_CheckSignals() != 0) return false;
    if (failure == Failure::memory) return PyErr_NoMemory(), false;
    if (failure == Failure::other) {
        PyErr_SetString(PyExc_RuntimeError, what.empty() ? "the HTTP client failed" : what.c_str());
        return false;
    }
    return true;
}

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
