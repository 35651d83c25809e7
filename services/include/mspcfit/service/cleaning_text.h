// Small UTF-8 helpers of the service: positions in messages are counted in characters, so
// that a caller can find them in the text they wrote; texts from a request are escaped for
// messages and the log.
#ifndef MSPCFIT_SERVICE_CLEANING_TEXT_H
#define MSPCFIT_SERVICE_CLEANING_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mspcfit::service {

// The 1-based character position of the byte at `byte_offset` (one past the end allowed).
std::size_t char_position(std::string_view text, std::size_t byte_offset);

// The byte offset of the first byte that is not part of a well-formed UTF-8 sequence
// (overlong forms, surrogates and code points beyond U+10FFFF included), or text.size().
std::size_t first_invalid_utf8(std::string_view text);

// Appends the UTF-8 form of a Unicode scalar value.
void append_utf8(std::uint32_t code, std::string& out);

// `text` in single quotes for a one-line message: control characters as \xHH.
std::string quote_for_message(std::string_view text);

// `text` for one line of the log, read back unambiguously: control characters
// (C0, DEL and the C1 range U+0080 to U+009F), bytes that are not UTF-8 and
// the backslash itself as \xHH per byte; everything else as it stands.
std::string escape_for_log(std::string_view text);

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_CLEANING_TEXT_H
