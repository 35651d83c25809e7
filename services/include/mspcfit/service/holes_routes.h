// The holes route of our service.
#ifndef MSPCFIT_SERVICE_HOLES_ROUTES_H
#define MSPCFIT_SERVICE_HOLES_ROUTES_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "mspcfit/service/http.h"
#include "mspcfit/service/options.h"
#include "mspcfit/service/store.h"

namespace mspcfit::service {

// Holes listed in one answer at most; the rest are counted.
constexpr std::size_t kMaxListedHoles = 1000;
// The largest MinIntervals taken.
constexpr std::int64_t kMaxMinIntervals = 1000000000;

// MinIntervals as a query gives it: decimal digits only, 1 to
// kMaxMinIntervals ("10"; not "+10", "1e1", "10.0", " 10", "010" is 10).
std::optional<std::int64_t> parse_min_intervals(std::string_view text);

// Registers GET /mspcfit/holes on `router`: the stretches of a span in which
// one point has no stored sample, longer than MinIntervals sampling periods,
// where the history route draws a straight line between the samples around
// them (or holds the last value past the last sample). Query: ItemName,
// StartingTime, TerminalTime, SamplingPeriod (as the history route reads
// them) and MinIntervals. Answer: {"Holes": [{"From": stamp, "To": stamp,
// "Rows": n}, ...], "Count": holes, "Rows": rows, "Listed": listed}: the
// first kMaxListedHoles holes; "Rows" the instants of the history answer
// over the span that fall in them (not on a stored sample). The grid of
// the span is bounded by --max-samples as the history route's is. `store`
// and `options` outlive the router. This route is ours: the plant's
// service does not have it.
void register_holes_routes(Router& router, const Store& store, const ServiceOptions& options);

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_HOLES_ROUTES_H
