// Query decoding and routing, shared by every route of our service.
#include "mspcfit/service/http.h"

#include "mspcfit/json/hex_digit.h"
#include "mspcfit/service/answer.h"
#include "mspcfit/service/cleaning_text.h"

namespace mspcfit::service {
namespace {

// The refusal of `text` (the path or the query of a target) whose "%" at
// `at` starts no escape; it shows the "%" and the two characters that should
// have been hex digits, escaped as the log is.
std::string refuse_escape(const char* where, std::string_view text, std::size_t at) {
    return "malformed escape \"" + escape_for_log(text.substr(at, 3)) + "\" at byte " +
           std::to_string(at + 1) + " of the " + where +
           ": a \"%\" takes two hex digits (\"%25\" stands for \"%\" itself)";
}

}  // namespace

std::string Request::get_param_value(const char* name) const {
    const auto found = params.find(name);
    return found == params.end() ? std::string() : found->second;
}

std::optional<std::string> decode_url(std::string_view text, bool plus_is_blank,
                                      std::size_t* broken) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            const int high = i + 1 < text.size() ? json::hex_digit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? json::hex_digit(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                if (broken) *broken = i;
                return std::nullopt;
            }
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '+' && plus_is_blank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::multimap<std::string, std::string>> parse_query(std::string_view query,
                                                                   std::string* reason) {
    std::multimap<std::string, std::string> params;
    const std::string_view whole = query;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t equals = part.find('=');
        const std::string_view key = part.substr(0, equals);
        if (key.empty()) continue;
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
        std::size_t broken = 0;
        auto name = decode_url(key, true, &broken);
        const std::string_view failed = name ? value : key;
        auto text = name ? decode_url(value, true, &broken) : std::nullopt;
        if (!text) {
            const auto at = static_cast<std::size_t>(failed.data() - whole.data()) + broken;
            if (reason) *reason = refuse_escape("query", whole, at);
            return std::nullopt;
        }
        // emplace puts an equal key after those already there: the first value stays first.
        params.emplace(std::move(*name), std::move(*text));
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
    const std::string_view path = target.substr(0, question);
    std::size_t broken = 0;
    if (auto decoded = decode_url(path, false, &broken)) {
        req.path = std::move(*decoded);
    } else {
        req.path = std::string(path);
        req.refusal = refuse_escape("path", path, broken);
        return req;
    }
    if (question == std::string_view::npos) return req;
    if (auto params = parse_query(target.substr(question + 1), &req.refusal))
        req.params = std::move(*params);
    return req;
}

void Router::Get(std::string path, Handler handler) {
    get_routes_[std::move(path)] = std::move(handler);
}

void Router::Post(std::string path, Handler handler, std::size_t max_body_bytes) {
    post_routes_[std::move(path)] = BodyRoute{std::move(handler), max_body_bytes};
}

std::size_t Router::body_limit(const std::string& method, const std::string& path) const {
    if (method != "POST") return 0;
    const auto route = post_routes_.find(path);
    return route == post_routes_.end() ? 0 : route->second.max_body_bytes;
}

void Router::dispatch(const Request& req, Response& res) const {
    if (!req.refusal.empty()) {
        send_error(res, 400, req.refusal);
        return;
    }
    if (req.method == "POST") {
        const auto route = post_routes_.find(req.path);
        if (route != post_routes_.end()) {
            route->second.handler(req, res);
            if (res.status == -1) res.status = 200;
            return;
        }
    }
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
