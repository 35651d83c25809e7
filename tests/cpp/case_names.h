// Names for the cases of parameterised GoogleTest suites that say the case
// and stay the same from one build to the next: without a name generator
// ctest lists a struct parameter as its raw bytes, pointer values included.
//
//     INSTANTIATE_TEST_SUITE_P(Texts, NumberTest, ::testing::ValuesIn(kCases),
//                              case_names::named_by([](const NumberCase& c) {
//                                  return case_names::label(c.text);
//                              }));
//
// gives "Texts/NumberTest.ClassValueAndEnd/1e_5_3": the label as an
// identifier, then the case's position in its table, which keeps names
// unique where labels agree once cut.
#ifndef MSPCFIT_TESTS_CASE_NAMES_H
#define MSPCFIT_TESTS_CASE_NAMES_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>

namespace case_names {

// The longest label kept, in characters.
constexpr std::size_t kMaxLabel = 40;

// `text` as identifier characters: ASCII letters and digits as they are, a
// leading "-" as "m", a byte outside printable ASCII as "x" and its hex
// digits, any other run of characters as one "_"; cut at kMaxLabel.
inline std::string identifier(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool alnum = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= 'A' && byte <= 'Z');
        if (alnum) {
            out.push_back(c);
        } else if (c == '-' && out.empty()) {
            out.push_back('m');  // a leading minus sign
        } else if (byte < 0x20 || byte >= 0x7F) {
            if (!out.empty() && out.back() != '_') out.push_back('_');
            out.push_back('x');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        } else if (!out.empty() && out.back() != '_') {
            out.push_back('_');
        }
        if (out.size() >= kMaxLabel) break;
    }
    if (out.size() > kMaxLabel) out.resize(kMaxLabel);
    while (!out.empty() && out.back() == '_') out.pop_back();
    return out;
}

// One part of a label: a text as it is, a number as printf's %g writes it
// (a minus sign as "m"), a truth value as "true" or "false".
inline std::string part(std::string_view text) { return std::string(text); }
inline std::string part(const char* text) { return text == nullptr ? "null" : text; }
inline std::string part(const std::string& text) { return text; }
inline std::string part(bool value) { return value ? "true" : "false"; }
template <class Number, class = std::enable_if_t<std::is_arithmetic_v<Number>>>
std::string part(Number value) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.6g", static_cast<double>(value));
    std::string text = buffer;
    if (!text.empty() && text.front() == '-') text.replace(0, 1, "m");
    return text;
}

// The parts joined by "_".
template <class First, class... Rest>
std::string label(const First& first, const Rest&... rest) {
    std::string out = part(first);
    ((out += "_", out += part(rest)), ...);
    return out;
}

// The name of the case at `index` labelled `text`: "<identifier>_<index>",
// or "empty_<index>" when nothing of the label is left. Never digits alone,
// which ctest would replace by the parameter's bytes.
inline std::string case_name(std::string_view text, std::size_t index) {
    std::string name = identifier(text);
    if (name.empty()) name = "empty";
    return name + "_" + std::to_string(index);
}

// A name generator for INSTANTIATE_TEST_SUITE_P that labels each case by
// `label_of(param)`.
template <class LabelOf>
auto named_by(LabelOf label_of) {
    return [label_of](const auto& info) { return case_name(label_of(info.param), info.index); };
}

}  // namespace case_names

#endif  // MSPCFIT_TESTS_CASE_NAMES_H
