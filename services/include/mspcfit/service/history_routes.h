// The history route of our service.
#ifndef MSPCFIT_SERVICE_HISTORY_ROUTES_H
#define MSPCFIT_SERVICE_HISTORY_ROUTES_H

#include "mspcfit/service/http.h"
#include "mspcfit/service/options.h"
#include "mspcfit/service/store.h"

namespace mspcfit::service {

// Registers GET /vorwebapi/vortime/GetSamplingValueArrayFloat on `router`.
// `store` and `options` outlive the router.
void register_history_routes(Router& router, const Store& store, const ServiceOptions& options);

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_HISTORY_ROUTES_H
