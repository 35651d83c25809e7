// Hexadecimal digits, as every escape read by the project spells them: the
// JSON scanner's \uXXXX, the service's %XX of a URL and the \xHH, \uHHHH of
// the host's printed texts.
#ifndef MSPCFIT_JSON_HEX_DIGIT_H
#define MSPCFIT_JSON_HEX_DIGIT_H

namespace mspcfit::json {

// The value of the hex digit `c` ("0"-"9", "a"-"f", "A"-"F"), or -1 for any
// other character.
constexpr int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace mspcfit::json

#endif  // MSPCFIT_JSON_HEX_DIGIT_H
