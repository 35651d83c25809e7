// GET /mspcfit/stored-period: the spacing of the stored samples of one point
// and the instant of its last one.
#include "mspcfit/service/stored_period_routes.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mspcfit/service/answer.h"
#include "mspcfit/service/time_zone.h"

namespace mspcfit::service {
namespace {

// Samples whose spacing is looked at: enough for a median that a few gaps do
// not move, few enough that an answer reads a small part of a long span.
constexpr std::size_t kSpacingSamples = 1001;
// The first stretch read from StartingTime, and how much each further one is
// widened while it holds too few samples: a read holds about kWidening times
// kSpacingSamples samples at most on evenly recorded data.
constexpr std::int64_t kFirstStretchMs = 60'000;
constexpr std::int64_t kWidening = 16;

bool read_stamp_param(const Request& req, Response& res, const char* name, std::int64_t* time_ms) {
    std::string text;
    return require_param(req, res, name, &text) && read_stamp(res, name, text, time_ms);
}

// The median spacing of the first `count` instants (count >= 2).
double median_spacing(const std::vector<std::int64_t>& times_ms, std::size_t count) {
    std::vector<std::int64_t> gaps(count - 1);
    for (std::size_t i = 0; i + 1 < count; ++i) gaps[i] = times_ms[i + 1] - times_ms[i];
    const std::size_t middle = gaps.size() / 2;
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(middle), gaps.end());
    double median = static_cast<double>(gaps[middle]);
    if (gaps.size() % 2 == 0) {
        const auto below =
            *std::max_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(middle));
        median = (median + static_cast<double>(below)) / 2.0;
    }
    return median;
}

void serve_stored_period(const Request& req, Response& res, const Store& store) {
    std::string item;
    std::int64_t start_ms = 0, end_ms = 0;
    if (!require_param(req, res, "ItemName", &item) ||
        !read_stamp_param(req, res, "StartingTime", &start_ms) ||
        !read_stamp_param(req, res, "TerminalTime", &end_ms))
        return;
    if (end_ms < start_ms) {
        send_error(res, 400, "TerminalTime is before StartingTime");
        return;
    }
    const std::int64_t span_ms = end_ms - start_ms;
    std::vector<std::int64_t> times_ms;
    std::vector<double> values;
    std::string reason;
    for (std::int64_t stretch = std::min(kFirstStretchMs, span_ms);;) {
        const SampleStatus status =
            store.raw(item, start_ms, start_ms + stretch, &times_ms, &values, &reason);
        switch (status) {
            case SampleStatus::ok:
                break;
            default:
                send_error(res, http_status(status), reason);
                return;
        }
        if (times_ms.size() >= kSpacingSamples || stretch == span_ms) break;
        stretch = stretch > span_ms / kWidening ? span_ms : stretch * kWidening;
    }
    std::optional<std::int64_t> last_ms;
    const SampleStatus last = store.last_stored(item, end_ms, &last_ms, &reason);
    if (last != SampleStatus::ok) {
        send_error(res, http_status(last), reason);
        return;
    }
    const std::size_t count = std::min(times_ms.size(), kSpacingSamples);
    std::string body = "{\"Samples\": " + std::to_string(count) + ", \"MedianPeriod\": ";
    body += count < 2 ? std::string("null") : format_value(median_spacing(times_ms, count));
    body += ", \"Last\": ";
    body += last_ms ? "\"" + format_time_stamp(*last_ms) + "\"" : std::string("null");
    // Told only by a service that declares its zone: the stamps' clocks.
    if (const TimeZone* zone = served_zone()) body += ", \"TimeZone\": \"" + zone->name() + "\"";
    body += "}";
    res.status = 200;
    res.set_content(std::move(body), "application/json; charset=utf-8");
}

}  // namespace

void register_stored_period_routes(Router& router, const Store& store) {
    router.Get("/mspcfit/stored-period", [&store](const Request& req, Response& res) {
        serve_stored_period(req, res, store);
    });
}

}  // namespace mspcfit::service
