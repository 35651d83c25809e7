// The address of one cleaning request.
//
// The five parameter values are percent-encoded one by one from UTF-8 (every
// byte but the unreserved A-Z a-z 0-9 - . _ ~), so that no character of a
// point name or of the free condition ("&", "#", "+", "%", "=", a blank) can
// add, cut or change a parameter: after decoding, the service reads exactly
// the texts that were put in. The service address is inserted as it stands.
#ifndef MSPCFIT_CLEANING_CLEANING_REQUEST_H
#define MSPCFIT_CLEANING_CLEANING_REQUEST_H

#include <string>
#include <string_view>

namespace mspcfit::cleaning {

// The texts of the request, UTF-8, before encoding.
struct CleaningQuery {
    std::string items_info;             // printed list of point descriptors
    std::string sampling_time_periods;  // printed list of span descriptors
    std::string constraint;             // range constraints and the free condition
    std::string sampling_period;        // printed form of the interval
    long dcount = 0;                    // samples per period asked of the service
};

// The samples per period asked of the service (DCount) by sampling interval
// in milliseconds: an interval equal to one of these (the host's numeric
// equality) asks for its count, any other (a text included) for
// kDCountOtherwise. Read by clearmain and, through mspcmon._core, by the
// request checker.
struct DCountChoice {
    long interval_ms;
    long dcount;
};
inline constexpr DCountChoice kDCountChoices[] = {{10000, 60}, {100000, 6}, {300000, 5}};
inline constexpr long kDCountOtherwise = 4;

// The route of the cleaning service.
inline constexpr std::string_view kCleaningRoute = "/vorwebapi/vortime/GetCleaningData";

// "http://" + address + route + "?ItemsInfo=...&SamplingTimePeriods=...
// &Constraint=...&SamplingPeriod=...&DCount=..." with each value encoded.
// `address` is host[:port] and is not encoded. Cost: linear in the texts.
std::string cleaning_url(std::string_view address, const CleaningQuery& query);

}  // namespace mspcfit::cleaning

#endif  // MSPCFIT_CLEANING_CLEANING_REQUEST_H
