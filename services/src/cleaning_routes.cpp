// Placeholder of the cleaning endpoint until the cleaning logic lands.
#include "mspcfit/service/cleaning_routes.h"

#include "mspcfit/service/answer.h"

namespace mspcfit::service {

void register_cleaning_routes(httplib::Server& server, const Store& /*store*/,
                              const ServiceOptions& /*options*/) {
    server.Get("/vorwebapi/vortime/GetCleaningData",
               [](const httplib::Request&, httplib::Response& res) {
                   send_error(res, 501, "the cleaning endpoint is not implemented yet");
               });
}

}  // namespace mspcfit::service
