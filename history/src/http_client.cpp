#include "mspcfit/history/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <new>
#include <stdexcept>

namespace mspcfit::http {

namespace {

std::once_flag curl_once;

// Where the body of one exchange goes.
struct BodySink {
    CURL* curl;
    std::string* body;
    bool out_of_memory = false;
};

// Room reserved up front for a declared Content-Length, at most this much;
// a longer body grows the buffer as it comes.
constexpr curl_off_t kMaxReserve = curl_off_t{64} << 20;

size_t append_body(char* data, size_t size, size_t count, void* target) noexcept {
    auto* sink = static_cast<BodySink*>(target);
    const size_t bytes = size * count;
    try {
        if (sink->body->empty()) {
            curl_off_t declared = -1;
            if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) ==
                    CURLE_OK &&
                declared > 0) {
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
}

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

}  // namespace

void ensure_curl_initialised() {
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpSession::HttpSession() {
    ensure_curl_initialised();
    handle_ = curl_easy_init();
    if (handle_ == nullptr) throw std::runtime_error("curl_easy_init failed");
    set_fixed_options(static_cast<CURL*>(handle_));
}

HttpSession::~HttpSession() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

HttpResult HttpSession::get(const std::string& url, const std::vector<std::string>& headers,
                            double timeout_seconds) {
    HttpResult result;
    get(url, headers, timeout_seconds, result);
    return result;
}

void HttpSession::get(const std::string& url, const std::vector<std::string>& headers,
                      double timeout_seconds, HttpResult& result) {
    CURL* curl = static_cast<CURL*>(handle_);
    result.error = ErrorKind::none;
    result.error_message.clear();
    result.status = 0;
    result.body.clear();  // keeps its capacity for the next answer
    result.charset.clear();
    result.effective_url.clear();
    char error_buffer[CURL_ERROR_SIZE] = {};

    curl_slist* header_list = nullptr;
    for (const std::string& line : headers) {
        curl_slist* grown = curl_slist_append(header_list, line.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(header_list);
            result.error = ErrorKind::other;
            result.error_message = "out of memory building the request headers";
            return;
        }
        header_list = grown;
    }

    long timeout_ms = 0;  // 0: curl waits as long as it takes
    if (timeout_seconds > 0 && std::isfinite(timeout_seconds)) {
        // Capped at about 24 days, the most a long of milliseconds holds everywhere.
        const double ms = std::min(std::ceil(timeout_seconds * 1000.0), 2.0e9);
        timeout_ms = std::max(1L, static_cast<long>(ms));
    }
    BodySink sink{curl, &result.body};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);

    const CURLcode code = curl_easy_perform(curl);
    result.error = kind_of(code);
    if (code != CURLE_OK) {
        result.error_message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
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
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(header_list);
    if (sink.out_of_memory) throw std::bad_alloc();
}

std::string form_encode(std::string_view utf8) { return encode(utf8, "+"); }

std::string percent_encode(std::string_view utf8) { return encode(utf8, "%20"); }

}  // namespace mspcfit::http
