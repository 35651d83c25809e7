/*
 * Checks how read_cleaning_answer turns the JSON body of a cleaning answer into a CleanedAnswer: a
 * matrix held either as integers or as reals, plus two counts kept as raw JSON text. One table
 * gives bodies that must be read, with the shape, numbers and count texts expected from them. A
 * second table gives bodies that must come back as needs_host, and a last test probes the nesting
 * limit from both sides. The tables feed parameterised tests, so a new case is a new entry and
 * needs no new test code.
 */
#include "mspcfit/cleaning/cleaning_answer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "mspcfit/json/scanner.h"

namespace {

using mspcfit::cleaning::AnswerReading;
using mspcfit::cleaning::CleanedAnswer;
using mspcfit::cleaning::read_cleaning_answer;

constexpr double kInf = std::numeric_limits<double>::infinity();

// One readable body and what it must yield. `values` holds points * samples numbers, one inner
// array of ClearData after another: [[1, 2, 3], [-4, 0, -0]] is points 2, samples 3 and values {1,
// 2, 3, -4, 0, 0}.
struct ReadCase {
    // Becomes part of the test's name once everything but letters and digits is turned into "_".
    // Two names must still differ after that, because GoogleTest wants unique parameter names
    // within a suite.
    const char* name;
    std::string body;
    std::size_t points;
    std::size_t samples;
    // True when no number of the matrix is written with a fraction or an exponent. A single 0.5
    // among whole numbers turns the whole matrix into reals, and 1E+2 counts as a real although
    // its value is whole.
    bool integral;
    std::vector<double> values;  // point-major
    // The counts are expected as their source text, not as parsed values: the string "12" keeps
    // its quotes, 2.50 keeps its last zero, and an array comes back as [5].
    std::string before;
    std::string after;
};

class ReadsCommonAnswer : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadsCommonAnswer, MatrixAndCountsAsSent) {
    const ReadCase& c = GetParam();
    CleanedAnswer answer;
    // Stops the test on any other status, since the fields compared below are meaningful only
    // after a successful read.
    ASSERT_EQ(read_cleaning_answer(c.body, answer), AnswerReading::read);
    EXPECT_EQ(answer.points, c.points);
    EXPECT_EQ(answer.samples, c.samples);
    EXPECT_EQ(answer.integral, c.integral);
    std::vector<double> got;
    if (answer.integral) {
        // Widening to double lets one expected vector serve both kinds. Beyond 2^53 this rounds:
        // 9223372036854775807 becomes 9223372036854775808.0, and the expected literal rounds to
        // the same double, so the two compare equal.
        for (auto v : answer.integers) got.push_back(static_cast<double>(v));
    } else {
        got = answer.reals;
    }
    // Must come before the loop, which indexes both vectors by the same `i`.
    ASSERT_EQ(got.size(), c.values.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // NaN compares unequal even to itself, so an expected NaN is tested by kind instead of by
        // value.
        if (std::isnan(c.values[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << i;
        } else {
            EXPECT_EQ(got[i], c.values[i]) << i;
        }
    }
    EXPECT_EQ(answer.before_count, c.before);
    EXPECT_EQ(answer.after_count, c.after);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Members may come in any order, and a repeated key replaces what its earlier occurrence gave. In
// the duplicates case ClearData [[1]] gives way to [[2,3]], so the shape is 1 x 2, and the first
// count changes from 1 to [5], while the second count, sent once, stays 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadsCommonAnswer,
    ::testing::Values(
        ReadCase{"integers",
                 R"({"ClearData": [[1, 2, 3], [-4, 0, -0]], "BeforeCleanSamNum": 10, )"
                 R"("AfterCleanSamNum": 3})",
                 2,
                 3,
                 true,
                 {1, 2, 3, -4, 0, 0},
                 "10",
                 "3"},
        ReadCase{"a float makes all floats",
                 R"({"ClearData":[[1,2],[3,0.5]],"BeforeCleanSamNum":1,"AfterCleanSamNum":2})",
                 2,
                 2,
                 false,
                 {1, 2, 3, 0.5},
                 "1",
                 "2"},
        ReadCase{"exponent is a float",
                 R"({"ClearData":[[1E+2,2e-1]],"BeforeCleanSamNum":0,"AfterCleanSamNum":0})",
                 1,
                 2,
                 false,
                 {100, 0.2},
                 "0",
                 "0"},
        ReadCase{"named constants",
                 R"({"ClearData":[[NaN,Infinity,-Infinity]],"BeforeCleanSamNum":0,)"
                 R"("AfterCleanSamNum":0})",
                 1,
                 3,
                 false,
                 {kNaN, kInf, -kInf},
                 "0",
                 "0"},
        ReadCase{"int64 bounds",
                 R"({"ClearData":[[9223372036854775807,-9223372036854775808]],)"
                 R"("BeforeCleanSamNum":0,"AfterCleanSamNum":0})",
                 1,
                 2,
                 true,
                 {9223372036854775807.0, -9223372036854775808.0},
                 "0",
                 "0"},
        ReadCase{"counts of any kind, other members skipped, whitespace",
                 " \r\n\t{ \"x\" : {\"a\": [true, false, null, \"s\\u00e9\\n\"]},\n"
                 "\"BeforeCleanSamNum\" : \"12\" , \"AfterCleanSamNum\": 2.50,"
                 "\"ClearData\" : [ [ 7 ] ] } \n",
                 1,
                 1,
                 true,
                 {7},
                 "\"12\"",
                 "2.50"},
        ReadCase{"duplicates keep the last",
                 R"({"ClearData":[[1]],"BeforeCleanSamNum":1,"AfterCleanSamNum":1,)"
                 R"("ClearData":[[2,3]],"BeforeCleanSamNum":[5]})",
                 1,
                 2,
                 true,
                 {2, 3},
                 "[5]",
                 "1"},
        ReadCase{"non-ASCII inside a member",
                 "{\"Name\": \"Dr\xC3\xBC"
                 "ck\", \"ClearData\":[[1.25]],\"BeforeCleanSamNum\":1,"
                 "\"AfterCleanSamNum\":null}",
                 1,
                 1,
                 false,
                 {1.25},
                 "1",
                 "null"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) {
        std::string name;
        // The temporary string is bound to the loop's range and so lives until the loop ends.
        // "int64 bounds" comes out as "int64_bounds".
        for (const char c : std::string(info.param.name)) {
            // The cast is needed because isalnum is undefined for a negative char other than EOF,
            // which a non-ASCII byte can be where char is signed.
            name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
        }
        return name;
    });

// The parameter is the body itself. The bodies cover malformed JSON as well as valid JSON that the
// reader declines, such as an integer one past int64, a number beyond double, a ragged or empty
// matrix, or a key spelt with an escape.
class LeavesToHost : public ::testing::TestWithParam<std::string> {};

// Only the status is pinned; what `answer` holds after needs_host is left open, so callers have no
// promise about it from here.
TEST_P(LeavesToHost, NeedsHost) {
    CleanedAnswer answer;
    EXPECT_EQ(read_cleaning_answer(GetParam(), answer), AnswerReading::needs_host);
}

// Each body differs from a readable one in one respect.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeavesToHost,
    ::testing::Values(
        std::string(""), std::string("<html>500</html>"), std::string(R"([{"ClearData":[[1]]}])"),
        std::string(R"({"ClearData":[[1]],"BeforeCleanSamNum":1})"),
        std::string(R"({"ClearData":[[1]],"AfterCleanSamNum":1})"),
        std::string(R"({"BeforeCleanSamNum":1,"AfterCleanSamNum":1})"),
        std::string(R"({"ClearData":[],"BeforeCleanSamNum":1,"AfterCleanSamNum":1})"),
        std::string(R"({"ClearData":[[]],"BeforeCleanSamNum":1,"AfterCleanSamNum":1})"),
        std::string(R"({"ClearData":[[1,2],[3]],"BeforeCleanSamNum":1,"AfterCleanSamNum":1})"),
        std::string(R"({"ClearData":[["1"]],"BeforeCleanSamNum":1,"AfterCleanSamNum":1})"),
        std::string(R"({"ClearData":[[true]],"BeforeCleanSamNum":1,"AfterCleanSamNum":1})"),
        std::string(R"({"ClearData":[[null]],"BeforeCleanSamNum":1,"AfterCleanSamNum":1})"),
        std::string(R"({"ClearData":[1,2],"BeforeCleanSamNum":1,"AfterCleanSamNum":1})"),
        std::string(R"({"ClearData":[[[1]]],"BeforeCleanSamNum":1,"AfterCleanSamNum":1})"),
        std::string(R"({"ClearData":{"a":[1]},"BeforeCleanSamNum":1,"AfterCleanSamNum":1})"),
        std::string(R"({"ClearData":[[9223372036854775808]],"BeforeCleanSamNum":1,)"
                    R"("AfterCleanSamNum":1})"),
        std::string(R"({"ClearData":[[1e400]],"BeforeCleanSamNum":1,"AfterCleanSamNum":1})"),
        std::string(R"({"Clear\u0044ata":[[1]],"BeforeCleanSamNum":1,"AfterCleanSamNum":1})"),
        std::string(R"({"ClearData":[[01]],"BeforeCleanSamNum":1,"AfterCleanSamNum":1})"),
        std::string(R"({"ClearData":[[1.]],"BeforeCleanSamNum":1,"AfterCleanSamNum":1})"),
        std::string(R"({"ClearData":[[+1]],"BeforeCleanSamNum":1,"AfterCleanSamNum":1})"),
        std::string(R"({"ClearData":[[-NaN]],"BeforeCleanSamNum":1,"AfterCleanSamNum":1})"),
        std::string(R"({"ClearData":[[1,]],"BeforeCleanSamNum":1,"AfterCleanSamNum":1})"),
        std::string(R"({"ClearData":[[1]],"BeforeCleanSamNum":1,"AfterCleanSamNum":1,})"),
        std::string(R"({"ClearData":[[1]],"BeforeCleanSamNum":1,"AfterCleanSamNum":1} x)"),
        std::string("{\"ClearData\":[[1]],\"BeforeCleanSamNum\":\"a\tb\",\"AfterCleanSamNum\":1}"),
        std::string(R"({"ClearData":[[1]],"BeforeCleanSamNum":"\x","AfterCleanSamNum":1})"),
        std::string(R"({"ClearData":[[1]],"BeforeCleanSamNum":"\u12","AfterCleanSamNum":1})"),
        std::string("\xEF\xBB\xBF{\"ClearData\":[[1]],\"BeforeCleanSamNum\":1,"
                    "\"AfterCleanSamNum\":1}"),
        std::string(300, '[') + std::string(300, ']'),
        // Bytes that are not UTF-8: the host decodes them with replacement.
        std::string("{\"Name\":\"Dr\xFC"
                    "ck\",\"ClearData\":[[1]],\"BeforeCleanSamNum\":1,\"AfterCleanSamNum\":1}"),
        std::string("{\"ClearData\":[[1]],\"BeforeCleanSamNum\":\"\xED\xA0\x80\","
                    "\"AfterCleanSamNum\":1}"),
        std::string("{\"ClearData\":[[1]],\"BeforeCleanSamNum\":1,\"AfterCleanSamNum\":1,"
                    "\"\xC3\":0}")));

// A member nested inside as many containers as the history reader takes is
// read; one more is left to the host.
TEST(CleaningDepth, TheHistoryReadersLimit) {
    // Builds a body whose deepest value sits inside `containers` containers, the outer object
    // being the first: 3 gives "Deep":[[0]]. `containers` must be at least 1, because a negative
    // count would convert to a huge string length.
    auto body = [](int containers) {
        // The answer object encloses the member's value: `containers` - 1 arrays.
        return R"({"ClearData":[[1]],"BeforeCleanSamNum":1,"AfterCleanSamNum":1,"Deep":)" +
               std::string(containers - 1, '[') + "0" + std::string(containers - 1, ']') + "}";
    };
    CleanedAnswer answer;
    // The two bodies differ by one pair of brackets only, which pins the limit to exactly
    // kMaxDepth. Both follow the constant if it changes.
    EXPECT_EQ(read_cleaning_answer(body(mspcfit::json::kMaxDepth), answer), AnswerReading::read);
    EXPECT_EQ(read_cleaning_answer(body(mspcfit::json::kMaxDepth + 1), answer),
              AnswerReading::needs_host);
}

}  // namespace
