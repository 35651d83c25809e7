// The form decoding of request targets and the routing by path. Expected values are
// written out by hand from the percent-encoding rules ("+" a blank in a query).
#include <gtest/gtest.h>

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
                      // "%u" starts no escape of the URL syntax: no code point is made
                      // of it, and no invalid UTF-8 either ("%uD800" a lone surrogate)
                      DecodeCase{"%u00e9", true, "%u00e9"}, DecodeCase{"%uD800", true, "%uD800"},
                      DecodeCase{"%u00%41", true, "%u00A"}, DecodeCase{"%ZZ", true, "%ZZ"},
                      DecodeCase{"%4", true, "%4"}, DecodeCase{"%", true, "%"},
                      DecodeCase{"%u12", true, "%u12"}, DecodeCase{"100%", true, "100%"}),
    case_names::named_by([](const DecodeCase& c) {
        return case_names::label(c.encoded, c.plus_is_blank ? "query" : "path");
    }));

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct QueryCase {
    const char* query;
    Pairs expected;  // in the order of the map: by key, equal keys as given
};

class ParseQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ParseQuery, SplitsAtAmpersandsAndTheFirstEquals) {
    const QueryCase& c = GetParam();
    const auto params = parse_query(c.query);
    EXPECT_EQ(Pairs(params.begin(), params.end()), c.expected) << c.query;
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
