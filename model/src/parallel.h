// Work splitting for the passes over the sample matrix: std::thread only, no
// pool that outlives a call. Private to the model library.
//
// The rows are cut into slices that depend on the matrix shape alone, never on
// the thread count, and the partial results of the slices are summed in slice
// order. A fit therefore gives bit-identical results with any number of
// threads; the threads only decide who computes which slice.
#ifndef MSPCFIT_MODEL_PARALLEL_H
#define MSPCFIT_MODEL_PARALLEL_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// The threads to use: `requested` (0: one per hardware thread), never more
// than there are units of work, at least one.
inline std::size_t worker_count(unsigned requested, std::size_t units) {
    std::size_t threads = requested;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    return std::max<std::size_t>(1, std::min(threads, units));
}

// The most threads whose scratch of `per_thread` bytes each stays within a
// quarter of the `input` bytes (at least one): the memory that a fit takes
// besides its input stays small next to it.
inline std::size_t memory_cap(std::size_t input, std::size_t per_thread) {
    return std::max<std::size_t>(1, input / 4 / std::max<std::size_t>(per_thread, 1));
}

// Calls work(unit) for unit = 0 .. units - 1 on `threads` threads, the
// calling thread among them; units are handed out in increasing order. The
// first exception thrown by `work` stops the hand-out and is rethrown here
// once every thread has ended. A thread that cannot be started leaves its
// share to the others.
template <typename Work>
void run_units(std::size_t units, std::size_t threads, const Work& work) {
    threads = std::max<std::size_t>(1, std::min(threads, units));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto loop = [&] {
        try {
            while (!stop.load(std::memory_order_relaxed)) {
                const std::size_t unit = next.fetch_add(1, std::memory_order_relaxed);
                if (unit >= units) return;
                work(unit);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            stop.store(true, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(threads - 1);
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(loop);
    } catch (const std::system_error&) {
        // fewer threads than asked: the ones running share the work
    } catch (const std::bad_alloc&) {
    }
    loop();
    for (std::thread& t : helpers) t.join();
    if (failure) std::rethrow_exception(failure);
}

// A fixed set of threads for a sequence of many short parallel steps (the
// columns of a tridiagonal reduction): started once, woken for each step,
// where run_units would start and join threads every time. `run` calls
// work(unit) for unit = 0 .. units - 1 on the team, the calling thread among
// them, and returns when every unit is done. `work` must not throw. Who
// computes which unit depends on timing; what a unit computes must not.
class Team {
  public:
    explicit Team(std::size_t threads) {
        try {
            helpers_.reserve(threads > 0 ? threads - 1 : 0);
            for (std::size_t t = 1; t < threads; ++t) helpers_.emplace_back([this] { serve(); });
        } catch (const std::system_error&) {
            // fewer threads than asked: the ones running share the work
        } catch (const std::bad_alloc&) {
        }
    }
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;
    ~Team() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : helpers_) t.join();
    }

    std::size_t size() const { return helpers_.size() + 1; }

    template <typename Work>
    void run(std::size_t units, const Work& work) {
        if (helpers_.empty() || units <= 1) {
            for (std::size_t u = 0; u < units; ++u) work(u);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            call_ = [](const void* w, std::size_t u) { (*static_cast<const Work*>(w))(u); };
            work_ = &work;
            units_ = units;
            next_.store(0, std::memory_order_relaxed);
            busy_ = helpers_.size();
            ++generation_;
        }
        wake_.notify_all();
        drain();
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return busy_ == 0; });
    }

  private:
    void serve() {
        std::size_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
                if (quit_) return;
                seen = generation_;
            }
            drain();
            std::lock_guard<std::mutex> lock(mutex_);
            if (--busy_ == 0) done_.notify_one();
        }
    }
    void drain() {
        for (;;) {
            const std::size_t unit = next_.fetch_add(1, std::memory_order_relaxed);
            if (unit >= units_) return;
            call_(work_, unit);
        }
    }

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::size_t generation_ = 0, busy_ = 0, units_ = 0;
    std::atomic<std::size_t> next_{0};
    void (*call_)(const void*, std::size_t) = nullptr;
    const void* work_ = nullptr;
    bool quit_ = false;
};

// The hand-over of a running result from unit to unit in unit order, in
// several independent lanes (column blocks of a running sum): unit u may
// work on lane l once unit u - 1 has released it. Units must be handed out
// in increasing order (run_units does) and each unit must release every lane
// exactly once, whatever happens, or its successors wait forever. A unit
// that waits has nothing else to do: it spins briefly (the predecessor is
// usually some microseconds from done), yielding its core now and then, and
// after a while sleeps until it is woken, so that on a loaded machine the
// waiting threads leave their cores to the one that holds the lane.
class Relay {
  public:
    explicit Relay(std::size_t lanes) : lanes_(new Lane[lanes]) {}

    // Waits until lane `lane` has been released by unit `unit` - 1.
    void acquire(std::size_t lane, std::size_t unit) const {
        Lane& l = lanes_[lane];
        const auto give_up = std::chrono::steady_clock::now() + kSpinTime;
        for (int spin = 0; l.done.load(std::memory_order_acquire) != unit; ++spin) {
            if (spin < kSpins) continue;
            if (std::chrono::steady_clock::now() > give_up) break;
            spin = 0;
            std::this_thread::yield();
        }
        if (l.done.load(std::memory_order_acquire) == unit) return;
        std::unique_lock<std::mutex> lock(l.mutex);
        l.sleepers.fetch_add(1);
        l.wake.wait(lock, [&] { return l.done.load() == unit; });
        l.sleepers.fetch_sub(1);
    }
    // Whether unit `unit` has released lane `lane`; when it has, what the
    // unit wrote before is seen by the caller.
    bool released(std::size_t lane, std::size_t unit) const {
        return lanes_[lane].done.load(std::memory_order_acquire) > unit;
    }
    // Hands lane `lane` on to unit `unit` + 1; what the unit wrote before is
    // seen by its successor.
    void release(std::size_t lane, std::size_t unit) {
        Lane& l = lanes_[lane];
        l.done.store(unit + 1);
        // A sleeper counted here either saw the new count or is waiting:
        // taking the mutex orders the wake after its wait began.
        if (l.sleepers.load() != 0) {
            { std::lock_guard<std::mutex> lock(l.mutex); }
            l.wake.notify_all();
        }
    }

  private:
    // A wait in the steady state lasts until the sums have come through the
    // strips before: some tens of microseconds. Longer ones sleep.
    static constexpr int kSpins = 1 << 8;
    static constexpr std::chrono::microseconds kSpinTime{200};
    // One lane per cache line: the lanes change hands independently.
    struct alignas(64) Lane {
        std::atomic<std::size_t> done{0};
        std::atomic<int> sleepers{0};
        std::mutex mutex;
        std::condition_variable wake;
    };
    std::unique_ptr<Lane[]> lanes_;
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
