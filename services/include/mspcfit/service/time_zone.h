// Local wall-clock stamps of a named time zone read as UTC instants, through
// the system's tz database (POSIX TZ, mktime and localtime_r).
#ifndef MSPCFIT_SERVICE_TIME_ZONE_H
#define MSPCFIT_SERVICE_TIME_ZONE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mspcfit::service {

// The time zone of the process: opening one sets TZ for the whole process,
// so it is for a single-threaded command such as import, opened once before
// any conversion. Cost: two mktime and two localtime_r calls a stamp.
class TimeZone {
  public:
    // The zone `name` as the tz database names it ("America/New_York",
    // "Europe/Berlin", "UTC"); nothing with *reason when the database holds
    // no such zone (TZ would silently be UTC then) or the name is no
    // database name (a path, "..", a POSIX rule text).
    static std::optional<TimeZone> open(const std::string& name, std::string* reason);

    const std::string& name() const { return name_; }

    // The UTC instants, in ms since 1970-01-01 00:00:00 UTC, at which the
    // zone's clocks show the wall-clock time `local_ms` (as parse_time_stamp
    // reads a stamp): none in a skipped hour (the clocks jump over it), two in
    // a repeated one (the earlier first), one otherwise.
    std::vector<std::int64_t> instants(std::int64_t local_ms) const;

    // The wall-clock time (as parse_time_stamp reads it) that the zone's
    // clocks show at the UTC instant `utc_ms`.
    std::int64_t local_time(std::int64_t utc_ms) const;

  private:
    explicit TimeZone(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

// Reads the stamps of a file in a zone in file order: a stamp of a repeated
// hour is the earlier instant until the file has passed it (a stamp after
// it came), then the later one, so that the two passes of 01:xx keep both
// hours.
class LocalStampReader {
  public:
    explicit LocalStampReader(const TimeZone& zone) : zone_(zone) {}
    // The instant of `local_ms`, or nothing when the zone skips it.
    std::optional<std::int64_t> read(std::int64_t local_ms);

  private:
    const TimeZone& zone_;
    std::optional<std::int64_t> last_;
};

// The zone in which `serve --timezone` reads the stamps of requests and
// writes those of answers; the store holds UTC instants. Set once before
// the service starts its threads (TZ is the process's own), never after;
// null, as by default, leaves every stamp as the instant it stands for.
void set_served_zone(const TimeZone* zone);
const TimeZone* served_zone();

// The instant of a request's stamp `text` (parse_time_stamp's form) in the
// served zone: its earlier instant in a repeated hour; nothing in a skipped
// hour (*skipped set) or when it is no stamp.
std::optional<std::int64_t> read_served_stamp(std::string_view text, bool* skipped);

// The wall-clock time that an answer writes for the instant `time_ms`.
inline std::int64_t served_clock(std::int64_t time_ms) {
    const TimeZone* zone = served_zone();
    return zone ? zone->local_time(time_ms) : time_ms;
}

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_TIME_ZONE_H
