// The automatic thread count of a fit: the CPUs that the process may use.
// Read by parallel.h (the model's and the monitor's passes).
#ifndef MSPCFIT_MODEL_CPU_COUNT_H
#define MSPCFIT_MODEL_CPU_COUNT_H

#include <cstddef>
#include <optional>

namespace mspcfit::model::detail {

// The threads of a fit left at 0 (automatic): the CPUs of the calling
// thread's affinity mask (platform_cpus.h; the machine's hardware threads
// where the platform does not tell), at most the control group's CPU quota
// rounded up (cpu_quota.h), at least 1. The mask is read at every call (a
// host may change it between calls), the quota once per process. Cost: one
// system call.
std::size_t automatic_threads();

// The same from given parts: `affinity` CPUs (0: unknown), `hardware`
// threads, `quota` CPUs of the group's quota.
std::size_t threads_for(std::size_t affinity, std::size_t hardware, std::optional<double> quota);

}  // namespace mspcfit::model::detail

#endif  // MSPCFIT_MODEL_CPU_COUNT_H
