// The stored-period route of our service.
#ifndef MSPCFIT_SERVICE_STORED_PERIOD_ROUTES_H
#define MSPCFIT_SERVICE_STORED_PERIOD_ROUTES_H

#include "mspcfit/service/http.h"
#include "mspcfit/service/store.h"

namespace mspcfit::service {

// Registers GET /mspcfit/stored-period on `router`: the spacing of the stored
// samples of one point from a given instant, so that a client can compare the
// sampling period it asks for with the period at which the point was
// recorded, and where its samples end so far. Query: ItemName, StartingTime,
// TerminalTime (stamps as the history route reads them). Answer:
// {"Samples": n, "MedianPeriod": ms, "Last": stamp}: the samples looked at
// (at most 1001, from StartingTime on), the median of their spacing in
// milliseconds (null below two samples), and the stamp of the point's last
// stored sample at or before TerminalTime (null when none; past it the
// history route holds that sample's value), and "TimeZone": the zone that
// serve --timezone declared (absent without). `store` outlives the router.
// This route is ours: the plant's service does not have it.
void register_stored_period_routes(Router& router, const Store& store);

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_STORED_PERIOD_ROUTES_H
