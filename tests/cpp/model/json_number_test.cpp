/*
 * Checks how doubles are written as text and rounded to three decimals. Tables of chosen values
 * cover append_float, round3, append_rounded3 and append_integral, and a seeded random sweep then
 * holds append_rounded3 to the two-step route of round3 followed by append_float. rounded3_length
 * is compared with the number of characters really appended. The writers add to a string the
 * caller owns, so each check starts from an empty one.
 */
#include "mspcfit/model/json_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "case_names.h"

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

// The pairs around 0.0001 and 1e16 pin where the form changes: 0.0001 and 9999999999999998.0 stay
// positional, 1e-05 and 1e16 take an exponent of at least two digits. A whole number keeps its
// ".0" in positional form only.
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
                      FloatCase{-std::numeric_limits<double>::infinity(), "-Infinity"}),
    case_names::named_by([](const FloatCase& c) { return case_names::label(c.text); }));

struct RoundCase {
    double value;
    double rounded;
};

class Rounding : public ::testing::TestWithParam<RoundCase> {};

TEST_P(Rounding, HalfToEvenOfTheScaledDouble) {
    const double got = round3(GetParam().value);
    EXPECT_EQ(got, GetParam().rounded);
    // -0.0 == 0.0 holds, so the comparison above cannot tell -0.0004 rounding to -0.0 from
    // rounding to 0.0; only the sign bit does.
    EXPECT_EQ(std::signbit(got), std::signbit(GetParam().rounded));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rounding,
    ::testing::Values(RoundCase{0.0125, 0.012}, RoundCase{0.0015, 0.002}, RoundCase{0.0025, 0.002},
                      RoundCase{1.0005, 1.0}, RoundCase{-0.0004, -0.0},
                      RoundCase{0.816496580927726, 0.816}, RoundCase{24.683760683760664, 24.684},
                      RoundCase{-1.2225, -1.222}, RoundCase{0.0, 0.0},
                      RoundCase{std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::infinity()}),
    case_names::named_by([](const RoundCase& c) { return case_names::label(c.value); }));

struct RoundedCase {
    double value;
    const char* text;  // the host's repr of the array rounding to three decimals
};

class RoundedForm : public ::testing::TestWithParam<RoundedCase> {};

TEST_P(RoundedForm, MatchesHostRepr) {
    std::string out;
    append_rounded3(out, GetParam().value);
    EXPECT_EQ(out, GetParam().text);
    // The string was empty before the call, so its size is exactly the length that was appended.
    EXPECT_EQ(rounded3_length(GetParam().value), out.size());
}

// 999999999.9994 and 999999999.9996 lie on either side of a carry: the second rounds up to
// 1000000000.0 and gains a digit, which the length must follow.
INSTANTIATE_TEST_SUITE_P(
    Table, RoundedForm,
    ::testing::Values(
        RoundedCase{0.0125, "0.012"}, RoundedCase{-0.0004, "-0.0"}, RoundedCase{1.0005, "1.0"},
        RoundedCase{123.4567, "123.457"}, RoundedCase{-98765.4321, "-98765.432"},
        RoundedCase{999999999.9994, "999999999.999"}, RoundedCase{999999999.9996, "1000000000.0"},
        RoundedCase{1000000000.25, "1000000000.25"}, RoundedCase{0.0, "0.0"},
        RoundedCase{-0.0, "-0.0"}, RoundedCase{5e-324, "0.0"}, RoundedCase{0.00025, "0.0"},
        RoundedCase{-0.00025, "-0.0"}, RoundedCase{0.30000000000000004, "0.3"},
        RoundedCase{7.0, "7.0"}, RoundedCase{-3.1006, "-3.101"}, RoundedCase{1e+300, "1e+300"},
        RoundedCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
        RoundedCase{-std::numeric_limits<double>::infinity(), "-Infinity"}),
    case_names::named_by([](const RoundedCase& c) { return case_names::label(c.text); }));

TEST(RoundedForm, FastPathAgreesWithTheGeneralForm) {
    // Values of every magnitude the fast path takes, and just past it.
    std::mt19937_64 rng(99);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-5, 10);
    // Both strings are made anew on each pass because the writers append. The assertions stop at
    // the first mismatch, and the fixed seed brings the same sequence back on the next run.
    for (int i = 0; i < 20000; ++i) {
        const double v = mantissa(rng) * std::pow(10.0, exponent(rng));
        std::string fast, general;
        append_rounded3(fast, v);
        append_float(general, round3(v));
        ASSERT_EQ(fast, general) << v;
        ASSERT_EQ(rounded3_length(v), fast.size()) << v;
    }
}

// NaN compares unequal to itself, so it cannot be a row of the Rounding table, which uses
// EXPECT_EQ on doubles.
TEST(Rounding, NaNStaysNaN) {
    EXPECT_TRUE(std::isnan(round3(std::numeric_limits<double>::quiet_NaN())));
}

TEST(RoundedFloat, NegativeZeroIsWrittenWithItsSign) {
    EXPECT_EQ(formatted(round3(-0.0004)), "-0.0");
}

TEST(IntegralForm, WritesDigitsExactly) {
    struct Case {
        double value;
        const char* text;
    };
    // Unlike append_float, this form drops the sign of -0.0. The literal 9007199254740993.0 is
    // 2^53 + 1, which no double holds, so it is already 9007199254740992 before the call; 1e20 is
    // exact but beyond 64-bit integers.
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
