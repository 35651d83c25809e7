// The model result document: a model made of fuzzer bytes is written, the
// text read back through the shared JSON scanner (itself compared with the
// host's json.loads by the differential tests), and every number compared bit
// for bit with the value after the three-decimal rounding (x * 1000, nearest
// integer with ties to even, / 1000), or unrounded for the two Q limits. The
// number forms are checked too: shortest round-trip digits, exponent form
// exactly outside [1e-4, 1e16), integers for an integer matrix.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "mspcfit/json/scanner.h"
#include "mspcfit/model/pca_model.h"

namespace {

using mspcfit::json::Number;
using mspcfit::json::Scanner;

// A document as read back: the values of the written text in their order.
struct Value {
    enum class Kind { null, boolean, integer, big_integer, real, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t integer = 0;
    double real = 0.0;
    std::string text;  // a string as written (the keys hold no escapes), or big digits
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;
};
using Kind = Value::Kind;

// Builds the tree of a document with the shared scanner; false when the text
// is not JSON or nests deeper than `max_depth`.
class TreeReader {
  public:
    TreeReader(std::string_view text, int max_depth) : scan_(text), max_depth_(max_depth) {}

    bool read(Value& out) {
        scan_.skip_blank();
        if (!value(out, 0)) return false;
        scan_.skip_blank();
        return scan_.at_end();
    }

  private:
    bool value(Value& out, int depth) {
        if (depth > max_depth_) return false;
        switch (scan_.peek()) {
            case '[':
                return array(out, depth);
            case '{':
                return object(out, depth);
            case '"':
                out.kind = Kind::string;
                return string(out.text);
            case 'n':
                return scan_.literal("null");
            case 't':
            case 'f':
                out.kind = Kind::boolean;
                out.boolean = scan_.peek() == 't';
                return scan_.literal(out.boolean ? "true" : "false");
            default:
                return number(out);
        }
    }

    bool string(std::string& out) {
        const std::size_t start = scan_.pos();
        if (!scan_.string()) return false;
        out.assign(scan_.text().substr(start + 1, scan_.pos() - start - 2));
        return true;
    }

    bool number(Value& out) {
        const std::size_t start = scan_.pos();
        Number number;
        if (!scan_.at_number() || !scan_.number(number)) return false;
        const std::string token(scan_.text().substr(start, scan_.pos() - start));
        if (number.kind == Number::Kind::integer) {
            out.kind = Kind::integer;
            out.integer = number.integer;
        } else if (number.kind == Number::Kind::real) {
            out.kind = Kind::real;
            out.real = number.real;
        } else if (token.find_first_of(".eE") == std::string::npos) {
            out.kind = Kind::big_integer;
            out.text = token;
        } else {
            out.kind = Kind::real;  // beyond the range: what the host's float() makes
            out.real = std::strtod(token.c_str(), nullptr);
        }
        return true;
    }

    bool array(Value& out, int depth) {
        out.kind = Kind::array;
        scan_.advance();
        scan_.skip_blank();
        if (scan_.consume(']')) return true;
        for (bool more = true; more;) {
            scan_.skip_blank();
            out.items.emplace_back();
            if (!value(out.items.back(), depth + 1) || !scan_.next_element(more)) return false;
        }
        return true;
    }

    bool object(Value& out, int depth) {
        out.kind = Kind::object;
        scan_.advance();
        scan_.skip_blank();
        if (scan_.consume('}')) return true;
        for (bool more = true; more;) {
            std::string key;
            if (scan_.peek() != '"' || !string(key)) return false;
            scan_.skip_blank();
            if (!scan_.consume(':')) return false;
            scan_.skip_blank();
            out.members.emplace_back(std::move(key), Value{});
            if (!value(out.members.back().second, depth + 1) || !scan_.next_member(more))
                return false;
            scan_.skip_blank();
        }
        return true;
    }

    Scanner scan_;
    int max_depth_;
};

bool parse(std::string_view text, Value& out, int max_depth) {
    return TreeReader(text, max_depth).read(out);
}
using mspcfit::model::ElementKind;
using mspcfit::model::MonitoringModel;

// Takes bytes from the front of the input; zeros once it is used up.
class Bytes {
  public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint64_t word() {
        std::uint64_t w = 0;
        for (int i = 0; i < 8; ++i) w = (w << 8) | byte();
        return w;
    }
    // A double of one of several families, so that ties, tiny and huge
    // magnitudes, integers and the non-finite values all come up often.
    double real() {
        const std::uint8_t family = byte() % 6;
        const std::uint64_t w = word();
        switch (family) {
            case 0: {  // any bit pattern
                double d;
                std::memcpy(&d, &w, sizeof d);
                return d;
            }
            case 1:  // halves of a thousandth: the rounding ties
                return static_cast<double>(static_cast<std::int32_t>(w)) / 2000.0;
            case 2:  // small decimals
                return static_cast<double>(static_cast<std::int16_t>(w)) / 10000.0;
            case 3:  // a wide range of magnitudes
                return std::ldexp(static_cast<double>(static_cast<std::int32_t>(w)),
                                  static_cast<int>((w >> 32) % 200) - 100);
            case 4: {
                static const double kSpecial[] = {0.0,
                                                  -0.0,
                                                  NAN,
                                                  INFINITY,
                                                  -INFINITY,
                                                  1e16,
                                                  9999999999999998.0,
                                                  1e-4,
                                                  0.0001 - 1e-20,
                                                  -0.0004,
                                                  0.0125,
                                                  1.0005,
                                                  5e-324,
                                                  1.7976931348623157e308};
                return kSpecial[w % (sizeof kSpecial / sizeof *kSpecial)];
            }
            default:
                return static_cast<double>(static_cast<std::int64_t>(w));
        }
    }
    // An integral finite double, as an integer matrix gives them.
    double integral() {
        const std::uint64_t w = word();
        return (w & 1) ? static_cast<double>(static_cast<std::int64_t>(w) >> 1)
                       : static_cast<double>(static_cast<std::int16_t>(w >> 8));
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

double round3(double x) {
    // The default rounding mode is to nearest, ties to even.
    return std::nearbyint(x * 1000.0) / 1000.0;
}

bool same_double(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The fewest significant digits that read back to `x` (finite, nonzero).
// Next to a power of two the nearest p-digit decimal may miss while its
// neighbour above or below hits, so the neighbours are tried as well.
int shortest_digits(double x) {
    char buf[64];
    for (int p = 1; p <= 17; ++p) {
        std::snprintf(buf, sizeof buf, "%.*e", p - 1, std::fabs(x));
        // buf is d.ddd...e+XX: the p digits as an integer and the exponent.
        long long mantissa = 0;
        const char* c = buf;
        for (; *c != 'e'; ++c)
            if (*c != '.') mantissa = mantissa * 10 + (*c - '0');
        const int exp10 = std::atoi(c + 1) - (p - 1);
        for (long long delta = -1; delta <= 1; ++delta) {
            char candidate[64];
            std::snprintf(candidate, sizeof candidate, "%llde%d", mantissa + delta, exp10);
            if (std::strtod(candidate, nullptr) == std::fabs(x)) return p;
        }
    }
    return 17;
}

// Significant digits of a number token as written: the mantissa without
// sign, point, leading and trailing zeros.
int written_digits(std::string_view token) {
    std::string digits;
    for (char c : token) {
        if (c == 'e' || c == 'E') break;
        if (c >= '0' && c <= '9') digits += c;
    }
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return 1;
    const std::size_t last = digits.find_last_not_of('0');
    return static_cast<int>(last - first + 1);
}

// Finds the text of every number in document order, to check its form.
class Tokens {
  public:
    explicit Tokens(const std::string& text) : text_(text) {}
    // The next number or bare word token after the current position.
    std::string_view next() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '"') {  // a key: skip it
                pos_ = text_.find('"', pos_ + 1) + 1;
                continue;
            }
            if (c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                (c >= 'a' && c <= 'z'))
                break;
            ++pos_;
        }
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != ']' &&
               text_[pos_] != '}')
            ++pos_;
        return std::string_view(text_).substr(start, pos_ - start);
    }

  private:
    const std::string& text_;
    std::size_t pos_ = 0;
};

void check_form(std::string_view token, double value) {
    if (std::isnan(value)) {
        FUZZ_CHECK(token == "NaN", "NaN token");
        return;
    }
    if (std::isinf(value)) {
        FUZZ_CHECK(token == (value > 0 ? "Infinity" : "-Infinity"), "infinity token");
        return;
    }
    const bool exponent = token.find('e') != std::string_view::npos;
    const double magnitude = std::fabs(value);
    const bool expect_exponent = value != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16);
    FUZZ_CHECK(exponent == expect_exponent, "exponent form exactly outside [1e-4, 1e16)");
    if (!exponent) FUZZ_CHECK(token.find('.') != std::string_view::npos, "a point in a float");
    if (value != 0.0 && written_digits(token) != shortest_digits(value)) {
        std::fprintf(stderr, "token %.*s for %.17g: %d digits, %d needed\n",
                     static_cast<int>(token.size()), token.data(), value, written_digits(token),
                     shortest_digits(value));
        FUZZ_CHECK(false, "shortest digits");
    }
}

// Compares one written number with the expected double and checks its form.
void check_real(const Value& v, double expected, Tokens& tokens) {
    FUZZ_CHECK(v.kind == Kind::real, "a float is written as a float");
    FUZZ_CHECK(same_double(v.real, expected), "value after rounding");
    check_form(tokens.next(), expected);
}

void check_list(const Value& v, const Eigen::VectorXd& values, bool rounded, Tokens& tokens) {
    FUZZ_CHECK(v.kind == Kind::array && v.items.size() == std::size_t(values.size()),
               "list length");
    for (Eigen::Index j = 0; j < values.size(); ++j)
        check_real(v.items[j], rounded ? round3(values[j]) : values[j], tokens);
}

void check_extremes(const Value& v, const Eigen::VectorXd& values, ElementKind kind,
                    Tokens& tokens) {
    if (kind == ElementKind::floating) return check_list(v, values, true, tokens);
    FUZZ_CHECK(v.kind == Kind::array && v.items.size() == std::size_t(values.size()),
               "extremes length");
    for (Eigen::Index j = 0; j < values.size(); ++j) {
        const Value& item = v.items[j];
        const std::string_view token = tokens.next();
        if (kind == ElementKind::boolean) {
            FUZZ_CHECK(item.kind == Kind::boolean && item.boolean == (values[j] != 0.0),
                       "boolean extreme");
            continue;
        }
        FUZZ_CHECK(item.kind == Kind::integer || item.kind == Kind::big_integer,
                   "an integer matrix has integer extremes");
        const double read = item.kind == Kind::integer ? static_cast<double>(item.integer)
                                                       : std::strtod(item.text.c_str(), nullptr);
        FUZZ_CHECK(read == values[j], "integer extreme");
        FUZZ_CHECK(token.find_first_of(".eE") == std::string_view::npos, "integer form");
    }
}

void check_matrix(const Value& v, const Eigen::MatrixXd& m, Tokens& tokens) {
    FUZZ_CHECK(v.kind == Kind::array && v.items.size() == std::size_t(m.rows()), "matrix rows");
    // Element by element: a row view of an n x 0 matrix would start at no data.
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
        const Value& row = v.items[i];
        FUZZ_CHECK(row.kind == Kind::array && row.items.size() == std::size_t(m.cols()),
                   "matrix columns");
        for (Eigen::Index j = 0; j < m.cols(); ++j)
            check_real(row.items[j], round3(m(i, j)), tokens);
    }
}

void check_row(const Value& v, const Eigen::VectorXd& values, Tokens& tokens) {
    FUZZ_CHECK(v.kind == Kind::array && v.items.size() == 1, "a row is a list holding one list");
    check_list(v.items[0], values, true, tokens);
}

const char* const kKeys[] = {"Train_X_min",
                             "Train_X_max",
                             "Train_X_std",
                             "Train_X_mean",
                             "Train_X_bais_max",
                             "Train_X_bais_min",
                             "Train_X_bais_mean",
                             "QCUL_95",
                             "QCUL_99",
                             "QCUL_95_line",
                             "QCUL_99_line",
                             "T2CUL_95",
                             "T2CUL_99",
                             "T2CUL_95_line",
                             "T2CUL_99_line",
                             "Kesi_95",
                             "Kesi_99",
                             "Kesi_95_line",
                             "Kesi_99_line",
                             "COV",
                             "K",
                             "featValue",
                             "featVec",
                             "selectVec"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    const Eigen::Index n = in.byte() % 5;
    const Eigen::Index kept = in.byte() % (n + 1);
    MonitoringModel m;
    m.kind = static_cast<ElementKind>(in.byte() % 3);
    auto vec = [&](Eigen::VectorXd& v) {
        v.resize(n);
        for (Eigen::Index j = 0; j < n; ++j) v[j] = in.real();
    };
    auto mat = [&](Eigen::MatrixXd& a, Eigen::Index cols) {
        a.resize(n, cols);
        for (Eigen::Index i = 0; i < n; ++i)
            for (Eigen::Index j = 0; j < cols; ++j) a(i, j) = in.real();
    };
    m.train_min.resize(n);
    m.train_max.resize(n);
    for (Eigen::Index j = 0; j < n; ++j) {
        if (m.kind == ElementKind::floating) {
            m.train_min[j] = in.real();
            m.train_max[j] = in.real();
        } else if (m.kind == ElementKind::boolean) {
            m.train_min[j] = in.byte() & 1;
            m.train_max[j] = in.byte() & 1;
        } else {
            m.train_min[j] = in.integral();
            m.train_max[j] = in.integral();
        }
    }
    vec(m.train_std);
    vec(m.train_mean);
    vec(m.bias_max);
    vec(m.bias_min);
    vec(m.bias_mean);
    m.q_limit_95 = in.real();
    m.q_limit_99 = in.real();
    vec(m.q_limit_95_line);
    vec(m.q_limit_99_line);
    m.t2_limit_95 = in.real();
    m.t2_limit_99 = in.real();
    vec(m.t2_limit_95_line);
    vec(m.t2_limit_99_line);
    m.combined_limit_95 = in.real();
    m.combined_limit_99 = in.real();
    vec(m.combined_limit_95_line);
    vec(m.combined_limit_99_line);
    mat(m.cov, n);
    vec(m.eigenvalues);
    mat(m.eigenvectors, n);
    mat(m.loadings, kept);
    const long long k = static_cast<long long>(in.word());
    const std::string k_text = std::to_string(k);

    const std::string text = mspcfit::model::write_document(m, k_text);

    Value doc;
    FUZZ_CHECK(parse(text, doc, 10), "the document is JSON (with NaN/Infinity)");
    FUZZ_CHECK(doc.kind == Kind::object && doc.members.size() == 24, "24 members");
    for (std::size_t i = 0; i < 24; ++i)
        FUZZ_CHECK(doc.members[i].first == kKeys[i], "member order");
    // The exact spacing of the host's writer: ", " and ": ", nothing else.
    FUZZ_CHECK(text.find("  ") == std::string::npos && text.find('\n') == std::string::npos,
               "no other white space");
    FUZZ_CHECK(text.compare(0, 16, "{\"Train_X_min\": ") == 0,
               "the text begins with the first key");

    Tokens tokens(text);
    auto at = [&](int i) -> const Value& { return doc.members[i].second; };
    check_extremes(at(0), m.train_min, m.kind, tokens);
    check_extremes(at(1), m.train_max, m.kind, tokens);
    check_list(at(2), m.train_std, true, tokens);
    check_list(at(3), m.train_mean, true, tokens);
    check_row(at(4), m.bias_max, tokens);
    check_row(at(5), m.bias_min, tokens);
    check_row(at(6), m.bias_mean, tokens);
    check_real(at(7), m.q_limit_95, tokens);  // the Q limits keep all their digits
    check_real(at(8), m.q_limit_99, tokens);
    check_list(at(9), m.q_limit_95_line, true, tokens);
    check_list(at(10), m.q_limit_99_line, true, tokens);
    check_real(at(11), round3(m.t2_limit_95), tokens);
    check_real(at(12), round3(m.t2_limit_99), tokens);
    check_list(at(13), m.t2_limit_95_line, true, tokens);
    check_list(at(14), m.t2_limit_99_line, true, tokens);
    check_real(at(15), round3(m.combined_limit_95), tokens);
    check_real(at(16), round3(m.combined_limit_99), tokens);
    check_list(at(17), m.combined_limit_95_line, true, tokens);
    check_list(at(18), m.combined_limit_99_line, true, tokens);
    check_matrix(at(19), m.cov, tokens);
    FUZZ_CHECK(at(20).kind == Kind::integer && at(20).integer == k, "K as given");
    FUZZ_CHECK(tokens.next() == k_text, "K token");
    check_list(at(21), m.eigenvalues, true, tokens);
    check_matrix(at(22), m.eigenvectors, tokens);
    check_matrix(at(23), m.loadings, tokens);
    return 0;
}
