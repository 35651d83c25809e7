// Texts the service reads from outside and writes for others: decimal numbers as the host's
// float() reads them (expected values are what Python's float() gives), the escaping of the
// log, the count of a grid in a message, and an answer written in pieces of any size.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "case_names.h"
#include "mspcfit/service/cleaning_data.h"
#include "mspcfit/service/cleaning_text.h"
#include "mspcfit/service/store.h"
#include "mspcfit/service/text.h"

namespace mspcfit::service {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

struct DecimalCase {
    const char* text;
    std::optional<double> expected;  // nothing: not a number
};

class Decimal : public ::testing::TestWithParam<DecimalCase> {};

TEST_P(Decimal, ReadsAsTheHostsFloat) {
    const DecimalCase& c = GetParam();
    const auto value = parse_decimal(c.text);
    ASSERT_EQ(value.has_value(), c.expected.has_value()) << c.text;
    if (!value) return;
    EXPECT_EQ(*value, *c.expected) << c.text;
    EXPECT_EQ(std::signbit(*value), std::signbit(*c.expected)) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Decimal,
    ::testing::Values(DecimalCase{"12", 12.0}, DecimalCase{"-0.5", -0.5}, DecimalCase{"+2", 2.0},
                      DecimalCase{".5", 0.5}, DecimalCase{"1e-3", 0.001},
                      // float('1e-999') == 0.0, float('2e-324') == 0.0,
                      // float('3e-324') == 5e-324, float('-1e-999') == -0.0
                      DecimalCase{"1e-999", 0.0}, DecimalCase{"2e-324", 0.0},
                      DecimalCase{"3e-324", 5e-324}, DecimalCase{"-1e-999", -0.0},
                      DecimalCase{"2.2250738585072011e-308", 2.225073858507201e-308},
                      // float('1e999') == inf: read, and refused as not finite by the callers
                      DecimalCase{"1e999", kInf}, DecimalCase{"-1e999", -kInf},
                      DecimalCase{"", std::nullopt}, DecimalCase{"+", std::nullopt},
                      DecimalCase{"++1", std::nullopt}, DecimalCase{"1e", std::nullopt},
                      DecimalCase{" 1", std::nullopt}, DecimalCase{"0x10", std::nullopt},
                      DecimalCase{"1,5", std::nullopt}),
    case_names::named_by([](const DecimalCase& c) { return case_names::label(c.text); }));

TEST(Period, UnderflowIsNotAPositivePeriod) {
    EXPECT_FALSE(parse_period("1e-999").has_value());
    EXPECT_FALSE(parse_period("+1000").has_value());
    EXPECT_FALSE(parse_period("-1000").has_value());
    EXPECT_EQ(parse_period("1e-300"), 1e-300);
    EXPECT_EQ(parse_period("60000.0"), 60000.0);
}

TEST(GridCount, SaysMoreThanWhatItCannotCount) {
    // A day at 1e-300 ms holds 8.64e307 instants; at 1 ms it holds 86 400 001.
    const std::size_t huge = grid_size(0, 86400000, 1e-300);
    EXPECT_GT(huge, kMaxGridSize);
    EXPECT_EQ(grid_size_text(huge), "more than 9007199254740992");
    EXPECT_EQ(grid_size_text(grid_size(0, 86400000, 1.0)), "86400001");
}

struct LogCase {
    std::string text;
    std::string expected;
};

class LogText : public ::testing::TestWithParam<LogCase> {};

TEST_P(LogText, EscapesWhatCouldForgeALineOrReachTheTerminal) {
    EXPECT_EQ(escape_for_log(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogText,
    ::testing::Values(LogCase{"/vorwebapi/vortime/x", "/vorwebapi/vortime/x"},
                      LogCase{"/a\nGET /b 200 0.1 ms", "/a\\x0aGET /b 200 0.1 ms"},
                      LogCase{"/a\r\x1b[31m", "/a\\x0d\\x1b[31m"},
                      LogCase{"/a\\x0a", "/a\\x5cx0a"},  // a backslash cannot pose as an escape
                      LogCase{"/\x7f", "/\\x7f"}, LogCase{"/温度", "/温度"},  // UTF-8 as it stands
                      LogCase{"/\xc2\x9b"
                              "2J",
                              "/\\xc2\\x9b2J"},             // U+009B, a C1 control
                      LogCase{"/\xff\xc3", "/\\xff\\xc3"},  // bytes that are no UTF-8
                      LogCase{std::string("/\0x", 3), "/\\x00x"}),
    case_names::named_by([](const LogCase& c) { return case_names::label(c.text); }));

TEST(CleaningAnswer, PiecesOfAnySizeMakeTheWholeAnswer) {
    auto result = std::make_shared<CleaningResult>();
    result->series = {{0.1, -2.5, 1e-05}, {}, {1.5e16, 100.0, 7.0}};
    result->before = 4;
    result->after = 3;
    const std::string whole =
        "{\"ClearData\": [[0.1, -2.5, 1e-05], [], [1.5e+16, 100.0, 7.0]], "
        "\"BeforeCleanSamNum\": 4, \"AfterCleanSamNum\": 3}";
    EXPECT_EQ(cleaning_answer_json(*result), whole);
    for (std::size_t piece_bytes :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, std::size_t{1} << 20}) {
        CleaningAnswerWriter writer(result);
        std::string joined, piece;
        bool done = false;
        std::size_t pieces = 0;
        while (!done && pieces < 1000) {
            done = writer.next_piece(&piece, piece_bytes);
            joined += piece;
            ++pieces;
        }
        EXPECT_TRUE(done) << piece_bytes;
        EXPECT_EQ(joined, whole) << piece_bytes;
        if (piece_bytes == 1) {
            EXPECT_GT(pieces, 5u);
        }
    }
}

}  // namespace
}  // namespace mspcfit::service
