// The worker pool: every unit once, failures passed on, calls from inside a
// unit and from several threads at once, workers kept between calls.
#include "mspcfit/model/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "mspcfit/model/parallel.h"
#include "mspcfit/model/work_watch.h"

namespace mspcfit::model::detail {
namespace {

// run_units on `threads` threads: how often each unit ran.
std::vector<int> counts_of(std::size_t units, std::size_t threads) {
    std::vector<std::atomic<int>> seen(units);
    run_units(units, threads, [&](std::size_t u) { seen[u].fetch_add(1); });
    std::vector<int> counts;
    for (auto& s : seen) counts.push_back(s.load());
    return counts;
}

// First in the suite, so that the pool is still small: no work, no worker,
// however many threads are allowed.
TEST(WorkerPool, AJobWithoutUnitsStartsNoWorker) {
    const std::size_t before = WorkerPool::instance().started();
    for (std::size_t threads : {0u, 1u, 1024u}) {
        EXPECT_TRUE(counts_of(0, threads).empty());
        EXPECT_EQ(WorkerPool::instance().started(), before) << threads << " threads";
    }
}

TEST(WorkerPool, RunsEveryUnitOnceForEveryThreadCount) {
    for (std::size_t threads : {1u, 2u, 7u, 64u}) {
        for (std::size_t units : {0u, 1u, 2u, 5u, 1000u}) {
            EXPECT_EQ(counts_of(units, threads), std::vector<int>(units, 1))
                << units << " units, " << threads << " threads";
        }
    }
}

TEST(WorkerPool, KeepsItsWorkersBetweenCalls) {
    counts_of(100, 6);
    const std::size_t started = WorkerPool::instance().started();
    EXPECT_GE(started, 5u);
    for (int call = 0; call < 50; ++call) counts_of(100, 6);
    EXPECT_EQ(WorkerPool::instance().started(), started);
}

TEST(WorkerPool, PassesTheFirstFailureOnAndStaysUsable) {
    std::atomic<int> ran{0};
    std::atomic<bool> thrown{false};
    EXPECT_THROW(run_units(10000, 4,
                           [&](std::size_t u) {
                               ran.fetch_add(1);
                               if (u == 3) {
                                   thrown = true;
                                   throw std::runtime_error("unit 3");
                               }
                               // Units after the throw take a millisecond each:
                               // the hand-out has to stop while the exception
                               // is on its way to the pool, which with Windows'
                               // unwinding (slower still under Wine) outlasts
                               // thousands of empty units.
                               if (thrown)
                                   std::this_thread::sleep_for(std::chrono::milliseconds(1));
                           }),
                 std::runtime_error);
    EXPECT_LT(ran.load(), 10000);  // the hand-out stopped
    EXPECT_EQ(counts_of(500, 4), std::vector<int>(500, 1));
}

// A unit that runs a job of its own waits for that job's helpers only, also
// when every worker is inside the outer job.
TEST(WorkerPool, ACallFromInsideAUnitEnds) {
    std::atomic<int> inner{0};
    run_units(16, 8,
              [&](std::size_t) { run_units(50, 8, [&](std::size_t) { inner.fetch_add(1); }); });
    EXPECT_EQ(inner.load(), 16 * 50);
}

TEST(WorkerPool, SeveralCallersAtOnceEachGetTheirUnits) {
    constexpr int kCallers = 6, kRounds = 20;
    std::vector<int> good(kCallers, 0);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&good, c] {
            const std::size_t units = 300 + std::size_t(c);
            for (int round = 0; round < kRounds; ++round)
                good[std::size_t(c)] += counts_of(units, 5) == std::vector<int>(units, 1);
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(good, std::vector<int>(kCallers, kRounds));
}

// Lanes carry each lane's running result in unit order whatever order the
// units come in: with no wait at all most units leave their steps to the
// lanes' drivers, with a wait most take their own.
// A watch that stops the work at its first question, and counts them.
class StopAtOnce final : public WorkWatch {
  public:
    int asked = 0;
    bool keep_going() noexcept override { return ++asked, false; }
};

// Units of 20 ms each: the starting thread's watch is asked once 100 ms have
// passed, and its stop ends the work (pool or serial team) with
// WorkInterrupted; without a watch the same work runs to its end.
TEST(WorkWatch, AStopEndsTheWorkBetweenUnits) {
    for (std::size_t threads : {1u, 4u}) {
        StopAtOnce watch;
        std::atomic<int> ran{0};
        auto unit = [&](std::size_t) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ran.fetch_add(1);
        };
        {
            WatchScope scope(&watch);
            EXPECT_THROW(run_units(200, threads, unit), WorkInterrupted) << threads;
            EXPECT_THROW(Team(threads).run(200, unit), WorkInterrupted) << threads;
        }
        EXPECT_EQ(watch.asked, 2) << threads;
        EXPECT_LT(ran.load(), 2 * 200) << threads;
        ran = 0;
        run_units(20, threads, unit);  // the scope ended: no watch
        EXPECT_EQ(ran.load(), 20);
    }
}

TEST(OrderedLanes, ApplyEachLanesStepsInUnitOrder) {
    constexpr std::size_t kLanes = 5, kUnits = 2000;
    for (const auto wait : {std::chrono::microseconds(0), std::chrono::microseconds(50)}) {
        for (std::size_t threads : {1u, 3u, 16u}) {
            OrderedLanes lanes(kLanes, kUnits);
            std::vector<std::vector<std::size_t>> order(kLanes);
            auto step = [&](std::size_t lane, std::size_t unit) { order[lane].push_back(unit); };
            run_units(kUnits, threads, [&](std::size_t u) {
                if (u % 7 == 3) {
                    lanes.skip(u, step);  // some units have no steps
                } else {
                    lanes.take(u, wait, step);
                }
            });
            std::vector<std::size_t> expected;
            for (std::size_t u = 0; u < kUnits; ++u)
                if (u % 7 != 3) expected.push_back(u);
            for (std::size_t l = 0; l < kLanes; ++l) {
                EXPECT_EQ(order[l], expected)
                    << "lane " << l << ", " << threads << " threads, wait " << wait.count();
                EXPECT_EQ(lanes.reached(l), kUnits);
            }
            EXPECT_EQ(lanes.slowest(), kUnits);
        }
    }
}

}  // namespace
}  // namespace mspcfit::model::detail
