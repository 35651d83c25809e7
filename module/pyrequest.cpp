#include "pyrequest.h"

namespace mspcfit::py {

namespace {

// The scheme of `url` in lower case; false when it has no "://".
bool scheme_of(const std::string& url, std::string& scheme) {
    const auto colon = url.find("://");
    if (colon == std::string::npos) return false;
    scheme = url.substr(0, colon);
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return true;
}

// requests.utils.should_bypass_proxies(url, None) through the module's
// `requests` global: the no_proxy setting read as requests reads it
// (names, domain suffixes, "*", IPv4 addresses and networks, "host:port"),
// then the host's proxy_bypass.
bool requests_bypass(PyObject* module, const std::string& url, bool& straight) {
    Ref requests(lookup_global(module, "requests"));
    if (!requests) return false;
    Ref utils(PyObject_GetAttrString(requests.get(), "utils"));
    if (!utils) return false;
    Ref text(PyUnicode_DecodeUTF8(url.data(), static_cast<Py_ssize_t>(url.size()), "replace"));
    if (!text) return false;
    Ref bypass(
        PyObject_CallMethod(utils.get(), "should_bypass_proxies", "OO", text.get(), Py_None));
    if (!bypass) return false;
    const int yes = PyObject_IsTrue(bypass.get());
    if (yes < 0) return false;
    straight = yes != 0;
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

// The proxy requests takes for `url`: getproxies() of the host's
// urllib.request for the URL's scheme (else "all"), unless requests says to
// go straight (requests_bypass).
bool host_proxy(PyObject* module, const std::string& url, http::Proxy& proxy) {
    proxy = http::Proxy{};
    std::string scheme;
    if (!scheme_of(url, scheme)) return true;  // curl refuses the URL itself
    Ref urllib(PyImport_ImportModule("urllib.request"));
    if (!urllib) return false;
    Ref proxies(PyObject_CallMethod(urllib.get(), "getproxies", nullptr));
    if (!proxies) return false;
    std::string chosen;
    bool found = false;
    if (!proxy_entry(proxies.get(), scheme.c_str(), chosen, found)) return false;
    if (!found && !proxy_entry(proxies.get(), "all", chosen, found)) return false;
    if (!found) return true;
    bool straight = false;
    if (!requests_bypass(module, url, straight)) return false;
    if (!straight) {
        proxy.use = true;
        proxy.url = chosen;
    }
    return true;
}

}  // namespace

bool request_options(PyObject* module, PyObject* config, const std::string& url,
                     http::RequestOptions& options) {
    return config_http_timeout(config, options.timeout_seconds) &&
           config_max_answer_bytes(config, options.max_body_bytes) &&
           host_proxy(module, url, options.proxy);
}

}  // namespace mspcfit::py
