#include "mspcfit/json/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "case_names.h"

namespace {

using mspcfit::json::decode_to_utf8;
using mspcfit::json::is_utf8;

struct Utf8Case {
    std::string text;
    bool valid;
};

// The host's strict UTF-8 codec decides alike: bytes.decode("utf-8").
const Utf8Case kUtf8Cases[] = {
    {"", true},
    {"plain ascii", true},
    {"caf\xC3\xA9", true},               // U+00E9, two bytes
    {"\xE2\x82\xAC", true},              // U+20AC, three bytes
    {"\xF0\x9F\x98\x80", true},          // U+1F600, four bytes
    {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF, the last scalar value
    {"\xEF\xBF\xBD", true},              // U+FFFD
    {"\xC0\xAF", false},                 // overlong "/"
    {"\xE0\x80\x80", false},             // overlong NUL
    {"\xF0\x8F\xBF\xBF", false},         // overlong U+FFFF
    {"\xED\xA0\x80", false},             // a surrogate
    {"\xF4\x90\x80\x80", false},         // beyond U+10FFFF
    {"\x80", false},                     // a lone continuation byte
    {"\xE2\x82", false},                 // cut short at the end
    {"\xE2\x82x", false},                // cut short inside
    {"\xF5\x80\x80\x80", false},         // no lead byte
    {"\xE9", false},                     // latin-1 é
    {"abcdefgh\xC3\xA9ijklmnop", true},  // after a whole ASCII word
    {"abcdefghijklmno\xFF", false},      // the last byte of the second word
    {"abcdefgh\xE2\x82\xAC"
     "abcdefgh\xC3",
     false},
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, AsTheStrictCodec) {
    EXPECT_EQ(is_utf8(GetParam().text), GetParam().valid);
    std::string text = "untouched";
    EXPECT_EQ(decode_to_utf8(GetParam().text, "utf-8", text), GetParam().valid);
    if (GetParam().valid) {
        EXPECT_EQ(text, GetParam().text);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, Utf8Test, ::testing::ValuesIn(kUtf8Cases),
                         case_names::named_by([](const Utf8Case& c) {
                             return case_names::label(c.text);
                         }));

struct CharsetCase {
    const char* charset;
    bool utf8;
    bool latin1;
};

const CharsetCase kCharsetCases[] = {
    {"", true, false},           {"utf-8", true, false},         {"utf8", true, false},
    {"iso-8859-1", false, true}, {"latin-1", false, true},       {"latin1", false, true},
    {"iso8859-1", false, true},  {"windows-1252", false, false}, {"gbk", false, false},
    {"utf-16", false, false},
};

class CharsetTest : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(CharsetTest, NamesDecodedNatively) {
    const CharsetCase& c = GetParam();
    EXPECT_EQ(mspcfit::json::is_utf8_charset(c.charset), c.utf8);
    EXPECT_EQ(mspcfit::json::is_latin1_charset(c.charset), c.latin1);
    std::string text;
    EXPECT_EQ(decode_to_utf8("[1]", c.charset, text), c.utf8 || c.latin1);
}

INSTANTIATE_TEST_SUITE_P(Charsets, CharsetTest, ::testing::ValuesIn(kCharsetCases),
                         case_names::named_by([](const CharsetCase& c) {
                             return case_names::label(c.charset);
                         }));

TEST(Latin1Test, EveryByteIsItsCodePoint) {
    // U+0000..U+007F one byte, U+0080..U+00FF two: 110000xx 10xxxxxx.
    std::string text;
    ASSERT_TRUE(decode_to_utf8(std::string("a\x7F\x80\xE9\xFF", 5), "iso-8859-1", text));
    EXPECT_EQ(text, "a\x7F\xC2\x80\xC3\xA9\xC3\xBF");
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string decoded = mspcfit::json::latin1_to_utf8(all);
    EXPECT_EQ(decoded.size(), 128u + 2 * 128u);
    EXPECT_TRUE(is_utf8(decoded));
}

}  // namespace
