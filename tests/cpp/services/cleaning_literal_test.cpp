// The reader of the host's printed lists of mappings. Inputs are what Python's str() and
// repr() print for the values named in each case; expected texts are written out by hand.
#include "mspcfit/service/cleaning_literal.h"

#include <gtest/gtest.h>

#include <string>

#include "case_names.h"

namespace mspcfit::service {
namespace {

// Tests a parser for quoted texts, lists and mappings at two levels. parse_literal returns the
// nested value as written; parse_mapping_list accepts only a list of mappings whose values are
// texts and offers each mapping for lookup by key. Malformed input comes back as ok false with a
// reason, so callers test ok before touching the result. One group of cases covers escapes inside
// quotes, another the refusals, and single tests cover layout and nesting.
struct TextCase {
    const char* printed;   // a one-entry list [{'k': <printed text>}]
    std::string expected;  // the text, UTF-8
};

class LiteralText : public ::testing::TestWithParam<TextCase> {};

TEST_P(LiteralText, ReadsTheHostQuotedForm) {
    const TextCase& c = GetParam();
    const std::string input = std::string("[{'k': ") + c.printed + "}]";
    const MappingListResult r = parse_mapping_list(input);
    ASSERT_TRUE(r.ok) << input << ": " << r.reason;
    // Fatal, as the next line indexes the first mapping.
    ASSERT_EQ(r.mappings.size(), 1u);
    EXPECT_EQ(r.mappings[0].at("k"), c.expected) << input;
}

// Escapes name code points, not bytes: \xa0 becomes the two UTF-8 bytes C2 A0. Octal \101 is 65,
// the letter A. Expected texts holding a zero byte are built with an explicit length, because a
// string made from a plain literal would end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Escapes, LiteralText,
    ::testing::Values(
        TextCase{"'P1'", "P1"}, TextCase{"''", ""}, TextCase{"\"it's\"", "it's"},    // repr of it's
        TextCase{"'a\\'\"b'", "a'\"b"},                                              // repr of a'"b
        TextCase{"\"say \\\"hi\\\"\"", "say \"hi\""}, TextCase{"'a\\\\b'", "a\\b"},  // repr of a\b
        TextCase{"'\\t\\n\\r'", "\t\n\r"}, TextCase{"'\\x00\\x7f'", std::string("\0\x7f", 2)},
        TextCase{"'\\xa0'", "\xc2\xa0"},        // repr of U+00A0
        TextCase{"'\\u2028'", "\xe2\x80\xa8"},  // repr of U+2028
        TextCase{"'\\U0001f600'", "\xf0\x9f\x98\x80"},
        TextCase{"'\\101\\0'", std::string("A\0", 2)},                     // octal
        TextCase{"'\\a\\b\\f\\v'", "\a\b\f\v"}, TextCase{"'\\q'", "\\q"},  // unknown escape kept
        TextCase{"'温度 A'", "温度 A"},  // printable non-ASCII as is
        TextCase{"'café'", "caf\xc3\xa9"}),
    case_names::named_by([](const TextCase& c) { return case_names::label(c.printed); }));

TEST(LiteralList, ReadsTheModulesItemsInfo) {
    const MappingListResult r = parse_mapping_list(
        "[{'ItemName': 'P1', 'ClearDeadZone': 'true'}, {'ItemName': 'P2', "
        "'ClearDeadZone': 'false'}]");
    ASSERT_TRUE(r.ok) << r.reason;
    ASSERT_EQ(r.mappings.size(), 2u);
    EXPECT_EQ(r.mappings[0].at("ItemName"), "P1");
    EXPECT_EQ(r.mappings[0].at("ClearDeadZone"), "true");
    EXPECT_EQ(r.mappings[1].at("ItemName"), "P2");
    EXPECT_EQ(r.mappings[1].at("ClearDeadZone"), "false");
}

TEST(LiteralList, AcceptsBlanksTrailingCommasAndEmptyLists) {
    // An empty list is valid at this level; it is the query reader that refuses an ItemsInfo or
    // SamplingTimePeriods without entries.
    EXPECT_TRUE(parse_mapping_list(" [ ] ").ok);
    // Line breaks are allowed between tokens, as here, but refused inside quotes.
    const MappingListResult r = parse_mapping_list("[\n {'a' : 'b' ,} ,\n]");
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.mappings[0].at("a"), "b");
}

TEST(LiteralList, KeepsNestingAndOrder) {
    // parse_mapping_list would refuse this input, since its first entry is a list and the second
    // mapping holds a list as a value.
    const LiteralResult r = parse_literal("[['x'], {'b': '1', 'a': ['2']}]");
    ASSERT_TRUE(r.ok) << r.reason;
    ASSERT_EQ(r.value.items.size(), 2u);
    EXPECT_EQ(r.value.items[0].items[0].text, "x");
    ASSERT_EQ(r.value.items[1].entries.size(), 2u);
    // Entries stay in the order written, b before a, rather than sorted by key.
    EXPECT_EQ(r.value.items[1].entries[0].first, "b");
    EXPECT_EQ(r.value.items[1].entries[1].second.items[0].text, "2");
}

struct BadCase {
    // Holds its own text, as the two longest inputs are built at run time.
    std::string input;
    const char* reason_part;  // expected inside the reason, with its position
};

class LiteralRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(LiteralRefused, GivesAReasonWithThePosition) {
    const BadCase& c = GetParam();
    const MappingListResult r = parse_mapping_list(c.input);
    // Only the start of the input is printed, because some cases are up to 5 MiB long.
    ASSERT_FALSE(r.ok) << c.input.substr(0, 60);
    EXPECT_NE(r.reason.find(c.reason_part), std::string::npos) << r.reason;
    // The reason must stay on one line even when the input itself contains a line break, as one of
    // the cases does.
    EXPECT_EQ(r.reason.find('\n'), std::string::npos) << r.reason;
}

// Positions count characters from 1, not bytes: after [, the quote and two three-byte characters,
// the bad byte is at 5, where a byte count would give 9. An unterminated text is reported at its
// opening quote, an unterminated list one past the end. Nesting is refused at the 33rd bracket,
// whatever follows. The last input has 5242880 letters, above the limit of 4194304. U+110000 is
// one past the last code point.
INSTANTIATE_TEST_SUITE_P(
    Hostile, LiteralRefused,
    ::testing::Values(
        BadCase{"[{'a': 'b}]", "unterminated quoted text starting at character 8"},
        BadCase{"[{'a': 'b'}", "unterminated list at character 12"},
        BadCase{"[{'a' 'b'}]", "expected ':' after mapping key at character 7"},
        BadCase{"[{'a': 'b' 'c'}]", "expected ',' or '}' in mapping at character 12"},
        BadCase{"[{a: 'b'}]", "expected a quoted text as mapping key at character 3"},
        BadCase{"[{'a': 1}]", "expected a quoted text, '[' or '{' at character 8"},
        BadCase{"[{'a': ['b']}]", "entry 1: the value of 'a' is not a text"},
        BadCase{"{'a': 'b'}", "expected a list of mappings"},
        BadCase{"['a']", "entry 1 is not a mapping"}, BadCase{"", "unexpected end"},
        BadCase{"[] []", "unexpected text after the end of the literal at character 4"},
        BadCase{"['a\nb']", "line break inside a quoted text at character 4"},
        BadCase{"['\\x4']", "escape needs 2 hex digits at character 3"},
        BadCase{"['\\u12']", "escape needs 4 hex digits at character 3"},
        BadCase{"['\\ud800']", "surrogate"}, BadCase{"['\\U00110000']", "surrogate or beyond"},
        BadCase{"['\\N{BULLET}']", "named escape"},
        BadCase{"['\\", "backslash at the end of the input at character 3"},
        BadCase{"['温度\xff']", "invalid UTF-8 at character 5"},
        BadCase{std::string(100000, '['), "nesting deeper than 32 at character 33"},
        BadCase{"['" + std::string(5u << 20, 'x') + "']", "at most 4194304 accepted"}),
    case_names::named_by([](const BadCase& c) { return case_names::label(c.input); }));

}  // namespace
}  // namespace mspcfit::service
