// Stuck-sensor runs, reading of the query values, and whole cleanings over a small store.
// Expected series are worked out by hand from the linear interpolation of the CSV below.
#include "mspcfit/service/cleaning_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "case_names.h"
#include "mspcfit/service/import.h"

namespace mspcfit::service {
namespace {

struct RunCase {
    std::vector<double> values;
    std::vector<std::size_t> span_ends;
    std::size_t dead_count;
    std::string expected_drop;  // one '1' per dropped instant
};

class StuckRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(StuckRuns, DropsRunsOfAtLeastDCountWithinOneSpan) {
    const RunCase& c = GetParam();
    std::vector<char> drop(c.values.size(), 0);
    mark_stuck_runs(c.values, c.span_ends, c.dead_count, drop);
    std::string got;
    for (const char d : drop) got += d ? '1' : '0';
    EXPECT_EQ(got, c.expected_drop);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, StuckRuns,
    ::testing::Values(RunCase{{1, 1, 1, 2}, {4}, 3, "1110"},     // at the start
                      RunCase{{1, 2, 2, 2}, {4}, 3, "0111"},     // at the end
                      RunCase{{1, 2, 2, 3}, {4}, 3, "0000"},     // one short
                      RunCase{{5, 5, 5, 5}, {2, 4}, 3, "0000"},  // runs stop at spans
                      RunCase{{5, 5, 5, 5, 5, 5}, {3, 6}, 3, "111111"},
                      RunCase{{1, 2, 2, 2, 3}, {2, 5}, 3, "00000"},  // 2 | 2 2 3
                      RunCase{{1, 2, 2, 2, 2}, {2, 5}, 3, "00111"},
                      RunCase{{4, 4, 4}, {0, 3, 3}, 2, "111"},     // empty spans
                      RunCase{{1, 2, 3}, {3}, 1, "111"},           // DCount 1: every instant
                      RunCase{{kNaN, kNaN, kNaN}, {3}, 2, "000"},  // NaN never repeats
                      RunCase{{}, {0}, 2, ""}),
    case_names::named_by([](const RunCase& c) {
        return case_names::label("drop", c.expected_drop, "dcount", c.dead_count);
    }));

CleaningQuery good_query() {
    CleaningQuery q;
    q.items_info = "[{'ItemName': 'A', 'ClearDeadZone': 'false'}]";
    q.sampling_time_periods =
        "[{'StartingTime': '2024-01-01 00:00:00', 'TerminalTime': '2024-01-01 00:00:10'}]";
    q.constraint = "1==1 and ()";
    q.sampling_period = "2000";
    q.dead_count = "4";
    return q;
}

TEST(ReadCleaningQuery, ReadsTheModulesRequest) {
    CleaningQuery q = good_query();
    q.items_info = "[{'ItemName': 'A', 'ClearDeadZone': 'true'}, {'ItemName': 'B'}]";
    q.sampling_period = "10000.0";
    q.dead_count = "60";
    const CleaningRead read = read_cleaning_query(q);
    ASSERT_EQ(read.status, 200) << read.reason;
    EXPECT_EQ(read.request.points, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(read.request.clear_dead_zone, (std::vector<bool>{true, false}));
    ASSERT_EQ(read.request.spans.size(), 1u);
    EXPECT_EQ(read.request.spans[0].end_ms - read.request.spans[0].start_ms, 10000);
    EXPECT_EQ(read.request.period_ms, 10000.0);
    EXPECT_EQ(read.request.dead_count, 60u);
}

struct QueryError {
    std::string CleaningQuery::*field;
    std::string value;
    const char* reason;
};

class ReadCleaningQueryRefused : public ::testing::TestWithParam<QueryError> {};

TEST_P(ReadCleaningQueryRefused, Answers400WithTheReason) {
    CleaningQuery q = good_query();
    q.*(GetParam().field) = GetParam().value;
    const CleaningRead read = read_cleaning_query(q);
    EXPECT_EQ(read.status, 400);
    EXPECT_EQ(read.reason, GetParam().reason);
}

const char* const kSpan = "[{'StartingTime': '2024-01-01 00:00:10', 'TerminalTime': '%s'}]";

std::string span_to(const char* end) {
    char buffer[200];
    std::snprintf(buffer, sizeof buffer, kSpan, end);
    return buffer;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadCleaningQueryRefused,
    ::testing::Values(
        QueryError{&CleaningQuery::items_info, "[{'ItemName': 'A'",
                   "ItemsInfo: unterminated mapping at character 18"},
        QueryError{&CleaningQuery::items_info, "[]", "ItemsInfo names no point"},
        QueryError{&CleaningQuery::items_info, "[{'Name': 'A'}]",
                   "ItemsInfo entry 1 has no 'ItemName'"},
        QueryError{&CleaningQuery::items_info, "[{'ItemName': 'A', 'ClearDeadZone': 'True'}]",
                   "ItemsInfo entry 1: ClearDeadZone is 'True', expected 'true' or 'false'"},
        QueryError{&CleaningQuery::sampling_time_periods, "[{'StartingTime': 'x'}]",
                   "SamplingTimePeriods entry 1 has no 'TerminalTime'"},
        QueryError{&CleaningQuery::sampling_time_periods, "[]",
                   "SamplingTimePeriods names no span"},
        QueryError{&CleaningQuery::sampling_time_periods, span_to("2024-01-01 00:00:09"),
                   "SamplingTimePeriods entry 1: TerminalTime '2024-01-01 00:00:09' is before "
                   "StartingTime '2024-01-01 00:00:10'"},
        QueryError{&CleaningQuery::sampling_time_periods, span_to("2024-02-30 00:00:00"),
                   "SamplingTimePeriods entry 1: TerminalTime is '2024-02-30 00:00:00', "
                   "expected a time stamp YYYY-MM-DD HH:MM:SS"},
        QueryError{&CleaningQuery::sampling_period, "0",
                   "SamplingPeriod is '0', expected a positive number of milliseconds"},
        QueryError{&CleaningQuery::sampling_period, "ten",
                   "SamplingPeriod is 'ten', expected a positive number of milliseconds"},
        QueryError{&CleaningQuery::dead_count, "0",
                   "DCount is '0', expected a whole number from 1 to 1000000000"},
        QueryError{&CleaningQuery::dead_count, "4.0",
                   "DCount is '4.0', expected a whole number from 1 to 1000000000"},
        QueryError{&CleaningQuery::dead_count, "",
                   "DCount is '', expected a whole number from 1 to 1000000000"},
        QueryError{&CleaningQuery::constraint, "1==1 and ([B]==3)",
                   "Constraint: unknown point 'B' (not in ItemsInfo) at character 11"},
        QueryError{&CleaningQuery::items_info, "[{'ItemName': 'a\\nb', 'ClearDeadZone': 'x'}]",
                   "ItemsInfo entry 1: ClearDeadZone is 'x', expected 'true' or 'false'"}),
    case_names::named_by([](const QueryError& c) { return case_names::label(c.value); }));

// A store of two points: A rises 0..10 over the first ten seconds, stays at 10 until 00:00:20
// and rises to 40 by 00:00:30; B is 7 throughout.
class CleanOverStore : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string base = ::testing::TempDir() + "cleaning_" + std::to_string(getpid());
        csv_ = base + ".csv";
        db_ = base + ".sqlite";
        std::remove(db_.c_str());
        std::ofstream(csv_) << "time,A,B\n"
                               "2024-01-01 00:00:00,0,7\n"
                               "2024-01-01 00:00:10,10,7\n"
                               "2024-01-01 00:00:20,10,7\n"
                               "2024-01-01 00:00:30,40,7\n";
        std::string reason;
        ASSERT_EQ(import_csv(db_, csv_, &reason), 8) << reason;
        store_ = Store::open(db_, &reason);
        ASSERT_TRUE(store_) << reason;
    }
    void TearDown() override {
        store_.reset();
        std::remove(csv_.c_str());
        std::remove(db_.c_str());
    }

    // Two spans, 00:00:00-00:00:10 and 00:00:20-00:00:30, each six instants at 2 s.
    CleaningResult run(const std::string& items, const std::string& constraint,
                       const std::string& dead_count, std::size_t max_samples = 0) {
        CleaningQuery q;
        q.items_info = items;
        q.sampling_time_periods =
            "[{'StartingTime': '2024-01-01 00:00:00', 'TerminalTime': '2024-01-01 00:00:10'}, "
            "{'StartingTime': '2024-01-01 00:00:20', 'TerminalTime': '2024-01-01 00:00:30'}]";
        q.constraint = constraint;
        q.sampling_period = "2000";
        q.dead_count = dead_count;
        const CleaningRead read = read_cleaning_query(q);
        EXPECT_EQ(read.status, 200) << read.reason;
        return clean(*store_, read.request, max_samples);
    }

    std::string csv_, db_;
    std::unique_ptr<Store> store_;
};

const char* const kBoth =
    "[{'ItemName': 'A', 'ClearDeadZone': 'false'}, {'ItemName': 'B', 'ClearDeadZone': 'true'}]";

TEST_F(CleanOverStore, KeepsTheInstantsInsideTheRanges) {
    // B's run of 7 is six instants per span; with DCount 7 it is not stuck, as runs stop at
    // the span's end.
    const CleaningResult r = run(kBoth, "[A]>3 and [A]<30  and ()", "7");
    ASSERT_EQ(r.status, 200) << r.reason;
    EXPECT_EQ(r.before, 12u);
    EXPECT_EQ(r.after, 8u);
    EXPECT_EQ(r.series[0], (std::vector<double>{4, 6, 8, 10, 10, 16, 22, 28}));
    EXPECT_EQ(r.series[1], std::vector<double>(8, 7.0));
}

TEST_F(CleanOverStore, DropsAStuckPointsRunInEachSpan) {
    const CleaningResult r = run(kBoth, "1==1 and ()", "6");
    ASSERT_EQ(r.status, 200) << r.reason;
    EXPECT_EQ(r.before, 12u);
    EXPECT_EQ(r.after, 0u);
    EXPECT_TRUE(r.series[0].empty());
    EXPECT_EQ(cleaning_answer_json(r),
              "{\"ClearData\": [[], []], \"BeforeCleanSamNum\": 12, \"AfterCleanSamNum\": 0}");
}

TEST_F(CleanOverStore, DoesNotJoinRunsAcrossSpans) {
    // A ends the first span at 10 and starts the second at 10: a run of two only across.
    const CleaningResult r = run("[{'ItemName': 'A', 'ClearDeadZone': 'true'}]", "()", "2");
    ASSERT_EQ(r.status, 200) << r.reason;
    EXPECT_EQ(r.after, 12u);
    EXPECT_EQ(r.series[0], (std::vector<double>{0, 2, 4, 6, 8, 10, 10, 16, 22, 28, 34, 40}));
}

TEST_F(CleanOverStore, WritesTheAnswerInShortestForm) {
    const CleaningResult r = run(kBoth, "[A]>20", "7");
    ASSERT_EQ(r.status, 200) << r.reason;
    EXPECT_EQ(cleaning_answer_json(r),
              "{\"ClearData\": [[22.0, 28.0, 34.0, 40.0], [7.0, 7.0, 7.0, 7.0]], "
              "\"BeforeCleanSamNum\": 12, \"AfterCleanSamNum\": 4}");
}

TEST_F(CleanOverStore, RefusesUnknownPointsAndTooManyInstants) {
    const CleaningResult unknown = run("[{'ItemName': 'A'}, {'ItemName': 'Z'}]", "()", "4");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.reason, "unknown point 'Z'");
    const CleaningResult capped = run(kBoth, "()", "4", 11);
    EXPECT_EQ(capped.status, 400);
    EXPECT_NE(capped.reason.find("more than 11 sampling instants"), std::string::npos);
    EXPECT_EQ(run(kBoth, "()", "4", 12).status, 200);
}

TEST(CleaningAnswer, WritesShortestRoundTripValues) {
    CleaningResult r;
    r.series = {{0.1, 1.0 / 3.0, -2.5}, {1e-05, 1.5e16, 100.0}};
    r.before = 5;
    r.after = 3;
    EXPECT_EQ(cleaning_answer_json(r),
              "{\"ClearData\": [[0.1, 0.3333333333333333, -2.5], [1e-05, 1.5e+16, 100.0]], "
              "\"BeforeCleanSamNum\": 5, \"AfterCleanSamNum\": 3}");
}

}  // namespace
}  // namespace mspcfit::service
