// GET /mspcfit/holes: the stretches of a span without a stored sample of one
// point, longer than a stated number of sampling periods.
#include "mspcfit/service/holes_routes.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "mspcfit/service/answer.h"

namespace mspcfit::service {
namespace {

// The grid instants start, start + period, ... at or before `time_ms`.
std::size_t instants_until(std::int64_t start_ms, double period_ms, std::int64_t time_ms) {
    return time_ms < start_ms ? 0 : grid_size(start_ms, time_ms, period_ms);
}

// The grid instants of the span that fall in `s` and are not a stored
// sample: those strictly inside it, and an end of the span that bounds it.
std::size_t rows_in(const EmptyStretch& s, std::int64_t start_ms, std::int64_t end_ms,
                    double period_ms) {
    const std::int64_t low = s.from_is_sample ? s.from_ms + 1 : s.from_ms;
    const std::int64_t high = s.to_is_sample ? s.to_ms - 1 : std::min(s.to_ms, end_ms);
    if (high < low) return 0;
    return instants_until(start_ms, period_ms, high) - instants_until(start_ms, period_ms, low - 1);
}

void serve_holes(const Request& req, Response& res, const Store& store,
                 const ServiceOptions& options) {
    std::string item, starting, terminal, period_text, intervals_text;
    if (!require_param(req, res, "ItemName", &item) ||
        !require_param(req, res, "StartingTime", &starting) ||
        !require_param(req, res, "TerminalTime", &terminal) ||
        !require_param(req, res, "SamplingPeriod", &period_text) ||
        !require_param(req, res, "MinIntervals", &intervals_text))
        return;
    std::int64_t start_ms = 0, end_ms = 0;
    if (!read_stamp(res, "StartingTime", starting, &start_ms) ||
        !read_stamp(res, "TerminalTime", terminal, &end_ms))
        return;
    const auto period_ms = parse_period(period_text);
    if (!period_ms) {
        send_error(res, 400,
                   "SamplingPeriod '" + period_text + "' is not a positive number of milliseconds");
        return;
    }
    const auto intervals = parse_min_intervals(intervals_text);
    if (!intervals) {
        send_error(res, 400,
                   "MinIntervals '" + intervals_text + "' is not a whole number from 1 to " +
                       std::to_string(kMaxMinIntervals));
        return;
    }
    if (end_ms < start_ms) {
        send_error(res, 400,
                   "TerminalTime '" + terminal + "' is before StartingTime '" + starting + "'");
        return;
    }
    const std::size_t instants = grid_size(start_ms, end_ms, *period_ms);
    if (options.max_samples != 0 && instants > options.max_samples) {
        std::string why;
        const SampleStatus found = store.find_point(item, &why);
        if (found != SampleStatus::ok) {
            send_error(res, http_status(found), why);
            return;
        }
        send_error(res, 400,
                   "the span holds " + grid_size_text(instants) +
                       " samples, more than the cap of " + std::to_string(options.max_samples));
        return;
    }
    // A hole is longer than MinIntervals periods; lengths are whole
    // milliseconds, so "longer than x" is "longer than floor(x)".
    const double gap = std::floor(static_cast<double>(*intervals) * *period_ms);
    const std::int64_t min_gap_ms =
        gap >= 9.0e18 ? std::int64_t{9'000'000'000'000'000'000} : static_cast<std::int64_t>(gap);
    std::string listed = "[";
    std::size_t count = 0, rows = 0;
    const auto found = [&](const EmptyStretch& s) {
        const std::size_t filled = rows_in(s, start_ms, end_ms, *period_ms);
        rows += filled;
        if (count++ >= kMaxListedHoles) return;
        if (count > 1) listed += ", ";
        listed += "{\"From\": \"" + format_time_stamp(s.from_ms) + "\", \"To\": \"" +
                  format_time_stamp(s.to_ms) + "\", \"Rows\": " + std::to_string(filled) + "}";
    };
    std::string reason;
    const SampleStatus status =
        store.empty_stretches(item, start_ms, end_ms, min_gap_ms, req.deadline, found, &reason);
    if (status == SampleStatus::past_deadline) {
        send_error(res, 503, past_deadline_reason(req.deadline));
        return;
    }
    if (status != SampleStatus::ok) {
        send_error(res, http_status(status), reason);
        return;
    }
    listed += "]";
    std::string body = "{\"Holes\": " + listed + ", \"Count\": " + std::to_string(count) +
                       ", \"Rows\": " + std::to_string(rows) +
                       ", \"Listed\": " + std::to_string(std::min(count, kMaxListedHoles)) + "}";
    res.status = 200;
    res.set_content(std::move(body), "application/json; charset=utf-8");
}

}  // namespace

std::optional<std::int64_t> parse_min_intervals(std::string_view text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > kMaxMinIntervals) return std::nullopt;
    return value;
}

void register_holes_routes(Router& router, const Store& store, const ServiceOptions& options) {
    router.Get("/mspcfit/holes", [&store, &options](const Request& req, Response& res) {
        serve_holes(req, res, store, options);
    });
}

}  // namespace mspcfit::service
