// The sample store's grids: the cursor over the file answers what the kept
// series answers, bit for bit, and both answer the linear interpolation worked
// out here from the samples themselves; a deadline stops the cursor and the
// history answer made from it.
#include "mspcfit/service/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mspcfit/service/answer.h"
#include "mspcfit/service/import.h"
#include "mspcfit/service/text.h"

namespace mspcfit::service {
namespace {

// Random samples of one point "P": gaps of 1 ms to 40 s (mostly short),
// values of both signs; imported into a fresh store.
class StoreGrids : public ::testing::Test {
  protected:
    static constexpr std::int64_t kFirstMs = 1704067200000;  // 2024-01-01 00:00:00

    void SetUp() override {
        const std::string base = ::testing::TempDir() + "store_" + std::to_string(getpid());
        csv_ = base + ".csv";
        db_ = base + ".sqlite";
        remove_store();
        std::mt19937_64 rng(20261225);
        std::uniform_int_distribution<int> kind(0, 9);
        std::uniform_int_distribution<std::int64_t> short_gap(1, 2000), long_gap(2000, 40000);
        std::normal_distribution<double> value(5.0, 40.0);
        std::ofstream out(csv_);
        out << "time,P\n";
        std::int64_t t = kFirstMs;
        for (int i = 0; i < 20000; ++i) {
            xs_.push_back(t);
            ys_.push_back(value(rng));
            out << format_time_stamp(t) << "," << format_value(ys_.back()) << "\n";
            t += kind(rng) == 0 ? long_gap(rng) : short_gap(rng);
        }
        out.close();
        std::string reason;
        ASSERT_EQ(import_csv(db_, csv_, &reason), static_cast<long long>(xs_.size())) << reason;
    }
    void TearDown() override {
        remove_store();
        std::remove(csv_.c_str());
    }
    void remove_store() {
        for (const char* suffix : {"", "-wal", "-shm"}) std::remove((db_ + suffix).c_str());
    }

    // The value at t of the samples in [lo, hi], lo the last sample at or
    // before `start` (else the first), hi the first at or after `end` (else
    // the last); as numpy.interp over them, the end values held outside.
    struct Part {
        std::size_t lo = 0, hi = 0;
    };
    Part part(std::int64_t start, std::int64_t end) const {
        Part p{0, xs_.size() - 1};
        for (std::size_t i = 0; i < xs_.size() && xs_[i] <= start; ++i) p.lo = i;
        for (std::size_t i = xs_.size(); i-- > 0 && xs_[i] >= end;) p.hi = i;
        return p;
    }
    double expected(std::int64_t start, std::int64_t end, std::int64_t t) const {
        return expected(part(start, end), t);
    }
    double expected(const Part& p, std::int64_t t) const {
        if (t <= xs_[p.lo]) return ys_[p.lo];
        if (t >= xs_[p.hi]) return ys_[p.hi];
        const std::size_t i =
            static_cast<std::size_t>(std::upper_bound(xs_.begin(), xs_.end(), t) - xs_.begin()) - 1;
        if (xs_[i] == t) return ys_[i];
        const double slope = (ys_[i + 1] - ys_[i]) / static_cast<double>(xs_[i + 1] - xs_[i]);
        return slope * static_cast<double>(t - xs_[i]) + ys_[i];
    }

    std::vector<double> values(const Store& store, std::int64_t start, std::int64_t end,
                               double period) const {
        std::vector<std::int64_t> times;
        std::vector<double> got;
        std::string reason;
        EXPECT_EQ(store.sample("P", start, end, period, 0, &times, &got, &reason), SampleStatus::ok)
            << reason;
        return got;
    }

    std::string csv_, db_;
    std::vector<std::int64_t> xs_;
    std::vector<double> ys_;
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The series of P (20 000 samples, 320 kB) takes more than a quarter of a
// 1 MiB cache, and is read through the cursor there though the room is free.
constexpr std::size_t kShareTooSmall = std::size_t{1} << 20;

TEST_F(StoreGrids, CursorAndKeptSeriesGiveTheInterpolationBitForBit) {
    std::string reason;
    const auto kept = Store::open(db_, &reason);  // the series fits the default cache
    ASSERT_TRUE(kept) << reason;
    const auto cursor = Store::open(db_, &reason, 0);
    ASSERT_TRUE(cursor) << reason;
    const auto above_share = Store::open(db_, &reason, kShareTooSmall);
    ASSERT_TRUE(above_share) << reason;
    const std::int64_t last = xs_.back();
    std::mt19937_64 rng(7);
    // Spans from before the first sample to after the last; periods from finer
    // than the samples to far coarser (the cursor seeks then), fractional ones too.
    std::uniform_int_distribution<std::int64_t> instant(kFirstMs - 60000, last + 60000);
    const double periods[] = {1.0, 7.5, 333.0, 1000.0, 60000.0, 1234567.0};
    for (int round = 0; round < 120; ++round) {
        std::int64_t start = instant(rng), end = instant(rng);
        if (end < start) std::swap(start, end);
        const double period = periods[round % 6];
        if (static_cast<double>(end - start) / period > 20000) end = start + 20000 * period;
        const std::vector<double> from_file = values(*cursor, start, end, period);
        const std::vector<double> from_memory = values(*kept, start, end, period);
        ASSERT_EQ(from_file.size(), grid_size(start, end, period));
        ASSERT_EQ(from_memory.size(), from_file.size());
        ASSERT_EQ(values(*above_share, start, end, period), from_file);
        const Part read = part(start, end);
        for (std::size_t i = 0; i < from_file.size(); ++i) {
            const std::int64_t t = start + std::llround(static_cast<double>(i) * period);
            const double want = expected(read, t);
            ASSERT_TRUE(same_bits(from_file[i], want))
                << "file, span " << start << ".." << end << " period " << period << " t " << t
                << ": " << from_file[i] << " != " << want;
            ASSERT_TRUE(same_bits(from_memory[i], want))
                << "memory, t " << t << ": " << from_memory[i] << " != " << want;
        }
    }
    EXPECT_GE(kept->kept_bytes(), xs_.size() * 16);
    EXPECT_EQ(above_share->kept_bytes(), 0u);
}

TEST_F(StoreGrids, ASeriesIsKeptOnlyWithinAQuarterOfTheCache) {
    std::string reason;
    const auto kept = Store::open(db_, &reason);
    ASSERT_TRUE(kept) << reason;
    const std::vector<double> want = values(*kept, xs_.front(), xs_.back(), 60000.0);
    const std::size_t charged = kept->kept_bytes();
    ASSERT_GE(charged, xs_.size() * 16);
    // A cache of four times the series keeps it; one byte a quarter less
    // reads it from the file, to the same values.
    const struct {
        std::size_t cache;
        std::size_t kept;
    } cases[] = {{4 * charged, charged}, {4 * charged - 4, 0}, {kShareTooSmall, 0}};
    for (const auto& c : cases) {
        const auto store = Store::open(db_, &reason, c.cache);
        ASSERT_TRUE(store) << reason;
        for (int again = 0; again < 2; ++again) {
            EXPECT_EQ(values(*store, xs_.front(), xs_.back(), 60000.0), want) << c.cache;
            EXPECT_EQ(store->kept_bytes(), c.kept) << c.cache;
        }
    }
}

// Each round an answer holds the kept series of P, and an import then commits:
// the cache drops P, but the answer still holds it. After four rounds those
// answers hold the whole cap, so P is read through the cursor and no fifth
// copy is kept (the cache counted nothing held, and kept one copy more each
// round); once they let go, P is kept again.
TEST_F(StoreGrids, SeriesThatAnswersStillHoldCountAgainstTheCap) {
    std::string reason;
    std::size_t charged = 0;
    {
        const auto probe = Store::open(db_, &reason);
        ASSERT_TRUE(probe) << reason;
        values(*probe, xs_.front(), xs_.back(), 60000.0);
        charged = probe->kept_bytes();
    }
    ASSERT_GE(charged, xs_.size() * 16);
    const std::size_t cap = 4 * charged;  // P's share of it: exactly one copy
    const auto store = Store::open(db_, &reason, cap);
    ASSERT_TRUE(store) << reason;
    const std::string commit_csv = csv_ + ".commit";
    std::vector<Grid> answers;
    for (int round = 0; round < 5; ++round) {
        Grid grid;
        ASSERT_EQ(store->grid("P", xs_.front(), xs_.back(), 60000.0, 0, &grid, &reason),
                  SampleStatus::ok)
            << reason;
        answers.push_back(std::move(grid));
        const std::size_t held = 4 > round ? round * charged : 4 * charged;
        EXPECT_EQ(store->held_bytes(), held) << "round " << round;
        EXPECT_EQ(store->kept_bytes(), round < 4 ? charged : 0) << "round " << round;
        EXPECT_LE(store->kept_bytes() + store->held_bytes(), cap) << "round " << round;
        std::ofstream(commit_csv) << "time,Z\n" << format_time_stamp(kFirstMs + round) << ",1\n";
        ASSERT_EQ(import_csv(db_, commit_csv, &reason), 1) << reason;
    }
    // Every answer still reads what it read before the commits.
    for (Grid& grid : answers) {
        EXPECT_TRUE(same_bits(grid.value_at(grid.size() - 1),
                              expected(xs_.front(), xs_.back(), grid.time_at(grid.size() - 1))));
        EXPECT_FALSE(grid.failed());
    }
    EXPECT_EQ(store->held_bytes(), 4 * charged);  // the fifth read through the cursor
    answers.clear();
    EXPECT_EQ(store->held_bytes(), 0u);
    values(*store, xs_.front(), xs_.back(), 60000.0);
    EXPECT_EQ(store->kept_bytes(), charged);
    std::remove(commit_csv.c_str());
}

TEST_F(StoreGrids, CursorStartsOverWhenAskedForAnEarlierInstant) {
    std::string reason;
    const auto store = Store::open(db_, &reason, 0);
    ASSERT_TRUE(store) << reason;
    const std::int64_t start = xs_[100] + 3, end = xs_[5000];
    Grid grid;
    ASSERT_EQ(store->grid("P", start, end, 997.0, 0, &grid, &reason), SampleStatus::ok);
    for (const std::size_t i : {std::size_t{40}, std::size_t{3}, grid.size() - 1, std::size_t{0}})
        EXPECT_TRUE(same_bits(grid.value_at(i), expected(start, end, grid.time_at(i)))) << i;
    EXPECT_FALSE(grid.failed());
}

TEST_F(StoreGrids, CursorStopsAtItsDeadline) {
    std::string reason;
    const auto store = Store::open(db_, &reason, 0);
    ASSERT_TRUE(store) << reason;
    Grid grid;
    ASSERT_EQ(store->grid("P", xs_.front(), xs_.back(), 1.0, 0, &grid, &reason), SampleStatus::ok);
    grid.set_deadline(Deadline(Deadline::Clock::now(), nullptr));  // passed already
    for (std::size_t i = 0; i < grid.size(); ++i) grid.value_at(i);
    EXPECT_TRUE(grid.failed());
    EXPECT_EQ(grid.failure(&reason), SampleStatus::past_deadline);
    EXPECT_EQ(reason, "reading the store ran past the request's deadline");
}

TEST_F(StoreGrids, AHistoryAnswerPastItsDeadlineIsRefusedWith503) {
    std::string reason;
    const auto store = Store::open(db_, &reason, 0);
    ASSERT_TRUE(store) << reason;
    Grid grid;
    // About one sample an instant: the cursor reads, and looks at the deadline, as it writes.
    ASSERT_EQ(store->grid("P", xs_.front(), xs_.back(), 3000.0, 0, &grid, &reason),
              SampleStatus::ok);
    Response res;
    send_grid(res, std::move(grid), ServiceOptions(), Deadline(Deadline::Clock::now(), nullptr));
    ASSERT_TRUE(res.source);
    std::string piece;
    EXPECT_TRUE(res.source->next_piece(&piece, 1 << 20));  // ends: nothing more is made
    int status = 0;
    ASSERT_TRUE(res.source->failed(&status, &reason));
    EXPECT_EQ(status, 503);
    EXPECT_EQ(reason,
              "the request ran past its deadline (--request-deadline); ask for fewer "
              "points or instants");
}

TEST(WorkBudget, CountsOnlyTheTimeWhileWorkRuns) {
    using Clock = Deadline::Clock;
    WorkBudget budget(Deadline(Clock::now() + std::chrono::seconds(100), nullptr));
    const Deadline first = budget.start();
    budget.stop();
    const Clock::time_point later = Clock::now() + std::chrono::seconds(50);
    // A pause between two pieces spends nothing: the next deadline lies about
    // 100 s after the next start, whenever that is.
    const Deadline second = budget.start();
    EXPECT_GT(second.at(), later);
    EXPECT_GE(second.at(), first.at());
    EXPECT_FALSE(WorkBudget().start().passed());
}

TEST_F(StoreGrids, UnknownPointsAreTold) {
    std::string reason;
    for (const std::size_t cache : {std::size_t{0}, Store::kDefaultCacheBytes}) {
        const auto store = Store::open(db_, &reason, cache);
        ASSERT_TRUE(store) << reason;
        Grid grid;
        EXPECT_EQ(store->grid("Q", xs_.front(), xs_.back(), 1000.0, 0, &grid, &reason),
                  SampleStatus::unknown_point);
        EXPECT_EQ(reason, "unknown point 'Q'");
    }
}

// The last sample at or before an instant: on a sample, between two, before
// the first (none) and after the last; an unknown point is told.
TEST_F(StoreGrids, LastStoredIsTheLastSampleAtOrBeforeTheInstant) {
    std::string reason;
    const auto store = Store::open(db_, &reason);
    ASSERT_TRUE(store) << reason;
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::size_t> pick(1, xs_.size() - 1);
    std::vector<std::int64_t> instants = {xs_.front() - 1, xs_.front(), xs_.back(),
                                          xs_.back() + 86'400'000};
    for (int i = 0; i < 50; ++i) {
        const std::size_t k = pick(rng);
        instants.push_back(xs_[k]);
        instants.push_back(xs_[k] - 1);  // just before a sample: the one before it
    }
    for (const std::int64_t t : instants) {
        std::optional<std::int64_t> expected;
        for (const std::int64_t x : xs_)
            if (x <= t) expected = x;
        std::optional<std::int64_t> got;
        ASSERT_EQ(store->last_stored("P", t, &got, &reason), SampleStatus::ok) << reason;
        EXPECT_EQ(got, expected) << format_time_stamp(t);
    }
    std::optional<std::int64_t> got = 1;
    EXPECT_EQ(store->last_stored("Q", xs_.back(), &got, &reason), SampleStatus::unknown_point);
    EXPECT_EQ(reason, "unknown point 'Q'");
    EXPECT_FALSE(got);
}

}  // namespace
}  // namespace mspcfit::service
