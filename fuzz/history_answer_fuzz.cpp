// The history answer path: body decoding, the unwrapping replacements and the
// row reader run on any bytes without a fault, and the one-pass reading of a
// body as it came decides only what the full path decides alike. (What the
// readers decide is compared with the host's json.loads by the differential
// tests in tests/python.) The first input byte picks the declared character
// set, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "mspcfit/history/answer.h"

namespace {

using mspcfit::history::Column;
using mspcfit::history::ReadStatus;
using mspcfit::history::Sample;

// The host's str.replace: every non-overlapping `from`, left to right.
std::string replace_naive(const std::string& text, const std::string& from, const std::string& to) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, from.size(), from) == 0) {
            out += to;
            i += from.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

const char* const kCharsets[] = {"", "utf-8", "utf8", "latin-1", "iso-8859-1", "windows-1252"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string charset = kCharsets[data[0] % (sizeof kCharsets / sizeof *kCharsets)];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

    // The one-pass reading of a body as it came must decide only what the
    // full path below decides alike.
    Column plain;
    plain.add_integer(7);
    plain.add_fragment("null");
    const bool plain_read = mspcfit::history::read_plain_rows(body, charset, plain);
    if (!plain_read) {
        FUZZ_CHECK(plain.samples.size() == 2 && plain.fragments.size() == 1,
                   "a plain refusal leaves the column");
    }

    std::string text;
    const bool decoded = mspcfit::history::decode_to_utf8(body, charset, text);
    if (plain_read) FUZZ_CHECK(decoded && text == body, "a plain answer is UTF-8 as it came");
    if (!decoded) return 0;

    const std::string unwrapped = mspcfit::history::unwrap_answer(text);
    FUZZ_CHECK(unwrapped == replace_naive(replace_naive(text, "\"[", "["), "]\"", "]"),
               "unwrapping");

    // A column that already holds values of an earlier span.
    Column column;
    column.add_integer(7);
    column.add_fragment("null");
    const std::size_t before = column.samples.size();

    mspcfit::history::ReadError error;
    const ReadStatus status = mspcfit::history::read_rows(unwrapped, column, &error);
    if (plain_read) {
        FUZZ_CHECK(unwrapped == text, "a plain answer has nothing to unwrap");
        FUZZ_CHECK(status == ReadStatus::rows && column.samples.size() == plain.samples.size(),
                   "a plain answer reads as the full path reads it");
        for (std::size_t i = before; i < column.samples.size(); ++i) {
            const Sample& a = column.samples[i];
            const Sample& b = plain.samples[i];
            FUZZ_CHECK(a.kind == b.kind, "plain sample kind");
            if (a.kind == Sample::Kind::integer)
                FUZZ_CHECK(a.integer == b.integer, "plain integer");
            if (a.kind == Sample::Kind::real) {
                FUZZ_CHECK(std::memcmp(&a.real, &b.real, sizeof a.real) == 0, "plain real");
            }
            if (a.kind == Sample::Kind::fragment) {
                FUZZ_CHECK(column.fragments[a.index] == plain.fragments[b.index], "plain fragment");
            }
        }
    }
    if (status != ReadStatus::rows) {
        FUZZ_CHECK(column.samples.size() == before && column.fragments.size() == 1,
                   "a refused answer leaves the column as it was");
    }
    if (status == ReadStatus::invalid) FUZZ_CHECK(error.offset <= unwrapped.size(), "offset");
    for (std::size_t i = before; i < column.samples.size(); ++i) {
        const Sample& sample = column.samples[i];
        FUZZ_CHECK(sample.kind != Sample::Kind::external, "the reader made an external sample");
        if (sample.kind == Sample::Kind::fragment)
            FUZZ_CHECK(sample.index < column.fragments.size(), "fragment index");
    }
    return 0;
}
