#include "pyrequest.h"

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

}  // namespace mspcfit::py
