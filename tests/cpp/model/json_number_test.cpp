#include "mspcfit/model/json_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace mspcfit::model {
namespace {

std::string formatted(double value) {
    std::string out;
    append_float(out, value);
    return out;
}

struct FloatCase {
    double value;
    const char* text;  // the host's repr of the value
};

class FloatForm : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatForm, MatchesHostRepr) { EXPECT_EQ(formatted(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Table, FloatForm,
    ::testing::Values(FloatCase{0.0001, "0.0001"}, FloatCase{1e-05, "1e-05"},
                      FloatCase{0.00012345, "0.00012345"}, FloatCase{1e16, "1e+16"},
                      FloatCase{1.5e16, "1.5e+16"},
                      FloatCase{9999999999999998.0, "9999999999999998.0"},
                      FloatCase{1.2345678901234568e+17, "1.2345678901234568e+17"},
                      FloatCase{2.0, "2.0"}, FloatCase{0.816, "0.816"}, FloatCase{24.684, "24.684"},
                      FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"}, FloatCase{-2.5, "-2.5"},
                      FloatCase{0.30000000000000004, "0.30000000000000004"},
                      FloatCase{5e-324, "5e-324"}, FloatCase{-1.5e-10, "-1.5e-10"},
                      FloatCase{1.7976931348623157e+308, "1.7976931348623157e+308"},
                      FloatCase{123456789012345.6, "123456789012345.6"}, FloatCase{1e100, "1e+100"},
                      FloatCase{2.8100728820879737, "2.8100728820879737"},
                      FloatCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                      FloatCase{std::numeric_limits<double>::infinity(), "Infinity"},
                      FloatCase{-std::numeric_limits<double>::infinity(), "-Infinity"}));

struct RoundCase {
    double value;
    double rounded;
};

class Rounding : public ::testing::TestWithParam<RoundCase> {};

TEST_P(Rounding, HalfToEvenOfTheScaledDouble) {
    const double got = round3(GetParam().value);
    EXPECT_EQ(got, GetParam().rounded);
    EXPECT_EQ(std::signbit(got), std::signbit(GetParam().rounded));
}

INSTANTIATE_TEST_SUITE_P(Table, Rounding,
                         ::testing::Values(RoundCase{0.0125, 0.012}, RoundCase{0.0015, 0.002},
                                           RoundCase{0.0025, 0.002}, RoundCase{1.0005, 1.0},
                                           RoundCase{-0.0004, -0.0},
                                           RoundCase{0.816496580927726, 0.816},
                                           RoundCase{24.683760683760664, 24.684},
                                           RoundCase{-1.2225, -1.222}, RoundCase{0.0, 0.0},
                                           RoundCase{std::numeric_limits<double>::infinity(),
                                                     std::numeric_limits<double>::infinity()}));

TEST(Rounding, NaNStaysNaN) {
    EXPECT_TRUE(std::isnan(round3(std::numeric_limits<double>::quiet_NaN())));
}

TEST(RoundedForm, NegativeZeroIsWrittenWithItsSign) {
    EXPECT_EQ(formatted(round3(-0.0004)), "-0.0");
}

TEST(IntegralForm, WritesDigitsExactly) {
    struct Case {
        double value;
        const char* text;
    };
    for (const Case& c :
         {Case{1.0, "1"}, Case{-12.0, "-12"}, Case{0.0, "0"}, Case{-0.0, "0"},
          Case{9007199254740993.0, "9007199254740992"}, Case{1e20, "100000000000000000000"}}) {
        std::string out;
        append_integral(out, c.value);
        EXPECT_EQ(out, c.text) << c.value;
    }
}

}  // namespace
}  // namespace mspcfit::model
