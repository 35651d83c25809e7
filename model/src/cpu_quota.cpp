// The cgroup CPU quota (see cpu_quota.h).
#include "cpu_quota.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

namespace mspcfit::model::detail {

namespace {

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// A positive whole number of at most 18 digits.
std::optional<double> positive(std::string_view text) {
    text = trim(text);
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + std::uint64_t(c - '0');
    }
    if (value == 0) return std::nullopt;
    return double(value);
}

bool lists(std::string_view comma_list, std::string_view item) {
    for (const std::string_view part : split(comma_list, ','))
        if (part == item) return true;
    return false;
}

// A mount of /proc/self/mountinfo: "ID PARENT MAJ:MIN ROOT POINT OPTIONS
// [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS".
struct Mount {
    std::string root, point;
    std::string type, super_options;
};

// The kernel writes a space, tab, newline or backslash of a path as \ooo.
std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string_view digits = text.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(),
                            [](char c) { return c >= '0' && c <= '7'; })) {
                out += char((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::vector<Mount> cgroup_mounts(std::string_view mountinfo) {
    std::vector<Mount> mounts;
    for (const std::string_view line : split(mountinfo, '\n')) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        std::vector<std::string_view> left;
        for (const std::string_view f : split(line.substr(0, dash), ' '))
            if (!f.empty()) left.push_back(f);
        std::vector<std::string_view> right;
        for (const std::string_view f : split(line.substr(dash + 3), ' '))
            if (!f.empty()) right.push_back(f);
        if (left.size() < 6 || right.size() < 3) continue;
        if (right[0] != "cgroup" && right[0] != "cgroup2") continue;
        mounts.push_back(Mount{unescape(left[3]), unescape(left[4]), std::string(right[0]),
                               std::string(right[2])});
    }
    return mounts;
}

// The directories of group `path` under `mount`, the group's own first, up
// to the mount point; none when the group lies outside the mount's root.
std::vector<std::string> group_dirs(const Mount& mount, std::string_view path) {
    std::string_view relative = path;
    if (mount.root != "/") {
        const std::string_view root = mount.root;
        if (path.substr(0, root.size()) != root ||
            (path.size() > root.size() && path[root.size()] != '/')) {
            return {};
        }
        relative = path.substr(root.size());
    }
    std::string top = mount.point;
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    std::string dir = top + std::string(relative);
    while (dir.size() > top.size() && dir.back() == '/') dir.pop_back();
    std::vector<std::string> dirs;
    for (;;) {
        dirs.push_back(dir);
        if (dir.size() <= top.size()) return dirs;
        dir.erase(std::min(dir.rfind('/'), dir.size()));
        if (dir.size() < top.size()) dir = top;
    }
}

void keep_smallest(std::optional<double>& smallest, std::optional<double> quota) {
    if (quota && (!smallest || *quota < *smallest)) smallest = quota;
}

}  // namespace

std::optional<double> cpu_max_quota(std::string_view cpu_max) {
    std::vector<std::string_view> fields;
    for (const std::string_view f : split(trim(cpu_max), ' '))
        if (!f.empty()) fields.push_back(f);
    if (fields.empty() || fields.size() > 2 || fields[0] == "max") return std::nullopt;
    const std::optional<double> quota = positive(fields[0]);
    const std::optional<double> period = fields.size() == 2 ? positive(fields[1]) : 100000.0;
    if (!quota || !period) return std::nullopt;
    return *quota / *period;
}

std::optional<double> cfs_quota(std::string_view quota_us, std::string_view period_us) {
    const std::optional<double> quota = positive(quota_us);  // -1: no quota
    const std::optional<double> period = positive(period_us);
    if (!quota || !period) return std::nullopt;
    return *quota / *period;
}

std::optional<double> cgroup_cpu_quota(std::string_view proc_cgroup, std::string_view mountinfo,
                                       const FileReader& read) {
    const std::vector<Mount> mounts = cgroup_mounts(mountinfo);
    std::optional<double> smallest;
    for (const std::string_view line : split(proc_cgroup, '\n')) {
        // "ID:CONTROLLERS:PATH"; the path may hold colons itself.
        const std::size_t first = line.find(':');
        if (first == std::string_view::npos) continue;
        const std::size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = trim(line.substr(second + 1));
        const bool unified = id == "0" && controllers.empty();
        if (!unified && !lists(controllers, "cpu")) continue;
        for (const Mount& mount : mounts) {
            if (unified ? mount.type != "cgroup2"
                        : mount.type != "cgroup" || !lists(mount.super_options, "cpu")) {
                continue;
            }
            for (const std::string& dir : group_dirs(mount, path)) {
                if (unified) {
                    if (auto text = read(dir + "/cpu.max"))
                        keep_smallest(smallest, cpu_max_quota(*text));
                } else {
                    auto quota = read(dir + "/cpu.cfs_quota_us");
                    auto period = read(dir + "/cpu.cfs_period_us");
                    if (quota && period) keep_smallest(smallest, cfs_quota(*quota, *period));
                }
            }
            break;  // the first mount of the hierarchy
        }
    }
    return smallest;
}

std::optional<double> process_cpu_quota() {
#if defined(_WIN32)
    return std::nullopt;
#else
    const FileReader read = [](const std::string& path) -> std::optional<std::string> {
        std::ifstream file(path, std::ios::binary);
        if (!file) return std::nullopt;
        std::ostringstream text;
        text << file.rdbuf();
        if (file.bad()) return std::nullopt;
        return text.str();
    };
    const std::optional<std::string> cgroup = read("/proc/self/cgroup");
    const std::optional<std::string> mountinfo = read("/proc/self/mountinfo");
    if (!cgroup || !mountinfo) return std::nullopt;
    return cgroup_cpu_quota(*cgroup, *mountinfo, read);
#endif
}

}  // namespace mspcfit::model::detail
