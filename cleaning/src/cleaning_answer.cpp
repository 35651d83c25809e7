#include "mspcfit/cleaning/cleaning_answer.h"

#include "mspcfit/json/scanner.h"

namespace mspcfit::cleaning {

namespace {

using json::Number;
using json::Scanner;

// The shape reader of the cleaning answer: the object's members, the numbers
// of "ClearData" and the texts of the two counts; the scanner checks the
// rest. Every function returns false where the host would reject the text or
// where this reader does not go (the caller then leaves the answer to the
// host). Strings are checked for valid UTF-8: a body that is not is the
// host's to decode.
class Reader {
  public:
    explicit Reader(std::string_view text) : scan_(text, json::Strings::checked) {}

    bool read_answer(CleanedAnswer& answer);

  private:
    bool read_number(Number& number);
    bool read_clear_data(CleanedAnswer& answer);
    void add(CleanedAnswer& answer, const Number& number);

    Scanner scan_;
};

// A number the host's array keeps as it is: an int within int64 or a float
// within the double range (an int beyond int64 takes another type, a float
// text beyond the range over- or underflows: left to the host).
bool Reader::read_number(Number& number) {
    if (!scan_.at_number() || !scan_.number(number)) return false;
    return number.kind != Number::Kind::out_of_range;
}

void Reader::add(CleanedAnswer& answer, const Number& number) {
    const bool is_integer = number.kind == Number::Kind::integer;
    if (answer.integral && !is_integer) {
        // From here on the matrix is float64, like the host's array of a
        // list that mixes ints and floats.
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
        answer.reals.push_back(is_integer ? static_cast<double>(number.integer) : number.real);
    }
}

// "ClearData": a non-empty array of non-empty number arrays of one length.
bool Reader::read_clear_data(CleanedAnswer& answer) {
    answer.points = 0;
    answer.samples = 0;
    answer.integral = true;
    answer.integers.clear();
    answer.reals.clear();
    if (!scan_.consume('[')) return false;
    for (bool more = true; more;) {
        scan_.skip_blank();
        if (!scan_.consume('[')) return false;
        std::size_t length = 0;
        for (bool more_values = true; more_values; ++length) {
            scan_.skip_blank();
            Number number;
            if (!read_number(number)) return false;
            add(answer, number);
            if (!scan_.next_element(more_values)) return false;
        }
        if (answer.points == 0) {
            answer.samples = length;
        } else if (length != answer.samples) {
            return false;  // ragged: the host's array decides
        }
        ++answer.points;
        if (!scan_.next_element(more)) return false;
    }
    return true;
}

bool Reader::read_answer(CleanedAnswer& answer) {
    bool have_data = false;
    bool have_before = false;
    bool have_after = false;
    scan_.skip_blank();
    if (!scan_.consume('{')) return false;
    scan_.skip_blank();
    if (!scan_.consume('}')) {
        for (bool more = true; more;) {
            const std::size_t key_start = scan_.pos();
            bool escaped = false;
            if (scan_.peek() != '"' || !scan_.string(&escaped)) return false;
            // An escaped name might spell one of ours: left to the host.
            if (escaped) return false;
            const std::string_view key =
                scan_.text().substr(key_start + 1, scan_.pos() - key_start - 2);
            scan_.skip_blank();
            if (!scan_.consume(':')) return false;
            scan_.skip_blank();
            if (key == "ClearData") {
                if (!read_clear_data(answer)) return false;
                have_data = true;
            } else {
                const std::size_t value_start = scan_.pos();
                if (!scan_.skip_value(1)) return false;
                const std::string_view value =
                    scan_.text().substr(value_start, scan_.pos() - value_start);
                if (key == "BeforeCleanSamNum") {
                    answer.before_count.assign(value);
                    have_before = true;
                } else if (key == "AfterCleanSamNum") {
                    answer.after_count.assign(value);
                    have_after = true;
                }
            }
            if (!scan_.next_member(more)) return false;
            scan_.skip_blank();
        }
    }
    scan_.skip_blank();
    return scan_.at_end() && have_data && have_before && have_after;
}

}  // namespace

AnswerReading read_cleaning_answer(std::string_view body, CleanedAnswer& answer) {
    Reader reader(body);
    return reader.read_answer(answer) ? AnswerReading::read : AnswerReading::needs_host;
}

}  // namespace mspcfit::cleaning
