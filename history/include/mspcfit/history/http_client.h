// The HTTP exchange of the module's clients: one blocking GET at a time over
// libcurl, and the two URL encoders the query strings need.
//
// Nothing here touches the host interpreter, so a caller may release the
// host's lock around `HttpSession::get`.
#ifndef MSPCFIT_HISTORY_HTTP_CLIENT_H
#define MSPCFIT_HISTORY_HTTP_CLIENT_H

#include <string>
#include <string_view>
#include <vector>

namespace mspcfit::http {

// How an exchange ended before an answer was read.
enum class ErrorKind {
    none,     // an answer arrived (whatever its status)
    connect,  // the peer could not be reached: refused, unresolvable, unreachable
    timeout,  // the time-out of the request ran out
    other,    // any other transport failure (reset, malformed answer, too many redirects, ...)
};

struct HttpResult {
    ErrorKind error = ErrorKind::none;
    std::string error_message;  // curl's own text when `error` is not none
    long status = 0;            // the HTTP status of the last answer (after redirects)
    std::string body;           // the body bytes as received
    std::string charset;        // the charset the answer declared, lower case; empty when none
    std::string effective_url;  // the address that gave the answer (after redirects)

    bool ok() const { return error == ErrorKind::none; }
};

// Initialises libcurl's global state once per process; safe to call from any
// thread, any number of times. `HttpSession` calls it itself.
void ensure_curl_initialised();

// One curl easy handle. The requests of one session are strictly sequential
// (a session is not shared between threads) and reuse the connection when the
// peer keeps it open. Redirects are followed for http and https only, at most
// `kMaxRedirects` times.
class HttpSession {
  public:
    static constexpr long kMaxRedirects = 5;

    HttpSession();
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Sends one GET to `url` with the extra header lines `headers`
    // ("Name: value") and waits for the whole answer. `timeout_seconds` bounds
    // the whole exchange, connection included; <= 0 or infinite means no time-out.
    // Throws std::bad_alloc when the body does not fit in memory.
    HttpResult get(const std::string& url, const std::vector<std::string>& headers,
                   double timeout_seconds);

    // The same exchange into `result`, whose body buffer keeps its capacity
    // from one answer to the next.
    void get(const std::string& url, const std::vector<std::string>& headers,
             double timeout_seconds, HttpResult& result);

  private:
    void* handle_;  // CURL*, kept opaque so that users need no curl header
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
