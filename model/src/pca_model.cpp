// The fit and the model: column statistics, the covariance of the
// standardised data, its eigen-decomposition, the residual statistics and
// the control limits. Every pass over the m x n sample matrix is blocked so
// the scratch is O(block x n), never O(m x n).
#include "mspcfit/model/pca_model.h"

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>

#include "mspcfit/model/quantiles.h"

namespace mspcfit::model {
namespace {

// Rows per block: large enough for the matrix kernels to run at speed, small
// enough that a block of ~1000 columns stays in the cache hierarchy.
constexpr std::size_t kBlockRows = 256;

using Block = Eigen::MatrixXd;  // column-major: column j of a block is contiguous

// Band factors of the residual limits (fixed constants, 2.58 and not 2.576).
constexpr double kBand95 = 1.96;
constexpr double kBand99 = 2.58;

// Copies rows [first, first + count) of `x` minus `mean` into `block`
// (count x n).
void load_centred(const MatrixView& x, std::size_t first, std::size_t count,
                  const Eigen::VectorXd& mean, Block& block) {
    const std::size_t n = x.cols;
    for (std::size_t i = 0; i < count; ++i) {
        const double* row = x.data + (first + i) * n;
        for (std::size_t j = 0; j < n; ++j) {
            block(Eigen::Index(i), Eigen::Index(j)) = row[j] - mean[Eigen::Index(j)];
        }
    }
}

// Pass one: sums, minima and maxima per column, and the first non-finite
// value in row order. Sums run row after row, as the host's column mean does.
bool column_ranges(const MatrixView& x, FitResult& result) {
    ComponentFit& fit = result.fit;
    const auto n = Eigen::Index(x.cols);
    Eigen::VectorXd sum = Eigen::VectorXd::Zero(n);
    fit.min = Eigen::VectorXd::Constant(n, std::numeric_limits<double>::infinity());
    fit.max = Eigen::VectorXd::Constant(n, -std::numeric_limits<double>::infinity());
    for (std::size_t i = 0; i < x.rows; ++i) {
        const double* row = x.data + i * x.cols;
        for (Eigen::Index j = 0; j < n; ++j) {
            const double v = row[j];
            if (!std::isfinite(v)) {
                result.status = FitStatus::non_finite;
                result.row = i;
                result.column = std::size_t(j);
                return false;
            }
            sum[j] += v;
            fit.min[j] = std::min(fit.min[j], v);
            fit.max[j] = std::max(fit.max[j], v);
        }
    }
    fit.mean = sum / double(x.rows);
    return true;
}

// Pass two: the centred cross-product C = sum (x - mean)^T (x - mean), by a
// rank update per block, and the centred sums of squares per column in row
// order (the host's two-pass standard deviation, value for value).
void centred_products(const MatrixView& x, const Eigen::VectorXd& mean, Eigen::MatrixXd& cross,
                      Eigen::VectorXd& squares) {
    const auto n = Eigen::Index(x.cols);
    cross = Eigen::MatrixXd::Zero(n, n);
    squares = Eigen::VectorXd::Zero(n);
    Block block(Eigen::Index(std::min(kBlockRows, x.rows)), n);
    for (std::size_t first = 0; first < x.rows; first += kBlockRows) {
        const std::size_t count = std::min(kBlockRows, x.rows - first);
        load_centred(x, first, count, mean, block);
        auto b = block.topRows(Eigen::Index(count));
        for (Eigen::Index j = 0; j < n; ++j) {
            double s = squares[j];
            for (Eigen::Index i = 0; i < Eigen::Index(count); ++i) s += b(i, j) * b(i, j);
            squares[j] = s;
        }
        if (n > 0) cross.selfadjointView<Eigen::Lower>().rankUpdate(b.transpose());
    }
}

// The eigenvalues largest first and their unit eigenvectors as columns.
// Equal eigenvalues keep the solver's relative order. Returns false when
// the solver does not converge.
bool ordered_eigen(const Eigen::MatrixXd& cov, ComponentFit& fit) {
    if (cov.size() == 0) {  // no variables: an empty spectrum
        fit.eigenvalues.resize(0);
        fit.eigenvectors.resize(0, 0);
        return true;
    }
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(cov, Eigen::ComputeEigenvectors);
    if (solver.info() != Eigen::Success) return false;
    const Eigen::VectorXd& values = solver.eigenvalues();
    const Eigen::MatrixXd& vectors = solver.eigenvectors();
    std::vector<Eigen::Index> order(std::size_t(values.size()));
    std::iota(order.begin(), order.end(), Eigen::Index(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](Eigen::Index a, Eigen::Index b) { return values[a] > values[b]; });
    const auto n = values.size();
    fit.eigenvalues.resize(n);
    fit.eigenvectors.resize(n, n);
    for (Eigen::Index j = 0; j < n; ++j) {
        fit.eigenvalues[j] = values[order[std::size_t(j)]];
        fit.eigenvectors.col(j) = vectors.col(order[std::size_t(j)]);
    }
    return true;
}

// --- residual statistics -------------------------------------------------

// Per-column accumulators of the residual pass. The signed residuals are
// merged block by block (mean and centred sum of squares per block, then
// the pairwise update of Chan et al.), which keeps the standard deviation
// sound without a second pass over the data.
struct ResidualAccumulator {
    Eigen::VectorXd abs_max, abs_min, abs_sum;
    Eigen::VectorXd mean, m2;  // signed residuals
    double count = 0;

    explicit ResidualAccumulator(Eigen::Index n)
        : abs_max(Eigen::VectorXd::Constant(n, -std::numeric_limits<double>::infinity())),
          abs_min(Eigen::VectorXd::Constant(n, std::numeric_limits<double>::infinity())),
          abs_sum(Eigen::VectorXd::Zero(n)),
          mean(Eigen::VectorXd::Zero(n)),
          m2(Eigen::VectorXd::Zero(n)) {}

    template <typename BlockExpr>
    void add(const BlockExpr& e) {
        const double rows = double(e.rows());
        const double total = count + rows;
        for (Eigen::Index j = 0; j < e.cols(); ++j) {
            double mx = abs_max[j], mn = abs_min[j], sa = abs_sum[j], s = 0;
            for (Eigen::Index i = 0; i < e.rows(); ++i) {
                const double v = e(i, j);
                const double a = std::abs(v);
                mx = std::max(mx, a);
                mn = std::min(mn, a);
                sa += a;
                s += v;
            }
            const double block_mean = s / rows;
            double block_m2 = 0;
            for (Eigen::Index i = 0; i < e.rows(); ++i) {
                const double d = e(i, j) - block_mean;
                block_m2 += d * d;
            }
            const double delta = block_mean - mean[j];
            mean[j] += delta * (rows / total);
            m2[j] += block_m2 + delta * delta * (count * rows / total);
            abs_max[j] = mx;
            abs_min[j] = mn;
            abs_sum[j] = sa;
        }
        count = total;
    }
};

// One blocked pass: Z = (X - mean) / std, (Z P) P^T back in engineering
// units, residual e = x - recon, in the host's order of operations.
ResidualAccumulator residual_pass(const ComponentFit& fit, const MatrixView& x,
                                  const Eigen::MatrixXd& loadings) {
    const auto n = Eigen::Index(x.cols);
    ResidualAccumulator acc(n);
    const Eigen::Index rows = Eigen::Index(std::min(kBlockRows, x.rows));
    Block z(rows, n), rebuilt(rows, n);
    Eigen::MatrixXd scores(rows, loadings.cols());
    for (std::size_t first = 0; first < x.rows; first += kBlockRows) {
        const auto count = Eigen::Index(std::min(kBlockRows, x.rows - first));
        load_centred(x, first, std::size_t(count), fit.mean, z);
        auto zb = z.topRows(count);
        for (Eigen::Index j = 0; j < n; ++j) zb.col(j) /= fit.std[j];
        auto sb = scores.topRows(count);
        auto fb = rebuilt.topRows(count);
        if (loadings.cols() > 0 && n > 0) {
            sb.noalias() = zb * loadings;
            fb.noalias() = sb * loadings.transpose();
        } else {
            fb.setZero();  // nothing kept: every sample rebuilds as the mean
        }
        // e = x - (f * std + mean), reusing z for e.
        for (Eigen::Index j = 0; j < n; ++j) {
            for (Eigen::Index i = 0; i < count; ++i) {
                const double recon = fb(i, j) * fit.std[j] + fit.mean[j];
                zb(i, j) = x(first + std::size_t(i), std::size_t(j)) - recon;
            }
        }
        acc.add(zb);
    }
    return acc;
}

void residual_limits(const ResidualAccumulator& acc, double m, MonitoringModel& model) {
    model.bais_max = acc.abs_max;
    model.bais_min = acc.abs_min;
    model.bais_mean = acc.abs_sum / m;
    const auto n = acc.mean.size();
    model.qcul_95_line.resize(n);
    model.qcul_99_line.resize(n);
    for (Eigen::Index j = 0; j < n; ++j) {
        const double sigma = std::sqrt(acc.m2[j] / m);
        const double mean_abs = model.bais_mean[j];
        const double upper95 = std::abs(kBand95 * sigma + mean_abs);
        const double upper99 = std::abs(kBand99 * sigma + mean_abs);
        const double lower95 = std::abs(kBand95 * sigma - mean_abs);
        const double lower99 = std::abs(kBand99 * sigma - mean_abs);
        // Strictly greater: ties and NaN take the upper band.
        model.qcul_95_line[j] = lower95 > upper95 ? lower95 : upper95;
        model.qcul_99_line[j] = lower99 > upper99 ? lower99 : upper99;
    }
}

// --- control limits ------------------------------------------------------

// Exact integer products where they fit in 64 bits, converted to double
// once; otherwise the same product in doubles.
std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
    if (a == 0 || b == 0) return 0;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if ((a == -1 && b == kMin) || (b == -1 && a == kMin)) return std::nullopt;
    if (a > 0 ? (b > 0 ? a > kMax / b : b < kMin / a) : (b > 0 ? a < kMin / b : a < kMax / b)) {
        return std::nullopt;
    }
    return a * b;
}

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if ((b > 0 && a > kMax - b) || (b < 0 && a < kMin - b)) return std::nullopt;
    return a + b;
}

// a * b * c with integer operands, as a double.
double product3(std::int64_t a, std::int64_t b, std::int64_t c) {
    if (auto ab = checked_mul(a, b)) {
        if (auto abc = checked_mul(*ab, c)) return double(*abc);
    }
    return double(a) * double(b) * double(c);
}

double product2(std::int64_t a, std::int64_t b) {
    if (auto ab = checked_mul(a, b)) return double(*ab);
    return double(a) * double(b);
}

// The degrees of freedom m - k as a double, exact where it fits.
double difference(std::int64_t m, std::int64_t k) {
    if (k != std::numeric_limits<std::int64_t>::min()) {
        if (auto d = checked_add(m, -k)) return double(*d);
    }
    return double(m) - double(k);
}

struct Thetas {
    double t1 = 0, t2 = 0, t3 = 0;
};

Thetas discarded_sums(const Eigen::VectorXd& values, Eigen::Index first) {
    Thetas t;
    for (Eigen::Index j = first; j < values.size(); ++j) t.t1 += values[j];
    for (Eigen::Index j = first; j < values.size(); ++j) t.t2 += std::pow(values[j], 2);
    for (Eigen::Index j = first; j < values.size(); ++j) t.t3 += std::pow(values[j], 3);
    return t;
}

// The Q limit by the Jackson-Mudholkar approximation; h0 enters the first
// term of the base as a plain factor, so a negative h0 makes it negative.
double q_limit(const Thetas& t, double h0, double ca) {
    const double base =
        ((h0 * ca) * std::sqrt(2 * t.t2)) / t.t1 + 1 + ((t.t2 * h0) * (h0 - 1)) / std::pow(t.t1, 2);
    return t.t1 * std::pow(base, 1 / h0);
}

// The T^2 limit k (m - 1)(m + 1) F / (m (m - k)), integer factors first.
double t2_limit(std::int64_t k, std::int64_t m, double f) {
    const double numerator = product3(k, m - 1, m + 1);
    double denominator;
    if (k != std::numeric_limits<std::int64_t>::min()) {
        if (auto d = checked_add(m, -k)) {
            denominator = product2(m, *d);
        } else {
            denominator = double(m) * difference(m, k);
        }
    } else {
        denominator = double(m) * difference(m, k);
    }
    return (numerator * f) / denominator;
}

// The combined-index limit g chi2_p(h) weighing T^2 and Q by their limits.
double combined_limit(double p, double k, double t2, double q, const Thetas& t) {
    const double gfi = (k / std::pow(t2, 2) + t.t2 / std::pow(q, 2)) / (k / t2 + t.t1 / q);
    const double hfi =
        std::pow(k / t2 + t.t1 / q, 2) / (k / std::pow(t2, 2) + t.t2 / std::pow(q, 2));
    return gfi * chi2_quantile(p, hfi);
}

// sqrt(limit) * std / sqrt(m), element by element.
Eigen::VectorXd limit_line(double limit, const Eigen::VectorXd& std_dev, double m) {
    Eigen::VectorXd line(std_dev.size());
    const double root = std::sqrt(limit);
    const double root_m = std::sqrt(m);
    for (Eigen::Index j = 0; j < std_dev.size(); ++j) line[j] = (root * std_dev[j]) / root_m;
    return line;
}

}  // namespace

FitResult fit_components(const MatrixView& x) {
    assert(x.data != nullptr || x.rows == 0 || x.cols == 0);
    FitResult result;
    ComponentFit& fit = result.fit;
    fit.m = x.rows;
    fit.n = x.cols;
    if (!column_ranges(x, result)) return result;
    if (x.rows == 0) {
        result.status = FitStatus::no_rows;
        return result;
    }
    if (x.rows == 1) {
        result.status = FitStatus::single_row;
        return result;
    }

    Eigen::MatrixXd cross;
    Eigen::VectorXd squares;
    centred_products(x, fit.mean, cross, squares);
    fit.std = (squares / double(x.rows)).cwiseSqrt();
    for (Eigen::Index j = 0; j < fit.std.size(); ++j) {
        if (fit.std[j] == 0.0) {
            result.status = FitStatus::constant_column;
            result.column = std::size_t(j);
            return result;
        }
    }

    // covX[a][b] = C[a][b] / (std_a std_b) / (m - 1): the covariance of the
    // standardised columns, whose means are zero.
    const auto n = Eigen::Index(x.cols);
    const double dof = double(x.rows - 1);
    fit.cov.resize(n, n);
    for (Eigen::Index b = 0; b < n; ++b) {
        for (Eigen::Index a = b; a < n; ++a) {
            const double v = cross(a, b) / fit.std[a] / fit.std[b] / dof;
            fit.cov(a, b) = v;
            fit.cov(b, a) = v;
        }
    }
    if (!ordered_eigen(fit.cov, fit)) {
        result.status = FitStatus::no_convergence;
        return result;
    }
    return result;
}

MonitoringModel build_model(const ComponentFit& fit, const MatrixView& x, std::int64_t k) {
    const auto n = std::int64_t(fit.n);
    assert(k <= n);
    assert(x.rows == fit.m && x.cols == fit.n);
    // The kept components follow the host's slicing: a negative k counts
    // from the end.
    const Eigen::Index kept = Eigen::Index(k < 0 ? std::max<std::int64_t>(n + k, 0) : k);

    MonitoringModel model;
    model.kind = x.kind;
    model.train_min = fit.min;
    model.train_max = fit.max;
    model.train_std = fit.std;
    model.train_mean = fit.mean;
    model.cov = fit.cov;
    model.feat_value = fit.eigenvalues;
    model.feat_vec = fit.eigenvectors;
    model.select_vec = fit.eigenvectors.leftCols(kept);

    const ResidualAccumulator acc = residual_pass(fit, x, model.select_vec);
    residual_limits(acc, double(fit.m), model);

    const ControlLimits limits = control_limits(fit.eigenvalues, k, fit.m);
    const double m = double(fit.m);
    model.qcul_95 = limits.qcul_95;
    model.qcul_99 = limits.qcul_99;
    model.t2cul_95 = limits.t2cul_95;
    model.t2cul_99 = limits.t2cul_99;
    model.kesi_95 = limits.kesi_95;
    model.kesi_99 = limits.kesi_99;
    model.t2cul_95_line = limit_line(limits.t2cul_95, model.train_std, m);
    model.t2cul_99_line = limit_line(limits.t2cul_99, model.train_std, m);
    model.kesi_95_line = limit_line(limits.kesi_95, model.train_std, m);
    model.kesi_99_line = limit_line(limits.kesi_99, model.train_std, m);
    return model;
}

ControlLimits control_limits(const Eigen::VectorXd& eigenvalues, std::int64_t k, std::size_t rows) {
    const auto n = std::int64_t(eigenvalues.size());
    // eigenvalues[k:]: a negative k counts from the end, a k past the end
    // leaves nothing.
    const auto first = Eigen::Index(k < 0 ? std::max<std::int64_t>(n + k, 0) : std::min(k, n));
    const auto m = std::int64_t(rows);
    const double kd = double(k);
    const Thetas t = discarded_sums(eigenvalues, first);
    const double h0 = 1 - ((2 * t.t1) * t.t3) / (3 * std::pow(t.t2, 2));

    ControlLimits limits;
    limits.qcul_95 = q_limit(t, h0, normal_quantile(0.95));
    limits.qcul_99 = q_limit(t, h0, normal_quantile(0.99));
    const double dfd = difference(m, k);
    limits.t2cul_95 = t2_limit(k, m, f_quantile(0.95, kd, dfd));
    limits.t2cul_99 = t2_limit(k, m, f_quantile(0.99, kd, dfd));
    limits.kesi_95 = combined_limit(0.95, kd, limits.t2cul_95, limits.qcul_95, t);
    limits.kesi_99 = combined_limit(0.99, kd, limits.t2cul_99, limits.qcul_99, t);
    return limits;
}

}  // namespace mspcfit::model
