// The body of the import route: any bytes are a CSV that imports or a
// refusal that names the body, never a fault. Into a fresh store (an
// in-memory database each run) a body that imports replaces nothing, since
// its names are distinct and a repeated instant is refused, and it writes
// the samples it counts, within the bounds.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_check.h"
#include "mspcfit/service/import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace svc = mspcfit::service;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    svc::ImportBounds bounds;
    bounds.max_rows = 64;
    bounds.max_name_bytes = 32;
    bounds.refuse_repeated_stamps = true;
    std::string reason;
    svc::ImportCounts counts;
    const long long written =
        svc::import_stream(":memory:", in, "body", &reason, &counts, nullptr, bounds);
    if (written < 0) {
        FUZZ_CHECK(reason.rfind("body", 0) == 0, "a refusal names the body");
        return 0;
    }
    FUZZ_CHECK(written == counts.samples, "the samples written are those counted");
    FUZZ_CHECK(counts.replaced == 0, "nothing replaced in a fresh store");
    FUZZ_CHECK(counts.rows <= 64, "within the row bound");
    return 0;
}
