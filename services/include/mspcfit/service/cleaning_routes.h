// Routes of the cleaning endpoint, served by the same server as the history.
#ifndef MSPCFIT_SERVICE_CLEANING_ROUTES_H
#define MSPCFIT_SERVICE_CLEANING_ROUTES_H

#include "mspcfit/service/http.h"
#include "mspcfit/service/options.h"
#include "mspcfit/service/store.h"

namespace mspcfit::service {

// Registers GET /vorwebapi/vortime/GetCleaningData on `router`. `store` and
// `options` outlive the router.
void register_cleaning_routes(Router& router, const Store& store, const ServiceOptions& options);

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_CLEANING_ROUTES_H
