// The process-wide worker pool (see worker_pool.h).
#include "mspcfit/model/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "mspcfit/model/work_watch.h"
#include "platform_fork.h"

namespace mspcfit::model::detail {

namespace {

// An idle worker looks for new work this long before it sleeps: the passes
// of one fit follow each other within microseconds, and the steps of the
// eigen-decomposition within less, while a host's own threads get the core
// back soon after a call.
constexpr std::chrono::microseconds kSpinTime{30};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The pool and the lock that guards its creation. A fork holds the lock
// (so that no other thread is creating the pool meanwhile) and the child,
// which has none of the pool's threads, forgets the pool: its next call
// starts a fresh one. The old pool is left as it is, its mutex perhaps held
// by a thread that the child does not have.
std::atomic<WorkerPool*> g_pool{nullptr};
std::mutex g_pool_mutex;

void hold_pool() { g_pool_mutex.lock(); }
void release_pool() { g_pool_mutex.unlock(); }
void forget_pool() {
    g_pool.store(nullptr, std::memory_order_relaxed);
    g_pool_mutex.unlock();
}

}  // namespace

WorkerPool& WorkerPool::instance() {
    if (WorkerPool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
    std::lock_guard<std::mutex> lock(g_pool_mutex);
    static const bool handlers = register_fork_handlers(hold_pool, release_pool, forget_pool);
    (void)handlers;  // without fork, nothing to reset
    WorkerPool* pool = g_pool.load(std::memory_order_relaxed);
    if (pool == nullptr) {
        pool = new WorkerPool;  // never deleted: see worker_pool.h
        g_pool.store(pool, std::memory_order_release);
    }
    return *pool;
}

void WorkerPool::drain(PoolJob& job) {
    try {
        while (!job.stop.load(std::memory_order_relaxed)) {
            // The starting thread's watch (none on the pool's workers), asked
            // before a unit is claimed: a stop ends the job as a unit's
            // failure does, and every unit claimed runs, so that no unit
            // waits for an earlier one that never will.
            check_watch();
            const std::size_t unit = job.next.fetch_add(1, std::memory_order_relaxed);
            if (unit >= job.units) return;
            job.call(job.context, unit);
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(job.failure_mutex);
        if (!job.failure) job.failure = std::current_exception();
        job.stop.store(true, std::memory_order_relaxed);
    }
}

void WorkerPool::run(PoolJob& job, std::size_t threads) {
    // No work, no thread (and no helper count of units - 1 to wrap around).
    if (job.units == 0) return;
    const std::size_t helpers = std::min(std::max<std::size_t>(threads, 1), job.units) - 1;
    if (helpers > 0) grow(helpers);
    if (helpers > 0 && started() > 0) {
        std::size_t sleepers = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job.wanted = helpers;
            job.open = true;
            jobs_.push_back(&job);
            open_jobs_.fetch_add(1, std::memory_order_relaxed);
            sleepers = sleeping_;
        }
        // Woken after the lock is released, so that they do not wait for it.
        if (sleepers <= helpers) {
            wake_.notify_all();
        } else {
            for (std::size_t w = 0; w < helpers; ++w) wake_.notify_one();
        }
    }
    drain(job);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        close(job);
        job.left.wait(lock, [&] { return job.active == 0; });
    }
    if (job.failure) std::rethrow_exception(job.failure);
}

std::size_t WorkerPool::started() { return started_.load(std::memory_order_relaxed); }

void WorkerPool::grow(std::size_t helpers) {
    const std::size_t target = std::min(helpers, kMaxWorkers);
    if (started() >= target) return;
    std::lock_guard<std::mutex> lock(grow_mutex_);
    try {
        workers_.reserve(target);
        while (workers_.size() < target) {
            workers_.emplace_back([this] { serve(); });
            started_.store(workers_.size(), std::memory_order_relaxed);
        }
    } catch (const std::system_error&) {
        // fewer workers than asked: the ones running share the work
    } catch (const std::bad_alloc&) {
    }
}

void WorkerPool::close(PoolJob& job) {
    if (!job.open) return;
    job.open = false;
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    open_jobs_.fetch_sub(1, std::memory_order_relaxed);
}

PoolJob* WorkerPool::claim() {
    while (!jobs_.empty()) {
        PoolJob& job = *jobs_.front();
        if (job.next.load(std::memory_order_relaxed) >= job.units ||
            job.stop.load(std::memory_order_relaxed)) {
            close(job);  // nothing left to take
            continue;
        }
        ++job.joined;
        ++job.active;
        if (job.joined >= job.wanted) close(job);
        return &job;
    }
    return nullptr;
}

void WorkerPool::serve() {
    for (;;) {
        PoolJob* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            job = claim();
            if (job == nullptr) {
                lock.unlock();
                const auto until = std::chrono::steady_clock::now() + kSpinTime;
                for (unsigned spin = 1; open_jobs_.load(std::memory_order_relaxed) == 0; ++spin) {
                    cpu_relax();
                    if (spin % 64 == 0 && std::chrono::steady_clock::now() > until) break;
                }
                lock.lock();
                job = claim();
                while (job == nullptr) {
                    ++sleeping_;
                    wake_.wait(lock);
                    --sleeping_;
                    job = claim();
                }
            }
        }
        drain(*job);
        // The caller may end the job as soon as the lock is released: the
        // job is not touched after that.
        std::lock_guard<std::mutex> lock(mutex_);
        if (--job->active == 0) job->left.notify_all();
    }
}

}  // namespace mspcfit::model::detail
