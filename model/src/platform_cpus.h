// The CPUs that the calling thread may run on, from the platform's affinity
// mask. Private to the model library.
#ifndef MSPCFIT_MODEL_PLATFORM_CPUS_H
#define MSPCFIT_MODEL_PLATFORM_CPUS_H

#include <cstddef>

namespace mspcfit::model::detail {

// The number of CPUs in the calling thread's affinity mask (Linux:
// sched_getaffinity; Windows: the process's GetProcessAffinityMask within
// its processor group), 0 when the platform does not tell. A thread started
// later inherits the mask on Linux, so this is the count a fit started from
// this thread may use. Cost: one system call.
std::size_t affinity_cpu_count();

}  // namespace mspcfit::model::detail

#endif  // MSPCFIT_MODEL_PLATFORM_CPUS_H
