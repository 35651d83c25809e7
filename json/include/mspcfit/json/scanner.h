// The JSON scanner under both answer readers: white space, strings and their
// escapes, numbers and their classes, the NaN/Infinity/-Infinity tokens, and
// the nesting limit, all as the host's JSON reader (json.loads) takes them.
//
// The grammar: white space is blank, tab, line feed and carriage return;
// strings refuse raw control characters and take the escapes \" \\ \/ \b \f
// \n \r \t and \uXXXX (lone surrogates included, as the host does); numbers
// are -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? and anything after the
// longest such match is left to the caller; NaN, Infinity and -Infinity are
// numbers.
//
// The scanner decides only what the host decides alike: where it cannot (a
// string byte that is not valid UTF-8, nesting deeper than `kMaxDepth`) it
// stops with a fault that says so, and the caller leaves the text to the
// host. A shape reader keeps a `Scanner`, reads its own structure with it and
// skips the rest with `skip_value`.
//
// Everything is inline: the readers' inner loops run through these calls.
// No interpreter is touched.
#ifndef MSPCFIT_JSON_SCANNER_H
#define MSPCFIT_JSON_SCANNER_H

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "mspcfit/json/hex_digit.h"
#include "mspcfit/json/utf8.h"

namespace mspcfit::json {

// Nesting beyond this many containers around a value is left to the host.
// The host's reader recurses once per container and gives up with
// RecursionError near its recursion limit (1000 frames by default, less the
// frames of its caller); half of it is well inside what the host reads from
// any caller, and deeper documents stay the host's to decide.
constexpr int kMaxDepth = 500;

// The powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The digits of a number as read: value = (-1)^negative * mantissa * 10^exponent
// when `digits` <= 19 (no digit was dropped from `mantissa`).
struct NumberText {
    std::uint64_t mantissa = 0;
    int digits = 0;
    long exponent = 0;
    bool negative = false;
    bool is_real = false;  // a fraction or an exponent: the host makes a float

    void add_digit(char c) {
        if (digits < 19) mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
        ++digits;
    }

    // The correctly rounded double when one exact operation gives it: a
    // mantissa of at most 53 bits times or over an exact power of ten.
    bool exact_real(double& value) const {
        if (digits > 19 || mantissa > (std::uint64_t{1} << 53)) return false;
        if (exponent < -22 || exponent > 22) return false;
        const double m = static_cast<double>(mantissa);
        value = exponent < 0 ? m / kExactPowers[-exponent] : m * kExactPowers[exponent];
        if (negative) value = -value;
        return true;
    }

    bool exact_integer(std::int64_t& value) const {
        if (digits > 18) return false;
        value =
            negative ? -static_cast<std::int64_t>(mantissa) : static_cast<std::int64_t>(mantissa);
        return true;
    }
};

// One number as the host's reader makes it.
struct Number {
    enum class Kind : std::uint8_t {
        integer,       // an int within int64
        real,          // a float: fraction, exponent, NaN, Infinity, -Infinity
        out_of_range,  // an int beyond int64, or a float text beyond the double
                       // range either way: the host makes it from its text
    };
    Kind kind = Kind::integer;
    std::int64_t integer = 0;
    double real = 0.0;
};

// How strings are checked, by what the caller knows of the text.
enum class Strings : std::uint8_t {
    trusted,    // the text is valid UTF-8 already: multi-byte sequences pass
    checked,    // every multi-byte sequence is checked; an invalid one stops
                // the scan (`Fault::undecided`)
    unwrapped,  // checked, and a bracket inside a string stops the scan too: a
                // body read as it came, before the unwrapping could change it
};

enum class Fault : std::uint8_t {
    none,
    invalid,    // not JSON: `error()` says what was expected and where
    too_deep,   // nested deeper than kMaxDepth; nothing decided
    undecided,  // a string the host's decoding or unwrapping would change
};

struct Error {
    const char* message = "";  // what was expected, in the host's words
    std::size_t offset = 0;    // byte offset into the text
};

namespace detail {

// Classes of bytes inside a JSON string.
constexpr unsigned char kStringEnd = 1;  // closing quote, escape, control character
constexpr unsigned char kBracket = 2;    // '[' or ']'
constexpr unsigned char kHigh = 4;       // a byte of a multi-byte sequence

struct StringBytes {
    unsigned char table[256] = {};
    constexpr StringBytes() {
        for (int c = 0; c < 0x20; ++c) table[c] = kStringEnd;
        table[static_cast<unsigned char>('"')] = kStringEnd;
        table[static_cast<unsigned char>('\\')] = kStringEnd;
        table[static_cast<unsigned char>('[')] = kBracket;
        table[static_cast<unsigned char>(']')] = kBracket;
        for (int c = 0x80; c < 0x100; ++c) table[c] = kHigh;
    }
    constexpr unsigned char operator[](unsigned char c) const { return table[c]; }
};
inline constexpr StringBytes kStringBytes{};

}  // namespace detail

class Scanner {
  public:
    // `text` must outlive the scanner. Cost: nothing until asked.
    explicit Scanner(std::string_view text, Strings strings = Strings::checked)
        : text_(text), stops_(stops_of(strings)) {}

    std::string_view text() const { return text_; }
    std::size_t pos() const { return pos_; }
    bool at_end() const { return pos_ >= text_.size(); }
    // The next byte, '\0' at the end.
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    // Steps over the next byte; the caller has peeked it.
    void advance() { ++pos_; }

    bool consume(char c) {
        if (peek() != c || at_end()) return false;
        ++pos_;
        return true;
    }

    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    void skip_blank() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    Fault fault() const { return fault_; }
    const Error& error() const { return error_; }

    // Records that the text is not JSON, in the host's words and at the
    // offset the host names, and returns false; the scan ends there.
    bool fail(const char* message) { return fail_at(message, pos_); }
    bool fail_at(const char* message, std::size_t offset) {
        fault_ = Fault::invalid;
        error_.message = message;
        error_.offset = offset;
        return false;
    }

    // One string, from its opening quote to behind the closing one. Sets
    // `*escaped` when it holds an escape. Cost: eight bytes at a time over
    // plain content.
    bool string(bool* escaped = nullptr) {
        const std::size_t start = pos_;
        ++pos_;  // '"'
        const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
        const std::size_t size = text_.size();
        while (pos_ < size) {
            while (pos_ + 8 <= size && !may_end_string(s + pos_)) pos_ += 8;
            while (pos_ < size && (detail::kStringBytes[s[pos_]] & stops_) == 0) ++pos_;
            if (pos_ == size) break;
            const unsigned char c = s[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return fail("Invalid control character at");
            if (c == '\\') {
                if (escaped != nullptr) *escaped = true;
                if (!escape()) return false;
                continue;
            }
            if (c == '[' || c == ']') return undecided();
            const std::size_t length = utf8_sequence(s + pos_, size - pos_);
            if (length == 0) return undecided();
            pos_ += length;
        }
        return fail_at("Unterminated string starting at", start);
    }

    // The number token at `pos_` (not the named constants), its digits in
    // `number_text`.
    bool number_token(NumberText& number_text) {
        const std::size_t start = pos_;
        if (peek() == '-') {
            number_text.negative = true;
            ++pos_;
        }
        if (peek() == '0') {
            number_text.add_digit('0');
            ++pos_;
        } else if (digit(peek())) {
            while (digit(peek())) number_text.add_digit(text_[pos_++]);
        } else {
            return fail_at("Expecting value", start);
        }
        if (peek() == '.' && pos_ + 1 < text_.size() && digit(text_[pos_ + 1])) {
            number_text.is_real = true;
            pos_ += 1;
            while (digit(peek())) {
                number_text.add_digit(text_[pos_++]);
                --number_text.exponent;
            }
        }
        if (peek() == 'e' || peek() == 'E') {
            std::size_t next = pos_ + 1;
            bool negative_exponent = false;
            if (next < text_.size() && (text_[next] == '+' || text_[next] == '-')) {
                negative_exponent = text_[next] == '-';
                ++next;
            }
            if (next < text_.size() && digit(text_[next])) {
                number_text.is_real = true;
                pos_ = next;
                long exponent = 0;
                while (digit(peek())) {
                    // Far beyond any double either way; only the exact path reads it.
                    if (exponent < 100000) exponent = exponent * 10 + (text_[pos_] - '0');
                    ++pos_;
                }
                number_text.exponent += negative_exponent ? -exponent : exponent;
            }
        }
        return true;
    }

    // Whether a number (a token or a named constant) starts at `pos_`.
    bool at_number() const {
        const char c = peek();
        return c == '-' || digit(c) || c == 'N' || c == 'I';
    }

    // One number as the host makes it, the named constants included. Reals
    // are correctly rounded (one exact operation, else from_chars).
    bool number(Number& out) {
        const char c = peek();
        if (c == 'N' && literal("NaN")) return real(out, std::numeric_limits<double>::quiet_NaN());
        if (c == 'I' && literal("Infinity"))
            return real(out, std::numeric_limits<double>::infinity());
        if (c == '-' && literal("-Infinity"))
            return real(out, -std::numeric_limits<double>::infinity());
        const std::size_t start = pos_;
        NumberText number_text;
        if (!number_token(number_text)) return false;
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        if (number_text.is_real) {
            out.kind = Number::Kind::real;
            if (number_text.exact_real(out.real)) return true;
            const auto [end, code] = std::from_chars(first, last, out.real);
            if (code == std::errc() && end == last) return true;
        } else {
            out.kind = Number::Kind::integer;
            if (number_text.exact_integer(out.integer)) return true;
            const auto [end, code] = std::from_chars(first, last, out.integer);
            if (code == std::errc() && end == last) return true;
        }
        out.kind = Number::Kind::out_of_range;
        return true;
    }

    // Any JSON value at `pos_`, enclosed by `depth` containers, checked and
    // skipped. Cost: one pass over the value.
    bool skip_value(int depth) {
        if (depth > kMaxDepth) {
            fault_ = Fault::too_deep;
            return false;
        }
        switch (peek()) {
            case '[':
                return skip_array(depth);
            case '{':
                return skip_object(depth);
            case '"':
                return string();
            case 'n':
                if (literal("null")) return true;
                break;
            case 't':
                if (literal("true")) return true;
                break;
            case 'f':
                if (literal("false")) return true;
                break;
            case 'N':
                if (literal("NaN")) return true;
                break;
            case 'I':
                if (literal("Infinity")) return true;
                break;
            case '-':
                if (literal("-Infinity")) return true;
                break;
            default:
                break;
        }
        if (peek() == '-' || digit(peek())) {
            NumberText number_text;
            return number_token(number_text);
        }
        return fail("Expecting value");
    }

    // After an item of an array (an element) or of an object (a member),
    // blanks skipped: steps over ',' (`more` = true) or the closing bracket
    // (`more` = false); anything else is not JSON.
    bool next_element(bool& more) { return next_item(']', more); }
    bool next_member(bool& more) { return next_item('}', more); }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

  private:
    static constexpr unsigned char stops_of(Strings strings) {
        using namespace detail;
        switch (strings) {
            case Strings::trusted:
                return kStringEnd;
            case Strings::checked:
                return kStringEnd | kHigh;
            case Strings::unwrapped:
                break;
        }
        return kStringEnd | kHigh | kBracket;
    }

    // Whether any of the eight bytes at `s` may end a run of plain string
    // content: a quote, "[", "\\" or "]" (0x5B..0x5D), a control character or a
    // byte of a multi-byte sequence. The byte table then says which it is.
    static bool may_end_string(const unsigned char* s) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t high = 0x8080808080808080ULL;
        std::uint64_t word;
        std::memcpy(&word, s, 8);
        const std::uint64_t low = word & ~high;  // 0..0x7F per byte: the sums below never carry
        const std::uint64_t control = ~(low + (0x80 - 0x20) * ones);
        const std::uint64_t quote = ~((low ^ ('"' * ones)) + 0x7F * ones);
        const std::uint64_t brackets = (low + (0x80 - 0x5B) * ones) & ~(low + (0x80 - 0x5E) * ones);
        return ((word | control | quote | brackets) & high) != 0;
    }

    static bool real(Number& out, double value) {
        out.kind = Number::Kind::real;
        out.real = value;
        return true;
    }

    bool undecided() {
        fault_ = Fault::undecided;
        return false;
    }

    // One escape of a string, from its backslash.
    bool escape() {
        const std::size_t at = pos_;
        ++pos_;
        if (at_end()) return true;  // the caller reports the unterminated string
        const char kind = text_[pos_];
        if (kind == 'u') {
            for (int i = 1; i <= 4; ++i) {
                const char h = pos_ + i < text_.size() ? text_[pos_ + i] : '\0';
                if (hex_digit(h) < 0) return fail_at("Invalid \\uXXXX escape", at + 1);
            }
            pos_ += 5;
            return true;
        }
        if (kind == '"' || kind == '\\' || kind == '/' || kind == 'b' || kind == 'f' ||
            kind == 'n' || kind == 'r' || kind == 't') {
            ++pos_;
            return true;
        }
        return fail_at("Invalid \\escape", at);
    }

    bool next_item(char close, bool& more) {
        skip_blank();
        if (peek() == ',') {
            ++pos_;
            more = true;
            return true;
        }
        if (peek() == close) {
            ++pos_;
            more = false;
            return true;
        }
        return fail("Expecting ',' delimiter");
    }

    bool skip_array(int depth) {
        ++pos_;  // '['
        skip_blank();
        if (consume(']')) return true;
        for (bool more = true; more;) {
            skip_blank();
            if (!skip_value(depth + 1) || !next_element(more)) return false;
        }
        return true;
    }

    bool skip_object(int depth) {
        ++pos_;  // '{'
        skip_blank();
        if (consume('}')) return true;
        for (bool more = true; more;) {
            if (peek() != '"') return fail("Expecting property name enclosed in double quotes");
            if (!string()) return false;
            skip_blank();
            if (!consume(':')) return fail("Expecting ':' delimiter");
            skip_blank();
            if (!skip_value(depth + 1) || !next_member(more)) return false;
            skip_blank();
        }
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    unsigned char stops_;
    Fault fault_ = Fault::none;
    Error error_;
};

}  // namespace mspcfit::json

#endif  // MSPCFIT_JSON_SCANNER_H
