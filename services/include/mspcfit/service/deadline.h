// The time a request may take: a moment after which its work stops, and the
// shutdown flag that stops it sooner.
#ifndef MSPCFIT_SERVICE_DEADLINE_H
#define MSPCFIT_SERVICE_DEADLINE_H

#include <atomic>
#include <chrono>

namespace mspcfit::service {

class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    // No limit: passed() is false until `stopping` (when given) is set.
    Deadline() = default;
    Deadline(Clock::time_point at, const std::atomic<bool>* stopping)
        : at_(at), stopping_(stopping) {}

    // Whether the work is to stop now. Cost: one clock read.
    bool passed() const {
        return (stopping_ && stopping_->load(std::memory_order_relaxed)) || Clock::now() >= at_;
    }
    // Whether it stops because the service is shutting down.
    bool stopping() const { return stopping_ && stopping_->load(std::memory_order_relaxed); }

  private:
    Clock::time_point at_ = Clock::time_point::max();
    const std::atomic<bool>* stopping_ = nullptr;
};

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_DEADLINE_H
