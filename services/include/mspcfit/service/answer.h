// Answer helpers shared by the routes of our service.
#ifndef MSPCFIT_SERVICE_ANSWER_H
#define MSPCFIT_SERVICE_ANSWER_H

#include <cstdint>
#include <string>
#include <vector>

#include "mspcfit/service/http.h"
#include "mspcfit/service/options.h"
#include "mspcfit/service/store.h"
#include "mspcfit/service/text.h"

namespace mspcfit::service {

// The JSON array [["YYYY-MM-DD HH:MM:SS", value], ...] of equal-length vectors.
std::string rows_json(const std::vector<std::int64_t>& times_ms, const std::vector<double>& values);

// Sends rows_json(times_ms, values) with status 200 as application/json;
// charset=utf-8, written once in place; in the wrapped form the text goes
// between two double quotes as it stands.
void send_rows(Response& res, const std::vector<std::int64_t>& times_ms,
               const std::vector<double>& values, const ServiceOptions& options);

// Sends the rows of `grid` as send_rows does, written a piece at a time as the
// client reads them (the transport sends a body of one piece whole). Making
// the pieces spends from what is left of `deadline` (see WorkBudget); one
// that passes it is refused with 503, or cut off once pieces went out.
void send_grid(Response& res, Grid grid, const ServiceOptions& options,
               const Deadline& deadline = {});

// The HTTP status of a store's answer that is not ok: 404 for an unknown
// point, 400 for a span the request got wrong, 503 for a request to ask again
// (past its deadline, or while the store reopens its files), 500 for a store
// failure.
int http_status(SampleStatus status);

// Sends a one-line reason as text/plain with a 4xx or 5xx status.
void send_error(Response& res, int status, const std::string& reason);

// The query value `name` (form-decoded already), or nothing when
// the request lacks it; then an error naming the parameter has been sent.
bool require_param(const Request& req, Response& res, const char* name, std::string* value);

// The time stamp `text` of the query value `name` in milliseconds, or false
// when it is none; then a 400 naming the parameter and the form has been sent.
bool read_stamp(Response& res, const char* name, const std::string& text, std::int64_t* time_ms);

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_ANSWER_H
