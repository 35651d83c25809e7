// The host's lock released around native work, with the watch that lets a
// Ctrl-C in: the one home of both, for the fit, the document and scoring
// (run_unlocked, fit_call.h) and for the HTTP exchange (module/pyexchange.h).
#ifndef MSPCFIT_CPYTHON_UNLOCKED_H
#define MSPCFIT_CPYTHON_UNLOCKED_H

#include "mspcfit/cpython/pyutil.h"  // Python.h first
#include "mspcfit/model/work_watch.h"

namespace mspcfit::py {

// Releases the host's lock for the lifetime of the object, as
// Py_BEGIN_ALLOW_THREADS does, and serves as the watch of the native work
// that runs meanwhile: each keep_going() (the work asks about every 100 ms)
// takes the lock for a moment and runs the host's signal handlers, so that a
// Ctrl-C stops the work at once. The exception a handler raised
// (KeyboardInterrupt) is set again when the lock is taken back at the end.
// Lives on the stack of the thread that released the lock; only that thread
// may call keep_going().
class UnlockedWatch final : public model::WorkWatch {
  public:
    UnlockedWatch() : saved_(PyEval_SaveThread()) {}
    ~UnlockedWatch() { relock(); }
    UnlockedWatch(const UnlockedWatch&) = delete;
    UnlockedWatch& operator=(const UnlockedWatch&) = delete;

    // True to go on; false once a signal handler raised (and ever after).
    bool keep_going() noexcept override;

    // Takes the lock back now (once); the interrupt's exception, if any, is
    // then the one set.
    void relock();

    // Whether a signal handler raised while the lock was released.
    bool interrupted() const { return stashed_; }

  private:
    PyThreadState* saved_;
    bool locked_ = false;
    bool stashed_ = false;  // a handler raised: the exception below waits
    PendingError stash_;
};

}  // namespace mspcfit::py

#endif  // MSPCFIT_CPYTHON_UNLOCKED_H
