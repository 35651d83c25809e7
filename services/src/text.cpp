// Texts of the service: time stamps, sampling periods, values.
#include "mspcfit/service/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mspcfit/json/float_text.h"
#include "mspcfit/service/store.h"
#include "mspcfit/service/time_zone.h"

namespace mspcfit::service {
namespace {

constexpr std::int64_t kMsPerDay = 86400000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil, exact for every year of the int range).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads `count` decimal digits at `pos`; false when any is not a digit.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, unsigned* out) {
    unsigned value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    *out = value;
    return true;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Two decimal digits of 0 <= value < 100.
char* write_two_digits(char* out, unsigned value) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
    return out + 2;
}

}  // namespace

std::optional<std::int64_t> parse_time_stamp(std::string_view text) {
    // "YYYY-MM-DD HH:MM:SS" is 19 characters; ".f" to ".fff" may follow.
    if (text.size() < 19 || text.size() == 20 || text.size() > 23) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    unsigned year, month, day, hour, minute, second;
    if (!read_digits(text, 0, 4, &year) || !read_digits(text, 5, 2, &month) ||
        !read_digits(text, 8, 2, &day) || !read_digits(text, 11, 2, &hour) ||
        !read_digits(text, 14, 2, &minute) || !read_digits(text, 17, 2, &second))
        return std::nullopt;
    unsigned millis = 0;
    if (text.size() > 19) {
        if (text[19] != '.') return std::nullopt;
        const std::size_t digits = text.size() - 20;
        if (!read_digits(text, 20, digits, &millis)) return std::nullopt;
        for (std::size_t i = digits; i < 3; ++i) millis *= 10;
    }
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return std::nullopt;
    const std::int64_t seconds_of_day = hour * 3600 + minute * 60 + second;
    return days_from_civil(year, month, day) * kMsPerDay + seconds_of_day * 1000 + millis;
}

char* TimeStampWriter::write(char* out, std::int64_t time_ms) {
    time_ms = served_clock(time_ms);  // the instant itself unless serve --timezone
    // Most stamps of a run fall on the day of the one before: no 64-bit division.
    if (prefix_size_ != 0 && time_ms >= day_start_ms_ && time_ms - day_start_ms_ < kMsPerDay)
        return write_time_of_day(copy_prefix(out), static_cast<unsigned>(time_ms - day_start_ms_));
    // The date changes once a day of instants: printf is cheap enough there.
    const std::int64_t days = floor_div(time_ms, kMsPerDay);
    const CivilDate date = civil_from_days(days);
    const int n = std::snprintf(prefix_, sizeof prefix_, "%04lld-%02u-%02u ",
                                static_cast<long long>(date.year), date.month, date.day);
    prefix_size_ = static_cast<std::size_t>(n);
    day_start_ms_ = days * kMsPerDay;
    return write_time_of_day(copy_prefix(out), static_cast<unsigned>(time_ms - day_start_ms_));
}

char* TimeStampWriter::copy_prefix(char* out) const {
    std::memcpy(out, prefix_, prefix_size_);
    return out + prefix_size_;
}

char* TimeStampWriter::write_time_of_day(char* out, unsigned ms_of_day) {
    const unsigned seconds_of_day = ms_of_day / 1000;
    const unsigned millis = ms_of_day % 1000;
    out = write_two_digits(out, seconds_of_day / 3600);
    *out++ = ':';
    out = write_two_digits(out, seconds_of_day / 60 % 60);
    *out++ = ':';
    out = write_two_digits(out, seconds_of_day % 60);
    if (millis != 0) {
        *out++ = '.';
        *out++ = static_cast<char>('0' + millis / 100);
        out = write_two_digits(out, millis % 100);
    }
    return out;
}

std::string format_time_stamp(std::int64_t time_ms) {
    char text[kMaxTimeStampChars];
    TimeStampWriter writer;
    return std::string(text, writer.write(text, time_ms));
}

std::optional<double> parse_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    // from_chars takes "-" but no "+" and no hex in the general format.
    double value = 0.0;
    const char* const last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value, std::chars_format::general);
    if (end != last) return std::nullopt;
    if (error == std::errc()) return value;
    if (error != std::errc::result_out_of_range) return std::nullopt;
    // Beyond the range of a double: from_chars gives no value then, strtod the
    // correctly rounded one (0.0, a subnormal or an infinity), as the host's
    // float() does. The text is a plain decimal number here; the service never
    // sets a locale, so strtod reads "." as the decimal point.
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
}

std::optional<double> parse_period(std::string_view text) {
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    const auto value = parse_decimal(text);
    if (!value || !std::isfinite(*value) || !(*value > 0.0)) return std::nullopt;
    return value;
}

char* write_value(char* out, double value) { return json::write_float(out, value); }

std::string format_value(double value) {
    char text[kMaxValueChars];
    return std::string(text, write_value(text, value));
}

}  // namespace mspcfit::service
