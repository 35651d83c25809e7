// The answers of the history data service: decoding the body to UTF-8 text,
// unwrapping an array sent as a JSON string, and a JSON reader that takes the
// element at position 1 of every row straight into the column of a point.
//
// Nothing here touches the host interpreter. Whatever the fast reader does not
// take (a document that is not an array of rows, an invalid document, nesting
// deeper than `kMaxDepth`) is reported as such and left to the host's own JSON
// reader, so that the host's errors and results stay exactly its own.
#ifndef MSPCFIT_HISTORY_ANSWER_H
#define MSPCFIT_HISTORY_ANSWER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mspcfit/json/scanner.h"
#include "mspcfit/json/utf8.h"

namespace mspcfit::history {

// One sample value as the answer delivered it.
struct Sample {
    enum class Kind : std::uint8_t {
        integer,   // a JSON integer within int64
        real,      // a number with a fraction or an exponent, or NaN/Infinity/-Infinity
        fragment,  // anything else (null, true, text, array, object, a huge integer):
                   // `index` names its JSON text in `Column::fragments`
        external,  // a value the caller keeps itself; `index` is the caller's
    };
    Kind kind;
    union {
        std::int64_t integer;
        double real;
        std::size_t index;
    };
};

// The values of one point over all spans, in order. The two numeric kinds,
// one per row of the usual answer, are added inline.
struct Column {
    std::vector<Sample> samples;
    std::vector<std::string> fragments;

    void add_integer(std::int64_t value) {
        Sample sample{Sample::Kind::integer, {}};
        sample.integer = value;
        samples.push_back(sample);
    }
    void add_real(double value) {
        Sample sample{Sample::Kind::real, {}};
        sample.real = value;
        samples.push_back(sample);
    }
    void add_fragment(std::string_view json_text);
    void add_external(std::size_t index);
    // Drops every value added after the column held `samples` values and
    // `fragments` fragments.
    void truncate(std::size_t samples, std::size_t fragments);
};

// Decodes `body` to UTF-8 as the answer's declared `charset` (lower case)
// says; see mspcfit/json/utf8.h.
using json::decode_to_utf8;

// Replaces every `from` by `to`, non-overlapping, left to right, in one pass.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The two replacements that unwrap an array sent as a JSON string: every
// double quote followed by "[" becomes "[", then every "]" followed by a
// double quote becomes "]".
std::string unwrap_answer(std::string_view text);

enum class ReadStatus {
    rows,      // an array of rows of at least two elements; the values were appended
    not_rows,  // valid JSON of another shape (a row too short, not an array, ...)
    invalid,   // not JSON
    too_deep,  // nested deeper than kMaxDepth; nothing decided
};

struct ReadError {
    std::string message;     // what was expected
    std::size_t offset = 0;  // byte offset into the text
};

constexpr int kMaxDepth = json::kMaxDepth;

// Reads `text` (UTF-8) as the host's JSON reader does (NaN, Infinity and
// -Infinity accepted) and appends element 1 of every row to `column`. On any
// status but `rows` the column is left as it was; on `invalid`, `error` (when
// given) says where. Cost: one pass over the text.
ReadStatus read_rows(std::string_view text, Column& column, ReadError* error = nullptr);

// The common answer in one pass: reads a body whose `charset` (lower case)
// is UTF-8 or empty straight as it came, without decoding or unwrapping it
// first. Returns true, with the values appended, only when the body is an
// array of rows whose strings hold no "[" or "]" and only valid UTF-8: then
// `decode_to_utf8` accepts the body, the two replacements of `unwrap_answer`
// find nothing to replace, and `read_rows` of the result appends the same
// values. Otherwise (another charset included) the column is left as it was
// and the caller takes the full path. Cost: one pass over the body.
bool read_plain_rows(std::string_view body, const std::string& charset, Column& column);

}  // namespace mspcfit::history

#endif  // MSPCFIT_HISTORY_ANSWER_H
