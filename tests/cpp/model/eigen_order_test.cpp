// The eigen-decomposition as the document shows it: eigenvalues largest
// first, each eigenvector's largest component positive, equal eigenvalues
// in the order of the columns; the same on both sides of the order from
// which LAPACK takes over from Eigen's solver.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cstdint>
#include <random>
#include <vector>

#include "mspcfit/model/pca_model.h"

namespace mspcfit::model {
namespace {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

MatrixView view(const RowMajor& x) {
    return MatrixView{x.data(), std::size_t(x.rows()), std::size_t(x.cols())};
}

RowMajor correlated(Eigen::Index m, Eigen::Index n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd raw(m, n), mixing(n, n);
    for (Eigen::Index i = 0; i < m; ++i)
        for (Eigen::Index j = 0; j < n; ++j) raw(i, j) = normal(rng);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j) mixing(i, j) = normal(rng) / double(1 + i);
    return raw * mixing;
}

bool odd_bits(std::uint64_t v) {
    bool odd = false;
    for (; v != 0; v &= v - 1) odd = !odd;
    return odd;
}

// Sylvester's Hadamard matrix of order 2^p without its constant first
// column: centred, orthogonal columns of equal length, so that the
// covariance is exactly m / (m - 1) times the identity.
RowMajor hadamard_columns(int p, Eigen::Index n) {
    const Eigen::Index m = Eigen::Index(1) << p;
    RowMajor x(m, n);
    for (Eigen::Index i = 0; i < m; ++i)
        for (Eigen::Index j = 0; j < n; ++j)
            x(i, j) = odd_bits(std::uint64_t(i & (j + 1))) ? -1.0 : 1.0;
    return x;
}

class Sizes : public ::testing::TestWithParam<Eigen::Index> {};

// Decreasing eigenvalues, unit eigenvectors with C v = lambda v (against the
// covariance itself), the largest component of each positive; the spectrum
// agrees with Eigen's solver on the same covariance.
TEST_P(Sizes, EigenpairsAreOrderedSignedAndTrue) {
    const Eigen::Index n = GetParam();
    const RowMajor x = correlated(4 * n + 10, n, unsigned(n));
    const FitResult r = fit_components(view(x));
    ASSERT_EQ(r.status, FitStatus::ok);
    const ComponentFit& f = r.fit;
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> reference(f.cov);
    const double scale = f.eigenvalues[0];
    for (Eigen::Index j = 0; j < n; ++j) {
        if (j > 0) {
            EXPECT_GE(f.eigenvalues[j - 1], f.eigenvalues[j]);
        }
        EXPECT_NEAR(f.eigenvalues[j], reference.eigenvalues()[n - 1 - j], 1e-12 * scale);
        const Eigen::VectorXd v = f.eigenvectors.col(j);
        EXPECT_NEAR(v.norm(), 1.0, 1e-12);
        EXPECT_LE((f.cov * v - f.eigenvalues[j] * v).norm(), 1e-11 * scale) << "pair " << j;
        Eigen::Index largest = 0;
        v.cwiseAbs().maxCoeff(&largest);
        EXPECT_GT(v[largest], 0.0) << "eigenvector " << j;
    }
    // orthonormal columns
    const Eigen::MatrixXd gram = f.eigenvectors.transpose() * f.eigenvectors;
    EXPECT_LE((gram - Eigen::MatrixXd::Identity(n, n)).cwiseAbs().maxCoeff(), 1e-11);
}

INSTANTIATE_TEST_SUITE_P(Table, Sizes, ::testing::Values(2, 5, 63, 64, 65, 200, 700));

// All eigenvalues equal: the eigenvectors are the unit vectors in the
// order of the columns, on both sides of the solver switch.
TEST_P(Sizes, EqualEigenvaluesKeepTheColumnOrder) {
    const Eigen::Index n = std::min<Eigen::Index>(GetParam(), 255);
    const RowMajor x = hadamard_columns(8, n);
    const FitResult r = fit_components(view(x));
    ASSERT_EQ(r.status, FitStatus::ok);
    for (Eigen::Index j = 0; j < n; ++j) EXPECT_DOUBLE_EQ(r.fit.eigenvalues[j], 256.0 / 255.0);
    EXPECT_LE((r.fit.eigenvectors - Eigen::MatrixXd::Identity(n, n)).cwiseAbs().maxCoeff(), 1e-12);
}

// Two equal components: the first of two components of equal magnitude is
// positive, also where rounding makes the second a little larger.
TEST(Signs, TheFirstOfEqualComponentsIsPositive) {
    const std::vector<double> worked = {1, 1, 2, 3, 3, 2};
    const FitResult r = fit_components(MatrixView{worked.data(), 3, 2});
    ASSERT_EQ(r.status, FitStatus::ok);
    const double h = std::sqrt(0.5);
    EXPECT_NEAR(r.fit.eigenvectors(0, 0), h, 1e-14);
    EXPECT_NEAR(r.fit.eigenvectors(1, 0), h, 1e-14);
    EXPECT_NEAR(r.fit.eigenvectors(0, 1), h, 1e-14);
    EXPECT_NEAR(r.fit.eigenvectors(1, 1), -h, 1e-14);
}

}  // namespace
}  // namespace mspcfit::model
