// The released lock and its watch (see unlocked.h).
#include "mspcfit/cpython/unlocked.h"

namespace mspcfit::py {

bool UnlockedWatch::keep_going() noexcept {
    if (locked_ || stashed_) return !stashed_;
    restore_thread(saved_);
    stashed_ = PyErr_CheckSignals() != 0;
    if (stashed_) {
        // Kept until the lock is taken back for good: the work ends first.
        stash_.take();
    }
    saved_ = PyEval_SaveThread();
    return !stashed_;
}

void UnlockedWatch::relock() {
    if (locked_) return;
    restore_thread(saved_);
    locked_ = true;
    if (!stashed_) return;
    stash_.put_back();
}

}  // namespace mspcfit::py
