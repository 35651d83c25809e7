// The cleaning endpoint's work apart from HTTP: reading the five query values into a request,
// sampling every point over every span as the history endpoint does, dropping the instants
// of stuck sensors and those where the constraint is false, and writing the answer.
#ifndef MSPCFIT_SERVICE_CLEANING_DATA_H
#define MSPCFIT_SERVICE_CLEANING_DATA_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mspcfit/service/cleaning_constraint.h"
#include "mspcfit/service/deadline.h"
#include "mspcfit/service/store.h"

namespace mspcfit::service {

struct CleaningSpan {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
};

// One cleaning request, read and checked.
struct CleaningRequest {
    std::vector<std::string> points;    // request order, the order of "ClearData"
    std::vector<bool> clear_dead_zone;  // per point
    std::vector<CleaningSpan> spans;    // span order
    double period_ms = 0.0;
    std::size_t dead_count = 0;  // DCount: the shortest run that counts as stuck
    Constraint constraint;       // compiled against `points`
};

// Raw query values, already URL-decoded.
struct CleaningQuery {
    std::string items_info;
    std::string sampling_time_periods;
    std::string constraint;
    std::string sampling_period;
    std::string dead_count;
};

// A status other than 200 comes with a one-line reason.
struct CleaningRead {
    int status = 400;
    std::string reason;
    CleaningRequest request;
};

// Reads and checks the query values; no store access. 400 on any bad value.
CleaningRead read_cleaning_query(const CleaningQuery& query);

// Marks in `drop` every instant of `values` that lies in a run of `dead_count` or more
// consecutive equal values. Runs end at span boundaries: span s covers the instants
// [span_ends[s-1], span_ends[s]) (span_ends[-1] = 0), and the last entry is values.size().
// Cost: linear in the values.
void mark_stuck_runs(const std::vector<double>& values, const std::vector<std::size_t>& span_ends,
                     std::size_t dead_count, std::vector<char>& drop);

// The cleaned series and the counts of one request.
struct CleaningResult {
    int status = 200;
    std::string reason;                       // when status != 200
    std::vector<std::vector<double>> series;  // per point, the kept instants
    std::size_t before = 0;                   // instants before cleaning
    std::size_t after = 0;                    // instants kept
};

// What one request may cost beyond the instants (0: no cap).
struct CleaningBounds {
    // Instants over all spans times the entries of ItemsInfo, repeated names included:
    // every entry is a column of doubles held until the answer has gone out.
    std::size_t max_values = 0;
    // Instructions of the compiled constraint times the instants it is evaluated at.
    std::size_t max_constraint_work = 0;
};

// Samples and cleans: 404 for a point the store does not know, 400 for a grid larger than
// `max_samples` instants over all spans together (0: no cap) or beyond `bounds`, 503 when
// `deadline` passes first, 500 for a store failure. The bounds are checked before any
// sampling. Memory: one column of doubles per entry of ItemsInfo; the kept values are
// moved, not copied, into the series.
CleaningResult clean(const Store& store, const CleaningRequest& request, std::size_t max_samples,
                     const CleaningBounds& bounds = {}, const Deadline& deadline = {});

// Writes {"ClearData": [[...], ...], "BeforeCleanSamNum": n, "AfterCleanSamNum": m} a piece
// at a time, values in the shortest form that reads back as the same double.
class CleaningAnswerWriter {
  public:
    explicit CleaningAnswerWriter(std::shared_ptr<const CleaningResult> result)
        : result_(std::move(result)) {}
    // Replaces *piece with the next piece of about `piece_bytes`; true when the answer ends
    // with it.
    bool next_piece(std::string* piece, std::size_t piece_bytes);

  private:
    std::shared_ptr<const CleaningResult> result_;
    bool started_ = false;
    std::size_t series_ = 0;  // the series being written
    std::size_t value_ = 0;   // its next value
    bool opened_ = false;     // its "[" is written
};

// The whole answer of CleaningAnswerWriter in one text.
std::string cleaning_answer_json(const CleaningResult& result);

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_CLEANING_DATA_H
