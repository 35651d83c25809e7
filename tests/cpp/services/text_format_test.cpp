// Writing time stamps and values into a buffer, one at a time and in runs.
// Expected stamps are calendar dates worked out by hand (and checked against
// Python's datetime); expected values are what Python's repr writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "case_names.h"
#include "mspcfit/service/store.h"
#include "mspcfit/service/text.h"

namespace mspcfit::service {
namespace {

struct StampCase {
    std::int64_t time_ms;
    const char* expected;
};

const std::vector<StampCase> kStamps = {
    {0, "1970-01-01 00:00:00"},
    {1704067200000, "2024-01-01 00:00:00"},
    {1704067199999, "2023-12-31 23:59:59.999"},
    {-1, "1969-12-31 23:59:59.999"},
    {951782400000, "2000-02-29 00:00:00"},
    {1704067200050, "2024-01-01 00:00:00.050"},
    {1704067200500, "2024-01-01 00:00:00.500"},
    {1704067200007, "2024-01-01 00:00:00.007"},
    {253402300799000, "9999-12-31 23:59:59"},
    {-62135596800000, "0001-01-01 00:00:00"},
};

class StampText : public ::testing::TestWithParam<StampCase> {};

TEST_P(StampText, OneStampAsTheCalendarHasIt) {
    const StampCase& c = GetParam();
    EXPECT_EQ(format_time_stamp(c.time_ms), c.expected) << c.time_ms;
    char text[kMaxTimeStampChars];
    TimeStampWriter writer;
    EXPECT_EQ(std::string(text, writer.write(text, c.time_ms)), c.expected) << c.time_ms;
}

INSTANTIATE_TEST_SUITE_P(Cases, StampText, ::testing::ValuesIn(kStamps),
                         case_names::named_by([](const StampCase& c) {
                             return case_names::label(c.expected);
                         }));

// One writer for the whole table: the date it keeps from one stamp must never
// leak into the next, whether the day goes forward, back or stays.
TEST(StampText, AWriterKeepsNoDateAcrossDays) {
    std::vector<StampCase> run = kStamps;
    run.push_back({1704067200000 + 86399000, "2024-01-01 23:59:59"});
    run.push_back({1704067200000 + 86400000, "2024-01-02 00:00:00"});
    run.push_back({1704067200000 + 86399000, "2024-01-01 23:59:59"});
    TimeStampWriter writer;
    for (const StampCase& c : run) {
        char text[kMaxTimeStampChars];
        EXPECT_EQ(std::string(text, writer.write(text, c.time_ms)), c.expected) << c.time_ms;
    }
}

struct ValueCase {
    double value;
    const char* expected;
};

class ValueText : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueText, WritesAsPythonRepr) {
    const ValueCase& c = GetParam();
    EXPECT_EQ(format_value(c.value), c.expected);
    char text[kMaxValueChars];
    EXPECT_EQ(std::string(text, write_value(text, c.value)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValueText,
    ::testing::Values(ValueCase{1.0, "1.0"}, ValueCase{0.0, "0.0"}, ValueCase{-0.0, "-0.0"},
                      ValueCase{0.1, "0.1"}, ValueCase{12345.678, "12345.678"},
                      ValueCase{1e-05, "1e-05"}, ValueCase{0.0001, "0.0001"},
                      ValueCase{0.00012345, "0.00012345"}, ValueCase{1.5e16, "1.5e+16"},
                      ValueCase{1e16, "1e+16"}, ValueCase{9999999999999998.0, "9999999999999998.0"},
                      ValueCase{1.2345678901234568e+17, "1.2345678901234568e+17"},
                      ValueCase{5e-324, "5e-324"},
                      ValueCase{1.7976931348623157e+308, "1.7976931348623157e+308"},
                      ValueCase{-2.5, "-2.5"}, ValueCase{100.0, "100.0"},
                      ValueCase{0.1 + 0.2, "0.30000000000000004"},
                      ValueCase{1234567.0, "1234567.0"}, ValueCase{-123.456e-10, "-1.23456e-08"},
                      ValueCase{-1.2345678901234567e-308, "-1.2345678901234567e-308"},
                      ValueCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                      ValueCase{std::numeric_limits<double>::infinity(), "Infinity"},
                      ValueCase{-std::numeric_limits<double>::infinity(), "-Infinity"}),
    case_names::named_by([](const ValueCase& c) { return case_names::label(c.expected); }));

}  // namespace
}  // namespace mspcfit::service
