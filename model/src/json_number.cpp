#include "mspcfit/model/json_number.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace mspcfit::model {
namespace {

// Enough for "-1.2345678901234567e-308" and for any integral double written
// positionally (at most 309 digits).
constexpr std::size_t kBufferSize = 400;

void append_exponent(std::string& out, int exp10) {
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    int magnitude = exp10 < 0 ? -exp10 : exp10;
    char digits[8];
    auto end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
    if (end - digits < 2) out += '0';
    out.append(digits, end);
}

}  // namespace

void append_float(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "Infinity" : "-Infinity";
        return;
    }
    // The shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX.
    char buf[64];
    auto result = std::to_chars(buf, buf + sizeof buf - 1, value, std::chars_format::scientific);
    assert(result.ec == std::errc());
    *result.ptr = '\0';  // for the exponent's conversion below
    const char* p = buf;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    const char* e = p;
    while (*e != 'e') ++e;
    // The digits without the point: p[0] and p[2..e).
    char digits[32];
    std::size_t count = 0;
    digits[count++] = p[0];
    for (const char* q = p + 2; q < e; ++q) digits[count++] = *q;
    int exp10 = std::atoi(e + 1);

    if (exp10 < -4 || exp10 >= 16) {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits + 1, count - 1);
        }
        append_exponent(out, exp10);
        return;
    }
    if (exp10 < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp10 - 1), '0');
        out.append(digits, count);
        return;
    }
    const std::size_t int_digits = static_cast<std::size_t>(exp10) + 1;
    if (count <= int_digits) {
        out.append(digits, count);
        out.append(int_digits - count, '0');
        out += ".0";
    } else {
        out.append(digits, int_digits);
        out += '.';
        out.append(digits + int_digits, count - int_digits);
    }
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
