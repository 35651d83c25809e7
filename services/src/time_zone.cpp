// Local stamps of a tz database zone as UTC instants (POSIX calls: TZ,
// tzset, mktime, localtime_r).
#include "mspcfit/service/time_zone.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <utility>

#include "mspcfit/service/text.h"

namespace mspcfit::service {
namespace {

constexpr std::int64_t kMsPerSecond = 1000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// A name of the tz database: letters, digits and "_+-" in parts separated by
// "/", none empty, "." or "..": never a path outside the database.
bool is_zone_name(const std::string& name) {
    if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/')
        return false;
    std::size_t part = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/') {
            const std::string piece = name.substr(part, i - part);
            if (piece.empty() || piece == "." || piece == "..") return false;
            part = i + 1;
            continue;
        }
        const char c = name[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '+' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string zone_folder() {
    const char* dir = std::getenv("TZDIR");
    return dir && *dir ? dir : "/usr/share/zoneinfo";
}

}  // namespace

std::optional<TimeZone> TimeZone::open(const std::string& name, std::string* reason) {
    if (!is_zone_name(name)) {
        *reason = "--timezone '" + name + "' is not a time zone name such as America/New_York";
        return std::nullopt;
    }
    const std::string path = zone_folder() + "/" + name;
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        *reason = "--timezone '" + name + "': the system's time zone database (" + zone_folder() +
                  ") holds no such zone (is the tzdata package installed?)";
        return std::nullopt;
    }
    // ":" makes the name a file of the database, never a POSIX rule text.
    if (::setenv("TZ", (":" + name).c_str(), 1) != 0) {
        *reason = "--timezone '" + name + "': cannot set TZ";
        return std::nullopt;
    }
    ::tzset();
    return TimeZone(name);
}

std::vector<std::int64_t> TimeZone::instants(std::int64_t local_ms) const {
    const std::int64_t seconds = floor_div(local_ms, kMsPerSecond);
    const std::int64_t millis = local_ms - seconds * kMsPerSecond;
    // The wall-clock fields of `seconds` read as UTC: gmtime_r is the inverse
    // of the naive stamp's calendar.
    const std::time_t naive = static_cast<std::time_t>(seconds);
    std::tm wall{};
    if (!::gmtime_r(&naive, &wall)) return {};
    std::vector<std::int64_t> found;
    for (const int dst : {1, 0}) {  // the daylight-saving reading is the earlier one
        std::tm guess = wall;
        guess.tm_isdst = dst;
        const std::time_t at = ::mktime(&guess);
        std::tm back{};
        if (at == static_cast<std::time_t>(-1) || !::localtime_r(&at, &back)) continue;
        // mktime moves a time that the zone's clocks never show; keep only a
        // reading whose clocks show the stamp itself.
        if (back.tm_year != wall.tm_year || back.tm_mon != wall.tm_mon ||
            back.tm_mday != wall.tm_mday || back.tm_hour != wall.tm_hour ||
            back.tm_min != wall.tm_min || back.tm_sec != wall.tm_sec)
            continue;
        const std::int64_t instant = static_cast<std::int64_t>(at) * kMsPerSecond + millis;
        if (found.empty() || found.back() != instant) found.push_back(instant);
    }
    if (found.size() == 2 && found[1] < found[0]) std::swap(found[0], found[1]);
    return found;
}

std::int64_t TimeZone::local_time(std::int64_t utc_ms) const {
    const std::int64_t seconds = floor_div(utc_ms, kMsPerSecond);
    const std::time_t at = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!::localtime_r(&at, &local)) return utc_ms;
    return utc_ms + static_cast<std::int64_t>(local.tm_gmtoff) * kMsPerSecond;
}

namespace {
const TimeZone* g_served_zone = nullptr;
}  // namespace

void set_served_zone(const TimeZone* zone) { g_served_zone = zone; }

const TimeZone* served_zone() { return g_served_zone; }

std::optional<std::int64_t> read_served_stamp(std::string_view text, bool* skipped) {
    *skipped = false;
    const auto local = parse_time_stamp(text);
    if (!local || !g_served_zone) return local;
    const std::vector<std::int64_t> found = g_served_zone->instants(*local);
    if (found.empty()) {
        *skipped = true;
        return std::nullopt;
    }
    return found.front();
}

std::optional<std::int64_t> LocalStampReader::read(std::int64_t local_ms) {
    const std::vector<std::int64_t> candidates = zone_.instants(local_ms);
    if (candidates.empty()) return std::nullopt;
    std::int64_t chosen = candidates.front();
    // The second pass of a repeated hour: the file has come past the earlier one.
    if (candidates.size() == 2 && last_ && *last_ >= candidates.front()) chosen = candidates[1];
    last_ = chosen;
    return chosen;
}

}  // namespace mspcfit::service
