/*
 * Checks the JSON Scanner from single tokens up to nested values. Tables of texts drive the tests
 * of numbers, strings and skipped values, and a row states where the scanner has to stop or at
 * which offset it has to report an error. Faults are kept apart by kind: text that is invalid,
 * text that the scanner leaves undecided, and text nested too deeply. Further tests cover the
 * depth limit and the step from one item of a container to the next. Position and fault live in
 * the scanner, so successive calls on one object continue where the last one ended.
 */
#include "mspcfit/json/scanner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "case_names.h"

namespace {

using mspcfit::json::Fault;
using mspcfit::json::kMaxDepth;
using mspcfit::json::Number;
using mspcfit::json::Scanner;
using mspcfit::json::Strings;

constexpr double kInf = std::numeric_limits<double>::infinity();

// --- numbers -------------------------------------------------------------

struct NumberCase {
    const char* text;
    // Decides which of the next two fields is compared; the other holds a 0 that nobody reads. For
    // out_of_range neither is compared.
    Number::Kind kind;
    std::int64_t integer;  // for an integer
    double real;           // for a real; expected values are the compiler's literals
    std::size_t end;       // where the number ends: the rest is the caller's
};

Number::Kind constexpr kInt = Number::Kind::integer;
Number::Kind constexpr kReal = Number::Kind::real;
Number::Kind constexpr kBig = Number::Kind::out_of_range;

// The host's json.loads: an int without fraction and exponent, else a float.
const NumberCase kNumberCases[] = {
    {"0", kInt, 0, 0, 1},
    {"-0", kInt, 0, 0, 2},
    {"9223372036854775807", kInt, INT64_MAX, 0, 19},
    {"-9223372036854775808", kInt, INT64_MIN, 0, 20},
    {"999999999999999999", kInt, 999999999999999999LL, 0, 18},  // the last exact path
    {"9223372036854775808", kBig, 0, 0, 19},                    // 2^63: an int beyond int64
    {"-9223372036854775809", kBig, 0, 0, 20},
    {"18446744073709551616", kBig, 0, 0, 20},  // 2^64
    {"1.5", kReal, 0, 1.5, 3},
    {"-0.0", kReal, 0, -0.0, 4},
    {"1E2", kReal, 0, 100.0, 3},
    {"1e+2", kReal, 0, 100.0, 4},
    {"25e-1", kReal, 0, 2.5, 5},
    {"0.1", kReal, 0, 0.1, 3},
    {"9007199254740993", kInt, 9007199254740993LL, 0, 16},
    {"9007199254740993.0", kReal, 0, 9007199254740992.0, 18},  // ties to even
    {"1e22", kReal, 0, 1e22, 4},
    {"1e23", kReal, 0, 1e23, 4},  // past the exact powers
    {"1.7976931348623157e308", kReal, 0, 1.7976931348623157e308, 22},
    {"2.2250738585072014e-308", kReal, 0, 2.2250738585072014e-308, 23},
    {"5e-324", kReal, 0, 5e-324, 6},
    {"1e400", kBig, 0, 0, 5},  // the host makes inf from the text
    {"-1e400", kBig, 0, 0, 6},
    {"NaN", kReal, 0, std::numeric_limits<double>::quiet_NaN(), 3},
    {"Infinity", kReal, 0, kInf, 8},
    {"-Infinity", kReal, 0, -kInf, 9},
    {"1.", kInt, 1, 0, 1},  // a point without digits ends the number
    {"1.e5", kInt, 1, 0, 1},
    {"1e", kInt, 1, 0, 1},
    {"1e+", kInt, 1, 0, 1},
    {"01", kInt, 0, 0, 1},  // a leading zero is a number of its own
    {"12,", kInt, 12, 0, 2},
    {"-1.25e-3]", kReal, 0, -1.25e-3, 8},
};

class NumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberTest, ClassValueAndEnd) {
    const NumberCase& c = GetParam();
    Scanner scan(c.text);
    ASSERT_TRUE(scan.at_number());
    Number number;
    ASSERT_TRUE(scan.number(number)) << c.text;
    // Reading stops at the longest valid number: "-1.25e-3]" ends at 8, before the bracket, and
    // "1e+" ends at 1, giving back the exponent that has no digits.
    EXPECT_EQ(scan.pos(), c.end);
    ASSERT_EQ(number.kind, c.kind) << c.text;
    if (c.kind == kInt) {
        EXPECT_EQ(number.integer, c.integer);
    }
    if (c.kind == kReal) {
        // A NaN equals nothing, itself included, and its bits may vary, so it is enough that one
        // was read.
        if (std::isnan(c.real)) {
            EXPECT_TRUE(std::isnan(number.real));
        } else {
            // Bit for bit: the sign of a zero counts.
            EXPECT_EQ(std::memcmp(&number.real, &c.real, sizeof c.real), 0)
                << c.text << " read as " << number.real;
        }
    }
    // Being out of range is a kind and not a fault: "1e400" is read to its end at 5, and number()
    // returns true.
    EXPECT_EQ(scan.fault(), Fault::none);
}

INSTANTIATE_TEST_SUITE_P(Texts, NumberTest, ::testing::ValuesIn(kNumberCases),
                         case_names::named_by([](const NumberCase& c) {
                             return case_names::label(c.text);
                         }));

TEST(NumberTest, NotANumber) {
    for (const char* text : {"-", "-x", "Nan", "Inf", "-Inf", "+1", ".5"}) {
        Scanner scan(text);
        Number number;
        // Either step may refuse the text: at_number() by its beginning, or number() after a
        // closer look, as long as one of them does. number() runs only when at_number() agrees.
        EXPECT_FALSE(scan.at_number() && scan.number(number)) << text;
    }
}

// --- strings -------------------------------------------------------------

struct StringCase {
    std::string text;
    Strings strings;
    Fault fault;      // none: the string was read
    std::size_t end;  // where it ends, or the error's offset
    bool escaped;
};

const StringCase kStringCases[] = {
    {R"("")", Strings::checked, Fault::none, 2, false},
    {R"("abc")", Strings::checked, Fault::none, 5, false},
    {R"("abcdefghijklmnopqrstuvwxyz")", Strings::checked, Fault::none, 28, false},
    {R"("a\"b\\c\/d\b\f\n\r\t" x)", Strings::checked, Fault::none, 22, true},
    {R"("\u00e9\uD83D\uDE00")", Strings::checked, Fault::none, 20, true},
    {R"("\ud800")", Strings::checked, Fault::none, 8, true},  // a lone surrogate, as the host
    {R"("abcdefghijklm\x")", Strings::checked, Fault::invalid, 14, true},
    {R"("\u12G4")", Strings::checked, Fault::invalid, 2, true},
    {R"("\u12")", Strings::checked, Fault::invalid, 2, true},
    {"\"abcdefghijk\tl\"", Strings::checked, Fault::invalid, 12, false},
    {"\"abc\x1F\"", Strings::checked, Fault::invalid, 4, false},
    {"\"abcdefghijklmnop", Strings::checked, Fault::invalid, 0, false},
    {"\"a\\", Strings::checked, Fault::invalid, 0, true},
    // UTF-8 inside strings, by what the caller knows of the text.
    {"\"caf\xC3\xA9\"", Strings::checked, Fault::none, 7, false},
    {"\"abcdefghijkl\xF0\x9F\x98\x80\"", Strings::checked, Fault::none, 18, false},
    {"\"caf\xE9\"", Strings::checked, Fault::undecided, 0, false},
    {"\"\xED\xA0\x80\"", Strings::checked, Fault::undecided, 0, false},
    {"\"caf\xE9\"", Strings::trusted, Fault::none, 6, false},
    // Brackets stop only a body read before its unwrapping.
    {R"("[x]")", Strings::checked, Fault::none, 5, false},
    {R"("abcdefghij[x]")", Strings::unwrapped, Fault::undecided, 0, false},
    {R"("x]")", Strings::unwrapped, Fault::undecided, 0, false},
    {R"("\u005b")", Strings::unwrapped, Fault::none, 8, true},
};

class StringTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(StringTest, EndFaultAndEscapes) {
    const StringCase& c = GetParam();
    Scanner scan(c.text, c.strings);
    bool escaped = false;
    const bool ok = scan.string(&escaped);
    EXPECT_EQ(ok, c.fault == Fault::none) << c.text;
    EXPECT_EQ(scan.fault(), c.fault) << c.text;
    // An undecided string has neither an end nor an error offset to compare; its fault alone is
    // checked.
    if (c.fault == Fault::none) {
        EXPECT_EQ(scan.pos(), c.end);
    } else if (c.fault == Fault::invalid) {
        EXPECT_EQ(scan.error().offset, c.end);
    }
    // Compared after failures too: a backslash counts as soon as it is met, so the unclosed string
    // with a backslash at its end still expects true.
    EXPECT_EQ(escaped, c.escaped);
}

INSTANTIATE_TEST_SUITE_P(Texts, StringTest, ::testing::ValuesIn(kStringCases),
                         case_names::named_by([](const StringCase& c) {
                             return case_names::label(c.text);
                         }));

// --- values and depth ------------------------------------------------------

struct ValueCase {
    const char* text;
    bool ok;
    // Errors point at the token that does not fit, after any blanks: "[1 2]" gives 3, the second
    // number, and "[1,]" gives 3, the closing bracket. For "[" it is 1, the end of the text.
    std::size_t end;  // where the value ends, or the error's offset
};

const ValueCase kValueCases[] = {
    {"null", true, 4},
    {"true,", true, 4},
    {"false", true, 5},
    {"NaN", true, 3},
    {"-Infinity", true, 9},
    {" [ 1 , [ ] , { } ] ", false, 0},  // the caller skips the blanks first
    {"[ 1 , [ ] , { } ] ", true, 17},
    {R"({"a" : [1, {"b": null}], "c": "d"})", true, 34},
    {"[1 2]", false, 3},
    {"[1,]", false, 3},
    {R"({"a" 1})", false, 5},
    {R"({1: 2})", false, 1},
    {R"({"a": 1,})", false, 8},
    {"nul", false, 0},
    {"[", false, 1},
};

class ValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueTest, SkipsOneValue) {
    const ValueCase& c = GetParam();
    Scanner scan(c.text);
    // The argument is the number of containers already around the value, 0 for a value at the top.
    const bool ok = scan.skip_value(0);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok) {
        // Text after the value is left to the caller: "true," ends at 4, before the comma.
        EXPECT_EQ(scan.pos(), c.end) << c.text;
    } else {
        EXPECT_EQ(scan.fault(), Fault::invalid);
        EXPECT_EQ(scan.error().offset, c.end) << c.text << ": " << scan.error().message;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, ValueTest, ::testing::ValuesIn(kValueCases),
                         case_names::named_by([](const ValueCase& c) {
                             return case_names::label(c.text);
                         }));

// A value inside kMaxDepth containers is read; one more container is left to
// the host, and not called invalid.
TEST(DepthTest, OneLimitForEveryReader) {
    for (const char* inner : {"", "1", "{}", "\"s\""}) {
        for (const char* open : {"[", "{\"k\":"}) {
            const char* close = open[0] == '[' ? "]" : "}";
            // Wraps the inner value in that many containers of one sort: 2 with "[" and "1" gives
            // "[[1]]".
            auto nested = [&](int containers) {
                std::string text;
                for (int i = 0; i < containers; ++i) text += open;
                text += inner;
                for (int i = 0; i < containers; ++i) text += close;
                return text;
            };
            // Without an inner value the innermost container is the value.
            const int limit = inner[0] == '\0' ? kMaxDepth + 1 : kMaxDepth;
            if (inner[0] == '\0' && open[0] == '{') continue;  // {"k":} is no JSON
            const std::string deepest = nested(limit);
            Scanner ok(deepest);
            EXPECT_TRUE(ok.skip_value(0)) << open << inner;
            // Reaching the end of the text shows that all the closing brackets were consumed as
            // well.
            EXPECT_EQ(ok.pos(), deepest.size());
            const std::string too_deep = nested(limit + 1);
            Scanner deep(too_deep);
            EXPECT_FALSE(deep.skip_value(0));
            EXPECT_EQ(deep.fault(), Fault::too_deep) << open << inner;
        }
    }
}

TEST(DepthTest, ContainersAroundTheStartCount) {
    Scanner scan("[1]");
    // The array adds one container to those given, so its 1 lies inside exactly kMaxDepth and is
    // still read. Starting one deeper, as below, puts the 1 inside kMaxDepth + 1.
    EXPECT_TRUE(scan.skip_value(kMaxDepth - 1));
    Scanner deeper("[1]");
    EXPECT_FALSE(deeper.skip_value(kMaxDepth));
    EXPECT_EQ(deeper.fault(), Fault::too_deep);
}

TEST(ItemTest, NextElementAndMember) {
    // One text, three calls: the comma at 1 promises another element, the bracket at 3 ends the
    // array and leaves the position at 4, and the "x" at 5 is neither a comma nor a closing brace.
    // The error offset is that of the "x", not of the blank before it.
    Scanner scan(" , ] x");
    bool more = false;
    ASSERT_TRUE(scan.next_element(more));
    EXPECT_TRUE(more);
    ASSERT_TRUE(scan.next_element(more));
    EXPECT_FALSE(more);
    EXPECT_EQ(scan.pos(), 4u);
    EXPECT_FALSE(scan.next_member(more));
    EXPECT_EQ(scan.error().offset, 5u);
    EXPECT_STREQ(scan.error().message, "Expecting ',' delimiter");
}

}  // namespace
