/*
 * Checks the two URL encoders against one table, then two requests of an HttpSession that end in
 * an error instead of an answer. The rows of the table feed the parameterised test, and a row's
 * input also gives its run a name. The session tests go through get_once and need no server, so
 * what they look at is the error kind and, for the refused connection, its message.
 */
#include <gtest/gtest.h>

#include "case_names.h"
#include "get_once.h"
#include "mspcfit/history/http_client.h"

namespace {

struct EncodeCase {
    const char* input;
    const char* form;     // blank as "+"
    const char* percent;  // blank as %20
};

const EncodeCase kEncodeCases[] = {
    {"", "", ""},
    {"FIC-101.PV_a~", "FIC-101.PV_a~", "FIC-101.PV_a~"},
    {"a b", "a+b", "a%20b"},
    {" A", "+A", "%20A"},
    {"2024-01-01 00:00:00", "2024-01-01+00%3A00%3A00", "2024-01-01%2000%3A00%3A00"},
    {"a+b&c=d/e?f#g%h", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25h", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25h"},
    {"\xE6\xB8\xA9\xE5\xBA\xA6", "%E6%B8%A9%E5%BA%A6", "%E6%B8%A9%E5%BA%A6"},  // two CJK letters
    {"\xC3\xA9", "%C3%A9", "%C3%A9"},                                          // e acute
    {"\"[,];\t\n", "%22%5B%2C%5D%3B%09%0A", "%22%5B%2C%5D%3B%09%0A"},
};

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, FormAndPercent) {
    const EncodeCase& c = GetParam();
    // In these rows the two encoders part ways at the blank alone: "a b" gives "a+b" here and
    // "a%20b" below.
    EXPECT_EQ(mspcfit::http::form_encode(c.input), c.form);
    EXPECT_EQ(mspcfit::http::percent_encode(c.input), c.percent);
}

INSTANTIATE_TEST_SUITE_P(Texts, EncodeTest, ::testing::ValuesIn(kEncodeCases),
                         case_names::named_by([](const EncodeCase& c) {
                             return case_names::label(c.input);
                         }));

TEST(EncodeTest, NulByteIsEncoded) {
    // The length 3 is needed: built from the bare literal, the string would end at the NUL and
    // hold just "a".
    EXPECT_EQ(mspcfit::http::form_encode(std::string("a\0b", 3)), "a%00b");
}

TEST(HttpSessionTest, RefusedConnectionIsAConnectError) {
    // Port 9 (discard) on a loopback address where nothing listens.
    mspcfit::http::HttpSession session;
    const auto result = get_once(session, "http://127.0.0.1:9/", {}, 2.0);
    EXPECT_EQ(result.error, mspcfit::http::ErrorKind::connect);
    EXPECT_FALSE(result.error_message.empty());
}

TEST(HttpSessionTest, OtherSchemesAreRefused) {
    mspcfit::http::HttpSession session;
    const auto result = get_once(session, "file:///etc/hostname", {}, 2.0);
    EXPECT_EQ(result.error, mspcfit::http::ErrorKind::other);
}

}  // namespace
