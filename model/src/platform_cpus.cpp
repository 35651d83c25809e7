// The affinity mask's CPU count: sched_getaffinity on Linux,
// GetProcessAffinityMask on Windows, unknown elsewhere.
#include "platform_cpus.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>

#include <cerrno>
#endif

namespace mspcfit::model::detail {

#if defined(_WIN32)

std::size_t affinity_cpu_count() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) return 0;
    std::size_t count = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1) ++count;
    return count;
}

#elif defined(__linux__)

std::size_t affinity_cpu_count() {
    // A machine may have more CPUs than a cpu_set_t holds: the set grows
    // until the kernel's mask fits.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return count > 0 ? std::size_t(count) : 0;
        }
        const int error = errno;
        CPU_FREE(set);
        if (error != EINVAL) return 0;
    }
    return 0;
}

#else

std::size_t affinity_cpu_count() { return 0; }

#endif

}  // namespace mspcfit::model::detail
