// POST /mspcfit/import: samples of a CSV body written into the store.
#include "mspcfit/service/import_routes.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <sstream>

#include "mspcfit/service/answer.h"
#include "mspcfit/service/cleaning_text.h"
#include "mspcfit/service/import.h"
#include "mspcfit/service/time_zone.h"

namespace mspcfit::service {
namespace {

void serve_import(const Request& req, Response& res, const ServiceOptions& options) {
    if (!may_import(req.client_address, options.import_from)) {
        send_error(res, 403,
                   "imports are taken from loopback and the addresses of --import-from only, "
                   "not from " +
                       escape_for_log(req.client_address));
        return;
    }
    ImportBounds bounds;
    bounds.max_rows = options.max_import_rows;
    bounds.max_name_bytes = kMaxImportNameBytes;
    bounds.refuse_repeated_stamps = true;
    std::istringstream in(req.body);
    std::string reason;
    ImportCounts counts;
    if (import_stream(options.store_path, in, "body", &reason, &counts, served_zone(), bounds) <
        0) {
        // A store that cannot be written is ours to fix; a bad body the client's.
        const bool store_failed = reason.rfind("body", 0) != 0;
        send_error(res, store_failed ? 500 : 400, reason);
        return;
    }
    res.status = 200;
    res.set_content("{\"Rows\": " + std::to_string(counts.rows) +
                        ", \"Samples\": " + std::to_string(counts.samples) +
                        ", \"Missing\": " + std::to_string(counts.missing) +
                        ", \"Replaced\": " + std::to_string(counts.replaced) + "}",
                    "application/json; charset=utf-8");
}

}  // namespace

bool may_import(const std::string& address, const std::vector<std::string>& allowed) {
    if (std::find(allowed.begin(), allowed.end(), address) != allowed.end()) return true;
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address(address, ec);
    if (ec) return false;
    if (ip.is_loopback()) return true;
    if (!ip.is_v6()) return false;
    const auto v6 = ip.to_v6();
    return v6.is_v4_mapped() &&
           boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
}

void register_import_routes(Router& router, const ServiceOptions& options) {
    router.Post(
        "/mspcfit/import",
        [&options](const Request& req, Response& res) { serve_import(req, res, options); },
        options.max_import_bytes);
}

}  // namespace mspcfit::service
