// UTF-8 and the character sets of an answer body: the validity check, the
// charsets decoded natively, and the decoding of a body to UTF-8 text.
//
// Only what both answer readers need: a body in a charset named here is
// decoded natively; any other is left to the host's codecs by the caller.
#ifndef MSPCFIT_JSON_UTF8_H
#define MSPCFIT_JSON_UTF8_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mspcfit::json {

// Length of the UTF-8 sequence starting at `s` (at most `left` bytes, at
// least 1), or 0 when it is not a valid, shortest-form sequence of a scalar
// value (no surrogates, nothing beyond U+10FFFF), as the host's strict
// UTF-8 codec decides.
inline std::size_t utf8_sequence(const unsigned char* s, std::size_t left) {
    const unsigned char lead = s[0];
    if (lead < 0x80) return 1;
    std::size_t length;
    std::uint32_t min;
    std::uint32_t code;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, min = 0x80, code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, min = 0x800, code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    if (left < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (s[i] & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// Whether all of `text` is valid UTF-8. Cost: one pass, ASCII eight bytes
// at a time.
bool is_utf8(std::string_view text);

// Whether a declared charset (lower case, as the client reports it) means
// UTF-8. A body that declares none is read as UTF-8 too.
bool is_utf8_charset(std::string_view charset);

// Whether a declared charset (lower case) is ISO-8859-1 under one of the
// names the host's codecs give it here.
bool is_latin1_charset(std::string_view charset);

// Every byte as the code point of the same value, in UTF-8.
std::string latin1_to_utf8(std::string_view body);

// Decodes `body` to UTF-8 as its declared `charset` (lower case) says:
// UTF-8 when none is declared, ISO-8859-1 too. Returns false when the
// charset is another one or the UTF-8 body is not valid UTF-8; the caller
// then decodes with the host's codecs. Cost: one pass over the body.
bool decode_to_utf8(std::string_view body, std::string_view charset, std::string& text);

}  // namespace mspcfit::json

#endif  // MSPCFIT_JSON_UTF8_H
