// The one exchange of every callable: the host's lock released around it,
// watched so that Ctrl-C still gets in, and the native reading of the answer
// done before the lock is taken back.
#ifndef MSPCFIT_MODULE_PYEXCHANGE_H
#define MSPCFIT_MODULE_PYEXCHANGE_H

#include <memory>
#include <string>

#include "mspcfit/cpython/pyutil.h"
#include "mspcfit/cpython/unlocked.h"
#include "mspcfit/history/http_client.h"

namespace mspcfit::py {

// The host's lock released for the lifetime of the object, and the watch of
// the exchange that runs meanwhile: the client asks it about every 100 ms,
// and it answers as the fit's watch does (UnlockedWatch, cpython/unlocked.h:
// the lock taken for a moment, the host's signal handlers run), so that a
// Ctrl-C ends the exchange at once. The exception a handler raised
// (KeyboardInterrupt) is set again when the lock is taken back at the end.
class UnlockedExchange final : public http::TransferWatch {
  public:
    bool keep_going() noexcept override { return unlocked_.keep_going(); }
    // Takes the lock back now (once); the interrupt's exception, if any, is
    // then the one set.
    void relock() { unlocked_.relock(); }

  private:
    py::UnlockedWatch unlocked_;
};

// What a callable reads natively from an answer, without the host's lock:
// it must touch no host object. It may throw std::bad_alloc.
class NativeReader {
  public:
    virtual ~NativeReader() = default;
    // Called once an answer (of any status) is in.
    virtual void read(const http::HttpResult& answer) = 0;
};

// A new client session, or null with the host's error set (MemoryError,
// or RuntimeError naming the client's failure to start).
std::unique_ptr<http::HttpSession> open_session();

// One GET of `url` with `options`, as every callable sends it: the host's
// lock released and the exchange watched (a Ctrl-C ends it at once),
// `reader` (may be null) run on the answer before the lock is taken back.
// `options.watch` is set for the exchange and cleared after it.
//
// False with the host's error set when the exchange was interrupted (the
// exception a signal handler raised, also for a signal that came as it
// ended) or the client failed in itself (MemoryError for a body that does
// not fit in memory, RuntimeError naming any other failure). Otherwise true:
// `answer` holds the answer, or a transport failure (`answer.answered()` false)
// that the caller raises in its own terms.
bool exchange(http::HttpSession& session, const std::string& url, http::RequestOptions& options,
              http::HttpResult& answer, NativeReader* reader);

}  // namespace mspcfit::py

#endif  // MSPCFIT_MODULE_PYEXCHANGE_H
