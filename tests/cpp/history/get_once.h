// One GET with only header lines and a time-out, straight to the host and
// unwatched: the form most session tests need.
#ifndef MSPCFIT_TESTS_HISTORY_GET_ONCE_H
#define MSPCFIT_TESTS_HISTORY_GET_ONCE_H

#include <string>
#include <vector>

#include "mspcfit/history/http_client.h"

inline mspcfit::http::HttpResult get_once(mspcfit::http::HttpSession& session,
                                          const std::string& url,
                                          const std::vector<std::string>& headers,
                                          double timeout_seconds) {
    mspcfit::http::RequestOptions options;
    options.headers = headers;
    options.timeout_seconds = timeout_seconds;
    mspcfit::http::HttpResult result;
    session.get(url, options, result);
    return result;
}

#endif  // MSPCFIT_TESTS_HISTORY_GET_ONCE_H
