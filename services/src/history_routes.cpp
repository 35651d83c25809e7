// GET /vorwebapi/vortime/GetSamplingValueArrayFloat: sampled history of one point.
#include "mspcfit/service/history_routes.h"

#include "mspcfit/service/answer.h"

namespace mspcfit::service {
namespace {

void serve_history(const Request& req, Response& res, const Store& store,
                   const ServiceOptions& options) {
    std::string item, starting, terminal, period_text;
    if (!require_param(req, res, "ItemName", &item) ||
        !require_param(req, res, "StartingTime", &starting) ||
        !require_param(req, res, "TerminalTime", &terminal) ||
        !require_param(req, res, "SamplingPeriod", &period_text))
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
    if (end_ms < start_ms) {
        send_error(res, 400,
                   "TerminalTime '" + terminal + "' is before StartingTime '" + starting + "'");
        return;
    }
    Grid grid;
    std::string reason;
    // The store looks the point up while sampling; only a refused grid needs
    // a look of its own, since an unknown point is answered 404 before that.
    const SampleStatus status =
        store.grid(item, start_ms, end_ms, *period_ms, options.max_samples, &grid, &reason);
    switch (status) {
        case SampleStatus::ok:
            send_grid(res, std::move(grid), options, req.deadline);
            return;
        case SampleStatus::unknown_point:
            send_error(res, 404, reason);
            return;
        case SampleStatus::too_many_samples: {
            std::string why;
            const SampleStatus found = store.find_point(item, &why);
            if (found != SampleStatus::ok) {
                send_error(res, http_status(found), why);
                return;
            }
            send_error(res, 400, reason);
            return;
        }
        case SampleStatus::bad_span:
            send_error(res, 400, reason);
            return;
        case SampleStatus::past_deadline:
            send_error(res, 503, past_deadline_reason(req.deadline));
            return;
        case SampleStatus::store_error:
        case SampleStatus::reopening:
            send_error(res, http_status(status), reason);
            return;
    }
}

}  // namespace

void register_history_routes(Router& router, const Store& store, const ServiceOptions& options) {
    router.Get("/vorwebapi/vortime/GetSamplingValueArrayFloat",
               [&store, &options](const Request& req, Response& res) {
                   serve_history(req, res, store, options);
               });
}

}  // namespace mspcfit::service
