#include "mspcfit/history/answer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace mspcfit::history {

void Column::add_fragment(std::string_view json_text) {
    Sample sample{Sample::Kind::fragment, {}};
    sample.index = fragments.size();
    fragments.emplace_back(json_text);
    samples.push_back(sample);
}

void Column::add_external(std::size_t index) {
    Sample sample{Sample::Kind::external, {}};
    sample.index = index;
    samples.push_back(sample);
}

void Column::truncate(std::size_t sample_count, std::size_t fragment_count) {
    samples.resize(sample_count);
    fragments.resize(fragment_count);
}

namespace {

// Length of the UTF-8 sequence starting at `s` (at most `left` bytes), or 0
// when it is not a valid, shortest-form sequence of a scalar value.
std::size_t utf8_sequence(const unsigned char* s, std::size_t left) {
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

bool valid_utf8(std::string_view text) {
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

// A body that declares no charset is read as UTF-8 too.
bool utf8_charset(const std::string& charset) {
    return charset.empty() || charset == "utf-8" || charset == "utf8";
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

// Classes of bytes inside a JSON string: those that end a run of plain
// content in any text, and those that end it in a body read as it came.
constexpr unsigned char kStringEnd = 1;       // the closing quote, an escape, a control character
constexpr unsigned char kPlainStringEnd = 2;  // a bracket, a byte of a multi-byte sequence

struct StringBytes {
    unsigned char table[256] = {};
    constexpr StringBytes() {
        for (int c = 0; c < 0x20; ++c) table[c] = kStringEnd;
        table[static_cast<unsigned char>('"')] = kStringEnd;
        table[static_cast<unsigned char>('\\')] = kStringEnd;
        table[static_cast<unsigned char>('[')] = kPlainStringEnd;
        table[static_cast<unsigned char>(']')] = kPlainStringEnd;
        for (int c = 0x80; c < 0x100; ++c) table[c] = kPlainStringEnd;
    }
    constexpr unsigned char operator[](unsigned char c) const { return table[c]; }
};
constexpr StringBytes kStringBytes;

// Whether any of the eight bytes at `s` may end a run of plain string
// content: a quote, "[", "\\" or "]" (0x5B..0x5D), a control character or a
// byte of a multi-byte sequence. The byte table then says which it is.
inline bool may_end_string(const unsigned char* s) {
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
    bool is_real = false;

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

// A recursive-descent reader following the host's JSON grammar: white space
// is blank, tab, line feed and carriage return; numbers are
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? and anything after the
// longest such match is left to the caller.
class Reader {
  public:
    // `plain`: `text` is a body as it came, not yet decoded or unwrapped.
    Reader(std::string_view text, Column& column, bool plain)
        : text_(text), column_(column), plain_(plain) {}

    ReadStatus run(ReadError* error) {
        const std::size_t samples = column_.samples.size();
        const std::size_t fragments = column_.fragments.size();
        reserve_for_text();
        skip_blank();
        const bool array = peek() == '[';
        shape_ok_ = array;
        bool ok = array ? top_level_rows() : value(0);
        if (ok) {
            skip_blank();
            if (pos_ != text_.size()) ok = fail("Extra data");
        }
        ReadStatus status = ReadStatus::rows;
        if (undecided_) {
            status = ReadStatus::invalid;
        } else if (too_deep_) {
            status = ReadStatus::too_deep;
        } else if (!ok) {
            status = ReadStatus::invalid;
        } else if (!shape_ok_) {
            status = ReadStatus::not_rows;
        }
        if (status != ReadStatus::rows) column_.truncate(samples, fragments);
        if (status == ReadStatus::invalid && error != nullptr) *error = error_;
        return status;
    }

  private:
    // Room for the rows of an answer as our service writes them (some 35
    // bytes a row), so that the column seldom grows while it is read; still
    // doubling when it does, for columns strung over many spans.
    void reserve_for_text() {
        std::vector<Sample>& samples = column_.samples;
        constexpr std::size_t kMostAhead = std::size_t{1} << 20;  // 16 MiB of samples
        const std::size_t wanted = samples.size() + std::min(text_.size() / 32, kMostAhead);
        if (wanted > samples.capacity()) samples.reserve(std::max(wanted, 2 * samples.capacity()));
    }

    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool at_end() const { return pos_ >= text_.size(); }

    void skip_blank() {
        while (!at_end()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    bool fail(const char* message) { return fail_at(message, pos_); }
    bool fail_at(const char* message, std::size_t offset) {
        error_.message = message;
        error_.offset = offset;
        return false;
    }

    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    // The top-level array: every element should be a row.
    bool top_level_rows() {
        ++pos_;  // '['
        skip_blank();
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            skip_blank();
            if (peek() == '[') {
                if (!row()) return false;
            } else {
                shape_ok_ = false;
                if (!value(1)) return false;
            }
            skip_blank();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            return fail("Expecting ',' delimiter");
        }
    }

    // One row: element 1 goes to the column, the others are only checked.
    bool row() {
        ++pos_;  // '['
        skip_blank();
        std::size_t count = 0;
        if (peek() == ']') {
            ++pos_;
        } else {
            while (true) {
                skip_blank();
                bool ok;
                if (count == 1) {
                    ok = sample();
                } else if (peek() == '"') {
                    ok = string();  // the time stamp, mostly
                } else {
                    ok = value(2);
                }
                if (!ok) return false;
                ++count;
                skip_blank();
                if (peek() == ',') {
                    ++pos_;
                    continue;
                }
                if (peek() == ']') {
                    ++pos_;
                    break;
                }
                return fail("Expecting ',' delimiter");
            }
        }
        if (count < 2) shape_ok_ = false;
        return true;
    }

    bool sample() {
        const std::size_t start = pos_;
        const char c = peek();
        if (c == 'N' && literal("NaN")) {
            column_.add_real(std::numeric_limits<double>::quiet_NaN());
            return true;
        }
        if (c == 'I' && literal("Infinity")) {
            column_.add_real(std::numeric_limits<double>::infinity());
            return true;
        }
        if (c == '-' && literal("-Infinity")) {
            column_.add_real(-std::numeric_limits<double>::infinity());
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            NumberText number_text;
            if (!number(number_text)) return false;
            const char* first = text_.data() + start;
            const char* last = text_.data() + pos_;
            if (number_text.is_real) {
                double value = 0;
                if (number_text.exact_real(value)) {
                    column_.add_real(value);
                    return true;
                }
                const auto [end, code] = std::from_chars(first, last, value);
                if (code == std::errc() && end == last) {
                    column_.add_real(value);
                    return true;
                }
            } else {
                std::int64_t value = 0;
                if (number_text.exact_integer(value)) {
                    column_.add_integer(value);
                    return true;
                }
                const auto [end, code] = std::from_chars(first, last, value);
                if (code == std::errc() && end == last) {
                    column_.add_integer(value);
                    return true;
                }
            }
            // Out of range (a huge integer, an exponent beyond double): the host
            // makes the value from its text.
            column_.add_fragment(text_.substr(start, pos_ - start));
            return true;
        }
        if (!value(2)) return false;
        column_.add_fragment(text_.substr(start, pos_ - start));
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool number(NumberText& number_text) {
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

    // Reads one string. A body read as it came (`plain_`) is decided here
    // only while its strings hold no bracket (the unwrapping could change
    // them) and only valid UTF-8 (the decoding check would refuse it).
    bool string() {
        const std::size_t start = pos_;
        ++pos_;  // '"'
        const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
        const std::size_t size = text_.size();
        const unsigned char stops = plain_ ? (kStringEnd | kPlainStringEnd) : kStringEnd;
        while (pos_ < size) {
            while (pos_ + 8 <= size && !may_end_string(s + pos_)) pos_ += 8;
            while (pos_ < size && (kStringBytes[s[pos_]] & stops) == 0) ++pos_;
            if (pos_ == size) break;
            const unsigned char c = s[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return fail("Invalid control character at");
            if (c == '\\') {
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

    // One escape of a string, from its backslash.
    bool escape() {
        const std::size_t at = pos_;
        ++pos_;
        if (at_end()) return true;  // the caller reports the unterminated string
        const char kind = text_[pos_];
        if (kind == 'u') {
            for (int i = 1; i <= 4; ++i) {
                const char h = pos_ + i < text_.size() ? text_[pos_ + i] : '\0';
                const bool hex = digit(h) || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
                if (!hex) return fail_at("Invalid \\uXXXX escape", at + 1);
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

    bool undecided() {
        undecided_ = true;
        return false;
    }

    bool array(int depth) {
        ++pos_;  // '['
        skip_blank();
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            skip_blank();
            if (!value(depth + 1)) return false;
            skip_blank();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            return fail("Expecting ',' delimiter");
        }
    }

    bool object(int depth) {
        ++pos_;  // '{'
        skip_blank();
        if (peek() == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            if (peek() != '"') return fail("Expecting property name enclosed in double quotes");
            if (!string()) return false;
            skip_blank();
            if (peek() != ':') return fail("Expecting ':' delimiter");
            ++pos_;
            skip_blank();
            if (!value(depth + 1)) return false;
            skip_blank();
            if (peek() == ',') {
                ++pos_;
                skip_blank();
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return true;
            }
            return fail("Expecting ',' delimiter");
        }
    }

    // Any JSON value, checked and skipped.
    bool value(int depth) {
        if (depth > kMaxDepth) {
            too_deep_ = true;
            return false;
        }
        switch (peek()) {
            case '[':
                return array(depth);
            case '{':
                return object(depth);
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
            return number(number_text);
        }
        return fail("Expecting value");
    }

    std::string_view text_;
    Column& column_;
    std::size_t pos_ = 0;
    bool plain_;
    bool shape_ok_ = true;
    bool too_deep_ = false;
    bool undecided_ = false;  // a plain body that only the full path may decide
    ReadError error_;
};

}  // namespace

bool decode_to_utf8(std::string_view body, const std::string& charset, std::string& text) {
    if (utf8_charset(charset)) {
        if (!valid_utf8(body)) return false;
        text.assign(body);
        return true;
    }
    if (charset == "iso-8859-1" || charset == "latin-1" || charset == "latin1" ||
        charset == "iso8859-1") {
        text = latin1_to_utf8(body);
        return true;
    }
    return false;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(from, start);
        if (at == std::string_view::npos) break;
        out.append(text.substr(start, at - start));
        out.append(to);
        start = at + from.size();
    }
    out.append(text.substr(start));
    return out;
}

std::string unwrap_answer(std::string_view text) {
    return replace_all(replace_all(text, "\"[", "["), "]\"", "]");
}

ReadStatus read_rows(std::string_view text, Column& column, ReadError* error) {
    return Reader(text, column, false).run(error);
}

bool read_plain_rows(std::string_view body, const std::string& charset, Column& column) {
    if (!utf8_charset(charset)) return false;
    return Reader(body, column, true).run(nullptr) == ReadStatus::rows;
}

}  // namespace mspcfit::history
