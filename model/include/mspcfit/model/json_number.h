// Numbers as the host's json.dumps writes them, and the three-decimal
// rounding of the result document. No iostreams, no locale: appends to a
// caller's string.
#ifndef MSPCFIT_MODEL_JSON_NUMBER_H
#define MSPCFIT_MODEL_JSON_NUMBER_H

#include <cstddef>
#include <string>

namespace mspcfit::model {

// Appends the host's float repr of `value`: the shortest digit string that
// reads back to the same double; positional for zero and for magnitudes in
// [1e-4, 1e16) with ".0" on integral values ("2.0", "-0.0", "0.0001"),
// otherwise d.ddde+XX with at least two exponent digits ("1e-05",
// "1.5e+16"); bare NaN, Infinity and -Infinity.
void append_float(std::string& out, double value);

// Appends an integral double as decimal integer digits, exact ("3", "-12").
// Used for the minima and maxima of an integer sample matrix.
void append_integral(std::string& out, double value);

// Rounds to three decimals like the array rounding of the host: x * 1000.0,
// to the nearest integer with ties to even, then / 1000.0, in doubles, with
// no correction for the binary representation (0.0125 -> 0.012,
// 1.0005 -> 1.0). NaN and infinities stay; a negative value that rounds to
// zero gives -0.0.
double round3(double value);

// Appends round3(value) in the form of append_float, faster: a value that
// rounds to N / 1000 with |N| < 1e12 is written from the integer N, which
// gives the same shortest digits (a double there is far finer than 0.001).
void append_rounded3(std::string& out, double value);

// The same characters written into `out`, which has room for
// kMaxRounded3Chars; returns the end of the text. rounded3_length counts
// them without writing: both make the document's matrices in one pass of
// formatting, each row straight into its place in the text.
constexpr std::size_t kMaxRounded3Chars = 32;
char* write_rounded3(char* out, double value);
std::size_t rounded3_length(double value);

}  // namespace mspcfit::model

#endif  // MSPCFIT_MODEL_JSON_NUMBER_H
