// The import route of our service: samples written over HTTP.
#ifndef MSPCFIT_SERVICE_IMPORT_ROUTES_H
#define MSPCFIT_SERVICE_IMPORT_ROUTES_H

#include <cstddef>
#include <string>
#include <vector>

#include "mspcfit/service/http.h"
#include "mspcfit/service/options.h"

namespace mspcfit::service {

// The longest point name an import over HTTP may write.
constexpr std::size_t kMaxImportNameBytes = 256;

// Whether `address` (a client address as the transport writes it) may
// import: a loopback address (127.0.0.0/8, ::1, and either mapped into
// IPv6) or one listed in `allowed` exactly.
bool may_import(const std::string& address, const std::vector<std::string>& allowed);

// Registers POST /mspcfit/import on `router`: the body is a CSV as `import
// --csv` reads it (header "time,<point>,...", one row per instant, an empty
// cell or NaN for no sample), read by the same reader into the store file
// in one transaction, with the stamps in the served zone's clocks when
// `serve --timezone` declared one. A sample at an instant already stored is
// replaced, so that a body sent twice leaves the store as once; a stamp
// repeated within one body is refused. Bounds: --max-import-bytes of body
// (413), --max-import-rows rows and kMaxImportNameBytes a point name (400,
// naming the line and column). Only clients of may_import() (else 403).
// Answer: {"Rows": r, "Samples": s, "Missing": m, "Replaced": n}. This route
// is ours: the plant's service does not have it. `options` outlives the router.
void register_import_routes(Router& router, const ServiceOptions& options);

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_IMPORT_ROUTES_H
