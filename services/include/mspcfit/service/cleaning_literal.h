// Reader of the host's printed form of lists and mappings of texts, the form in which the
// training module sends "ItemsInfo" and "SamplingTimePeriods" (Python's str() of a list of
// dicts: texts in single or double quotes with the host's backslash escapes). It is not JSON
// and not a general literal evaluator: only lists, mappings and quoted texts are accepted.
#ifndef MSPCFIT_SERVICE_CLEANING_LITERAL_H
#define MSPCFIT_SERVICE_CLEANING_LITERAL_H

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mspcfit::service {

// One value of the printed form: a text, a list or a mapping (entries in written order).
struct Literal {
    enum class Kind { kText, kList, kMapping };
    Kind kind = Kind::kText;
    std::string text;                                      // kText, UTF-8
    std::vector<Literal> items;                            // kList
    std::vector<std::pair<std::string, Literal>> entries;  // kMapping; keys are texts
};

// Bounds on what the reader accepts; outside input beyond them is refused, not parsed.
struct LiteralLimits {
    std::size_t max_bytes = 4u << 20;  // the whole printed form
    std::size_t max_depth = 32;        // nesting of lists and mappings
};

// The outcome of a read: `ok` with `value`, or a one-line `reason` naming the character
// position (1-based, counted in characters) where reading stopped.
struct LiteralResult {
    bool ok = false;
    Literal value;
    std::string reason;
};

// Reads `input` (UTF-8) as one literal with nothing but blanks around it.
// Cost: linear in the input; recursion bounded by `limits.max_depth`.
LiteralResult parse_literal(std::string_view input, const LiteralLimits& limits = {});

// A list of mappings of texts, as the module sends it: each mapping as key -> text.
// Duplicate keys keep the last value, as the host's dict does.
using TextMapping = std::map<std::string, std::string>;
struct MappingListResult {
    bool ok = false;
    std::vector<TextMapping> mappings;
    std::string reason;
};

// Reads `input` as a list whose entries are mappings from texts to texts.
MappingListResult parse_mapping_list(std::string_view input, const LiteralLimits& limits = {});

}  // namespace mspcfit::service

#endif  // MSPCFIT_SERVICE_CLEANING_LITERAL_H
