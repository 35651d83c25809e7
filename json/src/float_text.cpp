#include "mspcfit/json/float_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace mspcfit::json {
namespace {

char* copy_text(char* out, std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

}  // namespace

char* write_float(char* out, double value) {
    if (std::isnan(value)) return copy_text(out, "NaN");
    if (std::isinf(value)) return copy_text(out, value > 0 ? "Infinity" : "-Infinity");
    // The shortest round-trip digits in scientific form: "-d.ddde+XX".
    char sci[kMaxFloatChars];
    const char* const end =
        std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    const char* e = end - 1;
    while (*e != 'e') --e;
    int exponent = 0;
    for (const char* c = e + 2; c != end; ++c) exponent = exponent * 10 + (*c - '0');
    if (e[1] == '-') exponent = -exponent;
    if (exponent < -4 || exponent >= 16) {  // as repr: "1e-05", "1.5e+16"
        const auto size = static_cast<std::size_t>(end - sci);
        std::memcpy(out, sci, size);
        return out + size;
    }
    // Fixed notation from the digits, the way repr writes 1e-4 <= |x| < 1e16.
    const char* digit = sci;
    if (*digit == '-') *out++ = *digit++;
    char digits[kMaxFloatChars];
    std::size_t count = 0;
    for (; digit != e; ++digit)
        if (*digit != '.') digits[count++] = *digit;
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        *out++ = '0';
        *out++ = '.';
        for (int i = point; i < 0; ++i) *out++ = '0';
        std::memcpy(out, digits, count);
        return out + count;
    }
    const auto whole = static_cast<std::size_t>(point);
    if (whole >= count) {
        std::memcpy(out, digits, count);
        out += count;
        for (std::size_t i = count; i < whole; ++i) *out++ = '0';
        return copy_text(out, ".0");
    }
    std::memcpy(out, digits, whole);
    out += whole;
    *out++ = '.';
    std::memcpy(out, digits + whole, count - whole);
    return out + (count - whole);
}

}  // namespace mspcfit::json
