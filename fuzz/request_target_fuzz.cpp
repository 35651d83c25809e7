// The request target as the service reads it: origin_form (which takes an
// absolute form "http://host:port/path?query" as its path and query) and the
// path and query parameters of make_request, on any bytes without a fault.
// A target already in origin form ("/...") stands as it is; the same target
// behind a scheme and an authority reads to the same path and parameters;
// what origin_form makes is never longer than the target and reads to itself.
// The one URL decoder the server runs (decode_url) refuses exactly the texts
// with a "%" that two hex digits do not follow, at the first such "%"; what
// it decodes is never longer, and every byte written "%XX" reads back.
#include <cctype>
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
    FUZZ_CHECK(ra.refusal == rb.refusal, what);
}

// The offset of the first "%" that two hex digits do not follow, or npos.
std::size_t first_broken_escape(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        const bool escape = i + 2 < text.size() &&
                            std::isxdigit(static_cast<unsigned char>(text[i + 1])) != 0 &&
                            std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0;
        if (!escape) return i;
        i += 2;
    }
    return std::string_view::npos;
}

void check_decoder(std::string_view text) {
    for (const bool plus_is_blank : {true, false}) {
        std::size_t broken = 0;
        const auto decoded = svc::decode_url(text, plus_is_blank, &broken);
        const std::size_t expected = first_broken_escape(text);
        FUZZ_CHECK(decoded.has_value() == (expected == std::string_view::npos),
                   "refused exactly when a \"%\" starts no escape");
        if (!decoded) {
            FUZZ_CHECK(broken == expected, "the refusal names the first broken escape");
            continue;
        }
        FUZZ_CHECK(decoded->size() <= text.size(), "decoding never grows the text");
        if (text.find('%') == std::string_view::npos &&
            (!plus_is_blank || text.find('+') == std::string_view::npos))
            FUZZ_CHECK(*decoded == text, "a text without escapes decodes to itself");
    }
    static const char kHex[] = "0123456789abcdef";
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        encoded += {'%', kHex[byte >> 4], kHex[byte & 15]};
    }
    const auto back = svc::decode_url(encoded, true);
    FUZZ_CHECK(back && *back == text, "every byte written %XX reads back");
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

    check_decoder(target);
    const svc::Request request = svc::make_request("GET", target);
    for (const auto& param : request.params)
        FUZZ_CHECK(!param.first.empty(), "every parameter has a name");
    FUZZ_CHECK(request.refusal.empty() || request.params.empty(), "a refused target has no params");
    if (origin.find('%') == std::string::npos)
        FUZZ_CHECK(request.refusal.empty(), "a target without a \"%\" is never refused");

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
