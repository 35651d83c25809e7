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

    Clock::time_point at() const { return at_; }
    const std::atomic<bool>* stop_flag() const { return stopping_; }

  private:
    Clock::time_point at_ = Clock::time_point::max();
    const std::atomic<bool>* stopping_ = nullptr;
};

// The time a request's work may take, spent only while it runs: an answer
// made a piece at a time spends from it while each piece is made, not while
// the client takes the one before.
class WorkBudget {
  public:
    using Clock = Deadline::Clock;

    // No limit.
    WorkBudget() = default;
    // What is left of `deadline` from now on.
    explicit WorkBudget(const Deadline& deadline)
        : limited_(deadline.at() != Clock::time_point::max()),
          left_(limited_ ? deadline.at() - Clock::now() : Clock::duration::zero()),
          stopping_(deadline.stop_flag()) {}

    // The deadline of work that starts now.
    Deadline start() {
        started_ = Clock::now();
        return Deadline(limited_ ? started_ + left_ : Clock::time_point::max(), stopping_);
    }
    // Charges the time since start().
    void stop() { left_ -= Clock::now() - started_; }

  private:
    bool limited_ = false;
    Clock::duration left_ = Clock::duration::zero();
    const std::atomic<bool>* stopping_ = nullptr;
    Clock::time_point started_;
};

// The one-line refusal of a request whose work has passed `deadline`.
inline const char* past_deadline_reason(const Deadline& deadline) {
    return deadline.stopping() ? "the service is stopping; ask again"
                               : "the request ran past its deadline (--request-deadline); ask "
                                 "for fewer points or instants";
}

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_DEADLINE_H
