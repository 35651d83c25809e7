// Work splitting for the passes over the sample matrix, on the process's
// worker pool (worker_pool.h). Shared by the model library and the monitor's
// scoring passes (mspcmon._core), so that both split rows the same way.
//
// The rows are cut into slices that depend on the matrix shape alone, never on
// the thread count, and the partial results of the slices are summed in slice
// order. A fit therefore gives bit-identical results with any number of
// threads; the threads only decide who computes which slice. There are many
// more slices than threads, handed out one at a time, so that a thread slowed
// by the host's other work delays only its slice.
#ifndef MSPCFIT_MODEL_PARALLEL_H
#define MSPCFIT_MODEL_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "mspcfit/model/cpu_count.h"
#include "mspcfit/model/work_watch.h"
#include "mspcfit/model/worker_pool.h"

namespace mspcfit::model::detail {

// Rows [first, first + count).
struct RowRange {
    std::size_t first = 0;
    std::size_t count = 0;
};

// A slice holds at least this many values (512 KB of input): enough work to
// hide the hand-over, few enough slices to keep every core busy.
constexpr std::size_t kMinSliceValues = std::size_t(1) << 16;

// The fewest rows of a slice of an n-column matrix that holds kMinSliceValues.
inline std::size_t min_slice_rows(std::size_t cols) {
    return std::max<std::size_t>(1, kMinSliceValues / std::max<std::size_t>(cols, 1));
}
// At most this many slices: divisible by the common core counts, so that the
// last round of slices finds every thread busy.
constexpr std::size_t kMaxSlices = 240;

// The slices of `rows` rows, each of at least `min_rows` rows (but one slice
// at least), fixed by the arguments alone.
class Slices {
  public:
    Slices(std::size_t rows, std::size_t min_rows) : rows_(rows) {
        const std::size_t count = rows / std::max<std::size_t>(min_rows, 1);
        count_ = std::max<std::size_t>(1, std::min(count, kMaxSlices));
    }
    std::size_t count() const { return count_; }
    // Slice s: the rows split as evenly as the division allows.
    RowRange operator[](std::size_t s) const {
        const std::size_t base = rows_ / count_, extra = rows_ % count_;
        RowRange r;
        r.first = s * base + std::min(s, extra);
        r.count = base + (s < extra ? 1 : 0);
        return r;
    }

  private:
    std::size_t rows_;
    std::size_t count_ = 1;
};

// The threads to use: `requested` (0: automatic, one per CPU that the
// process may use, cpu_count.h), never more than there are units of work,
// at least one.
inline std::size_t worker_count(unsigned requested, std::size_t units) {
    const std::size_t threads = requested != 0 ? requested : automatic_threads();
    return std::max<std::size_t>(1, std::min(threads, units));
}

// The most threads whose scratch of `per_thread` bytes each stays within a
// quarter of the `input` bytes (at least one): the memory that a fit takes
// besides its input stays small next to it.
inline std::size_t memory_cap(std::size_t input, std::size_t per_thread) {
    return std::max<std::size_t>(1, input / 4 / std::max<std::size_t>(per_thread, 1));
}

// Calls work(unit) for unit = 0 .. units - 1 on `threads` threads of the
// worker pool, the calling thread among them; units are handed out one at a
// time in increasing order. The first exception thrown by `work` stops the
// hand-out and is rethrown here once every thread has left the work.
template <typename Work>
void run_units(std::size_t units, std::size_t threads, const Work& work) {
    PoolJob job;
    job.call = [](const void* w, std::size_t u) { (*static_cast<const Work*>(w))(u); };
    job.context = &work;
    job.units = units;
    WorkerPool::instance().run(job, threads);
}

// A set of `threads` threads for a sequence of many short parallel steps (the
// columns of a tridiagonal reduction): each `run` calls work(unit) for unit =
// 0 .. units - 1 on the worker pool, the calling thread among them, and
// returns when every unit is done. Who computes which unit depends on
// timing; what a unit computes must not.
class Team {
  public:
    explicit Team(std::size_t threads) : threads_(std::max<std::size_t>(threads, 1)) {}

    std::size_t size() const { return threads_; }

    template <typename Work>
    void run(std::size_t units, const Work& work) {
        if (threads_ == 1 || units <= 1) {
            for (std::size_t u = 0; u < units; ++u) {
                check_watch();  // as the pool's caller does between units
                work(u);
            }
            return;
        }
        run_units(units, threads_, work);
    }

  private:
    std::size_t threads_;
};

// Running results carried from unit to unit in unit order, in several
// independent lanes (column blocks of a running sum), without a unit ever
// waiting long for another. Each unit's thread applies its unit's step to
// every lane itself (`take`): at its turn, when the unit before has just
// passed the lane on (a wait of some microseconds), with the unit's input
// still in its cache. A unit whose turn does not come within the wait (the
// thread before was taken off its core) leaves its step to the lane's
// driver: whoever holds the lane applies the left steps in unit order as
// they come, and looks again before it lets go. So a slowed thread holds up
// its own unit's steps only, while the other threads go on with later units.
// Each unit must be taken (`take`, or `skip` for a unit without steps)
// exactly once, or the lanes stop short of the end.
class OrderedLanes {
  public:
    OrderedLanes(std::size_t lanes, std::size_t units)
        : lanes_(new Lane[lanes]), state_(new std::atomic<unsigned char>[units]), units_(units) {
        for (std::size_t u = 0; u < units; ++u) state_[u].store(kOwned, std::memory_order_relaxed);
        count_ = lanes;
    }

    // The first unit whose step lane `lane` has not taken; what the steps
    // before it wrote is seen by the caller.
    std::size_t reached(std::size_t lane) const {
        return lanes_[lane].next.load(std::memory_order_acquire);
    }
    // The first unit that some lane has not taken yet.
    std::size_t slowest() const {
        std::size_t low = units_;
        for (std::size_t l = 0; l < count_; ++l) low = std::min(low, reached(l));
        return low;
    }

    // Applies step(lane, unit) for every lane: each in its turn, waiting
    // for it at most `wait` per lane; the lanes whose turn did not come are
    // left to their drivers. What the caller wrote before is seen by every
    // step.
    template <typename Step>
    void take(std::size_t unit, std::chrono::microseconds wait, const Step& step) {
        bool left = false;
        for (std::size_t lane = 0; lane < count_; ++lane) {
            if (!left && await(lane, unit, wait) && apply_own(lane, unit, step)) continue;
            if (!left) {
                state_[unit].store(kLeft, std::memory_order_seq_cst);
                left = true;
            }
            drive(lane, step);
        }
    }
    // Unit `unit` has no steps: the lanes pass it by.
    template <typename Step>
    void skip(std::size_t unit, const Step& step) {
        state_[unit].store(kPassed, std::memory_order_seq_cst);
        for (std::size_t lane = 0; lane < count_; ++lane) drive(lane, step);
    }

    // Applies the left steps from where lane `lane` stands, in unit order,
    // unless another thread holds the lane.
    template <typename Step>
    void drive(std::size_t lane, const Step& step) {
        Lane& l = lanes_[lane];
        for (;;) {
            if (l.busy.exchange(true, std::memory_order_seq_cst)) return;  // its holder goes on
            const std::size_t next = run_left(l, lane, step);
            l.busy.store(false, std::memory_order_seq_cst);
            // A unit left while the lane was held, whose thread found the
            // lane held, is taken here.
            if (next >= units_ || state_[next].load(std::memory_order_seq_cst) == kOwned) return;
        }
    }

  private:
    static constexpr unsigned char kOwned = 0, kLeft = 1, kPassed = 2;

    // One lane per cache line: the lanes change hands independently.
    struct alignas(64) Lane {
        std::atomic<bool> busy{false};
        std::atomic<std::size_t> next{0};
    };

    // Waits for at most `wait` until lane `lane` reaches unit `unit`.
    bool await(std::size_t lane, std::size_t unit, std::chrono::microseconds wait) const {
        if (reached(lane) >= unit) return true;
        const auto until = std::chrono::steady_clock::now() + wait;
        for (unsigned n = 1; reached(lane) < unit; ++n) {
            if (n % 64 == 0 && std::chrono::steady_clock::now() > until) return false;
        }
        return true;
    }

    // Unit `unit`'s own step on lane `lane`, which has reached it, and the
    // left steps after it. False when the lane is held beyond a short wait.
    template <typename Step>
    bool apply_own(std::size_t lane, std::size_t unit, const Step& step) {
        Lane& l = lanes_[lane];
        // The thread before lets go right after it passed the lane on.
        for (unsigned n = 0; l.busy.exchange(true, std::memory_order_seq_cst); ++n) {
            if (n > (1u << 12)) return false;
        }
        if (l.next.load(std::memory_order_relaxed) != unit) {
            l.busy.store(false, std::memory_order_seq_cst);
            return false;
        }
        step(lane, unit);
        l.next.store(unit + 1, std::memory_order_release);
        const std::size_t next = run_left(l, lane, step);
        l.busy.store(false, std::memory_order_seq_cst);
        if (next < units_ && state_[next].load(std::memory_order_seq_cst) != kOwned)
            drive(lane, step);
        return true;
    }

    // Under the lane's hold: the left and passed units from where it stands.
    template <typename Step>
    std::size_t run_left(Lane& l, std::size_t lane, const Step& step) {
        std::size_t next = l.next.load(std::memory_order_relaxed);
        for (; next < units_; ++next) {
            const unsigned char state = state_[next].load(std::memory_order_acquire);
            if (state == kOwned) break;
            if (state == kLeft) step(lane, next);
            l.next.store(next + 1, std::memory_order_release);
        }
        return next;
    }

    std::unique_ptr<Lane[]> lanes_;
    std::unique_ptr<std::atomic<unsigned char>[]> state_;
    std::size_t units_ = 0, count_ = 0;
};

// Adds the partial results of slices into a total in slice order, whatever
// order the slices finish in. A finished partial waits until every slice
// before it has been added; since slices are handed out in order, about one
// partial per thread waits at any time.
template <typename Partial, typename Merge>
class OrderedSum {
  public:
    OrderedSum(std::size_t slices, Merge merge) : pending_(slices), merge_(std::move(merge)) {}

    void deliver(std::size_t slice, std::unique_ptr<Partial> partial) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_[slice] = std::move(partial);
        while (next_ < pending_.size() && pending_[next_]) {
            merge_(*pending_[next_]);
            pending_[next_].reset();
            ++next_;
        }
    }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Partial>> pending_;
    std::size_t next_ = 0;
    Merge merge_;
};

}  // namespace mspcfit::model::detail

#endif  // MSPCFIT_MODEL_PARALLEL_H
