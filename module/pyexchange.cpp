#include "pyexchange.h"

#include <exception>
#include <new>

namespace mspcfit::py {

std::unique_ptr<http::HttpSession> open_session() {
    try {
        return std::make_unique<http::HttpSession>();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

bool exchange(http::HttpSession& session, const std::string& url, http::RequestOptions& options,
              http::HttpResult& answer, NativeReader* reader) {
    enum class Failure { none, memory, other } failure = Failure::none;
    std::string what;
    {
        UnlockedExchange unlocked;
        options.watch = &unlocked;
        // Nothing may leave this block by an exception: the lock must be
        // taken back first.
        try {
            session.get(url, options, answer);
            if (answer.answered() && reader != nullptr) reader->read(answer);
        } catch (const std::bad_alloc&) {
            failure = Failure::memory;
        } catch (const std::exception& error) {
            failure = Failure::other;
            what = error.what();
        }
    }
    options.watch = nullptr;
    // An interrupt ends the exchange with its exception set; one that came
    // in as the exchange ended is raised here, before the next step.
    if (answer.error == http::ErrorKind::interrupted && PyErr_Occurred()) return false;
    if (PyErr_CheckSignals() != 0) return false;
    if (failure == Failure::memory) return PyErr_NoMemory(), false;
    if (failure == Failure::other) {
        PyErr_SetString(PyExc_RuntimeError, what.empty() ? "the HTTP client failed" : what.c_str());
        return false;
    }
    return true;
}

}  // namespace mspcfit::py
