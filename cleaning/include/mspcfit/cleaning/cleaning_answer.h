// Native reading of the cleaning service's answer.
//
// The answer is a JSON object whose member "ClearData" holds one array of
// numbers per point, all of one length, and whose members "BeforeCleanSamNum"
// and "AfterCleanSamNum" hold the service's two sample counts (any JSON value).
//
// The reader covers the common answer only, and reads it as the host's JSON
// reader would (same grammar, same numbers). Everything else -- a body the
// host would reject, an empty or ragged "ClearData", values that are not
// numbers, integers beyond int64, escaped member names, missing counts --
// is left to the host: the reader then says `needs_host` and the caller goes
// through the host's own JSON reader and array constructor, which decide
// what such an answer means. So whatever the reader accepts, the host accepts
// with the same values.
//
// Cost: one pass over the body, O(size) time, the values held once.
// No interpreter is touched: callers may run it without the host's lock.
#ifndef MSPCFIT_CLEANING_CLEANING_ANSWER_H
#define MSPCFIT_CLEANING_CLEANING_ANSWER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mspcfit::cleaning {

// "ClearData" as read: series[p] is the p-th array, stored point after point
// (point-major), so value n of point p is at p * samples + n.
struct CleanedAnswer {
    std::size_t points = 0;   // the number of series (P), at least 1
    std::size_t samples = 0;  // their common length (N), at least 1
    // True when every value is an integer token (no fraction, no exponent)
    // that fits in int64: the values are then in `integers`, else in `reals`
    // (the integers among them converted as the host converts them).
    bool integral = true;
    std::vector<std::int64_t> integers;
    std::vector<double> reals;
    // The JSON text of the two counts exactly as the service sent them.
    std::string before_count;
    std::string after_count;
};

enum class AnswerReading {
    read,        // `answer` holds the matrix and the two counts
    needs_host,  // not the common answer: let the host's reader decide
};

// Reads `body` (UTF-8 JSON text). On `read` fills `answer`; on `needs_host`
// `answer` is unspecified. Duplicate members keep the last one, as the host's
// reader does.
AnswerReading read_cleaning_answer(std::string_view body, CleanedAnswer& answer);

}  // namespace mspcfit::cleaning

#endif  // MSPCFIT_CLEANING_CLEANING_ANSWER_H
