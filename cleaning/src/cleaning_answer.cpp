#include "mspcfit/cleaning/cleaning_answer.h"

#include <charconv>
#include <limits>

namespace mspcfit::cleaning {

namespace {

// Nesting beyond this is left to the host (whose reader may give up on it).
constexpr int kMaxDepth = 256;

// One number token as the host's reader gives it: an int for a token without
// fraction and exponent, a float otherwise (NaN and the infinities included).
struct Number {
    bool is_integer = false;
    std::int64_t integer = 0;
    double real = 0.0;
};

// A recursive-descent reader over the host's JSON grammar: whitespace is
// blank, tab, line feed and carriage return; strings reject raw control
// characters; numbers are -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][-+]?[0-9]+)? or one
// of NaN, Infinity, -Infinity. Every function returns false where the host
// would reject the text or where this reader does not go (the caller then
// leaves the answer to the host).
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool read_answer(CleanedAnswer& answer);

  private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    bool consume(char c) {
        if (at_end() || peek() != c) return false;
        ++pos_;
        return true;
    }
    bool consume_word(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }
    void skip_whitespace() {
        while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
            ++pos_;
        }
    }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    static bool is_hex(char c) {
        return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    bool skip_string(bool* has_escape);
    bool skip_number_token(std::string_view* token, bool* is_integer);
    bool read_number(Number& number);
    bool skip_value(int depth);
    bool skip_container(char close, bool object, int depth);
    bool read_clear_data(CleanedAnswer& answer);

    std::string_view text_;
    std::size_t pos_ = 0;
};

// At the opening quote; leaves `pos_` behind the closing one.
bool Reader::skip_string(bool* has_escape) {
    if (!consume('"')) return false;
    while (!at_end()) {
        const auto c = static_cast<unsigned char>(peek());
        ++pos_;
        if (c == '"') return true;
        if (c < 0x20) return false;  // raw control characters are rejected
        if (c != '\\') continue;
        if (has_escape != nullptr) *has_escape = true;
        if (at_end()) return false;
        const char escaped = peek();
        ++pos_;
        switch (escaped) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            case 'u':
                for (int i = 0; i < 4; ++i) {
                    if (at_end() || !is_hex(peek())) return false;
                    ++pos_;
                }
                break;
            default:
                return false;
        }
    }
    return false;
}

// A numeric token (not the named constants). `is_integer`: no fraction and no
// exponent, so that the host reads it as an int.
bool Reader::skip_number_token(std::string_view* token, bool* is_integer) {
    const std::size_t start = pos_;
    consume('-');
    if (at_end() || !is_digit(peek())) return false;
    if (peek() == '0') {
        ++pos_;
        // A leading zero followed by a digit is not one token.
        if (!at_end() && is_digit(peek())) return false;
    } else {
        while (!at_end() && is_digit(peek())) ++pos_;
    }
    *is_integer = true;
    if (!at_end() && peek() == '.') {
        ++pos_;
        if (at_end() || !is_digit(peek())) return false;
        while (!at_end() && is_digit(peek())) ++pos_;
        *is_integer = false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        ++pos_;
        if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
        if (at_end() || !is_digit(peek())) return false;
        while (!at_end() && is_digit(peek())) ++pos_;
        *is_integer = false;
    }
    *token = text_.substr(start, pos_ - start);
    return true;
}

bool Reader::read_number(Number& number) {
    if (consume_word("NaN")) {
        number = {false, 0, std::numeric_limits<double>::quiet_NaN()};
        return true;
    }
    if (consume_word("Infinity")) {
        number = {false, 0, std::numeric_limits<double>::infinity()};
        return true;
    }
    if (consume_word("-Infinity")) {
        number = {false, 0, -std::numeric_limits<double>::infinity()};
        return true;
    }
    std::string_view token;
    bool is_integer = false;
    if (!skip_number_token(&token, &is_integer)) return false;
    const char* first = token.data();
    const char* last = token.data() + token.size();
    number.is_integer = is_integer;
    if (is_integer) {
        // Beyond int64 the host's array takes another type: left to the host.
        const auto [end, error] = std::from_chars(first, last, number.integer);
        return error == std::errc() && end == last;
    }
    // from_chars rounds correctly, as the host's float() does; a value that
    // over- or underflows is left to the host.
    const auto [end, error] = std::from_chars(first, last, number.real);
    return error == std::errc() && end == last;
}

bool Reader::skip_container(char close, bool object, int depth) {
    skip_whitespace();
    if (consume(close)) return true;
    while (true) {
        if (object) {
            if (!skip_string(nullptr)) return false;
            skip_whitespace();
            if (!consume(':')) return false;
            skip_whitespace();
        }
        if (!skip_value(depth + 1)) return false;
        skip_whitespace();
        if (consume(close)) return true;
        if (!consume(',')) return false;
        skip_whitespace();
    }
}

bool Reader::skip_value(int depth) {
    if (depth > kMaxDepth || at_end()) return false;
    switch (peek()) {
        case '{':
            ++pos_;
            return skip_container('}', true, depth);
        case '[':
            ++pos_;
            return skip_container(']', false, depth);
        case '"':
            return skip_string(nullptr);
        case 't':
            return consume_word("true");
        case 'f':
            return consume_word("false");
        case 'n':
            return consume_word("null");
        default: {
            Number ignored;
            return read_number(ignored);
        }
    }
}

// "ClearData": a non-empty array of non-empty number arrays of one length.
bool Reader::read_clear_data(CleanedAnswer& answer) {
    answer.points = 0;
    answer.samples = 0;
    answer.integral = true;
    answer.integers.clear();
    answer.reals.clear();
    if (!consume('[')) return false;
    skip_whitespace();
    while (true) {
        if (!consume('[')) return false;
        std::size_t length = 0;
        skip_whitespace();
        while (true) {
            Number number;
            if (!read_number(number)) return false;
            if (answer.integral && !number.is_integer) {
                // From here on the matrix is float64, like the host's array of
                // a list that mixes ints and floats.
                answer.integral = false;
                answer.reals.reserve(answer.integers.size() * 2);
                for (const std::int64_t value : answer.integers) {
                    answer.reals.push_back(static_cast<double>(value));
                }
                answer.integers.clear();
                answer.integers.shrink_to_fit();
            }
            if (answer.integral) {
                answer.integers.push_back(number.integer);
            } else {
                answer.reals.push_back(number.is_integer ? static_cast<double>(number.integer)
                                                         : number.real);
            }
            ++length;
            skip_whitespace();
            if (consume(']')) break;
            if (!consume(',')) return false;
            skip_whitespace();
        }
        if (answer.points == 0) {
            answer.samples = length;
        } else if (length != answer.samples) {
            return false;  // ragged: the host's array decides
        }
        ++answer.points;
        skip_whitespace();
        if (consume(']')) return true;
        if (!consume(',')) return false;
        skip_whitespace();
    }
}

bool Reader::read_answer(CleanedAnswer& answer) {
    bool have_data = false;
    bool have_before = false;
    bool have_after = false;
    skip_whitespace();
    if (!consume('{')) return false;
    skip_whitespace();
    if (!consume('}')) {
        while (true) {
            const std::size_t key_start = pos_;
            bool escaped = false;
            if (!skip_string(&escaped)) return false;
            // An escaped name might spell one of ours: left to the host.
            if (escaped) return false;
            const std::string_view key = text_.substr(key_start + 1, pos_ - key_start - 2);
            skip_whitespace();
            if (!consume(':')) return false;
            skip_whitespace();
            if (key == "ClearData") {
                if (!read_clear_data(answer)) return false;
                have_data = true;
            } else {
                const std::size_t value_start = pos_;
                if (!skip_value(1)) return false;
                const std::string_view value = text_.substr(value_start, pos_ - value_start);
                if (key == "BeforeCleanSamNum") {
                    answer.before_count.assign(value);
                    have_before = true;
                } else if (key == "AfterCleanSamNum") {
                    answer.after_count.assign(value);
                    have_after = true;
                }
            }
            skip_whitespace();
            if (consume('}')) break;
            if (!consume(',')) return false;
            skip_whitespace();
        }
    }
    skip_whitespace();
    return at_end() && have_data && have_before && have_after;
}

}  // namespace

AnswerReading read_cleaning_answer(std::string_view body, CleanedAnswer& answer) {
    Reader reader(body);
    return reader.read_answer(answer) ? AnswerReading::read : AnswerReading::needs_host;
}

}  // namespace mspcfit::cleaning
