// The request target as the service reads it: origin_form (which takes an
// absolute form "http://host:port/path?query" as its path and query) and the
// path and query parameters of make_request, on any bytes without a fault.
// A target already in origin form ("/...") stands as it is; the same target
// behind a scheme and an authority reads to the same path and parameters;
// what origin_form makes is never longer than the target and reads to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "mspcfit/service/http.h"

namespace {

namespace svc = mspcfit::service;

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Whether two targets read to the same path and parameters.
void check_same_request(std::string_view a, std::string_view b, const char* what) {
    const svc::Request ra = svc::make_request("GET", a);
    const svc::Request rb = svc::make_request("GET", b);
    FUZZ_CHECK(ra.path == rb.path, what);
    FUZZ_CHECK(ra.params == rb.params, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);

    const std::string origin = svc::origin_form(target);
    if (origin != target) {
        FUZZ_CHECK(target.find("://") != std::string_view::npos, "only an absolute form changes");
        FUZZ_CHECK(!origin.empty() && origin[0] == '/', "an absolute form becomes a path");
        FUZZ_CHECK(origin.size() <= target.size(), "the origin form is never longer");
        // The path and query are the end of the target ("/" put before a
        // bare query or nothing).
        const std::string_view made(origin);
        FUZZ_CHECK(ends_with(target, made) || ends_with(target, made.substr(1)),
                   "the path and query are the target's own");
    }
    FUZZ_CHECK(svc::origin_form(origin) == origin, "an origin form stands as it is");

    for (const auto& param : svc::make_request("GET", target).params)
        FUZZ_CHECK(!param.first.empty(), "every parameter has a name");

    // The input as the path and query of an origin form, then of absolute
    // forms: an authority holds no "/" or "?", so the path starts at the
    // first of them.
    const std::string path = "/" + std::string(target);
    FUZZ_CHECK(svc::origin_form(path) == path, "an origin form stands as it is");
    check_same_request(path, "http://127.0.0.1:9000" + path, "an absolute form with a port");
    check_same_request(path, "HTTP://user@host" + path, "an absolute form with a user");
    if (!target.empty() && target[0] == '?')
        check_same_request(path, "http://host" + std::string(target), "a query after the host");
    return 0;
}
