/*
 * Follows a history answer through its reading: decode_to_utf8 makes the body UTF-8, unwrap_answer
 * strips the quotes around arrays, and read_rows appends element one of every row to a Column.
 * read_plain_rows is the one-pass shortcut, held to the result of those three steps on the bodies
 * it accepts. Numbers are stored in the samples, while other values are kept as source text in
 * `fragments` and referred to by index. A read that fails must leave the column as it was, because
 * one column collects several answers. The tests run mostly over tables whose case names come from
 * case_names.
 */
#include "mspcfit/history/answer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "case_names.h"

namespace {

using mspcfit::history::Column;
using mspcfit::history::read_rows;
using mspcfit::history::ReadError;
using mspcfit::history::ReadStatus;
using mspcfit::history::Sample;

// --- unwrapping ---------------------------------------------------------

struct UnwrapCase {
    const char* body;
    const char* unwrapped;
};

// The replacements turn "[ into [ and then ]" into ], working on characters and not on JSON
// structure. In ""[x]"" each pass removes one quote, which leaves "[x]" in quotes. In [["a",1]]
// the quote follows the bracket instead of preceding it, so nothing changes.
const UnwrapCase kUnwrapCases[] = {
    {R"([[0,1.5],[1,2]])", R"([[0,1.5],[1,2]])"},
    {R"("[[0,1.5],[1,2]]")", R"([[0,1.5],[1,2]])"},
    {R"("[]")", R"([])"},
    {R"(""[x]"")", R"("[x]")"},  // one pass each, left to right
    {R"([["a",1]])", R"([["a",1]])"},
    {R"([[1,"[2]"]])", R"([[1,[2]]])"},  // a quote inside the array text is eaten too
};

class UnwrapTest : public ::testing::TestWithParam<UnwrapCase> {};

TEST_P(UnwrapTest, TwoReplacements) {
    EXPECT_EQ(mspcfit::history::unwrap_answer(GetParam().body), GetParam().unwrapped);
}

INSTANTIATE_TEST_SUITE_P(Bodies, UnwrapTest, ::testing::ValuesIn(kUnwrapCases),
                         case_names::named_by([](const UnwrapCase& c) {
                             // A body with no letter or digit leaves an empty label, so "[]" in
                             // quotes is named "empty_2" after its position in the table.
                             return case_names::label(c.body);
                         }));

// --- decoding -----------------------------------------------------------

TEST(DecodeTest, Charsets) {
    // An empty charset means that the bytes are checked as UTF-8, while ISO-8859-1 is converted:
    // the byte E9 becomes C3 A9. The check is strict, so ED A0 80, which would spell U+D800, is
    // refused. For gbk the charset name alone decides, since the body "[]" is plain ASCII.
    std::string text;
    EXPECT_TRUE(mspcfit::history::decode_to_utf8("[\xC3\xA9]", "", text));
    EXPECT_EQ(text, "[\xC3\xA9]");
    EXPECT_TRUE(mspcfit::history::decode_to_utf8("[\xE9]", "iso-8859-1", text));
    EXPECT_EQ(text, "[\xC3\xA9]");
    EXPECT_FALSE(mspcfit::history::decode_to_utf8("[\xE9]", "utf-8", text));     // not UTF-8
    EXPECT_FALSE(mspcfit::history::decode_to_utf8("[\xED\xA0\x80]", "", text));  // a surrogate
    EXPECT_FALSE(mspcfit::history::decode_to_utf8("[\xC0\xAF]", "", text));      // overlong
    EXPECT_FALSE(mspcfit::history::decode_to_utf8("[]", "gbk", text));           // left to the host
}

// --- reading rows -------------------------------------------------------

// One expected sample: kind and its value (integer, real) or fragment text.
struct Expected {
    // Selects which one of the fields below is compared; the others keep their defaults and are
    // ignored.
    Sample::Kind kind;
    std::int64_t integer = 0;
    double real = 0;
    const char* fragment = "";
};

// These three build an Expected of one kind each, so that a table entry reads like the column it
// describes.
Expected I(std::int64_t v) { return {Sample::Kind::integer, v, 0, ""}; }
Expected R(double v) { return {Sample::Kind::real, 0, v, ""}; }
Expected F(const char* text) { return {Sample::Kind::fragment, 0, 0, text}; }

struct RowsCase {
    const char* text;
    std::vector<Expected> samples;
};

const double kInf = std::numeric_limits<double>::infinity();

// A number without fraction or exponent is an integer, so -0 gives integer 0. One that does not
// fit int64 or double is kept as text rather than rounded or made infinite. The smallest int64 is
// written as -9223372036854775807LL - 1 because 9223372036854775808 is no long long literal. The
// long decimals probe rounding: 9007199254740993.0 is 2^53 + 1, halfway between two doubles, and
// 1e22 is the last power of ten that a double holds exactly.
const RowsCase kRowsCases[] = {
    {"[]", {}},
    {" \t\r\n[ ] \n", {}},
    {R"([["2024-01-01 00:00:00", 1], ["2024-01-01 00:01:00", -2]])", {I(1), I(-2)}},
    {"[[0,1.5],[0,-0.25e1],[0,1E2],[0,2e-1]]", {R(1.5), R(-2.5), R(100.0), R(0.2)}},
    {"[[0,0.1],[0,0.30000000000000004],[0,5e-324]]", {R(0.1), R(0.30000000000000004), R(5e-324)}},
    {"[[0,9223372036854775807],[0,-9223372036854775808]]",
     {I(9223372036854775807LL), I(-9223372036854775807LL - 1)}},
    {"[[0,9223372036854775808]]", {F("9223372036854775808")}},  // beyond int64
    {"[[0,1e400]]", {F("1e400")}},                              // beyond double: the host decides
    {"[[0,-0]]", {I(0)}},
    {"[[0,NaN],[0,Infinity],[0,-Infinity]]", {R(std::nan("")), R(kInf), R(-kInf)}},
    {R"([[0,null],[0,true],[0,false],[0,"x\"y"],[0,{"a":[1]}],[0,[1, 2]]])",
     {F("null"), F("true"), F("false"), F(R"("x\"y")"), F(R"({"a":[1]})"), F("[1, 2]")}},
    {R"([[0,1,"ignored",{"k":null}],[0,2,[3]]])", {I(1), I(2)}},
    // Short decimals as the service writes them, and the edges of the exact
    // power-of-ten path: expected values are the compiler's own literals.
    {"[[0,132.871886],[0,-0.000001],[0,123456789012345.678]]",
     {R(132.871886), R(-0.000001), R(123456789012345.678)}},
    {"[[0,9007199254740993.0],[0,1e22],[0,1e23],[0,4.5e-22],[0,1.7976931348623157e308]]",
     {R(9007199254740993.0), R(1e22), R(1e23), R(4.5e-22), R(1.7976931348623157e308)}},
    {"[[0,0.00000000000000000001234],[0,12345678901234567890e-10]]",
     {R(0.00000000000000000001234), R(1234567890.1234567890)}},
    {"[[0,123456789012345678],[0,-123456789012345678],[0,1234567890123456789]]",
     {I(123456789012345678LL), I(-123456789012345678LL), I(1234567890123456789LL)}},
};

class RowsTest : public ::testing::TestWithParam<RowsCase> {};

TEST_P(RowsTest, ElementOneOfEveryRow) {
    const RowsCase& c = GetParam();
    Column column;
    // The status, size and kind are asserted, not just expected, because the reads after them
    // would otherwise index past the end or look at the wrong field.
    ASSERT_EQ(read_rows(c.text, column), ReadStatus::rows) << c.text;
    ASSERT_EQ(column.samples.size(), c.samples.size());
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
        const Sample& got = column.samples[i];
        const Expected& want = c.samples[i];
        ASSERT_EQ(got.kind, want.kind) << "sample " << i;
        if (want.kind == Sample::Kind::integer) {
            EXPECT_EQ(got.integer, want.integer);
        }
        if (want.kind == Sample::Kind::real) {
            if (std::isnan(want.real)) {
                EXPECT_TRUE(std::isnan(got.real));
            } else {
                EXPECT_EQ(got.real, want.real);  // correctly rounded: exact
            }
        }
        if (want.kind == Sample::Kind::fragment) {
            // `index` is a position in `fragments`, not in `samples`: numbers add nothing to
            // `fragments`, so the two counts differ in a mixed column.
            EXPECT_EQ(column.fragments[got.index], want.fragment);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, RowsTest, ::testing::ValuesIn(kRowsCases),
                         case_names::named_by([](const RowsCase& c) {
                             // The label comes from the answer text, with control bytes spelt in
                             // hex: the second entry, an empty array amid whitespace, is named
                             // "x09_x0D_x0A_x0A_1".
                             return case_names::label(c.text);
                         }));

// Valid JSON that is not an array of rows of two or more: the host takes it.
struct ShapeCase {
    const char* text;
    ReadStatus status;
};

// In "[[0,1],[]]" and "[[0,1],5]" the first row is good and the second is not, so the value 1 must
// not remain in the column. The last entry has a short row and also lacks its closing bracket, and
// there the syntax error wins.
const ShapeCase kShapeCases[] = {
    {"[[0]]", ReadStatus::not_rows},
    {"[[0,1],[]]", ReadStatus::not_rows},
    {R"({"a": [[0, 1]]})", ReadStatus::not_rows},
    {"5", ReadStatus::not_rows},
    {R"(["ab"])", ReadStatus::not_rows},
    {"[[0,1],5]", ReadStatus::not_rows},
    {"[[0,1],[0]", ReadStatus::invalid},  // the shape only counts for valid JSON
};

class ShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ShapeTest, LeftToTheHostUntouched) {
    Column column;
    // Makes the column non-empty, so the test tells restoring the earlier state from clearing
    // everything.
    column.add_integer(7);  // from an earlier span
    EXPECT_EQ(read_rows(GetParam().text, column), GetParam().status);
    ASSERT_EQ(column.samples.size(), 1u);
    EXPECT_EQ(column.samples[0].integer, 7);
    EXPECT_TRUE(column.fragments.empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, ShapeTest, ::testing::ValuesIn(kShapeCases),
                         case_names::named_by([](const ShapeCase& c) {
                             return case_names::label(c.text);
                         }));

// Invalid JSON: message and byte offset as the host's JSON reader gives them.
struct InvalidCase {
    const char* text;
    const char* message;
    // Counted in bytes from 0 at the start of `text`.
    std::size_t offset;
};

// The offset marks where reading could not go on. In "[[0,01]]" the 0 is already a complete
// number, so a delimiter is expected at 5, where the 1 stands; "[[0,1.]]" likewise stops at its
// point. Whitespace is skipped first, which puts the extra x of "[[0,1]] x" at 8. An unterminated
// string is reported at its opening quote and a bad escape at its backslash.
const InvalidCase kInvalidCases[] = {
    {"", "Expecting value", 0},
    {"<html>", "Expecting value", 0},
    {"[[0,1]] x", "Extra data", 8},
    {"[[0,1] [0,2]]", "Expecting ',' delimiter", 7},
    {"[[0,1.]]", "Expecting ',' delimiter", 5},
    {"[[0,01]]", "Expecting ',' delimiter", 5},
    {"[[0,1],]", "Expecting value", 7},
    {"[[0,-]]", "Expecting value", 4},
    {"[[0,nul]]", "Expecting value", 4},
    {R"([[0,"abc]])", "Unterminated string starting at", 4},
    {"[[0,\"a\tb\"]]", "Invalid control character at", 6},
    {R"([[0,"a\x"]])", "Invalid \\escape", 6},
    {R"([[0,{"a" 1}]])", "Expecting ':' delimiter", 9},
    {R"([[0,{1:2}]])", "Expecting property name enclosed in double quotes", 5},
    {"[[0,1]", "Expecting ',' delimiter", 6},
};

class InvalidTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidTest, MessageAndOffset) {
    Column column;
    ReadError error;
    ASSERT_EQ(read_rows(GetParam().text, column, &error), ReadStatus::invalid);
    EXPECT_EQ(error.message, GetParam().message);
    EXPECT_EQ(error.offset, GetParam().offset);
    // Holds even where a whole row came before the error, as in "[[0,1]] x".
    EXPECT_TRUE(column.samples.empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, InvalidTest, ::testing::ValuesIn(kInvalidCases),
                         case_names::named_by([](const InvalidCase& c) {
                             return case_names::label(c.text);
                         }));

TEST(RowsTest, DeepNestingIsLeftToTheHost) {
    // The brackets balance, so the text is valid JSON and only its depth can be the reason for
    // refusing it.
    const std::string text = "[[0," + std::string(2000, '[') + std::string(2000, ']') + "]]";
    Column column;
    EXPECT_EQ(read_rows(text, column), ReadStatus::too_deep);
    EXPECT_TRUE(column.samples.empty());
}

// A second successful read adds after the first one's samples instead of replacing them, so the
// value 3 lands at position 2.
TEST(RowsTest, SpansAppendToOneColumn) {
    Column column;
    ASSERT_EQ(read_rows("[[0,1],[0,2]]", column), ReadStatus::rows);
    ASSERT_EQ(read_rows("[[0,3]]", column), ReadStatus::rows);
    ASSERT_EQ(column.samples.size(), 3u);
    EXPECT_EQ(column.samples[2].integer, 3);
}

// --- the plain answer read as it came ----------------------------------

struct PlainCase {
    const char* body;
    const char* charset;
    // False means only that the shortcut does not decide. [[0,1.5]] marked iso-8859-1 is false
    // here although the full path could read it.
    bool read;  // decided in one pass; otherwise the full path decides
};

const PlainCase kPlainCases[] = {
    {R"([["2024-01-01 00:00:00",132.871886],["2024-01-01 00:00:01",1]])", "", true},
    {R"([["2024-01-01 00:00:00",132.871886]])", "utf-8", true},
    {"[[\"caf\xC3\xA9\",1.5]]", "utf8", true},     // UTF-8 inside a string
    {R"([["a\"b",1.5],["\u005b",2]])", "", true},  // escapes, a bracket by its code
    {R"([[0,1.5]])", "iso-8859-1", false},         // decoded first
    {R"([[0,1.5]])", "gbk", false},                // left to the host
    {R"("[[0,1.5]]")", "", false},                 // wrapped
    {R"([["[x",1.5]])", "", false},                // "[ would be replaced
    {R"([["x]",1.5]])", "", false},                // ]" would be replaced
    {R"([["a\"[b",1.5]])", "", false},             // "[ after an escaped quote
    {"[[\"caf\xE9\",1.5]]", "", false},            // not UTF-8
    {"[[\"\xED\xA0\x80\",1.5]]", "", false},       // a surrogate
    {"[[0,1.5]]\xC3\xA9", "", false},              // not JSON
    {"[[0]]", "", false},                          // not rows
    {"", "", false},
};

class PlainTest : public ::testing::TestWithParam<PlainCase> {};

// A refused body must leave the column untouched. An accepted one is read again by the full path,
// and both columns must agree sample by sample.
TEST_P(PlainTest, DecidesOnlyWhatTheFullPathDecidesAlike) {
    const PlainCase& c = GetParam();
    Column plain;
    plain.add_integer(7);  // from an earlier span
    const bool read = mspcfit::history::read_plain_rows(c.body, c.charset, plain);
    EXPECT_EQ(read, c.read) << c.body;
    if (!read) {
        ASSERT_EQ(plain.samples.size(), 1u);
        EXPECT_EQ(plain.samples[0].integer, 7);
        return;
    }
    std::string text;
    ASSERT_TRUE(mspcfit::history::decode_to_utf8(c.body, c.charset, text));
    const std::string unwrapped = mspcfit::history::unwrap_answer(text);
    // An accepted body must be one that decoding and unwrapping leave unchanged, since the
    // shortcut read it without either.
    EXPECT_EQ(unwrapped, c.body);
    Column full;
    // Matches the 7 already in `plain`, so that both columns have the same size and positions line
    // up.
    full.add_integer(7);
    ASSERT_EQ(read_rows(unwrapped, full), ReadStatus::rows);
    ASSERT_EQ(plain.samples.size(), full.samples.size());
    for (std::size_t i = 0; i < full.samples.size(); ++i) {
        ASSERT_EQ(plain.samples[i].kind, full.samples[i].kind);
        if (full.samples[i].kind == Sample::Kind::real) {
            EXPECT_EQ(plain.samples[i].real, full.samples[i].real);
        } else {
            // The accepted bodies of the table hold only integers and reals. A case with a null or
            // a string would have to compare the texts in `fragments` instead.
            EXPECT_EQ(plain.samples[i].integer, full.samples[i].integer);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Bodies, PlainTest, ::testing::ValuesIn(kPlainCases),
                         case_names::named_by([](const PlainCase& c) {
                             // The charset is part of the label because the same body occurs with
                             // two of them: "0_1_5_iso_8859_1_4" and "0_1_5_gbk_5".
                             return case_names::label(c.body, c.charset);
                         }));

}  // namespace
