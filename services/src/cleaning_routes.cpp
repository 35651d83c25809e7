// The cleaning endpoint: the sampled history of several points over several spans in one
// answer, without the instants of stuck sensors and those that fail a constraint.
#include "mspcfit/service/cleaning_routes.h"

#include <memory>

#include "mspcfit/service/answer.h"
#include "mspcfit/service/cleaning_data.h"

namespace mspcfit::service {
namespace {

// The cleaned series, written as the client takes them.
class AnswerSource : public BodySource {
  public:
    explicit AnswerSource(std::shared_ptr<const CleaningResult> result)
        : writer_(std::move(result)) {}
    bool next_piece(std::string* piece, std::size_t piece_bytes) override {
        return writer_.next_piece(piece, piece_bytes);
    }

  private:
    CleaningAnswerWriter writer_;
};

}  // namespace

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
        CleaningBounds bounds;
        bounds.max_values = options.max_values;
        bounds.max_constraint_work = options.max_constraint_work;
        auto result = std::make_shared<CleaningResult>(
            clean(store, read.request, options.max_samples, bounds, req.deadline));
        if (result->status != 200) {
            send_error(res, result->status, result->reason);
            return;
        }
        res.status = 200;
        res.content_type = "application/json; charset=utf-8";
        res.source = std::make_shared<AnswerSource>(std::move(result));
    });
}

}  // namespace mspcfit::service
