// The calling thread's watch of long native work (see work_watch.h).
#include "mspcfit/model/work_watch.h"

#include <chrono>

namespace mspcfit::model {

namespace {

struct ThreadWatch {
    WorkWatch* watch = nullptr;
    std::chrono::steady_clock::time_point last{};
};
thread_local ThreadWatch t_watch;

}  // namespace

WatchScope::WatchScope(WorkWatch* watch) : outer_(t_watch.watch) {
    t_watch.watch = watch;
    t_watch.last = std::chrono::steady_clock::now();
}

WatchScope::~WatchScope() { t_watch.watch = outer_; }

namespace detail {

void check_watch() {
    if (t_watch.watch == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - t_watch.last < std::chrono::milliseconds(WorkWatch::kWatchIntervalMs)) return;
    t_watch.last = now;
    if (!t_watch.watch->keep_going()) throw WorkInterrupted();
}

}  // namespace detail

}  // namespace mspcfit::model
