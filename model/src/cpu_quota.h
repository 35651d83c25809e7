// The CPU quota of the process's control group (Linux cgroups), as a number
// of CPUs. Private to the model library; the parsing takes the files' texts,
// so that it is tested on fixtures.
//
// The group is found through /proc/self/cgroup and the cgroup mounts of
// /proc/self/mountinfo: for cgroup v2 the unified hierarchy's cpu.max
// ("max 100000", or "200000 100000": 2 CPUs), for v1 the cpu controller's
// cpu.cfs_quota_us (-1: none) over cpu.cfs_period_us. Every group from the
// process's own up to the mount's root limits it, so the smallest quota on
// that path counts.
#ifndef MSPCFIT_MODEL_CPU_QUOTA_H
#define MSPCFIT_MODEL_CPU_QUOTA_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mspcfit::model::detail {

// The CPUs of a cgroup v2 cpu.max text; none for "max" or a text that is not
// "QUOTA PERIOD" with positive whole numbers.
std::optional<double> cpu_max_quota(std::string_view cpu_max);

// The CPUs of cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us texts; none
// for a quota of -1 or texts that are not positive whole numbers.
std::optional<double> cfs_quota(std::string_view quota_us, std::string_view period_us);

// Reads a file's text; none when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

// The smallest quota, in CPUs, on the path of the process's groups, from the
// texts of /proc/self/cgroup and /proc/self/mountinfo, the groups' files read
// by `read`; none when no group on the path has a quota.
std::optional<double> cgroup_cpu_quota(std::string_view proc_cgroup, std::string_view mountinfo,
                                       const FileReader& read);

// The same for this process, from the real files (none where they are not,
// as on Windows). Cost: some file reads, some tens of microseconds.
std::optional<double> process_cpu_quota();

}  // namespace mspcfit::model::detail

#endif  // MSPCFIT_MODEL_CPU_QUOTA_H
