// A small JSON reader for the fuzz oracles, written apart from the readers
// under test so that the two can be compared. It follows the host's json
// module: white space is blank, tab, line feed and carriage return; numbers
// are -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?; the tokens NaN,
// Infinity and -Infinity are numbers; control characters inside strings are
// refused; lone surrogate escapes are accepted (kept as three-byte forms).
//
// Integers within int64 are kept as such, larger ones by their digits; every
// other number is converted with strtod (correctly rounded, as the host's
// float() is). Members keep their written order, duplicates included.
#ifndef MSPCFIT_FUZZ_JSON_READER_H
#define MSPCFIT_FUZZ_JSON_READER_H

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fuzzjson {

struct Value {
    enum class Kind { null, boolean, integer, big_integer, real, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t integer = 0;
    double real = 0.0;
    std::string text;  // string contents (UTF-8) or the digits of a big integer
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;

    bool is_number() const {
        return kind == Kind::integer || kind == Kind::big_integer || kind == Kind::real;
    }
    // The last member named `key`, as a host mapping keeps it; null when none.
    const Value* member(std::string_view key) const {
        const Value* found = nullptr;
        for (const auto& m : members)
            if (m.first == key) found = &m.second;
        return found;
    }
};

// Same value: reals bit for bit, except that any NaN equals any NaN (the
// text form carries no payload).
inline bool same(const Value& a, const Value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Value::Kind::null:
            return true;
        case Value::Kind::boolean:
            return a.boolean == b.boolean;
        case Value::Kind::integer:
            return a.integer == b.integer;
        case Value::Kind::big_integer:
        case Value::Kind::string:
            return a.text == b.text;
        case Value::Kind::real:
            if (std::isnan(a.real) || std::isnan(b.real))
                return std::isnan(a.real) && std::isnan(b.real);
            return std::memcmp(&a.real, &b.real, sizeof a.real) == 0;
        case Value::Kind::array:
            if (a.items.size() != b.items.size()) return false;
            for (std::size_t i = 0; i < a.items.size(); ++i)
                if (!same(a.items[i], b.items[i])) return false;
            return true;
        case Value::Kind::object:
            if (a.members.size() != b.members.size()) return false;
            for (std::size_t i = 0; i < a.members.size(); ++i)
                if (a.members[i].first != b.members[i].first ||
                    !same(a.members[i].second, b.members[i].second))
                    return false;
            return true;
    }
    return false;
}

class Reader {
  public:
    // `max_depth`: deeper nesting makes the read fail with `too_deep()` set.
    Reader(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

    // Reads the whole text as one value with optional white space around it.
    bool read(Value& out) {
        blank();
        if (!value(out, 0)) return false;
        blank();
        return pos_ == s_.size();
    }
    bool too_deep() const { return too_deep_; }
    int depth_reached() const { return depth_reached_; }

  private:
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return at_end() ? '\0' : s_[pos_]; }
    void blank() {
        while (!at_end() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool word(std::string_view w) {
        if (s_.substr(pos_, w.size()) != w) return false;
        pos_ += w.size();
        return true;
    }

    bool value(Value& out, int depth) {
        if (depth > depth_reached_) depth_reached_ = depth;
        switch (peek()) {
            case '{':
                return object(out, depth + 1);
            case '[':
                return array(out, depth + 1);
            case '"':
                out.kind = Value::Kind::string;
                return string(out.text);
            case 'n':
                out.kind = Value::Kind::null;
                return word("null");
            case 't':
                out.kind = Value::Kind::boolean;
                out.boolean = true;
                return word("true");
            case 'f':
                out.kind = Value::Kind::boolean;
                out.boolean = false;
                return word("false");
            case 'N':
                out.kind = Value::Kind::real;
                out.real = std::numeric_limits<double>::quiet_NaN();
                return word("NaN");
            case 'I':
                out.kind = Value::Kind::real;
                out.real = std::numeric_limits<double>::infinity();
                return word("Infinity");
            default:
                if (s_.substr(pos_, 9) == "-Infinity") {
                    pos_ += 9;
                    out.kind = Value::Kind::real;
                    out.real = -std::numeric_limits<double>::infinity();
                    return true;
                }
                return number(out);
        }
    }

    bool nest(int depth) {
        if (depth > max_depth_) {
            too_deep_ = true;
            return false;
        }
        return true;
    }

    bool array(Value& out, int depth) {
        if (!nest(depth)) return false;
        out.kind = Value::Kind::array;
        ++pos_;
        blank();
        if (peek() == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            blank();
            out.items.emplace_back();
            if (!value(out.items.back(), depth)) return false;
            blank();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return true;
            }
            return false;
        }
    }

    bool object(Value& out, int depth) {
        if (!nest(depth)) return false;
        out.kind = Value::Kind::object;
        ++pos_;
        blank();
        if (peek() == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            blank();
            if (peek() != '"') return false;
            std::string key;
            if (!string(key)) return false;
            blank();
            if (peek() != ':') return false;
            ++pos_;
            blank();
            out.members.emplace_back(std::move(key), Value{});
            if (!value(out.members.back().second, depth)) return false;
            blank();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return true;
            }
            return false;
        }
    }

    static void utf8(std::uint32_t c, std::string& out) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    bool hex4(std::uint32_t& out) {
        if (pos_ + 4 > s_.size()) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[pos_++];
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0) return false;
            out = out * 16 + static_cast<std::uint32_t>(d);
        }
        return true;
    }

    bool string(std::string& out) {
        ++pos_;  // the opening quote
        while (true) {
            if (at_end()) return false;
            const auto c = static_cast<unsigned char>(s_[pos_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (at_end()) return false;
            const char e = s_[pos_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::uint32_t code = 0;
                    if (!hex4(code)) return false;
                    // A high surrogate followed by an escaped low one is one
                    // character; any other surrogate stands alone.
                    if (code >= 0xD800 && code <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
                        const std::size_t save = pos_;
                        pos_ += 2;
                        std::uint32_t low = 0;
                        if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
                            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            pos_ = save;
                        }
                    }
                    utf8(code, out);
                    break;
                }
                default:
                    return false;
            }
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool number(Value& out) {
        const std::size_t start = pos_;
        if (peek() == '-') ++pos_;
        if (peek() == '0') {
            ++pos_;
        } else if (digit(peek()) && peek() != '0') {
            while (digit(peek())) ++pos_;
        } else {
            return false;
        }
        bool integral = true;
        // A fraction or an exponent counts only when digits follow; else the
        // number ends before it and the caller sees the rest as extra text.
        if (peek() == '.' && pos_ + 1 < s_.size() && digit(s_[pos_ + 1])) {
            integral = false;
            ++pos_;
            while (digit(peek())) ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            std::size_t p = pos_ + 1;
            if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) ++p;
            if (p < s_.size() && digit(s_[p])) {
                integral = false;
                pos_ = p;
                while (digit(peek())) ++pos_;
            }
        }
        const std::string token(s_.substr(start, pos_ - start));
        if (integral) {
            errno = 0;
            char* end = nullptr;
            const long long v = std::strtoll(token.c_str(), &end, 10);
            if (errno == ERANGE) {
                out.kind = Value::Kind::big_integer;
                out.text = token;
            } else {
                out.kind = Value::Kind::integer;
                out.integer = v;
            }
            return true;
        }
        out.kind = Value::Kind::real;
        out.real = std::strtod(token.c_str(), nullptr);
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    int max_depth_;
    bool too_deep_ = false;
    int depth_reached_ = 0;
};

// Reads `text`; false when it is not JSON or nests deeper than `max_depth`.
inline bool parse(std::string_view text, Value& out, int max_depth, bool* too_deep = nullptr) {
    Reader reader(text, max_depth);
    const bool ok = reader.read(out);
    if (too_deep) *too_deep = reader.too_deep();
    return ok;
}

}  // namespace fuzzjson

#endif  // MSPCFIT_FUZZ_JSON_READER_H
