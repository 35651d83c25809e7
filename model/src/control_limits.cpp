// The control limits of the model from its spectrum: Q (Jackson-Mudholkar),
// T^2 (from F) and the combined index (a scaled chi-square), and the
// per-variable lines drawn from them.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "fit_passes.h"
#include "mspcfit/model/quantiles.h"

namespace mspcfit::model {
namespace {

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

}  // namespace

namespace detail {

// The bound `k` of the host's slices values[:k] and values[k:] over n
// values: a negative k counts from the end, and the result is clamped to
// [0, n], so that every k the host can pass is a valid bound.
Eigen::Index slice_bound(std::int64_t k, std::int64_t n) {
    if (k < 0) return Eigen::Index(std::max<std::int64_t>(n + k, 0));
    return Eigen::Index(std::min(k, n));
}

// sqrt(limit) * std / sqrt(m), element by element.
Eigen::VectorXd limit_line(double limit, const Eigen::VectorXd& std_dev, double m) {
    Eigen::VectorXd line(std_dev.size());
    const double root = std::sqrt(limit);
    const double root_m = std::sqrt(m);
    for (Eigen::Index j = 0; j < std_dev.size(); ++j) line[j] = (root * std_dev[j]) / root_m;
    return line;
}

}  // namespace detail

ControlLimits control_limits(const Eigen::VectorXd& eigenvalues, std::int64_t k, std::size_t rows) {
    const auto n = std::int64_t(eigenvalues.size());
    // eigenvalues[k:]: a k past the end leaves nothing.
    const Eigen::Index first = detail::slice_bound(k, n);
    const auto m = std::int64_t(rows);
    const double kd = double(k);
    const Thetas t = discarded_sums(eigenvalues, first);
    const double h0 = 1 - ((2 * t.t1) * t.t3) / (3 * std::pow(t.t2, 2));

    ControlLimits limits;
    limits.q_limit_95 = q_limit(t, h0, normal_quantile(0.95));
    limits.q_limit_99 = q_limit(t, h0, normal_quantile(0.99));
    const double dfd = difference(m, k);
    limits.t2_limit_95 = t2_limit(k, m, f_quantile(0.95, kd, dfd));
    limits.t2_limit_99 = t2_limit(k, m, f_quantile(0.99, kd, dfd));
    limits.combined_limit_95 = combined_limit(0.95, kd, limits.t2_limit_95, limits.q_limit_95, t);
    limits.combined_limit_99 = combined_limit(0.99, kd, limits.t2_limit_99, limits.q_limit_99, t);
    return limits;
}

}  // namespace mspcfit::model
