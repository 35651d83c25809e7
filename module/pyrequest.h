// The settings of a module's request as the installation and the host's
// standard library decide them: the time-out, the bound on the answer and
// the proxy.
#ifndef MSPCFIT_MODULE_PYREQUEST_H
#define MSPCFIT_MODULE_PYREQUEST_H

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

}  // namespace mspcfit::py

#endif  // MSPCFIT_MODULE_PYREQUEST_H
