// mspcfit-service: our stand-in for the plant's history data service.
//
//   mspcfit-service import --store FILE --csv FILE [--timezone ZONE]
//   mspcfit-service serve --store FILE [--listen HOST:PORT] [--wrapped]
//                         [--max-samples N] [--threads N] [--max-request-bytes N]
//                         [--cache-bytes N] [--max-values N] [--max-constraint-work N]
//                         [--request-deadline SECONDS] [--request-read-timeout SECONDS]
//                         [--max-connections-per-address N] [--timezone ZONE]
//                         [--max-import-bytes N] [--max-import-rows N]
//                         [--import-from ADDRESS]...
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "mspcfit/service/import.h"
#include "mspcfit/service/options.h"
#include "mspcfit/service/server.h"

namespace {

using mspcfit::service::ServiceOptions;

constexpr const char* kUsage =
    "usage: mspcfit-service import --store FILE --csv FILE [--timezone ZONE]\n"
    "       mspcfit-service serve --store FILE [--listen HOST:PORT] [--wrapped]\n"
    "                             [--max-samples N] [--threads N] [--max-request-bytes N]\n"
    "                             [--cache-bytes N] [--max-values N]\n"
    "                             [--max-constraint-work N] [--request-deadline SECONDS]\n"
    "                             [--request-read-timeout SECONDS]\n"
    "                             [--max-connections-per-address N] [--timezone ZONE]\n"
    "                             [--max-import-bytes N] [--max-import-rows N]\n"
    "                             [--import-from ADDRESS]...\n";

// The request target bound: room for the shortest route and its parameters at
// least, and no more than the header size a parser can count (32 bits).
constexpr long long kMinRequestBytes = 256;
constexpr long long kMaxRequestBytes = 1LL << 30;
// The series cache: 0 (none) up to 1 TiB.
constexpr long long kMaxCacheBytes = 1LL << 40;

int usage_error(const std::string& message) {
    std::fprintf(stderr, "mspcfit-service: %s\n%s", message.c_str(), kUsage);
    return 2;
}

// A whole decimal number in [low, high], or -1.
long long parse_count(const std::string& text, long long low, long long high) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 18)
        return -1;
    const long long value = std::atoll(text.c_str());
    return value >= low && value <= high ? value : -1;
}

bool parse_listen(const std::string& text, ServiceOptions* options) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    const long long port = parse_count(text.substr(colon + 1), 1, 65535);
    if (port < 0) return false;
    options->host = text.substr(0, colon);
    options->port = static_cast<int>(port);
    return true;
}

// What an import read, stored and replaced, in one line: a file whose
// stamps repeat writes more samples than the store then holds.
std::string import_summary(const std::string& csv, const std::string& store,
                           const mspcfit::service::ImportCounts& counts) {
    std::string line = "imported " + std::to_string(counts.samples) + " samples into " + store +
                       " from " + csv + ": read " + std::to_string(counts.rows) + " rows, " +
                       std::to_string(counts.missing) + " empty or NaN cells (no sample); stored " +
                       std::to_string(counts.samples - counts.replaced) + " new samples";
    line += counts.replaced == 0
                ? ", replaced none"
                : ", replaced " + std::to_string(counts.replaced) +
                      " (a sample of the same point and instant: a stamp repeated in the file, "
                      "or one stored before)";
    return line;
}

int run_import(const std::vector<std::string>& args) {
    std::string store, csv, zone_name;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--timezone" && i + 1 < args.size()) {
            zone_name = args[++i];
        } else if (args[i] == "--store" && i + 1 < args.size()) {
            store = args[++i];
        } else if (args[i] == "--csv" && i + 1 < args.size()) {
            csv = args[++i];
        } else {
            return usage_error("unknown or incomplete option '" + args[i] + "'");
        }
    }
    if (store.empty() || csv.empty()) return usage_error("import needs --store and --csv");
    std::string reason;
    std::optional<mspcfit::service::TimeZone> zone;
    if (!zone_name.empty()) {
        zone = mspcfit::service::TimeZone::open(zone_name, &reason);
        if (!zone) return usage_error(reason);
    }
    mspcfit::service::ImportCounts counts;
    const long long written =
        mspcfit::service::import_csv(store, csv, &reason, &counts, zone ? &*zone : nullptr);
    if (written < 0) {
        std::fprintf(stderr, "mspcfit-service: %s\n", reason.c_str());
        return 1;
    }
    std::fprintf(stderr, "%s\n", import_summary(csv, store, counts).c_str());
    return 0;
}

int run_serve(const std::vector<std::string>& args) {
    ServiceOptions options;
    std::string zone_name;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--timezone" && has_value) {
            zone_name = args[++i];
        } else if (args[i] == "--store" && has_value) {
            options.store_path = args[++i];
        } else if (args[i] == "--listen" && has_value) {
            if (!parse_listen(args[++i], &options))
                return usage_error("--listen '" + args[i] + "' is not HOST:PORT");
        } else if (args[i] == "--wrapped") {
            options.wrapped = true;
        } else if (args[i] == "--max-samples" && has_value) {
            const long long cap = parse_count(args[++i], 1, 1000000000000LL);
            if (cap < 0) return usage_error("--max-samples '" + args[i] + "' is not a count >= 1");
            options.max_samples = static_cast<std::size_t>(cap);
        } else if (args[i] == "--threads" && has_value) {
            const long long threads = parse_count(args[++i], 1, 1024);
            if (threads < 0) return usage_error("--threads '" + args[i] + "' is not 1 to 1024");
            options.threads = static_cast<int>(threads);
        } else if (args[i] == "--max-request-bytes" && has_value) {
            const long long bound = parse_count(args[++i], kMinRequestBytes, kMaxRequestBytes);
            if (bound < 0)
                return usage_error("--max-request-bytes '" + args[i] + "' is not " +
                                   std::to_string(kMinRequestBytes) + " to " +
                                   std::to_string(kMaxRequestBytes));
            options.max_request_bytes = static_cast<std::size_t>(bound);
        } else if (args[i] == "--cache-bytes" && has_value) {
            const long long bytes = parse_count(args[++i], 0, kMaxCacheBytes);
            if (bytes < 0)
                return usage_error("--cache-bytes '" + args[i] + "' is not 0 to " +
                                   std::to_string(kMaxCacheBytes));
            options.cache_bytes = static_cast<std::size_t>(bytes);
        } else if (args[i] == "--max-values" && has_value) {
            const long long cap = parse_count(args[++i], 1, 1000000000000LL);
            if (cap < 0) return usage_error("--max-values '" + args[i] + "' is not a count >= 1");
            options.max_values = static_cast<std::size_t>(cap);
        } else if (args[i] == "--max-constraint-work" && has_value) {
            const long long cap = parse_count(args[++i], 1, 1000000000000000LL);
            if (cap < 0)
                return usage_error("--max-constraint-work '" + args[i] + "' is not a count >= 1");
            options.max_constraint_work = static_cast<std::size_t>(cap);
        } else if (args[i] == "--request-deadline" && has_value) {
            const long long seconds = parse_count(args[++i], 1, 3600);
            if (seconds < 0)
                return usage_error("--request-deadline '" + args[i] + "' is not 1 to 3600 seconds");
            options.request_deadline = std::chrono::seconds(seconds);
        } else if (args[i] == "--request-read-timeout" && has_value) {
            const long long seconds = parse_count(args[++i], 1, 3600);
            if (seconds < 0)
                return usage_error("--request-read-timeout '" + args[i] +
                                   "' is not 1 to 3600 seconds");
            options.request_read_timeout = std::chrono::seconds(seconds);
        } else if (args[i] == "--max-connections-per-address" && has_value) {
            const long long cap = parse_count(args[++i], 1, 100000);
            if (cap < 0)
                return usage_error("--max-connections-per-address '" + args[i] +
                                   "' is not 1 to 100000");
            options.max_connections_per_address = static_cast<std::size_t>(cap);
        } else if (args[i] == "--max-import-bytes" && has_value) {
            const long long bytes = parse_count(args[++i], 1024, kMaxRequestBytes);
            if (bytes < 0)
                return usage_error("--max-import-bytes '" + args[i] + "' is not 1024 to " +
                                   std::to_string(kMaxRequestBytes));
            options.max_import_bytes = static_cast<std::size_t>(bytes);
        } else if (args[i] == "--max-import-rows" && has_value) {
            const long long rows = parse_count(args[++i], 1, 100000000);
            if (rows < 0)
                return usage_error("--max-import-rows '" + args[i] + "' is not 1 to 100000000");
            options.max_import_rows = static_cast<std::size_t>(rows);
        } else if (args[i] == "--import-from" && has_value) {
            options.import_from.push_back(args[++i]);
        } else {
            return usage_error("unknown or incomplete option '" + args[i] + "'");
        }
    }
    if (options.store_path.empty()) return usage_error("serve needs --store");
    // Before any thread starts: TZ is the process's own.
    std::optional<mspcfit::service::TimeZone> zone;
    if (!zone_name.empty()) {
        std::string reason;
        zone = mspcfit::service::TimeZone::open(zone_name, &reason);
        if (!zone) return usage_error(reason);
        mspcfit::service::set_served_zone(&*zone);
    }
    return mspcfit::service::serve(options);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage_error("no command");
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "import") return run_import(args);
    if (command == "serve") return run_serve(args);
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    return usage_error("unknown command '" + command + "'");
}
