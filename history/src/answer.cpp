#include "mspcfit/history/answer.h"

#include <algorithm>

#include "mspcfit/json/scanner.h"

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

using json::Fault;
using json::Number;
using json::Scanner;

// The shape reader of the history answer: an array of rows, element 1 of
// every row taken into the column, everything else checked by the scanner.
class Reader {
  public:
    Reader(std::string_view text, Column& column, json::Strings strings)
        : scan_(text, strings), column_(column) {}

    ReadStatus run(ReadError* error) {
        const std::size_t samples = column_.samples.size();
        const std::size_t fragments = column_.fragments.size();
        reserve_for_text();
        scan_.skip_blank();
        const bool array = scan_.peek() == '[';
        shape_ok_ = array;
        bool ok = array ? top_level_rows() : scan_.skip_value(0);
        if (ok) {
            scan_.skip_blank();
            if (!scan_.at_end()) ok = scan_.fail("Extra data");
        }
        ReadStatus status = ReadStatus::rows;
        if (scan_.fault() == Fault::undecided) {
            status = ReadStatus::invalid;
        } else if (scan_.fault() == Fault::too_deep) {
            status = ReadStatus::too_deep;
        } else if (!ok) {
            status = ReadStatus::invalid;
        } else if (!shape_ok_) {
            status = ReadStatus::not_rows;
        }
        if (status != ReadStatus::rows) column_.truncate(samples, fragments);
        if (status == ReadStatus::invalid && error != nullptr) {
            error->message = scan_.error().message;
            error->offset = scan_.error().offset;
        }
        return status;
    }

  private:
    // Room for the rows of an answer as our service writes them (some 35
    // bytes a row), so that the column seldom grows while it is read; still
    // doubling when it does, for columns strung over many spans.
    void reserve_for_text() {
        std::vector<Sample>& samples = column_.samples;
        constexpr std::size_t kMostAhead = std::size_t{1} << 20;  // 16 MiB of samples
        const std::size_t wanted = samples.size() + std::min(scan_.text().size() / 32, kMostAhead);
        if (wanted > samples.capacity()) samples.reserve(std::max(wanted, 2 * samples.capacity()));
    }

    // The top-level array: every element should be a row.
    bool top_level_rows() {
        scan_.advance();  // '['
        scan_.skip_blank();
        if (scan_.consume(']')) return true;
        for (bool more = true; more;) {
            scan_.skip_blank();
            if (scan_.peek() == '[') {
                if (!row()) return false;
            } else {
                shape_ok_ = false;
                if (!scan_.skip_value(1)) return false;
            }
            if (!scan_.next_element(more)) return false;
        }
        return true;
    }

    // One row: element 1 goes to the column, the others are only checked.
    bool row() {
        scan_.advance();  // '['
        scan_.skip_blank();
        std::size_t count = 0;
        if (!scan_.consume(']')) {
            for (bool more = true; more; ++count) {
                scan_.skip_blank();
                bool ok;
                if (count == 1) {
                    ok = sample();
                } else if (scan_.peek() == '"') {
                    ok = scan_.string();  // the time stamp, mostly
                } else {
                    ok = scan_.skip_value(2);
                }
                if (!ok || !scan_.next_element(more)) return false;
            }
        }
        if (count < 2) shape_ok_ = false;
        return true;
    }

    bool sample() {
        const std::size_t start = scan_.pos();
        if (scan_.at_number()) {
            Number number;
            if (!scan_.number(number)) return false;
            if (number.kind == Number::Kind::integer) {
                column_.add_integer(number.integer);
            } else if (number.kind == Number::Kind::real) {
                column_.add_real(number.real);
            } else {
                // Out of range (a huge integer, an exponent beyond double):
                // the host makes the value from its text.
                column_.add_fragment(scan_.text().substr(start, scan_.pos() - start));
            }
            return true;
        }
        if (!scan_.skip_value(2)) return false;
        column_.add_fragment(scan_.text().substr(start, scan_.pos() - start));
        return true;
    }

    Scanner scan_;
    Column& column_;
    bool shape_ok_ = true;
};

}  // namespace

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
    return Reader(text, column, json::Strings::trusted).run(error);
}

bool read_plain_rows(std::string_view body, const std::string& charset, Column& column) {
    if (!json::is_utf8_charset(charset)) return false;
    return Reader(body, column, json::Strings::unwrapped).run(nullptr) == ReadStatus::rows;
}

}  // namespace mspcfit::history
