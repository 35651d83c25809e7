// The HTTP exchange of the module's clients: one blocking GET at a time over
// libcurl, and the two URL encoders the query strings need.
//
// Nothing here touches the host interpreter, so a caller may release the
// host's lock around `HttpSession::get`.
#ifndef MSPCFIT_HISTORY_HTTP_CLIENT_H
#define MSPCFIT_HISTORY_HTTP_CLIENT_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mspcfit::http {

// How an exchange ended before an answer was read.
enum class ErrorKind {
    none,         // an answer arrived (whatever its status)
    connect,      // the peer could not be reached: refused, unresolvable, unreachable
    timeout,      // connecting, or one wait for data, took longer than the time-out
    interrupted,  // the transfer's watch asked to stop (a signal arrived, say)
    too_large,    // the body grew beyond `RequestOptions::max_body_bytes`
    bad_header,   // the answer's head cannot be trusted (two different Content-Lengths)
    other,        // any other transport failure (reset, malformed answer, too many redirects, ...)
};

struct HttpResult {
    ErrorKind error = ErrorKind::none;
    std::string error_message;  // what went wrong when `error` is not none
    long status = 0;            // the HTTP status of the last answer (after redirects)
    std::string body;           // the body bytes as received
    std::string charset;        // the charset the answer declared, lower case; empty when none
    std::string effective_url;  // the address that gave the answer (after redirects)

    // True when an answer arrived, whatever its status (a 404 included).
    bool answered() const { return error == ErrorKind::none; }
};

// Where a request goes. The caller decides; libcurl's own reading of the
// proxy variables of the environment is always switched off.
struct Proxy {
    bool use = false;  // false: straight to the host of the URL
    std::string url;   // the proxy when `use` ("host:port" or "http://host:port")
};

// Looks at a running transfer from outside libcurl, between its steps, about
// every `kWatchIntervalMs` (also while nothing arrives).
class TransferWatch {
  public:
    static constexpr int kWatchIntervalMs = 100;

    virtual ~TransferWatch() = default;
    // False ends the transfer at once with ErrorKind::interrupted.
    virtual bool keep_going() noexcept = 0;
};

struct RequestOptions {
    std::vector<std::string> headers;  // extra header lines "Name: value"
    // Bounds connecting and every wait for data on its own (the time since
    // the connection was made or since the last bytes arrived), not the whole
    // transfer: an answer that streams steadily is never cut. <= 0 or
    // infinite: no time-out.
    double timeout_seconds = 0;
    std::size_t max_body_bytes = 0;  // 0: no bound on the body
    Proxy proxy;
    TransferWatch* watch = nullptr;  // not owned; may be null
};

// One curl easy handle. The requests of one session are strictly sequential
// (a session is not shared between threads), and every request opens a fresh
// connection that is closed when its answer is in: a reused connection would
// wait on the delayed acknowledgement of a peer that writes head and body in
// two segments without TCP_NODELAY (40 ms a request on Linux). Redirects are
// followed for http and https only, at most `kMaxRedirects` times.
class HttpSession {
  public:
    static constexpr long kMaxRedirects = 5;

    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Sends one GET to `url` and waits for the whole answer, into `result`,
    // whose body buffer keeps its capacity from one answer to the next.
    // Throws std::bad_alloc when the body does not fit in memory. An
    // address, proxy or header line holding a NUL byte, or an address that
    // libcurl refuses (longer than it takes), is never sent: `result` then
    // says ErrorKind::other.
    void get(const std::string& url, const RequestOptions& options, HttpResult& result);

  private:
    void* handle_;  // CURL*, kept opaque so that users need no curl header
    void* multi_;   // CURLM*, which runs the transfer step by step
};

// application/x-www-form-urlencoded form of UTF-8 text: the unreserved
// characters A-Z a-z 0-9 - . _ ~ as they are, a blank as "+", every other byte
// as %XX (upper-case hex).
std::string form_encode(std::string_view utf8);

// Percent-encoding of UTF-8 text for a URL component: like `form_encode` but a
// blank becomes %20.
std::string percent_encode(std::string_view utf8);

}  // namespace mspcfit::http

#endif  // MSPCFIT_HISTORY_HTTP_CLIENT_H
