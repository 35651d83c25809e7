// The settings of a module's request as the installation and the host's
// standard library decide them: the time-out, the bound on the answer and
// the proxy.
#ifndef MSPCFIT_MODULE_PYREQUEST_H
#define MSPCFIT_MODULE_PYREQUEST_H

#include <string>

#include "mspcfit/cpython/pyutil.h"
#include "mspcfit/history/http_client.h"

namespace mspcfit::py {

// The options of a request to `url` (an http or https address): the
// time-out config._HTTP_TIMEOUT, the bound config._MAX_ANSWER_BYTES and the
// proxy requests takes for the URL: getproxies() for the URL's scheme (else
// "all"), unless requests.utils.should_bypass_proxies (through the module's
// `requests` global) says to go straight. Headers and the watch are left as
// they are. Runs host code: call with the lock held.
bool request_options(PyObject* module, PyObject* config, const std::string& url,
                     http::RequestOptions& options);

}  // namespace mspcfit::py

#endif  // MSPCFIT_MODULE_PYREQUEST_H
