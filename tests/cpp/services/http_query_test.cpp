// The form decoding of request targets and the routing by path. Expected values are
// written out by hand from the percent-encoding rules ("+" a blank in a query).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "case_names.h"
#include "mspcfit/service/http.h"

namespace mspcfit::service {
namespace {

struct DecodeCase {
    const char* encoded;
    bool plus_is_blank;
    std::string expected;
};

class DecodeUrl : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUrl, DecodesEscapesAndKeepsTheRest) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(decode_url(c.encoded, c.plus_is_blank), c.expected) << c.encoded;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeUrl,
    ::testing::Values(DecodeCase{"plain", true, "plain"}, DecodeCase{"a+b", true, "a b"},
                      DecodeCase{"a+b", false, "a+b"},  // a path keeps its "+"
                      DecodeCase{"%41%62", true, "Ab"}, DecodeCase{"%2B%26%3D%25", true, "+&=%"},
                      DecodeCase{"%e6%b8%a9", true, "\xe6\xb8\xa9"},  // UTF-8 of U+6E29
                      DecodeCase{"%00x", true, std::string("\0x", 2)},
                      DecodeCase{"%25u00e9", true, "%u00e9"}),  // a "%" itself, escaped
    case_names::named_by([](const DecodeCase& c) {
        return case_names::label(c.encoded, c.plus_is_blank ? "query" : "path");
    }));

// A "%" that starts no escape of the URL syntax: refused, with the offset of
// that "%". "%u" is no escape either: no code point is made of it, and no
// invalid UTF-8 ("%uD800" a lone surrogate).
struct BrokenCase {
    const char* encoded;
    std::size_t at;
};

class BrokenEscape : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenEscape, IsRefusedWithItsOffset) {
    const BrokenCase& c = GetParam();
    for (const bool plus_is_blank : {true, false}) {
        std::size_t at = 999;
        EXPECT_EQ(decode_url(c.encoded, plus_is_blank, &at), std::nullopt) << c.encoded;
        EXPECT_EQ(at, c.at) << c.encoded;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenEscape,
    ::testing::Values(BrokenCase{"%u00e9", 0}, BrokenCase{"%uD800", 0}, BrokenCase{"%u00%41", 0},
                      BrokenCase{"%41%u00", 3}, BrokenCase{"%ZZ", 0}, BrokenCase{"%4", 0},
                      BrokenCase{"%", 0}, BrokenCase{"%4G", 0}, BrokenCase{"100%", 3},
                      BrokenCase{"a+b%+1", 3}),
    case_names::named_by([](const BrokenCase& c) { return case_names::label(c.encoded); }));

struct RefusalCase {
    const char* target;
    const char* refusal;
};

class TargetRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TargetRefusal, NamesTheBrokenEscapeAndWhereItIs) {
    const Request req = make_request("GET", GetParam().target);
    EXPECT_EQ(req.refusal, GetParam().refusal);
    EXPECT_TRUE(req.params.empty());
    Router router;
    bool ran = false;
    router.Get("/p", [&ran](const Request&, Response&) { ran = true; });
    Response res;
    router.dispatch(req, res);
    EXPECT_FALSE(ran);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, std::string(GetParam().refusal) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TargetRefusal,
    ::testing::Values(
        RefusalCase{"/p?ItemName=%u00e9&x=1",
                    "malformed escape \"%u0\" at byte 10 of the query: a \"%\" takes two hex "
                    "digits (\"%25\" stands for \"%\" itself)"},
        RefusalCase{"/p?a=1&Item%zName=A",
                    "malformed escape \"%zN\" at byte 9 of the query: a \"%\" takes two hex "
                    "digits (\"%25\" stands for \"%\" itself)"},
        RefusalCase{"/p?a=100%",
                    "malformed escape \"%\" at byte 6 of the query: a \"%\" takes two hex "
                    "digits (\"%25\" stands for \"%\" itself)"},
        RefusalCase{"/p%?a=1",
                    "malformed escape \"%\" at byte 3 of the path: a \"%\" takes two hex "
                    "digits (\"%25\" stands for \"%\" itself)"},
        RefusalCase{"/p?a=%\x01\n",
                    "malformed escape \"%\\x01\\x0a\" at byte 3 of the query: a \"%\" takes two "
                    "hex digits (\"%25\" stands for \"%\" itself)"}),
    case_names::named_by([](const RefusalCase& c) { return case_names::label(c.target); }));

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct QueryCase {
    const char* query;
    Pairs expected;  // in the order of the map: by key, equal keys as given
};

class ParseQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ParseQuery, SplitsAtAmpersandsAndTheFirstEquals) {
    const QueryCase& c = GetParam();
    const auto params = parse_query(c.query);
    ASSERT_TRUE(params) << c.query;
    EXPECT_EQ(Pairs(params->begin(), params->end()), c.expected) << c.query;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseQuery,
    ::testing::Values(QueryCase{"", {}}, QueryCase{"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
                      QueryCase{"k", {{"k", ""}}}, QueryCase{"k=", {{"k", ""}}},
                      QueryCase{"=v&&&", {}},  // no key: dropped
                      QueryCase{"a=b=c", {{"a", "b=c"}}},
                      QueryCase{"a=2&a=1", {{"a", "2"}, {"a", "1"}}},
                      QueryCase{"Item+Name=Feed+flow%201", {{"Item Name", "Feed flow 1"}}},
                      QueryCase{"c=%5B%7B'x'%3A+1%7D%5D", {{"c", "[{'x': 1}]"}}}),
    case_names::named_by([](const QueryCase& c) { return case_names::label(c.query); }));

TEST(Request, FirstValueOfARepeatedKeyIsTheOneRead) {
    const Request req = make_request("GET", "/p?ItemName=A&ItemName=B");
    EXPECT_TRUE(req.has_param("ItemName"));
    EXPECT_EQ(req.get_param_value("ItemName"), "A");
    EXPECT_FALSE(req.has_param("Other"));
    EXPECT_EQ(req.get_param_value("Other"), "");
}

TEST(Request, PathIsDecodedWithoutTheQuery) {
    const Request req = make_request("GET", "/a%20b+c?x=1");
    EXPECT_EQ(req.path, "/a b+c");
    EXPECT_EQ(req.params.size(), 1u);
}

struct TargetCase {
    const char* target;
    const char* origin;
};

class OriginForm : public ::testing::TestWithParam<TargetCase> {};

TEST_P(OriginForm, TakesTheAbsoluteFormAsItsPathAndQuery) {
    EXPECT_EQ(origin_form(GetParam().target), GetParam().origin);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OriginForm,
    ::testing::Values(TargetCase{"/a?b=1", "/a?b=1"},
                      TargetCase{"http://127.0.0.1:9000/a?b=1", "/a?b=1"},
                      TargetCase{"HTTP://host/a/b", "/a/b"}, TargetCase{"http://host", "/"},
                      TargetCase{"http://host?x=1", "/?x=1"},
                      TargetCase{"https://user@host:1/p?u=http://x/y", "/p?u=http://x/y"},
                      TargetCase{"/p?u=http://x/y", "/p?u=http://x/y"},  // a query with "://"
                      TargetCase{"*", "*"}, TargetCase{"1http://h/p", "1http://h/p"}),
    [](const ::testing::TestParamInfo<TargetCase>& info) {
        return "Case" + std::to_string(info.index);
    });

TEST(Request, AbsoluteFormTargetsAreRoutedByTheirPath) {
    const Request req = make_request("GET", "http://127.0.0.1:9000/p%20q?ItemName=A");
    EXPECT_EQ(req.path, "/p q");
    EXPECT_EQ(req.get_param_value("ItemName"), "A");
}

TEST(Router, RoutesGetAndHeadByExactPathAndRefusesTheRest) {
    Router router;
    router.Get("/here", [](const Request&, Response& res) { res.set_content("ok", "text/plain"); });
    const std::vector<std::pair<Request, int>> cases = {
        {make_request("GET", "/here?x=1"), 200}, {make_request("HEAD", "/here"), 200},
        {make_request("POST", "/here"), 404},    {make_request("GET", "/here/"), 404},
        {make_request("GET", "/"), 404},
    };
    for (const auto& [req, status] : cases) {
        Response res;
        router.dispatch(req, res);
        EXPECT_EQ(res.status, status) << req.method << " " << req.path;
        if (status == 404) {
            EXPECT_EQ(res.body, "no route for " + req.method + " " + req.path + "\n");
        }
    }
}

}  // namespace
}  // namespace mspcfit::service
