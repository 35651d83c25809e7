#include "mspcfit/model/json_number.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "mspcfit/json/float_text.h"

namespace mspcfit::model {
namespace {

// Enough for "-1.2345678901234567e-308" and for any integral double written
// positionally (at most 309 digits).
constexpr std::size_t kBufferSize = 400;

}  // namespace

void append_float(std::string& out, double value) {
    char text[json::kMaxFloatChars];
    out.append(text, json::write_float(text, value));
}

void append_integral(std::string& out, double value) {
    assert(std::isfinite(value) && std::nearbyint(value) == value);
    if (value == 0.0) value = 0.0;  // an integer has no negative zero
    char buf[kBufferSize];
    auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
    out.append(buf, result.ec == std::errc() ? result.ptr : buf);
}

double round3(double value) { return std::nearbyint(value * 1000.0) / 1000.0; }

static_assert(kMaxRounded3Chars >= json::kMaxFloatChars, "room for the general form");

namespace {

// round3's thousandths, when the fast form applies: |N| < 1e12 means
// |value| < 1e9, where doubles lie under 1e-6 apart, so the shortest digits
// of N / 1000.0 are those of N with the point moved.
bool fast_thousandths(double value, double& scaled) {
    scaled = std::nearbyint(value * 1000.0);
    return std::abs(scaled) < 1e12;  // false for NaN, infinities and huge values
}

std::size_t decimal_digits(unsigned long long v) {
    std::size_t digits = 1;
    while (v >= 10) {
        v /= 10;
        ++digits;
    }
    return digits;
}

// The fraction's digits without trailing zeros: "0" for none.
std::size_t fraction_digits(unsigned fraction) {
    if (fraction == 0) return 1;
    if (fraction % 100 == 0) return 1;
    if (fraction % 10 == 0) return 2;
    return 3;
}

unsigned long long magnitude_of(double scaled) {
    const auto thousandths = static_cast<long long>(scaled);
    return static_cast<unsigned long long>(thousandths < 0 ? -thousandths : thousandths);
}

}  // namespace

std::size_t rounded3_length(double value) {
    double scaled;
    if (!fast_thousandths(value, scaled)) {
        char text[json::kMaxFloatChars];
        return std::size_t(json::write_float(text, scaled / 1000.0) - text);
    }
    const unsigned long long magnitude = magnitude_of(scaled);
    return std::size_t(std::signbit(scaled)) + decimal_digits(magnitude / 1000) + 1 +
           fraction_digits(static_cast<unsigned>(magnitude % 1000));
}

char* write_rounded3(char* out, double value) {
    double scaled;
    if (!fast_thousandths(value, scaled)) return json::write_float(out, scaled / 1000.0);
    if (std::signbit(scaled)) *out++ = '-';  // -0.0 included
    const unsigned long long magnitude = magnitude_of(scaled);
    out = std::to_chars(out, out + 24, magnitude / 1000).ptr;
    *out++ = '.';
    const auto fraction = static_cast<unsigned>(magnitude % 1000);
    const char digits[3] = {char('0' + fraction / 100), char('0' + fraction / 10 % 10),
                            char('0' + fraction % 10)};
    const std::size_t length = fraction_digits(fraction);
    for (std::size_t i = 0; i < length; ++i) out[i] = digits[i];
    return out + length;
}

void append_rounded3(std::string& out, double value) {
    char text[kMaxRounded3Chars];
    out.append(text, write_rounded3(text, value));
}

}  // namespace mspcfit::model
