#include "mspcfit/history/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace mspcfit::http {

namespace {

std::once_flag curl_once;

using Clock = std::chrono::steady_clock;

// What the callbacks of one exchange share with the loop that runs it.
struct BodySink {
    CURL* curl;
    std::string* body;
    std::size_t max_bytes;         // 0: no bound
    Clock::time_point last_bytes;  // when bytes last arrived (head or body)
    bool out_of_memory = false;
    bool too_large = false;
    // The Content-Length of the answer being read (digits, no leading
    // zeros), empty until one is seen, and the value that disagreed with it.
    std::string length;
    std::string conflicting_length;
};

// Room reserved up front for a declared Content-Length, at most this much;
// a longer body grows the buffer as it comes.
constexpr curl_off_t kMaxReserve = curl_off_t{64} << 20;

size_t append_body(char* data, size_t size, size_t count, void* target) noexcept {
    auto* sink = static_cast<BodySink*>(target);
    const size_t bytes = size * count;
    sink->last_bytes = Clock::now();
    if (sink->max_bytes != 0 && bytes > sink->max_bytes - sink->body->size()) {
        sink->too_large = true;
        return 0;  // curl ends the exchange with a write error
    }
    try {
        if (sink->body->empty()) {
            curl_off_t declared = -1;
            if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) ==
                    CURLE_OK &&
                declared > 0) {
                if (sink->max_bytes != 0 && static_cast<std::size_t>(declared) > sink->max_bytes) {
                    sink->too_large = true;  // no need to wait for the bytes
                    return 0;
                }
                sink->body->reserve(static_cast<size_t>(std::min(declared, kMaxReserve)));
            }
        }
        sink->body->append(data, bytes);
    } catch (const std::bad_alloc&) {
        sink->out_of_memory = true;
        return 0;  // curl ends the exchange with a write error
    }
    return bytes;
}

bool starts_with_lower(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
    }
    return true;
}

// Compares the values of one Content-Length line ("17" or "17, 17") with
// the length seen so far in this answer; false when one of them differs.
// What is not a decimal number is left to curl.
bool lengths_agree(std::string_view values, BodySink& sink) {
    std::size_t at = 0;
    while (at <= values.size()) {
        std::size_t end = values.find(',', at);
        if (end == std::string_view::npos) end = values.size();
        std::string_view value = values.substr(at, end - at);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())) != 0)
            value.remove_suffix(1);
        const bool number = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        if (number) {
            while (value.size() > 1 && value.front() == '0') value.remove_prefix(1);
            if (sink.length.empty()) {
                sink.length = std::string(value);
            } else if (value != sink.length) {
                sink.conflicting_length = std::string(value);
                return false;
            }
        }
        at = end + 1;
    }
    return true;
}

// Head lines count as arrivals for the inactivity clock. Of their content
// only the Content-Length is looked at: an answer that declares two
// different lengths has no length one could trust (RFC 9112, 6.3), and is
// ended here. Every status line starts a new answer (a redirect, a 1xx).
size_t note_head(char* data, size_t size, size_t count, void* target) noexcept {
    auto* sink = static_cast<BodySink*>(target);
    sink->last_bytes = Clock::now();
    const std::string_view line(data, size * count);
    if (starts_with_lower(line, "http/")) {
        sink->length.clear();
    } else if (starts_with_lower(line, "content-length:") &&
               !lengths_agree(line.substr(15), *sink)) {
        return 0;  // curl ends the exchange with a write error
    }
    return size * count;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The charset parameter of a Content-Type value, lower case, quotes removed;
// empty when there is none.
std::string charset_of(const char* content_type) {
    if (content_type == nullptr) return {};
    const std::string value = lower(content_type);
    const auto at = value.find("charset=");
    if (at == std::string::npos) return {};
    std::string charset = value.substr(at + 8);
    const auto end = charset.find_first_of(";, \t");
    if (end != std::string::npos) charset.resize(end);
    if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"') {
        charset = charset.substr(1, charset.size() - 2);
    }
    return charset;
}

ErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return ErrorKind::none;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return ErrorKind::connect;
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::timeout;
        default:
            return ErrorKind::other;
    }
}

// Fills the option that are the same for every request of a session.
void set_fixed_options(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM: safe in threaded hosts
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, HttpSession::kMaxRedirects);
#if LIBCURL_VERSION_NUM >= 0x075500  // 7.85.0 replaced the bit masks by text lists
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS,
                     static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, note_head);
    // A fresh connection for every request, closed after its answer.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
}

// Seconds as whole milliseconds for curl, at least 1; 0 for no bound.
// Capped at about 24 days, the most a long of milliseconds holds everywhere.
long bound_ms(double seconds) {
    if (!(seconds > 0) || !std::isfinite(seconds)) return 0;
    const double ms = std::min(std::ceil(seconds * 1000.0), 2.0e9);
    return std::max(1L, static_cast<long>(ms));
}

// The proxy decision, handed to curl explicitly: "" disables curl's reading
// of the environment; an empty no-proxy list keeps curl from overruling the
// decision with the environment's no_proxy.
void set_proxy(CURL* curl, const Proxy& proxy) {
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.use ? proxy.url.c_str() : "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.use ? "" : "*");
}

// Waits at most `ms` for the transfer's sockets or timers.
CURLMcode wait_for_activity(CURLM* multi, int ms) {
#if LIBCURL_VERSION_NUM >= 0x074200  // curl_multi_poll came with 7.66.0
    return curl_multi_poll(multi, nullptr, 0, ms, nullptr);
#else
    int descriptors = 0;
    const CURLMcode code = curl_multi_wait(multi, nullptr, 0, ms, &descriptors);
    // Without descriptors the older call returns at once: do not spin.
    if (code == CURLM_OK && descriptors == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
    }
    return code;
#endif
}

// How the loop of `run_transfer` ended when curl did not end it itself.
struct LoopEnd {
    ErrorKind kind = ErrorKind::none;
    std::string message;
};

// Runs the transfer of `curl` to its end step by step, so that the watch can
// look in and the inactivity bound is kept to the millisecond. Returns curl's
// result, or CURLE_OK with `end.kind` set when the loop stopped it.
CURLcode run_transfer(CURLM* multi, CURL* curl, BodySink& sink, long inactivity_ms,
                      TransferWatch* watch, LoopEnd& end) {
    const auto started = Clock::now();
    sink.last_bytes = started;
    curl_off_t connected_us = 0;  // curl's connect time as last seen
    auto last_watch = started;
    const auto inactivity = std::chrono::milliseconds(inactivity_ms);
    const auto watch_interval = std::chrono::milliseconds(TransferWatch::kWatchIntervalMs);
    CURLMcode code = curl_multi_add_handle(multi, curl);
    while (code == CURLM_OK) {
        int running = 0;
        code = curl_multi_perform(multi, &running);
        if (code != CURLM_OK || running == 0) break;
        const auto now = Clock::now();
        // A (new) connection made: a wait for data starts now. Before that,
        // curl's connect time-out bounds the wait.
        curl_off_t connect_us = 0;
        if (curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect_us) == CURLE_OK &&
            connect_us != connected_us) {
            connected_us = connect_us;
            sink.last_bytes = std::max(sink.last_bytes, now);
        }
        int wait_ms = TransferWatch::kWatchIntervalMs;
        if (inactivity_ms > 0 && connected_us > 0) {
            const auto idle = now - sink.last_bytes;
            if (idle >= inactivity) {
                end.kind = ErrorKind::timeout;
                end.message = "no data for " + std::to_string(inactivity_ms) + " ms";
                break;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(inactivity - idle);
            wait_ms = std::min<int>(wait_ms, static_cast<int>(left.count()) + 1);
        }
        if (watch != nullptr && now - last_watch >= watch_interval) {
            last_watch = now;
            if (!watch->keep_going()) {
                end.kind = ErrorKind::interrupted;
                end.message = "interrupted";
                break;
            }
        }
        code = wait_for_activity(multi, wait_ms);
    }
    CURLcode result = CURLE_OK;
    if (code != CURLM_OK) {
        end.kind = ErrorKind::other;
        end.message = curl_multi_strerror(code);
    } else if (end.kind == ErrorKind::none) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
                result = message->data.result;
            }
        }
    }
    curl_multi_remove_handle(multi, curl);
    return result;
}

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

std::string encode(std::string_view utf8, const char* blank) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 && byte < 0x80) {
            out.push_back(c);
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else if (c == ' ') {
            out.append(blank);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    return out;
}

// Initialises libcurl's global state once per process; safe to call from any
// thread, any number of times.
void ensure_curl_initialised() {
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpSession::HttpSession() {
    ensure_curl_initialised();
    handle_ = curl_easy_init();
    if (handle_ == nullptr) throw std::runtime_error("curl_easy_init failed");
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
        curl_easy_cleanup(static_cast<CURL*>(handle_));
        throw std::runtime_error("curl_multi_init failed");
    }
    set_fixed_options(static_cast<CURL*>(handle_));
}

HttpSession::~HttpSession() {
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
    curl_easy_cleanup(static_cast<CURL*>(handle_));
}

void HttpSession::get(const std::string& url, const RequestOptions& options, HttpResult& result) {
    CURL* curl = static_cast<CURL*>(handle_);
    result.error = ErrorKind::none;
    result.error_message.clear();
    result.status = 0;
    result.body.clear();  // keeps its capacity for the next answer
    result.charset.clear();
    result.effective_url.clear();
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_slist* header_list = nullptr;
    for (const std::string& line : options.headers) {
        curl_slist* grown = curl_slist_append(header_list, line.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(header_list);
            result.error = ErrorKind::other;
            result.error_message = "out of memory building the request headers";
            return;
        }
        header_list = grown;
    }

    // curl takes C strings: a NUL would cut the address (the request would go
    // elsewhere), and an address curl refuses (longer than it takes) would
    // leave the previous request's address in the handle.
    const char* refused = nullptr;
    if (holds_nul(url) || holds_nul(options.proxy.url)) {
        refused = "the URL holds a NUL byte";
    } else if (curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) != CURLE_OK) {
        refused = "the URL is refused by the HTTP client (too long?)";
    }
    for (const std::string& line : options.headers) {
        if (refused == nullptr && holds_nul(line)) refused = "a header line holds a NUL byte";
    }
    if (refused != nullptr) {
        curl_slist_free_all(header_list);
        result.error = ErrorKind::other;
        result.error_message = refused;
        return;
    }

    const long timeout_ms = bound_ms(options.timeout_seconds);
    BodySink sink{curl, &result.body, options.max_body_bytes, Clock::now()};
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    // The time-out bounds connecting (here) and each wait for data (in the
    // loop), never the whole transfer.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    set_proxy(curl, options.proxy);

    LoopEnd end;
    const CURLcode code =
        run_transfer(static_cast<CURLM*>(multi_), curl, sink, timeout_ms, options.watch, end);
    if (end.kind != ErrorKind::none) {
        result.error = end.kind;
        result.error_message = end.message;
        result.body.clear();
    } else if (!sink.conflicting_length.empty()) {
        result.error = ErrorKind::bad_header;
        result.error_message = "the answer declares two different lengths (Content-Length " +
                               sink.length + " and " + sink.conflicting_length + ")";
        result.body.clear();
    } else if (code != CURLE_OK) {
        result.error = sink.too_large ? ErrorKind::too_large : kind_of(code);
        result.error_message =
            sink.too_large
                ? "the answer exceeds " + std::to_string(options.max_body_bytes) + " bytes"
            : error_buffer[0] != '\0' ? error_buffer
                                      : curl_easy_strerror(code);
        result.body.clear();
    } else {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
        char* content_type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type);
        result.charset = charset_of(content_type);
        char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        if (effective != nullptr) result.effective_url = effective;
    }

    // The handle outlives this call: leave it pointing at nothing of ours.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(header_list);
    if (sink.out_of_memory) throw std::bad_alloc();
}

std::string form_encode(std::string_view utf8) { return encode(utf8, "+"); }

std::string percent_encode(std::string_view utf8) { return encode(utf8, "%20"); }

}  // namespace mspcfit::http
