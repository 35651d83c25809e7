// The process-wide pool of worker threads that the passes over the sample
// matrix run on, the model's and the monitor's alike (through parallel.h).
//
// Contract: WorkerPool::run(job, threads) calls the job's units 0 .. units - 1
// on at most `threads` threads, the calling thread among them, and returns
// once every unit has ended. Units are handed out one at a time in increasing
// order from an atomic counter, so a thread that is slowed (another
// process's threads on its core) delays only the unit it holds. The calling
// thread always takes units itself: a call never waits on threads that are
// busy elsewhere, several host threads may call at once, and a unit may call
// run again (it then waits only for the helpers of its own, inner job).
//
// Cost: the workers are started on first need and kept; idle ones sleep on a
// condition variable after a spin of some microseconds, so they take no core
// from the host's own work between calls. A call costs a lock and a wake-up
// per helper (some microseconds).
//
// The pool is never destroyed (its threads end with the process, whatever
// state the host's exit leaves them in); a child made by fork, which has
// none of the pool's threads, starts a fresh pool on its first call
// (platform_fork.h).
#ifndef MSPCFIT_MODEL_WORKER_POOL_H
#define MSPCFIT_MODEL_WORKER_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace mspcfit::model::detail {

// One call's work: `call(context, unit)` for every unit. The first exception
// that a unit throws stops the hand-out of further units and is rethrown by
// WorkerPool::run once every thread has left the job.
struct PoolJob {
    void (*call)(const void* context, std::size_t unit) = nullptr;
    const void* context = nullptr;
    std::size_t units = 0;

    // Kept by the pool.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::size_t wanted = 0;  // helpers that may join
    std::size_t joined = 0;  // helpers that did
    std::size_t active = 0;  // helpers still taking units
    bool open = false;       // in the pool's list of jobs that helpers may join
    std::condition_variable left;
    std::mutex failure_mutex;
    std::exception_ptr failure;
};

class WorkerPool {
  public:
    // The pool of this process (a fresh one in a forked child).
    static WorkerPool& instance();

    // Runs `job` on at most `threads` threads (the caller counts as one),
    // never more than it has units: a job without units returns at once.
    void run(PoolJob& job, std::size_t threads);

    // The workers started so far (for tests).
    std::size_t started();

    // Takes units of `job` until none are left or it was stopped.
    static void drain(PoolJob& job);

  private:
    WorkerPool() = default;
    void grow(std::size_t helpers);
    void serve();
    PoolJob* claim();          // under mutex_
    void close(PoolJob& job);  // under mutex_

    // The most workers a pool starts: config._THREADS allows 1,024 threads.
    static constexpr std::size_t kMaxWorkers = 1023;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<PoolJob*> jobs_;  // open jobs, oldest first
    std::atomic<std::size_t> open_jobs_{0};
    std::size_t sleeping_ = 0;
    std::mutex grow_mutex_;
    std::vector<std::thread> workers_;  // never joined: the pool lives as long as the process
    std::atomic<std::size_t> started_{0};
};

}  // namespace mspcfit::model::detail

#endif  // MSPCFIT_MODEL_WORKER_POOL_H
