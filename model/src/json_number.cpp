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

void append_rounded3(std::string& out, double value) {
    const double scaled = std::nearbyint(value * 1000.0);
    if (!(std::abs(scaled) < 1e12)) {  // NaN, infinities and huge values
        append_float(out, scaled / 1000.0);
        return;
    }
    // |N| < 1e12 means |value| < 1e9, where doubles lie under 1e-6 apart, so
    // the shortest digits of N / 1000.0 are those of N with the point moved.
    const auto thousandths = static_cast<long long>(scaled);
    if (std::signbit(scaled)) out += '-';  // -0.0 included
    const unsigned long long magnitude =
        static_cast<unsigned long long>(thousandths < 0 ? -thousandths : thousandths);
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, magnitude / 1000).ptr;
    out.append(digits, end);
    out += '.';
    unsigned fraction = static_cast<unsigned>(magnitude % 1000);
    if (fraction == 0) {
        out += '0';
        return;
    }
    char frac[3] = {char('0' + fraction / 100), char('0' + fraction / 10 % 10),
                    char('0' + fraction % 10)};
    std::size_t length = 3;
    while (frac[length - 1] == '0') --length;
    out.append(frac, length);
}

}  // namespace mspcfit::model
