/*
 * Pins the exact URL that cleaning_url builds from a host and a CleaningQuery, including the order
 * of the parameters and the percent-encoding of their values.
 */
#include "mspcfit/cleaning/cleaning_request.h"

#include <gtest/gtest.h>

namespace {

using mspcfit::cleaning::cleaning_url;
using mspcfit::cleaning::CleaningQuery;

// An & or = inside a value must be encoded, or it would split the query: A&B=1 becomes A%26B%3D1.
TEST(CleaningUrl, EncodesEachValueOnItsOwn) {
    CleaningQuery query;
    query.items_info = "[{'ItemName': 'A&B=1'}]";
    query.sampling_time_periods = "[]";
    query.constraint = "1==1 and ([x]>1 #2 + 50%)";
    query.sampling_period = "10000.0";
    query.dcount = 60;
    // Hand-encoded: every byte but A-Z a-z 0-9 - . _ ~ as %XX.
    EXPECT_EQ(cleaning_url("127.0.0.1:9000", query),
              "http://127.0.0.1:9000/vorwebapi/vortime/GetCleaningData"
              "?ItemsInfo=%5B%7B%27ItemName%27%3A%20%27A%26B%3D1%27%7D%5D"
              "&SamplingTimePeriods=%5B%5D"
              "&Constraint=1%3D%3D1%20and%20%28%5Bx%5D%3E1%20%232%20%2B%2050%25%29"
              "&SamplingPeriod=10000.0&DCount=60");
}

// Encoding goes byte by byte, and fields left unset still appear, with an empty value.
TEST(CleaningUrl, NonAsciiFromUtf8) {
    CleaningQuery query;
    query.constraint = "\xC3\xA4\n";
    query.dcount = 4;
    EXPECT_EQ(cleaning_url("h", query),
              "http://h/vorwebapi/vortime/GetCleaningData?ItemsInfo=&SamplingTimePeriods="
              "&Constraint=%C3%A4%0A&SamplingPeriod=&DCount=4");
}

}  // namespace
