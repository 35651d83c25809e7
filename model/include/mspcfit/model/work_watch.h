// The watch of long native work: the thread that starts a fit (or a model,
// or a document) may install a watch that the work asks now and then whether
// to go on, so that the host's Ctrl-C ends a fit within about
// kWatchIntervalMs. Only the installing thread asks it (the work's units on
// that thread, between units); the pool's workers stop with it.
#ifndef MSPCFIT_MODEL_WORK_WATCH_H
#define MSPCFIT_MODEL_WORK_WATCH_H

#include <exception>

namespace mspcfit::model {

class WorkWatch {
  public:
    // The interval at which the work asks, at the first unit boundary after it.
    static constexpr int kWatchIntervalMs = 100;

    virtual ~WorkWatch() = default;
    // False: stop the work (it then throws WorkInterrupted).
    virtual bool keep_going() noexcept = 0;
};

// Thrown out of the work when its watch said stop; nothing of the work's
// results is kept.
class WorkInterrupted : public std::exception {
  public:
    const char* what() const noexcept override { return "the work was interrupted"; }
};

// `watch` asked by the calling thread's work for the lifetime of the scope;
// the outer scope's watch (or none) comes back at its end.
class WatchScope {
  public:
    explicit WatchScope(WorkWatch* watch);
    ~WatchScope();
    WatchScope(const WatchScope&) = delete;
    WatchScope& operator=(const WatchScope&) = delete;

  private:
    WorkWatch* outer_;
};

namespace detail {
// Called by the work at each unit: when the calling thread has a watch and
// kWatchIntervalMs have passed since it last asked, asks it, and throws
// WorkInterrupted when it says stop. A clock read otherwise.
void check_watch();
}  // namespace detail

}  // namespace mspcfit::model

#endif  // MSPCFIT_MODEL_WORK_WATCH_H
