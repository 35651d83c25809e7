// The automatic thread count (see cpu_count.h).
#include "mspcfit/model/cpu_count.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "cpu_quota.h"
#include "platform_cpus.h"

namespace mspcfit::model::detail {

std::size_t threads_for(std::size_t affinity, std::size_t hardware, std::optional<double> quota) {
    std::size_t threads = affinity != 0 ? affinity : hardware;
    // A quota of 1.5 CPUs lets two threads run for three quarters of each
    // period: both take their share of it.
    if (quota && *quota > 0 && *quota < double(threads)) threads = std::size_t(std::ceil(*quota));
    return std::max<std::size_t>(threads, 1);
}

std::size_t automatic_threads() {
    static const std::optional<double> quota = process_cpu_quota();
    return threads_for(affinity_cpu_count(), std::thread::hardware_concurrency(), quota);
}

}  // namespace mspcfit::model::detail
