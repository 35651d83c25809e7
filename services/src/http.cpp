// Query decoding and routing, shared by every route of our service.
#include "mspcfit/service/http.h"

#include "mspcfit/service/answer.h"

namespace mspcfit::service {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of `count` hex digits at text[at], or -1 when any is missing.
long hex_value(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return -1;
    long value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int digit = hex_digit(text[at + i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace

std::string Request::get_param_value(const char* name) const {
    const auto found = params.find(name);
    return found == params.end() ? std::string() : found->second;
}

std::string decode_url(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            const long byte = hex_value(text, i + 1, 2);
            if (byte >= 0) {
                out += static_cast<char>(byte);
                i += 2;
                continue;
            }
        } else if (c == '+' && plus_is_blank) {
            out += ' ';
            continue;
        }
        out += c;
    }
    return out;
}

std::multimap<std::string, std::string> parse_query(std::string_view query) {
    std::multimap<std::string, std::string> params;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t equals = part.find('=');
        const std::string_view key = part.substr(0, equals);
        if (key.empty()) continue;
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
        // emplace puts an equal key after those already there: the first value stays first.
        params.emplace(decode_url(key, true), decode_url(value, true));
    }
    return params;
}

std::string origin_form(std::string_view target) {
    const std::size_t colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::string(target);
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = target[i];
        const bool scheme =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
            (i != 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!scheme) return std::string(target);
    }
    const std::string_view rest = target.substr(colon + 3);
    const std::size_t path = rest.find_first_of("/?");
    if (path == std::string_view::npos) return "/";
    return (rest[path] == '/' ? "" : "/") + std::string(rest.substr(path));
}

Request make_request(std::string method, std::string_view target) {
    const std::string origin = origin_form(target);
    target = origin;
    Request req;
    req.method = std::move(method);
    const std::size_t question = target.find('?');
    req.path = decode_url(target.substr(0, question), false);
    if (question != std::string_view::npos) req.params = parse_query(target.substr(question + 1));
    return req;
}

void Router::Get(std::string path, Handler handler) {
    get_routes_[std::move(path)] = std::move(handler);
}

void Router::dispatch(const Request& req, Response& res) const {
    if (req.method == "GET" || req.method == "HEAD") {
        const auto route = get_routes_.find(req.path);
        if (route != get_routes_.end()) {
            route->second(req, res);
            if (res.status == -1) res.status = 200;
            return;
        }
    }
    send_error(res, 404, "no route for " + req.method + " " + req.path);
}

}  // namespace mspcfit::service
