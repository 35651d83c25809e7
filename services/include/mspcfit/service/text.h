// The texts of our service: time stamps, sampling periods, values as the
// host writes a float.
#ifndef MSPCFIT_SERVICE_TEXT_H
#define MSPCFIT_SERVICE_TEXT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mspcfit/json/float_text.h"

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

// A decimal number as the host's float() reads it: "12", "-0.5", ".5",
// "1e-3", an optional sign in front; no blanks, no hex. A number too small
// for a double is 0.0 or the nearest subnormal ("1e-999", "2e-324" are 0.0),
// one too large is an infinity; "inf" and "nan" are read as such. Nothing
// when the text is not such a number.
std::optional<double> parse_decimal(std::string_view text);

// A sampling period in milliseconds: decimal text such as "60000", "60000.0",
// "0.5" or "1e3", finite and above zero. No blanks, no sign, no hex.
std::optional<double> parse_period(std::string_view text);

// The shortest text that reads back as the same double, written as Python's
// repr writes a float: "1.0", "0.1", "12345.678", "1e-05", "1.5e+16".
// NaN and the infinities are written "NaN", "Infinity" and "-Infinity".
std::string format_value(double value);

// Room that one value of write_value takes at most ("-1.2345678901234567e-308").
constexpr std::size_t kMaxValueChars = json::kMaxFloatChars;

// format_value into a caller's buffer with room for kMaxValueChars; returns
// the end of what was written.
char* write_value(char* out, double value);

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_TEXT_H
