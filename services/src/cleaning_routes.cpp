// The cleaning endpoint: the sampled history of several points over several spans in one
// answer, without the instants of stuck sensors and those that fail a constraint.
#include "mspcfit/service/cleaning_routes.h"

#include "mspcfit/service/answer.h"
#include "mspcfit/service/cleaning_data.h"

namespace mspcfit::service {

void register_cleaning_routes(Router& router, const Store& store, const ServiceOptions& options) {
    router.Get("/vorwebapi/vortime/GetCleaningData", [&store, &options](const Request& req,
                                                                        Response& res) {
        CleaningQuery query;
        if (!require_param(req, res, "ItemsInfo", &query.items_info) ||
            !require_param(req, res, "SamplingTimePeriods", &query.sampling_time_periods) ||
            !require_param(req, res, "Constraint", &query.constraint) ||
            !require_param(req, res, "SamplingPeriod", &query.sampling_period) ||
            !require_param(req, res, "DCount", &query.dead_count)) {
            return;
        }
        const CleaningRead read = read_cleaning_query(query);
        if (read.status != 200) {
            send_error(res, read.status, read.reason);
            return;
        }
        const CleaningResult result = clean(store, read.request, options.max_samples);
        if (result.status != 200) {
            send_error(res, result.status, result.reason);
            return;
        }
        res.status = 200;
        res.set_content(cleaning_answer_json(result), "application/json; charset=utf-8");
    });
}

}  // namespace mspcfit::service
