// The model result document: 24 members in a fixed order, written as the
// host's json.dumps writes a mapping of lists and floats.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "mspcfit/model/json_number.h"
#include "mspcfit/model/parallel.h"
#include "mspcfit/model/pca_model.h"

namespace mspcfit::model {
namespace {

// Where the document goes: a growing string, a counter of its length, or a
// buffer of exactly that length. Each number is formatted into `cell` first,
// so that the three take the same characters. `claim` hands out the next
// `length` characters of the text to be written in place, or nullptr where
// only the length counts.
struct StringSink {
    std::string& out;
    void put(char c) { out += c; }
    void put(const char* text, std::size_t length) { out.append(text, length); }
    char* claim(std::size_t length) {
        const std::size_t start = out.size();
        out.resize(start + length);
        return &out[start];
    }
};

struct CountingSink {
    std::size_t length = 0;
    void put(char) { ++length; }
    void put(const char*, std::size_t count) { length += count; }
    char* claim(std::size_t count) {
        length += count;
        return nullptr;
    }
};

struct BufferSink {
    char* at;
    void put(char c) { *at++ = c; }
    void put(const char* text, std::size_t length) {
        std::memcpy(at, text, length);
        at += length;
    }
    char* claim(std::size_t length) {
        char* start = at;
        at += length;
        return start;
    }
};

// A matrix of at least this many values is formatted on several threads.
constexpr Eigen::Index kParallelValues = Eigen::Index(1) << 14;
// From this many values on, the rows' lengths are counted on several threads
// as well: below it, counting on one thread costs less than starting them.
constexpr Eigen::Index kParallelLengths = Eigen::Index(1) << 17;
// Rows per unit of work: 8 rows share the cache lines of the column-major
// matrix.
constexpr Eigen::Index kUnitRows = 8;

// The characters of row i of `m` as the document writes it, after ", "
// unless it is the first.
std::size_t row_length(const Eigen::MatrixXd& m, Eigen::Index i) {
    std::size_t length = (i ? 2 : 0) + 2 + (m.cols() ? 2 * std::size_t(m.cols() - 1) : 0);
    for (Eigen::Index j = 0; j < m.cols(); ++j) length += rounded3_length(m(i, j));
    return length;
}

// Writes that row at `out`, which has room for row_length(m, i) characters.
void write_row(const Eigen::MatrixXd& m, Eigen::Index i, char* out) {
    if (i) {
        *out++ = ',';
        *out++ = ' ';
    }
    *out++ = '[';
    for (Eigen::Index j = 0; j < m.cols(); ++j) {
        if (j) {
            *out++ = ',';
            *out++ = ' ';
        }
        out = write_rounded3(out, m(i, j));
    }
    *out = ']';
}

template <typename Sink>
class Writer {
  public:
    Writer(Sink& sink, unsigned threads) : sink_(sink), threads_(threads) {}

    void text(const char* s) { sink_.put(s, std::strlen(s)); }
    void text(const std::string& s) { sink_.put(s.data(), s.size()); }
    void put(char c) { sink_.put(c); }

    void key(const char* name, bool first = false) {
        if (!first) text(", ");
        put('"');
        text(name);
        text("\": ");
    }

    void rounded(double value) {
        cell_.clear();
        append_rounded3(cell_, value);
        text(cell_);
    }

    void full(double value) {
        cell_.clear();
        append_float(cell_, value);
        text(cell_);
    }

    // A flat list of rounded numbers.
    void list(const Eigen::VectorXd& values) {
        put('[');
        for (Eigen::Index j = 0; j < values.size(); ++j) {
            if (j) text(", ");
            rounded(values[j]);
        }
        put(']');
    }

    // A 1 x n row: a list holding one list.
    void row(const Eigen::VectorXd& values) {
        put('[');
        list(values);
        put(']');
    }

    // A matrix as a list of its rows; an n x 0 matrix gives n empty lists.
    // A large one is formatted in rounds of rows, each round's rows on
    // `threads_` threads into texts of their own, then put in row order: the
    // same characters as one thread writes.
    void matrix(const Eigen::MatrixXd& m) {
        if (m.size() >= kParallelValues && threads_ != 1) {
            parallel_matrix(m);
            return;
        }
        put('[');
        for (Eigen::Index i = 0; i < m.rows(); ++i) {
            if (i) text(", ");
            put('[');
            for (Eigen::Index j = 0; j < m.cols(); ++j) {
                if (j) text(", ");
                rounded(m(i, j));
            }
            put(']');
        }
        put(']');
    }

    // Minima and maxima keep the element type of the sample matrix; an
    // integer matrix's are its integers' digits where the caller gave them.
    void extremes(const Eigen::VectorXd& values, const std::vector<std::string>& exact,
                  ElementKind kind) {
        if (kind == ElementKind::floating) {
            list(values);
            return;
        }
        if (kind == ElementKind::integer && !exact.empty()) {
            put('[');
            for (std::size_t j = 0; j < exact.size(); ++j) {
                if (j) text(", ");
                text(exact[j]);
            }
            put(']');
            return;
        }
        put('[');
        for (Eigen::Index j = 0; j < values.size(); ++j) {
            if (j) text(", ");
            if (kind == ElementKind::boolean) {
                text(values[j] != 0.0 ? "true" : "false");
            } else {
                cell_.clear();
                append_integral(cell_, values[j]);
                text(cell_);
            }
        }
        put(']');
    }

  private:
    // The rows' lengths first, on `threads_` threads, then each row written
    // straight into its place in the text by the thread of its unit: the
    // same characters as one thread writes. Scratch: one length per row.
    void parallel_matrix(const Eigen::MatrixXd& m) {
        put('[');
        const Eigen::Index rows = m.rows();
        const auto units = std::size_t((rows + kUnitRows - 1) / kUnitRows);
        const std::size_t workers = detail::worker_count(threads_, units);
        auto each_row = [&](std::size_t threads, auto&& work) {
            detail::run_units(units, threads, [&](std::size_t u) {
                const Eigen::Index begin = Eigen::Index(u) * kUnitRows;
                const Eigen::Index end = std::min(rows, begin + kUnitRows);
                for (Eigen::Index i = begin; i < end; ++i) work(i);
            });
        };
        std::vector<std::size_t> offsets(std::size_t(rows) + 1, 0);
        const std::size_t counters = m.size() >= kParallelLengths ? workers : 1;
        each_row(counters, [&](Eigen::Index i) { offsets[std::size_t(i) + 1] = row_length(m, i); });
        for (std::size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
        char* text = sink_.claim(offsets.back());
        if (text != nullptr)
            each_row(workers,
                     [&](Eigen::Index i) { write_row(m, i, text + offsets[std::size_t(i)]); });
        put(']');
    }

    Sink& sink_;
    unsigned threads_;
    std::string cell_;  // one number; short enough to stay in the string itself
};

template <typename Sink>
void write_members(const MonitoringModel& model, const std::string& k_text, Sink& sink,
                   unsigned threads) {
    Writer<Sink> w(sink, threads);
    w.put('{');
    w.key("Train_X_min", true);
    w.extremes(model.train_min, model.exact_min, model.kind);
    w.key("Train_X_max");
    w.extremes(model.train_max, model.exact_max, model.kind);
    w.key("Train_X_std");
    w.list(model.train_std);
    w.key("Train_X_mean");
    w.list(model.train_mean);
    w.key("Train_X_bais_max");
    w.row(model.bias_max);
    w.key("Train_X_bais_min");
    w.row(model.bias_min);
    w.key("Train_X_bais_mean");
    w.row(model.bias_mean);
    // The two Q limits are the only values written with all their digits.
    w.key("QCUL_95");
    w.full(model.q_limit_95);
    w.key("QCUL_99");
    w.full(model.q_limit_99);
    w.key("QCUL_95_line");
    w.list(model.q_limit_95_line);
    w.key("QCUL_99_line");
    w.list(model.q_limit_99_line);
    w.key("T2CUL_95");
    w.rounded(model.t2_limit_95);
    w.key("T2CUL_99");
    w.rounded(model.t2_limit_99);
    w.key("T2CUL_95_line");
    w.list(model.t2_limit_95_line);
    w.key("T2CUL_99_line");
    w.list(model.t2_limit_99_line);
    w.key("Kesi_95");
    w.rounded(model.combined_limit_95);
    w.key("Kesi_99");
    w.rounded(model.combined_limit_99);
    w.key("Kesi_95_line");
    w.list(model.combined_limit_95_line);
    w.key("Kesi_99_line");
    w.list(model.combined_limit_99_line);
    w.key("COV");
    w.matrix(model.cov);
    w.key("K");
    w.text(k_text);
    w.key("featValue");
    w.list(model.eigenvalues);
    w.key("featVec");
    w.matrix(model.eigenvectors);
    w.key("selectVec");
    w.matrix(model.loadings);
    w.put('}');
}

}  // namespace

std::size_t document_length(const MonitoringModel& model, const std::string& k_text,
                            unsigned threads) {
    CountingSink sink;
    write_members(model, k_text, sink, threads);
    return sink.length;
}

void write_document_into(const MonitoringModel& model, const std::string& k_text, char* out,
                         unsigned threads) {
    BufferSink sink{out};
    write_members(model, k_text, sink, threads);
}

std::string write_document(const MonitoringModel& model, const std::string& k_text,
                           unsigned threads) {
    std::string out;
    out.reserve(document_length(model, k_text, threads));
    StringSink sink{out};
    write_members(model, k_text, sink, threads);
    return out;
}

}  // namespace mspcfit::model
