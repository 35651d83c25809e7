// The request and answer that our routes see, and the table that routes them;
// the transport (server.cpp) fills a Request from the wire and writes the
// Response back, so the routes know nothing of sockets.
#ifndef MSPCFIT_SERVICE_HTTP_H
#define MSPCFIT_SERVICE_HTTP_H

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mspcfit/service/deadline.h"

namespace mspcfit::service {

struct Request {
    std::string method;
    std::string path;  // percent-decoded, without the query
    // The query, form-decoded: "+" is a blank, %XX a byte. A key given twice
    // keeps both values, the first one first.
    std::multimap<std::string, std::string> params;
    // When the route's work is to stop (--request-deadline, or shutdown).
    Deadline deadline;
    // Why the target could not be read (a broken escape), or empty: the
    // router then answers 400 with it and runs no route.
    std::string refusal;
    // The body, for a route that takes one (Router::Post); else empty.
    std::string body;
    // The client's address as the transport saw it ("127.0.0.1", "::1").
    std::string client_address;

    bool has_param(const char* name) const { return params.count(name) != 0; }
    // The first value of `name`, or "" when the query lacks it.
    std::string get_param_value(const char* name) const;
};

// An answer body made piece by piece as the client takes it, so that an
// answer of many megabytes is never held whole, and a client that does not
// read holds one piece and what the source reads from.
class BodySource {
  public:
    virtual ~BodySource() = default;
    // Replaces *piece with the next piece of the body, about `piece_bytes`
    // long (a little more to end a row); returns true when the body ends with
    // it. Called from one thread at a time.
    virtual bool next_piece(std::string* piece, std::size_t piece_bytes) = 0;
    // Whether the last piece could not be made (the request's deadline, a
    // store failure): then it is not sent, and *status and *reason say why.
    // Before any piece went out the client gets that refusal; after, the
    // answer is cut off.
    virtual bool failed(int* /*status*/, std::string* /*reason*/) const { return false; }
};

struct Response {
    int status = -1;  // -1: the route set nothing; the router makes it 200
    std::string body;
    std::string content_type;
    // When set, the body comes from here instead of `body`.
    std::shared_ptr<BodySource> source;

    void set_content(std::string text, std::string type) {
        body = std::move(text);
        content_type = std::move(type);
    }
};

// Percent-decodes `text`: "%XX" is the byte XX (two hex digits, either
// case); with `plus_is_blank` a "+" is a blank, as in a form-encoded query.
// A "%" that starts no such escape ("%u00e9", "%4", a "%" at the end) is no
// text of the URL syntax: nothing is returned, and *broken (when given) is
// the offset of that "%" in `text`.
std::optional<std::string> decode_url(std::string_view text, bool plus_is_blank,
                                      std::size_t* broken = nullptr);

// Splits a query "k=v&k2=v2" at "&", each part at its first "=", and decodes
// both sides; empty parts and parts with an empty key are dropped. Nothing
// when a part holds a broken escape; then *reason (when given) names it.
std::optional<std::multimap<std::string, std::string>> parse_query(std::string_view query,
                                                                   std::string* reason = nullptr);

// The origin form "/path?query" of a request target: an absolute form
// "http://host:port/path?query" (RFC 9112 3.2.2, which a server must accept)
// without its scheme and authority ("http://h?q" is "/?q"); any other target
// as it stands.
std::string origin_form(std::string_view target);

// Fills method, path and params from a request target "/path?query" (or its
// absolute form). A target with a broken escape gets its `refusal` instead
// of params (and its path as it stands when the escape is in the path).
Request make_request(std::string method, std::string_view target);

using Handler = std::function<void(const Request&, Response&)>;

// Exact-path routes by method. A request with a refusal gets 400 with it; one
// that no route takes gets 404 "no route for METHOD PATH"; HEAD is served by the GET route (the
// transport leaves the body off).
class Router {
  public:
    void Get(std::string path, Handler handler);
    // A POST route whose request body (at most `max_body_bytes`) the
    // transport reads into Request::body; every other body is dropped.
    void Post(std::string path, Handler handler, std::size_t max_body_bytes);
    // The body bound of the route that takes `method` `path`, or 0 when
    // none takes a body.
    std::size_t body_limit(const std::string& method, const std::string& path) const;
    void dispatch(const Request& req, Response& res) const;

  private:
    struct BodyRoute {
        Handler handler;
        std::size_t max_body_bytes = 0;
    };
    std::map<std::string, Handler> get_routes_;
    std::map<std::string, BodyRoute> post_routes_;
};

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_HTTP_H
