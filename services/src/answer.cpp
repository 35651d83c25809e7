// Answer helpers shared by the routes.
#include "mspcfit/service/answer.h"

#include "mspcfit/service/store.h"

namespace mspcfit::service {

std::string rows_json(const std::vector<std::int64_t>& times_ms,
                      const std::vector<double>& values) {
    std::string out;
    out.reserve(times_ms.size() * 36 + 2);
    out += '[';
    for (std::size_t i = 0; i < times_ms.size(); ++i) {
        if (i != 0) out += ',';
        out += "[\"";
        out += format_time_stamp(times_ms[i]);
        out += "\",";
        out += format_value(values[i]);
        out += ']';
    }
    out += ']';
    return out;
}

void send_json(Response& res, const std::string& json, const ServiceOptions& options) {
    res.status = 200;
    // The plant's service puts the array text between two double quotes as it
    // stands, without escaping; the module's client takes exactly that apart.
    res.set_content(options.wrapped ? "\"" + json + "\"" : json, "application/json; charset=utf-8");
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
