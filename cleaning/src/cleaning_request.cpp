#include "mspcfit/cleaning/cleaning_request.h"

#include "mspcfit/history/http_client.h"

namespace mspcfit::cleaning {

std::string cleaning_url(std::string_view address, const CleaningQuery& query) {
    std::string url = "http://";
    url.append(address);
    url.append(kCleaningRoute);
    url.append("?ItemsInfo=").append(http::percent_encode(query.items_info));
    url.append("&SamplingTimePeriods=").append(http::percent_encode(query.sampling_time_periods));
    url.append("&Constraint=").append(http::percent_encode(query.constraint));
    url.append("&SamplingPeriod=").append(http::percent_encode(query.sampling_period));
    url.append("&DCount=").append(std::to_string(query.dcount));
    return url;
}

}  // namespace mspcfit::cleaning
