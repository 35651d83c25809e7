// The automatic thread count: the cgroup quota read from fixture texts of
// /proc/self/cgroup, /proc/self/mountinfo and the groups' files, and the
// count made from the affinity mask, the hardware and the quota.
#include "mspcfit/model/cpu_count.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>

#include "../../../model/src/cpu_quota.h"

namespace mspcfit::model::detail {
namespace {

struct QuotaText {
    const char* text;
    std::optional<double> cpus;
};

TEST(CpuQuota, ReadsCgroupTwosCpuMax) {
    const QuotaText cases[] = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2.0},
        {"150000 100000", 1.5},
        {"50000 100000\n", 0.5},
        {"300000\n", 3.0},
        {"", std::nullopt},
        {"-1 100000", std::nullopt},
        {"abc 100000", std::nullopt},
        {"200000 0", std::nullopt},
        {"1 2 3", std::nullopt},
        {"99999999999999999999 1", std::nullopt},
    };
    for (const QuotaText& c : cases)
        EXPECT_EQ(cpu_max_quota(c.text), c.cpus) << "'" << c.text << "'";
}

TEST(CpuQuota, ReadsCgroupOnesCfsFiles) {
    EXPECT_EQ(cfs_quota("-1\n", "100000\n"), std::nullopt);
    EXPECT_EQ(cfs_quota("200000\n", "100000\n"), 2.0);
    EXPECT_EQ(cfs_quota("250000", "100000"), 2.5);
    EXPECT_EQ(cfs_quota("200000", "0"), std::nullopt);
    EXPECT_EQ(cfs_quota("x", "100000"), std::nullopt);
}

// A reader over fixture files: the path's text, or none.
FileReader files(std::map<std::string, std::string> texts) {
    return [texts](const std::string& path) -> std::optional<std::string> {
        const auto found = texts.find(path);
        if (found == texts.end()) return std::nullopt;
        return found->second;
    };
}

constexpr const char* kUnifiedMounts =
    "24 30 0:22 / /sys rw,nosuid - sysfs sysfs rw\n"
    "30 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "35 24 0:30 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";

TEST(CpuQuota, TakesTheSmallestQuotaFromTheGroupUpToTheRoot) {
    const char* cgroup = "0::/user.slice/job.scope\n";
    EXPECT_EQ(cgroup_cpu_quota(cgroup, kUnifiedMounts,
                               files({{"/sys/fs/cgroup/user.slice/job.scope/cpu.max", "max 100000"},
                                      {"/sys/fs/cgroup/user.slice/cpu.max", "300000 100000"},
                                      {"/sys/fs/cgroup/cpu.max", "max 100000"}})),
              3.0);
    EXPECT_EQ(
        cgroup_cpu_quota(cgroup, kUnifiedMounts,
                         files({{"/sys/fs/cgroup/user.slice/job.scope/cpu.max", "200000 100000"},
                                {"/sys/fs/cgroup/user.slice/cpu.max", "400000 100000"}})),
        2.0);
    EXPECT_EQ(cgroup_cpu_quota(cgroup, kUnifiedMounts,
                               files({{"/sys/fs/cgroup/user.slice/cpu.max", "max 100000"}})),
              std::nullopt);
}

// A container: its own group is the mount's root ("0::/" with a namespace,
// or the host's path with the mount's root the same path).
TEST(CpuQuota, FindsAContainersGroupAtTheMountPoint) {
    const auto limited = files({{"/sys/fs/cgroup/cpu.max", "200000 100000\n"}});
    EXPECT_EQ(cgroup_cpu_quota("0::/\n", kUnifiedMounts, limited), 2.0);
    const char* host_path_mounts =
        "35 24 0:30 /docker/abc /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n";
    EXPECT_EQ(cgroup_cpu_quota("0::/docker/abc\n", host_path_mounts, limited), 2.0);
    // A group outside the mount's root cannot be found there.
    EXPECT_EQ(cgroup_cpu_quota("0::/other\n", host_path_mounts, limited), std::nullopt);
}

// cgroup v1 (and the hybrid layout): the cpu controller's own hierarchy,
// wherever it is mounted and whatever controllers share it.
TEST(CpuQuota, ReadsTheCpuControllerOfCgroupOne) {
    const char* cgroup =
        "12:pids:/a\n"
        "4:cpu,cpuacct:/kubepods/pod1/c1\n"
        "1:name=systemd:/a\n"
        "0::/a\n";
    const char* mounts =
        "40 36 0:36 / /sys/fs/cgroup/pids rw - cgroup cgroup rw,pids\n"
        "41 36 0:37 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
        "46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
    EXPECT_EQ(
        cgroup_cpu_quota(
            cgroup, mounts,
            files({{"/sys/fs/cgroup/cpu,cpuacct/kubepods/pod1/c1/cpu.cfs_quota_us", "150000\n"},
                   {"/sys/fs/cgroup/cpu,cpuacct/kubepods/pod1/c1/cpu.cfs_period_us", "100000\n"},
                   {"/sys/fs/cgroup/cpu,cpuacct/kubepods/cpu.cfs_quota_us", "-1\n"},
                   {"/sys/fs/cgroup/cpu,cpuacct/kubepods/cpu.cfs_period_us", "100000\n"}})),
        1.5);
    // No quota anywhere (-1), and the unified hierarchy without cpu.max.
    EXPECT_EQ(
        cgroup_cpu_quota(cgroup, mounts,
                         files({{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
                                {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}})),
        std::nullopt);
}

TEST(CpuQuota, AnEscapedMountPointAndMalformedLinesAreReadAsTheKernelMeansThem) {
    const char* mounts =
        "garbage line\n"
        "35 24 0:30 / /sys/fs/cgroup\\040v2 rw - cgroup2 cgroup2 rw\n";
    EXPECT_EQ(cgroup_cpu_quota("no colons\n0::/g\n", mounts,
                               files({{"/sys/fs/cgroup v2/g/cpu.max", "400000 100000"}})),
              4.0);
    EXPECT_EQ(cgroup_cpu_quota("", "", files({})), std::nullopt);
}

TEST(CpuCount, TakesTheMaskThenTheQuotaRoundedUp) {
    struct Case {
        std::size_t affinity, hardware;
        std::optional<double> quota;
        std::size_t threads;
    };
    const Case cases[] = {
        {15, 15, std::nullopt, 15},                   // all of the machine
        {2, 15, std::nullopt, 2},                     // taskset -c 0,1
        {0, 8, std::nullopt, 8},                      // the platform tells no mask
        {15, 15, 2.0, 2},                             // a 2-CPU quota
        {15, 15, 1.5, 2},                             // part of a CPU counts as one
        {15, 15, 0.2, 1},           {4, 15, 6.0, 4},  // the mask is smaller than the quota
        {0, 0, std::nullopt, 1},                      // nothing known: one thread
    };
    for (const Case& c : cases) {
        EXPECT_EQ(threads_for(c.affinity, c.hardware, c.quota), c.threads)
            << c.affinity << " in the mask, " << c.hardware << " hardware threads";
    }
}

TEST(CpuCount, TheAutomaticCountIsAtLeastOneAndAtMostTheMachines) {
    const std::size_t threads = automatic_threads();
    EXPECT_GE(threads, 1u);
    const unsigned hardware = std::thread::hardware_concurrency();
    if (hardware > 0) {
        EXPECT_LE(threads, hardware);
    }
}

}  // namespace
}  // namespace mspcfit::model::detail
