// The sample store of our history data service: raw samples of measurement
// points in one SQLite file, sampled on a regular grid by linear interpolation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mspcfit::service {

// Time stamps are naive wall-clock times "YYYY-MM-DD HH:MM:SS", optionally
// followed by "." and one to three digits of a second; no zone is applied.
// They map to milliseconds since 1970-01-01 00:00:00 of the same calendar.
// Returns nothing when the text is not such a stamp or names no real instant
// (month 13, 30 February, hour 24, ...).
std::optional<std::int64_t> parse_time_stamp(std::string_view text);

// "YYYY-MM-DD HH:MM:SS", with ".mmm" appended only when the instant is not on a
// whole second; the inverse of parse_time_stamp for years 0 to 9999.
std::string format_time_stamp(std::int64_t time_ms);

// Room that one stamp of write_time_stamp or TimeStampWriter takes at most.
constexpr std::size_t kMaxTimeStampChars = 48;

// format_time_stamp for a run of stamps written into a caller's buffer: the
// date text is made once and reused while the day stays the same, as it does
// for most neighbours on a sampling grid.
class TimeStampWriter {
  public:
    // Writes the stamp of `time_ms` at `out`, which has room for
    // kMaxTimeStampChars; returns the end of what was written.
    char* write(char* out, std::int64_t time_ms);

  private:
    char* copy_prefix(char* out) const;
    static char* write_time_of_day(char* out, unsigned ms_of_day);

    std::int64_t day_start_ms_ = 0;  // the first instant of the day of prefix_
    std::size_t prefix_size_ = 0;    // 0: no date made yet
    char prefix_[kMaxTimeStampChars];
};

// A sampling period in milliseconds: decimal text such as "60000", "60000.0",
// "0.5" or "1e3", finite and above zero. No blanks, no sign, no hex.
std::optional<double> parse_period(std::string_view text);

// The shortest text that reads back as the same double, written as Python's
// repr writes a float: "1.0", "0.1", "12345.678", "1e-05", "1.5e+16".
// NaN and the infinities are written "NaN", "Infinity" and "-Infinity".
std::string format_value(double value);

// Room that one value of write_value takes at most ("-1.2345678901234567e-308").
constexpr std::size_t kMaxValueChars = 32;

// format_value into a caller's buffer with room for kMaxValueChars; returns
// the end of what was written.
char* write_value(char* out, double value);

// Form-URL decoding of one query value: "+" is a blank, "%XX" a byte; the
// bytes are taken as UTF-8 as they stand. Returns nothing on a broken escape.
std::optional<std::string> form_decode(std::string_view text);

enum class SampleStatus {
    ok,
    unknown_point,     // the store holds no sample of the point
    bad_span,          // end before start, or a period that is not positive
    too_many_samples,  // the grid holds more instants than the cap
    store_error,       // SQLite failed; the reason says how
};

// Number of grid instants start, start + period, ... up to end (end included
// when it falls on the grid, within a relative tolerance of 1e-9 periods).
// Zero when end < start or period is not positive.
std::size_t grid_size(std::int64_t start_ms, std::int64_t end_ms, double period_ms);

// A read-only view of a sample store file. Thread-safe: every call takes a
// connection of its own from a small pool, so concurrent requests never
// share one. Opening checks that the file holds the samples table.
class Store {
  public:
    // Bytes of whole series kept in memory unless told otherwise.
    static constexpr std::size_t kDefaultCacheBytes = 256u << 20;

    // Opens `path` read-only; on failure returns null and sets *reason.
    // Up to `cache_bytes` of the series read are kept for later requests
    // (0: none; every request reads its span from the file).
    static std::unique_ptr<Store> open(const std::string& path, std::string* reason,
                                       std::size_t cache_bytes = kDefaultCacheBytes);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Whether the store holds at least one sample of `point` (exact bytes).
    bool has_point(const std::string& point) const;

    // All point names, in byte order.
    std::vector<std::string> points() const;

    // The values of `point` at start, start + period, ... up to end, each
    // instant rounded to the millisecond. A value is the linear interpolation
    // between the stored samples just before and just after its instant; the
    // first stored value before the first sample, the last one after the last.
    // The first request for a point reads its whole series and keeps it when
    // it fits the cache; one that does not fit is read span by span: only the
    // samples in [start, end] and the neighbour on either side.
    // At most `max_samples` instants (0: no cap). On failure the vectors are
    // left empty and *reason holds one line naming the bad value.
    SampleStatus sample(const std::string& point, std::int64_t start_ms, std::int64_t end_ms,
                        double period_ms, std::size_t max_samples,
                        std::vector<std::int64_t>* times_ms, std::vector<double>* values,
                        std::string* reason) const;

    // The raw stored samples of `point` with start <= time <= end, in time order.
    SampleStatus raw(const std::string& point, std::int64_t start_ms, std::int64_t end_ms,
                     std::vector<std::int64_t>* times_ms, std::vector<double>* values,
                     std::string* reason) const;

  private:
    struct Pool;
    struct Cache;
    Store(std::unique_ptr<Pool> pool, std::unique_ptr<Cache> cache);
    std::unique_ptr<Pool> pool_;
    std::unique_ptr<Cache> cache_;
};

// Creates the schema in `path` when missing and writes the samples of a CSV
// file: header "time,<point>,<point>,...", one row per stored instant, time
// stamps as parse_time_stamp reads them, an empty cell for no sample. Samples
// already stored at the same point and instant are replaced. Returns the
// number of samples written, or -1 with *reason naming the line and column.
long long import_csv(const std::string& store_path, const std::string& csv_path,
                     std::string* reason);

}  // namespace mspcfit::service
