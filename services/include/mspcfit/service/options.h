// Settings of one run of our service, from the serve command line.
#pragma once

#include <cstddef>
#include <string>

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
};

}  // namespace mspcfit::service
