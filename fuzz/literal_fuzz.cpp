// The reader of the host's printed form of lists and mappings of texts. What
// it reads is printed again in the host's form (escapes chosen by the input)
// and must read back to the same value; the mapping-list reader must agree
// with the general one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "mspcfit/service/cleaning_literal.h"

namespace {

using mspcfit::service::Literal;

// Decodes one UTF-8 sequence of a text the reader produced (always valid).
std::uint32_t next_code(const std::string& s, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    FUZZ_CHECK(i + length <= s.size(), "a text holds a cut UTF-8 sequence");
    std::uint32_t code = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length; ++k)
        code = (code << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += length;
    return code;
}

// The host's quoted form: single quotes unless the text holds a single quote
// and no double quote; `escape_all` writes every non-ASCII character as an
// escape, otherwise they stay as they are.
void print_text(const std::string& text, bool escape_all, std::string& out) {
    const bool single = text.find('\'') != std::string::npos;
    const bool dbl = text.find('"') != std::string::npos;
    const char quote = single && !dbl ? '"' : '\'';
    out += quote;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const std::uint32_t c = next_code(text, i);
        char buf[16];
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        } else if (c < 0x80 || !escape_all) {
            out.append(text, start, i - start);
        } else if (c < 0x100) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        } else if (c < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
            out += buf;
        }
    }
    out += quote;
}

void print(const Literal& v, bool escape_all, std::string& out) {
    switch (v.kind) {
        case Literal::Kind::kText:
            print_text(v.text, escape_all, out);
            return;
        case Literal::Kind::kList:
            out += '[';
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                if (i) out += ", ";
                print(v.items[i], escape_all, out);
            }
            out += ']';
            return;
        case Literal::Kind::kMapping:
            out += '{';
            for (std::size_t i = 0; i < v.entries.size(); ++i) {
                if (i) out += ", ";
                print_text(v.entries[i].first, escape_all, out);
                out += ": ";
                print(v.entries[i].second, escape_all, out);
            }
            out += '}';
            return;
    }
}

bool same(const Literal& a, const Literal& b) {
    if (a.kind != b.kind || a.text != b.text || a.items.size() != b.items.size() ||
        a.entries.size() != b.entries.size())
        return false;
    for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same(a.items[i], b.items[i])) return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i)
        if (a.entries[i].first != b.entries[i].first ||
            !same(a.entries[i].second, b.entries[i].second))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    mspcfit::service::LiteralLimits limits;
    limits.max_depth = 16;
    const auto result = mspcfit::service::parse_literal(input, limits);
    const auto list = mspcfit::service::parse_mapping_list(input, limits);
    if (!result.ok) {
        FUZZ_CHECK(!result.reason.empty(), "a refusal gives a reason");
        FUZZ_CHECK(!list.ok, "the mapping-list reader reads what the literal reader refuses");
        return 0;
    }

    for (const bool escape_all : {false, true}) {
        std::string printed;
        print(result.value, escape_all, printed);
        mspcfit::service::LiteralLimits wide;
        wide.max_bytes = printed.size() + 1;
        wide.max_depth = limits.max_depth;
        const auto again = mspcfit::service::parse_literal(printed, wide);
        FUZZ_CHECK(again.ok, "the printed form reads back");
        FUZZ_CHECK(same(again.value, result.value), "the printed form reads back the same");
    }

    // A list of mappings of texts, and nothing else, is a mapping list.
    bool mapping_list = result.value.kind == Literal::Kind::kList;
    if (mapping_list) {
        for (const Literal& item : result.value.items) {
            if (item.kind != Literal::Kind::kMapping) mapping_list = false;
            for (const auto& entry : item.entries)
                if (entry.second.kind != Literal::Kind::kText) mapping_list = false;
        }
    }
    FUZZ_CHECK(list.ok == mapping_list, "mapping list exactly for a list of text mappings");
    if (list.ok) {
        FUZZ_CHECK(list.mappings.size() == result.value.items.size(), "one mapping per entry");
        for (std::size_t i = 0; i < list.mappings.size(); ++i) {
            // Duplicate keys keep the last value.
            for (const auto& entry : result.value.items[i].entries) {
                std::string last;
                for (const auto& e : result.value.items[i].entries)
                    if (e.first == entry.first) last = e.second.text;
                const auto found = list.mappings[i].find(entry.first);
                FUZZ_CHECK(found != list.mappings[i].end() && found->second == last,
                           "mapping value");
            }
        }
    }
    return 0;
}
