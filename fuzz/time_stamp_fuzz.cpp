// The service's texts: time stamps, sampling periods and MinIntervals. A
// stamp that reads must write back to a stamp of the same instant (and to the
// same text when it was written in the canonical form); a period that reads
// is finite and positive; MinIntervals that reads is the decimal digits it
// was written with, from 1 to the bound.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "mspcfit/service/holes_routes.h"
#include "mspcfit/service/store.h"
#include "mspcfit/service/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    namespace svc = mspcfit::service;

    if (const auto ms = svc::parse_time_stamp(text)) {
        const std::string written = svc::format_time_stamp(*ms);
        const auto again = svc::parse_time_stamp(written);
        FUZZ_CHECK(again && *again == *ms, "a written stamp reads back to the same instant");
        if (text.size() == 19 || (text.size() == 23 && text.substr(20) != "000"))
            FUZZ_CHECK(written == text, "a canonical stamp writes back as it was");
    }

    if (const auto period = svc::parse_period(text))
        FUZZ_CHECK(std::isfinite(*period) && *period > 0.0, "a period is finite and positive");

    if (const auto intervals = svc::parse_min_intervals(text)) {
        FUZZ_CHECK(*intervals >= 1 && *intervals <= svc::kMaxMinIntervals,
                   "MinIntervals within its bounds");
        const std::string digits = std::to_string(*intervals);
        FUZZ_CHECK(text.size() >= digits.size() &&
                       text.substr(text.size() - digits.size()) == digits &&
                       text.find_first_not_of('0') == text.size() - digits.size(),
                   "MinIntervals is its digits, zeros in front aside");
    }

    // The grid size of any span and period: never a fault, and zero for an
    // empty span.
    if (size >= 16) {
        std::int64_t start = 0, end = 0;
        for (int i = 0; i < 8; ++i) start = (start << 8) | data[i];
        for (int i = 8; i < 16; ++i) end = (end << 8) | data[i];
        // Spans of at most a few centuries, as the stamps allow.
        start %= 400LL * 366 * 86400000;
        end %= 400LL * 366 * 86400000;
        const double period = size > 16 ? 1.0 + data[16] * 1000.0 : 1000.0;
        const std::size_t count = svc::grid_size(start, end, period);
        if (end < start) FUZZ_CHECK(count == 0, "an empty span");
    }
    return 0;
}
