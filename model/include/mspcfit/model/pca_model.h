// The principal-component monitoring model: fit, training and residual
// statistics, control limits. Plain C++ (Eigen, Boost.Math), no Python.
//
// Two stages, because the caller must make a decision between them (the
// component count is checked against the column count only after the
// eigen-decomposition succeeded):
//
//   FitResult fit = fit_components(x);          // statistics, covariance, eigen
//   if (fit.status != FitStatus::ok) ...         // report, nothing else computed
//   MonitoringModel model = build_model(fit.fit, x, k);
//   std::string text = write_document(model, "1");
//
// Cost: two passes over the m x n input (column statistics; a blocked rank
// update for the covariance, O(m n^2 / 2)), an n x n symmetric
// eigen-decomposition, and one blocked pass for the residual statistics that
// uses P and P^T (O(m n k)). No m x n temporary is made; besides the input,
// a fit holds about three n x n matrices at a time (the covariance, the
// solver's, the ordered eigenvectors), a model two.
//
// Threads: both stages split the passes over the matrix across `threads`
// threads of the process's worker pool, the caller among them (0: one per
// CPU the process may use, from its affinity mask and its cgroup's CPU
// quota; a small matrix uses fewer). The rows are cut into slices fixed by the matrix shape
// and the slices' partial sums are added in slice order; a wide matrix's
// covariance is instead cut into tiles of the output, each summed over all
// rows by one thread. Either way the results are the same to the last bit
// for every thread count.
#ifndef MSPCFIT_MODEL_PCA_MODEL_H
#define MSPCFIT_MODEL_PCA_MODEL_H

#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mspcfit::model {

// How the caller's matrix held its values; decides how the column minima
// and maxima are written in the document.
enum class ElementKind {
    floating,  // written as doubles, rounded to three decimals
    integer,   // written as integers
    boolean,   // written as false/true
};

// A read-only row-major view of the m x n sample matrix, values as doubles.
struct MatrixView {
    const double* data = nullptr;  // rows * cols values, row i at data + i * cols
    std::size_t rows = 0;          // m: sampling instants
    std::size_t cols = 0;          // n: variables
    ElementKind kind = ElementKind::floating;

    double operator()(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
};

// Why a matrix cannot be fitted. The fit refuses it before the
// eigen-decomposition, where the covariance would hold infinities or NaN.
enum class FitStatus {
    ok,
    no_rows,          // m == 0
    single_row,       // m == 1: one row is too few
    non_finite,       // a NaN or an infinity at (row, column)
    constant_column,  // column `column` is constant: zero standard deviation, or one
                      // within the rounding of its mean (var <= m eps var + (m mean eps)^2)
    no_convergence,   // the eigen-solver did not converge
    overflow,         // column `column`: its squared deviations overflow (|x| >~ 1e154)
};

// The first stage: column statistics, the covariance of the standardised
// data and its eigen-decomposition, components in decreasing eigenvalue order.
struct ComponentFit {
    std::size_t m = 0, n = 0;
    Eigen::VectorXd mean;          // column means (divisor m)
    Eigen::VectorXd std;           // column population standard deviations (divisor m)
    Eigen::VectorXd min, max;      // column minima and maxima
    Eigen::MatrixXd cov;           // n x n covariance of the standardised data (divisor m - 1)
    Eigen::VectorXd eigenvalues;   // largest first
    Eigen::MatrixXd eigenvectors;  // column j belongs to eigenvalues[j], unit length
};

struct FitResult {
    FitStatus status = FitStatus::ok;
    std::size_t row = 0;     // where a non-finite value was found
    std::size_t column = 0;  // where a non-finite value or a constant column was found
    ComponentFit fit;        // complete only when status == ok
};

// Stage one. Never throws for numeric reasons; a matrix it cannot take is a
// status. A view with rows and columns but no data is the caller's error:
// std::invalid_argument. Thread-safe: touches nothing but its arguments. The column means
// are summed row after row, as the host's column mean is.
FitResult fit_components(const MatrixView& x, unsigned threads = 0);

// The status the fit gives each column of `x` (ok, constant_column or
// overflow), from the fit's own first two passes, so that a caller that
// checks a matrix before fitting it (mspcmon's request checker) says what the
// fit would say of every column, not only of the first it refuses. Empty when
// the fit refuses `x` before it looks at the columns' spread: no rows, one
// row, a non-finite value. Cost: the fit's first two passes (an n x n
// cross-product), no eigen-decomposition. Thread-safe as fit_components.
std::vector<FitStatus> column_statuses(const MatrixView& x, unsigned threads = 0);

// The 24 members of the model result document, unrounded.
struct MonitoringModel {
    ElementKind kind = ElementKind::floating;
    Eigen::VectorXd train_min, train_max, train_std, train_mean;  // n each
    // An integer matrix's minima and maxima in decimal digits, as a caller
    // that holds the integers reads them (n each): the doubles above are
    // exact only up to 2^53. Empty when the caller has only the doubles,
    // which are then written as integers.
    std::vector<std::string> exact_min, exact_max;
    // The training residuals' largest, smallest and mean magnitude per
    // variable (n each; written as one row in [[...]]).
    Eigen::VectorXd bias_max, bias_min, bias_mean;
    // The Q (squared prediction error) limits at 95 % and 99 % (written
    // unrounded) and their per-variable residual bands.
    double q_limit_95 = 0, q_limit_99 = 0;
    Eigen::VectorXd q_limit_95_line, q_limit_99_line;
    // The Hotelling T^2 limits and their per-variable lines.
    double t2_limit_95 = 0, t2_limit_99 = 0;
    Eigen::VectorXd t2_limit_95_line, t2_limit_99_line;
    // The combined index's limits (T^2 and Q weighed by their limits) and
    // their per-variable lines.
    double combined_limit_95 = 0, combined_limit_99 = 0;
    Eigen::VectorXd combined_limit_95_line, combined_limit_99_line;
    Eigen::MatrixXd cov;           // n x n covariance of the standardised data
    Eigen::VectorXd eigenvalues;   // n, largest first
    Eigen::MatrixXd eigenvectors;  // n x n, column j belongs to eigenvalues[j]
    Eigen::MatrixXd loadings;      // n x kept: the first kept eigenvectors
};

// Stage two, for a fit whose status is ok. `k` is the host's integer as
// given, any value: the kept columns and the discarded eigenvalues follow
// slicing rules (a negative k counts from the end, the bound is clamped to
// [0, n], so a k beyond n keeps every column), the degrees of freedom and
// the T^2 formula use k itself. Degenerate cases give NaN and infinities,
// never an error. `x` must be the matrix given to fit_components: another
// shape throws std::invalid_argument.
MonitoringModel build_model(const ComponentFit& fit, const MatrixView& x, std::int64_t k,
                            unsigned threads = 0);
// The same, taking the covariance and the eigenvectors over from a fit that
// is no longer needed instead of copying them (2 n^2 values).
MonitoringModel build_model(ComponentFit&& fit, const MatrixView& x, std::int64_t k,
                            unsigned threads = 0);

// The six control limits from the eigenvalues (largest first), the component
// count k as the host gives it and the row count m: the Q limits from the
// discarded eigenvalues eigenvalues[k:] (slicing rules), the T^2 limits from
// F(k, m - k), the combined-index limits from a scaled chi-square. NaN and
// infinities where the arithmetic gives them (k == n, k <= 0, m <= k, a
// negative base under a fractional power), never an error. build_model
// uses it; exposed for callers that have only the spectrum.
struct ControlLimits {
    double q_limit_95 = 0, q_limit_99 = 0;
    double t2_limit_95 = 0, t2_limit_99 = 0;
    double combined_limit_95 = 0, combined_limit_99 = 0;
};
ControlLimits control_limits(const Eigen::VectorXd& eigenvalues, std::int64_t k, std::size_t m);

// The model result document as JSON text, exactly as the host's json.dumps
// writes it: 24 members in order, three-decimal rounding (half to even of
// x * 1000, then / 1000) except the two Q limits, the shortest round-trip
// float form, bare NaN/Infinity/-Infinity. `k_text` is written as "K" as it
// stands (the caller renders the host's value). The n x n members of a wide
// model are formatted on `threads` threads (0: automatic, as for the
// fit); the text is the same for every count.
std::string write_document(const MonitoringModel& model, const std::string& k_text,
                           unsigned threads = 0);

// The same document in two steps, for a caller that owns the storage of the
// text: its length in characters (all ASCII), then the text written into
// `out`, which holds exactly that many characters (no terminator). Each step
// formats every number once; nothing but the text itself is allocated.
std::size_t document_length(const MonitoringModel& model, const std::string& k_text,
                            unsigned threads = 0);
void write_document_into(const MonitoringModel& model, const std::string& k_text, char* out,
                         unsigned threads = 0);

}  // namespace mspcfit::model

#endif  // MSPCFIT_MODEL_PCA_MODEL_H
