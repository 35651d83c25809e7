#include "mspcfit/json/utf8.h"

#include <cstring>

namespace mspcfit::json {

bool is_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        // Plain ASCII, the bulk of every answer, eight bytes at a time.
        while (i + 8 <= text.size()) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i == text.size()) break;
        const std::size_t length = utf8_sequence(s + i, text.size() - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

bool is_utf8_charset(std::string_view charset) {
    return charset.empty() || charset == "utf-8" || charset == "utf8";
}

bool is_latin1_charset(std::string_view charset) {
    return charset == "iso-8859-1" || charset == "latin-1" || charset == "latin1" ||
           charset == "iso8859-1";
}

std::string latin1_to_utf8(std::string_view body) {
    std::string text;
    text.reserve(body.size());
    for (const char c : body) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            text.push_back(c);
        } else {
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

bool decode_to_utf8(std::string_view body, std::string_view charset, std::string& text) {
    if (is_utf8_charset(charset)) {
        if (!is_utf8(body)) return false;
        text.assign(body);
        return true;
    }
    if (is_latin1_charset(charset)) {
        text = latin1_to_utf8(body);
        return true;
    }
    return false;
}

}  // namespace mspcfit::json
