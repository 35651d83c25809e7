// The history route of our service.
#pragma once

#include <httplib.h>

#include "mspcfit/service/options.h"
#include "mspcfit/service/store.h"

namespace mspcfit::service {

// Registers GET /vorwebapi/vortime/GetSamplingValueArrayFloat on `server`.
// `store` and `options` outlive the server.
void register_history_routes(httplib::Server& server, const Store& store,
                             const ServiceOptions& options);

}  // namespace mspcfit::service
