// The cleaning answer reader runs on any bytes without a fault, and what it
// reads is a whole matrix with both counts. (What it reads is compared with
// the host's json.loads by the differential tests in tests/python.)
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "mspcfit/cleaning/cleaning_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    mspcfit::cleaning::CleanedAnswer answer;
    if (mspcfit::cleaning::read_cleaning_answer(body, answer) !=
        mspcfit::cleaning::AnswerReading::read)
        return 0;

    FUZZ_CHECK(answer.points >= 1 && answer.samples >= 1, "a matrix of at least one value");
    const std::size_t total = answer.points * answer.samples;
    FUZZ_CHECK((answer.integral ? answer.integers.size() : answer.reals.size()) == total,
               "value count");
    FUZZ_CHECK((answer.integral ? answer.reals.size() : answer.integers.size()) == 0,
               "the values in one type");
    // Each count is the text of one JSON value inside the body.
    FUZZ_CHECK(!answer.before_count.empty() && !answer.after_count.empty(), "both counts");
    FUZZ_CHECK(body.find(answer.before_count) != std::string_view::npos &&
                   body.find(answer.after_count) != std::string_view::npos,
               "the counts as sent");
    return 0;
}
