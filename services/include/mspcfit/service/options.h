// Settings of one run of our service, from the serve command line.
#ifndef MSPCFIT_SERVICE_OPTIONS_H
#define MSPCFIT_SERVICE_OPTIONS_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace mspcfit::service {

struct ServiceOptions {
    std::string store_path;
    std::string host = "127.0.0.1";
    int port = 9000;
    // Answer the rows array as the plant's service does: its text between two
    // double quotes.
    bool wrapped = false;
    // Most instants one request may ask for; a larger grid is refused (400).
    std::size_t max_samples = 1000000;
    // Worker threads that serve requests.
    int threads = 8;
    // Longest request target (path and query) that is read; a longer one is
    // refused (414). A cleaning request carries the descriptors of all its
    // points in the query, some 100 bytes a point once percent-encoded: one
    // for 10 000 points, twelve spans and a 64 KiB constraint of limits is
    // 1.2 MB.
    std::size_t max_request_bytes = 2 * 1024 * 1024;
    // Most values one cleaning request may make: instants over all spans
    // times the entries of ItemsInfo (a name listed twice counts twice).
    std::size_t max_values = 10000000;
    // Most constraint work one cleaning request may ask for: the length of
    // the compiled constraint times the instants it is evaluated at.
    std::size_t max_constraint_work = 500000000;
    // The time one request's work may take once it runs; beyond it, it is
    // refused (503).
    std::chrono::milliseconds request_deadline{10000};
    // The whole request (header and body) must have come within this of its
    // first byte; a connection whose request has not is closed.
    std::chrono::seconds request_read_timeout{10};
    // Open connections of one client address at most; more get 503.
    std::size_t max_connections_per_address = 32;
    // Bytes of whole point series kept in memory after their first request;
    // 0 reads every span from the store file.
    std::size_t cache_bytes = 256u << 20;
    // The import route (POST /mspcfit/import): the longest body it reads,
    // the most rows of one body, and the client addresses besides loopback
    // whose imports it takes (exact texts, "10.0.0.5"; none by default).
    std::size_t max_import_bytes = 8u << 20;
    std::size_t max_import_rows = 100000;
    std::vector<std::string> import_from;
};

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_OPTIONS_H
