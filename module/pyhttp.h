// The host's side of the module's HTTP exchanges: the settings of a request
// as the installation and the host's standard library decide them, the
// release of the host's lock around an exchange that still lets Ctrl-C in,
// and the one exchange of every callable: the request, the body decoded by
// its charset, the unwrapping, and the host's json.loads for what the native
// readers leave to it.
#ifndef MSPCFIT_MODULE_PYHTTP_H
#define MSPCFIT_MODULE_PYHTTP_H

#include <memory>
#include <string>
#include <string_view>

#include "mspcfit/history/http_client.h"
#include "pyutil.h"

namespace mspcfit::py {

// The options of a request to `url` (an http or https address): the
// time-out config._HTTP_TIMEOUT, the bound config._MAX_ANSWER_BYTES and the
// proxy that the host's urllib.request picks for the URL, the decision the
// host's HTTP stack takes too: getproxies() for the URL's scheme (else
// "all"), unless proxy_bypass(host name) says to go straight, the name
// without the port as the host's HTTP stack hands it over. Headers and
// the watch are left as they are. Runs host code: call with the lock held.
bool request_options(PyObject* config, const std::string& url, http::RequestOptions& options);

// Releases the host's lock for the lifetime of the object, as
// Py_BEGIN_ALLOW_THREADS does, and serves as the watch of the exchange that
// runs meanwhile: about every 100 ms it takes the lock for a moment and runs
// the host's signal handlers, so that a Ctrl-C ends the exchange at once.
// The exception a handler raised (KeyboardInterrupt) is set again when the
// lock is taken back at the end.
class UnlockedExchange final : public http::TransferWatch {
  public:
    UnlockedExchange() : saved_(PyEval_SaveThread()) {}
    ~UnlockedExchange() { relock(); }
    UnlockedExchange(const UnlockedExchange&) = delete;
    UnlockedExchange& operator=(const UnlockedExchange&) = delete;

    bool keep_going() noexcept override;

    // Takes the lock back now (once); the interrupt's exception, if any, is
    // then the one set.
    void relock();

  private:
    PyThreadState* saved_;
    bool locked_ = false;
    bool stashed_ = false;  // a handler raised: the exception below waits
    py::PendingError stash_;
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
// `answer` holds the answer, or a transport failure (`answer.ok()` false)
// that the caller raises in its own terms.
bool exchange(http::HttpSession& session, const std::string& url, http::RequestOptions& options,
              http::HttpResult& answer, NativeReader* reader);

// True when `charset` (lower case, as the client reports it) is UTF-8 or
// not declared: the body can be read as it came.
bool declares_utf8(const std::string& charset);

// The body of `answer` as the host's HTTP stack gives its text, as UTF-8:
// decoded with the declared charset (none: UTF-8), undecodable bytes
// replaced, a charset the host does not know read as UTF-8. With `unwrap`,
// an array sent as a JSON string is unwrapped (history::unwrap_answer).
// UTF-8 and latin-1 are decoded natively and touch no host object: that
// half is `native_text`, which says false when the host's codecs are needed
// (another charset, or UTF-8 that is not valid). `answer_text` runs host
// code: false with the host's error set.
bool native_text(const http::HttpResult& answer, bool unwrap, std::string& text);
bool answer_text(const http::HttpResult& answer, bool unwrap, std::string& text);

// json.loads(text) through the module's `json` global, `text` being UTF-8
// (lone surrogates that a host codec produced pass as themselves). A new
// reference, or NULL with the host's error set.
PyObject* json_loads(PyObject* module, std::string_view text);

// The first line of an error answer's text, without trailing blanks, cut at
// 200 bytes (not inside a UTF-8 sequence, "..." marking the cut), so that a
// whole error page never lands in a message.
std::string reason_line(std::string_view text);

}  // namespace mspcfit::py

#endif  // MSPCFIT_MODULE_PYHTTP_H
