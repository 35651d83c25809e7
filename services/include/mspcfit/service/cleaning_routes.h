// Routes of the cleaning endpoint, served by the same server as the history.
#pragma once

#include "mspcfit/service/http.h"
#include "mspcfit/service/options.h"
#include "mspcfit/service/store.h"

namespace mspcfit::service {

// Registers GET /vorwebapi/vortime/GetCleaningData on `router`. `store` and
// `options` outlive the router.
void register_cleaning_routes(Router& router, const Store& store, const ServiceOptions& options);

}  // namespace mspcfit::service
