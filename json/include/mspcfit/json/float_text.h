// A double as the host's repr writes a float, the one writer of the model
// document and of our service's answers.
#ifndef MSPCFIT_JSON_FLOAT_TEXT_H
#define MSPCFIT_JSON_FLOAT_TEXT_H

#include <cstddef>

namespace mspcfit::json {

// Room that one value of write_float takes at most ("-1.2345678901234567e-308").
constexpr std::size_t kMaxFloatChars = 32;

// Writes the shortest digit string that reads back as the same double,
// positional for 1e-4 <= |x| < 1e16 and zero ("1.0", "0.1", "12345.678",
// "-0.0"), else scientific with a signed exponent of at least two digits
// ("1e-05", "1.5e+16"); NaN and the infinities as the bare tokens "NaN",
// "Infinity" and "-Infinity". `out` has room for kMaxFloatChars; returns the
// end of what was written. No locale, no allocation.
char* write_float(char* out, double value);

}  // namespace mspcfit::json

#endif  // MSPCFIT_JSON_FLOAT_TEXT_H
