// The host's side of the module's HTTP exchanges: the settings of a request
// as the installation and the host's standard library decide them, and the
// release of the host's lock around an exchange that still lets Ctrl-C in.
#ifndef MSPCFIT_MODULE_PYHTTP_H
#define MSPCFIT_MODULE_PYHTTP_H

#include <string>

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
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* raised_ = nullptr;  // owned
#else
    PyObject* type_ = nullptr;  // owned, as PyErr_Fetch gives them
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
#endif
};

}  // namespace mspcfit::py

#endif  // MSPCFIT_MODULE_PYHTTP_H
