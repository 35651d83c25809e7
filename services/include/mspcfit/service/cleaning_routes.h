// Routes of the cleaning endpoint, served by the same server as the history.
#pragma once

#include <httplib.h>

#include "mspcfit/service/options.h"
#include "mspcfit/service/store.h"

namespace mspcfit::service {

// Registers GET /vorwebapi/vortime/GetCleaningData on `server`. `store` and
// `options` outlive the server.
void register_cleaning_routes(httplib::Server& server, const Store& store,
                              const ServiceOptions& options);

}  // namespace mspcfit::service
