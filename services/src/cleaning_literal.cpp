#include "mspcfit/service/cleaning_literal.h"

#include <cstdint>

#include "mspcfit/json/hex_digit.h"
#include "mspcfit/service/cleaning_text.h"

namespace mspcfit::service {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Recursive-descent reader over a UTF-8 text already checked for valid encoding.
class LiteralReader {
  public:
    LiteralReader(std::string_view input, const LiteralLimits& limits)
        : in_(input), limits_(limits) {}

    LiteralResult read() {
        LiteralResult result;
        skip_blanks();
        if (!read_value(result.value, 0)) {
            result.reason = reason_;
            return result;
        }
        skip_blanks();
        if (pos_ != in_.size()) {
            result.reason = at(pos_, "unexpected text after the end of the literal");
            return result;
        }
        result.ok = true;
        return result;
    }

  private:
    std::string at(std::size_t byte_offset, const std::string& what) const {
        return what + " at character " + std::to_string(char_position(in_, byte_offset));
    }

    bool fail(std::size_t byte_offset, const std::string& what) {
        reason_ = at(byte_offset, what);
        return false;
    }

    void skip_blanks() {
        while (pos_ < in_.size() && is_blank(in_[pos_])) ++pos_;
    }

    bool read_value(Literal& out, std::size_t depth) {
        if (pos_ >= in_.size()) return fail(pos_, "unexpected end, expected a text, '[' or '{'");
        const char c = in_[pos_];
        if (c == '\'' || c == '"') {
            out.kind = Literal::Kind::kText;
            return read_text(out.text);
        }
        if (c == '[' || c == '{') {
            if (depth >= limits_.max_depth) {
                return fail(pos_, "nesting deeper than " + std::to_string(limits_.max_depth));
            }
            return c == '[' ? read_list(out, depth + 1) : read_mapping(out, depth + 1);
        }
        return fail(pos_, "expected a quoted text, '[' or '{'");
    }

    // Reads entries separated by "," up to `close`; a trailing "," is allowed as in the host.
    template <typename ReadEntry>
    bool read_sequence(char close, const char* what, ReadEntry read_entry) {
        ++pos_;  // the opening bracket
        skip_blanks();
        while (true) {
            if (pos_ >= in_.size()) return fail(pos_, std::string("unterminated ") + what);
            if (in_[pos_] == close) {
                ++pos_;
                return true;
            }
            if (!read_entry()) return false;
            skip_blanks();
            if (pos_ >= in_.size()) return fail(pos_, std::string("unterminated ") + what);
            if (in_[pos_] == ',') {
                ++pos_;
                skip_blanks();
            } else if (in_[pos_] != close) {
                return fail(pos_, std::string("expected ',' or '") + close + "' in " + what);
            }
        }
    }

    bool read_list(Literal& out, std::size_t depth) {
        out.kind = Literal::Kind::kList;
        return read_sequence(']', "list", [&] {
            out.items.emplace_back();
            return read_value(out.items.back(), depth);
        });
    }

    bool read_mapping(Literal& out, std::size_t depth) {
        out.kind = Literal::Kind::kMapping;
        return read_sequence('}', "mapping", [&] {
            if (in_[pos_] != '\'' && in_[pos_] != '"') {
                return fail(pos_, "expected a quoted text as mapping key");
            }
            std::string key;
            if (!read_text(key)) return false;
            skip_blanks();
            if (pos_ >= in_.size() || in_[pos_] != ':') {
                return fail(pos_, "expected ':' after mapping key");
            }
            ++pos_;
            skip_blanks();
            out.entries.emplace_back(std::move(key), Literal{});
            return read_value(out.entries.back().second, depth);
        });
    }

    bool read_text(std::string& out) {
        const std::size_t start = pos_;
        const char quote = in_[pos_++];
        while (pos_ < in_.size()) {
            const char c = in_[pos_];
            if (c == quote) {
                ++pos_;
                return true;
            }
            if (c == '\n' || c == '\r') return fail(pos_, "line break inside a quoted text");
            if (c == '\\') {
                if (!read_escape(out)) return false;
                continue;
            }
            out.push_back(c);
            ++pos_;
        }
        return fail(start, "unterminated quoted text starting");
    }

    // Reads `count` hex digits after the escape letter at pos_ into a code point.
    bool read_hex(std::size_t escape_start, std::size_t count, std::uint32_t& code) {
        code = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t p = pos_ + 1 + i;
            const int d = p < in_.size() ? json::hex_digit(in_[p]) : -1;
            if (d < 0) {
                return fail(escape_start, "escape needs " + std::to_string(count) + " hex digits");
            }
            code = code * 16 + static_cast<std::uint32_t>(d);
        }
        pos_ += 1 + count;
        return true;
    }

    bool append_code_point(std::size_t escape_start, std::uint32_t code, std::string& out) {
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return fail(escape_start, "escape is no Unicode character (a surrogate or beyond)");
        }
        append_utf8(code, out);
        return true;
    }

    // The host's escapes; an unknown one keeps its backslash, as the host does.
    bool read_escape(std::string& out) {
        const std::size_t start = pos_;
        ++pos_;  // the backslash
        if (pos_ >= in_.size()) return fail(start, "backslash at the end of the input");
        const char c = in_[pos_];
        std::uint32_t code = 0;
        switch (c) {
            case '\n':
                ++pos_;
                return true;  // line continuation
            case '\\':
            case '\'':
            case '"':
                out.push_back(c);
                ++pos_;
                return true;
            case 'a':
                out.push_back('\a');
                ++pos_;
                return true;
            case 'b':
                out.push_back('\b');
                ++pos_;
                return true;
            case 'f':
                out.push_back('\f');
                ++pos_;
                return true;
            case 'n':
                out.push_back('\n');
                ++pos_;
                return true;
            case 'r':
                out.push_back('\r');
                ++pos_;
                return true;
            case 't':
                out.push_back('\t');
                ++pos_;
                return true;
            case 'v':
                out.push_back('\v');
                ++pos_;
                return true;
            case 'x':
                return read_hex(start, 2, code) && append_code_point(start, code, out);
            case 'u':
                return read_hex(start, 4, code) && append_code_point(start, code, out);
            case 'U':
                return read_hex(start, 8, code) && append_code_point(start, code, out);
            case 'N':
                return fail(start, "named escape \\N{...} is not supported");
            default:
                break;
        }
        if (c >= '0' && c <= '7') {  // up to three octal digits
            std::size_t n = 0;
            while (n < 3 && pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '7') {
                code = code * 8 + static_cast<std::uint32_t>(in_[pos_] - '0');
                ++pos_;
                ++n;
            }
            return append_code_point(start, code, out);
        }
        out.push_back('\\');  // kept as written; the character itself follows as ordinary text
        return true;
    }

    std::string_view in_;
    const LiteralLimits& limits_;
    std::size_t pos_ = 0;
    std::string reason_;
};

}  // namespace

LiteralResult parse_literal(std::string_view input, const LiteralLimits& limits) {
    LiteralResult result;
    if (input.size() > limits.max_bytes) {
        result.reason = "literal of " + std::to_string(input.size()) + " bytes, at most " +
                        std::to_string(limits.max_bytes) + " accepted";
        return result;
    }
    const std::size_t bad = first_invalid_utf8(input);
    if (bad != input.size()) {
        result.reason = "invalid UTF-8 at character " + std::to_string(char_position(input, bad));
        return result;
    }
    return LiteralReader(input, limits).read();
}

MappingListResult parse_mapping_list(std::string_view input, const LiteralLimits& limits) {
    MappingListResult result;
    LiteralResult literal = parse_literal(input, limits);
    if (!literal.ok) {
        result.reason = std::move(literal.reason);
        return result;
    }
    if (literal.value.kind != Literal::Kind::kList) {
        result.reason = "expected a list of mappings";
        return result;
    }
    for (std::size_t i = 0; i < literal.value.items.size(); ++i) {
        const Literal& item = literal.value.items[i];
        const std::string where = "entry " + std::to_string(i + 1);
        if (item.kind != Literal::Kind::kMapping) {
            result.reason = where + " is not a mapping";
            return result;
        }
        TextMapping mapping;
        for (const auto& [key, value] : item.entries) {
            if (value.kind != Literal::Kind::kText) {
                result.reason = where + ": the value of '" + key + "' is not a text";
                return result;
            }
            mapping[key] = value.text;
        }
        result.mappings.push_back(std::move(mapping));
    }
    result.ok = true;
    return result;
}

}  // namespace mspcfit::service
