// Answer helpers shared by the routes.
#include "mspcfit/service/answer.h"

#include "mspcfit/service/store.h"

namespace mspcfit::service {

namespace {

// Most characters one row ["stamp",value], takes, its comma included.
constexpr std::size_t kMaxRowChars = kMaxTimeStampChars + kMaxValueChars + 6;

// The rows array, between `quote` characters when quote is not 0.
std::string write_rows(const std::vector<std::int64_t>& times_ms, const std::vector<double>& values,
                       char quote) {
    std::string out(times_ms.size() * kMaxRowChars + 4, '\0');
    char* p = out.data();
    if (quote) *p++ = quote;
    *p++ = '[';
    TimeStampWriter stamps;
    for (std::size_t i = 0; i < times_ms.size(); ++i) {
        if (i != 0) *p++ = ',';
        *p++ = '[';
        *p++ = '"';
        p = stamps.write(p, times_ms[i]);
        *p++ = '"';
        *p++ = ',';
        p = write_value(p, values[i]);
        *p++ = ']';
    }
    *p++ = ']';
    if (quote) *p++ = quote;
    out.resize(static_cast<std::size_t>(p - out.data()));
    return out;
}

}  // namespace

std::string rows_json(const std::vector<std::int64_t>& times_ms,
                      const std::vector<double>& values) {
    return write_rows(times_ms, values, 0);
}

void send_rows(Response& res, const std::vector<std::int64_t>& times_ms,
               const std::vector<double>& values, const ServiceOptions& options) {
    res.status = 200;
    // The plant's service puts the array text between two double quotes as it
    // stands, without escaping; the module's client takes exactly that apart.
    res.set_content(write_rows(times_ms, values, options.wrapped ? '"' : 0),
                    "application/json; charset=utf-8");
}

void send_error(Response& res, int status, const std::string& reason) {
    res.status = status;
    std::string line = reason;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    res.set_content(line + "\n", "text/plain; charset=utf-8");
}

bool require_param(const Request& req, Response& res, const char* name, std::string* value) {
    if (!req.has_param(name)) {
        send_error(res, 400, std::string("missing query parameter ") + name);
        return false;
    }
    *value = req.get_param_value(name);
    return true;
}

}  // namespace mspcfit::service
