// The cleaning answer reader, checked against a separate JSON reader: what it
// reads must be the object the host would read, with the same values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_check.h"
#include "json_reader.h"
#include "mspcfit/cleaning/cleaning_answer.h"

namespace {

using fuzzjson::Value;
using Kind = fuzzjson::Value::Kind;

bool same_double(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A count as the reader kept it: its text must read back to the member's value.
void check_count(const std::string& text, const Value* expected) {
    FUZZ_CHECK(expected != nullptr, "a count the object does not hold");
    Value parsed;
    FUZZ_CHECK(fuzzjson::parse(text, parsed, 100000), "count text is JSON");
    FUZZ_CHECK(fuzzjson::same(parsed, *expected), "count text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    mspcfit::cleaning::CleanedAnswer answer;
    if (mspcfit::cleaning::read_cleaning_answer(body, answer) !=
        mspcfit::cleaning::AnswerReading::read)
        return 0;

    Value doc;
    bool too_deep = false;
    const bool valid = fuzzjson::parse(body, doc, 100000, &too_deep);
    FUZZ_CHECK(valid, "the reader read text that is not JSON");
    FUZZ_CHECK(doc.kind == Kind::object, "the answer is an object");

    const Value* clear = doc.member("ClearData");
    FUZZ_CHECK(clear != nullptr && clear->kind == Kind::array, "ClearData is an array");
    FUZZ_CHECK(answer.points == clear->items.size() && answer.points >= 1, "point count");
    bool integral = true;
    for (const Value& series : clear->items) {
        FUZZ_CHECK(series.kind == Kind::array, "a series is an array");
        FUZZ_CHECK(series.items.size() == answer.samples && answer.samples >= 1, "series length");
        for (const Value& v : series.items) {
            FUZZ_CHECK(v.kind == Kind::integer || v.kind == Kind::real, "a value is a number");
            if (v.kind != Kind::integer) integral = false;
        }
    }
    FUZZ_CHECK(answer.integral == integral, "integral flag");
    const std::size_t total = answer.points * answer.samples;
    FUZZ_CHECK((integral ? answer.integers.size() : answer.reals.size()) == total, "value count");
    for (std::size_t p = 0; p < answer.points; ++p) {
        for (std::size_t n = 0; n < answer.samples; ++n) {
            const Value& v = clear->items[p].items[n];
            const std::size_t at = p * answer.samples + n;
            if (integral) {
                FUZZ_CHECK(answer.integers[at] == v.integer, "integer value");
            } else {
                // A host int among floats becomes the nearest double.
                const double expected =
                    v.kind == Kind::integer ? static_cast<double>(v.integer) : v.real;
                FUZZ_CHECK(same_double(answer.reals[at], expected), "real value");
            }
        }
    }
    check_count(answer.before_count, doc.member("BeforeCleanSamNum"));
    check_count(answer.after_count, doc.member("AfterCleanSamNum"));
    return 0;
}
