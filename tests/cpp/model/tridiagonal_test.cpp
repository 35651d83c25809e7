// The tridiagonal reduction of the wide eigen-decompositions: the tiled,
// threaded form against LAPACK's dsytrd on one thread (the same blocked
// algorithm, so the same T and reflectors up to rounding), T's spectrum
// against Eigen's solver on the matrix itself, and the same bits for every
// thread count.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cstring>
#include <random>

#include "../../../model/src/lapack.h"

namespace mspcfit::model::detail {
namespace {

// A covariance-like matrix: a spread spectrum, some near-equal eigenvalues.
Eigen::MatrixXd symmetric(Eigen::Index n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd raw(n + 7, n);
    for (Eigen::Index i = 0; i < raw.rows(); ++i)
        for (Eigen::Index j = 0; j < n; ++j) raw(i, j) = normal(rng) / double(1 + j % 13);
    return raw.transpose() * raw;
}

struct Reduced {
    Eigen::MatrixXd a;
    Eigen::VectorXd diagonal, off, tau;
};

Reduced tiled(const Eigen::MatrixXd& a, unsigned threads) {
    Reduced r{a, {}, {}, {}};
    EXPECT_TRUE(tridiagonal_tiled(r.a, r.diagonal, r.off, r.tau, threads));
    return r;
}

bool same_bits(const double* x, const double* y, Eigen::Index count) {
    return std::memcmp(x, y, std::size_t(count) * sizeof(double)) == 0;
}

// The lower triangle of the reduced matrix, column by column.
bool same_lower_bits(const Eigen::MatrixXd& x, const Eigen::MatrixXd& y) {
    for (Eigen::Index j = 0; j < x.cols(); ++j)
        if (!same_bits(&x(j, j), &y(j, j), x.rows() - j)) return false;
    return true;
}

class TridiagonalTest : public ::testing::TestWithParam<int> {};

// Orders: one panel and the unblocked rest; two trailing tiles; the
// row-blocked symmetric product with a part-filled last block.
INSTANTIATE_TEST_SUITE_P(Orders, TridiagonalTest, ::testing::Values(64, 300, 777));

TEST_P(TridiagonalTest, MatchesDsytrdUpToRounding) {
    if (!lapack_available()) GTEST_SKIP() << "built without LAPACK";
    const Eigen::Index n = GetParam();
    const Eigen::MatrixXd a = symmetric(n, 11 + unsigned(n));
    Reduced ref{a, {}, {}, {}};
    ASSERT_TRUE(tridiagonal_lapack(ref.a, ref.diagonal, ref.off, ref.tau));
    const Reduced ours = tiled(a, 4);
    const double scale = a.norm(), tol = 1e-12 * double(n) * scale;
    EXPECT_LE((ours.diagonal - ref.diagonal).cwiseAbs().maxCoeff(), tol);
    EXPECT_LE((ours.off.head(n - 1) - ref.off.head(n - 1)).cwiseAbs().maxCoeff(), tol);
    EXPECT_LE((ours.tau.head(n - 1) - ref.tau.head(n - 1)).cwiseAbs().maxCoeff(), 1e-9);
    // the reflectors below the subdiagonal (unit scale)
    double worst = 0;
    for (Eigen::Index j = 0; j + 2 < n; ++j)
        worst = std::max(
            worst,
            (ours.a.col(j).tail(n - j - 2) - ref.a.col(j).tail(n - j - 2)).cwiseAbs().maxCoeff());
    EXPECT_LE(worst, 1e-9);
}

TEST_P(TridiagonalTest, KeepsTheSpectrum) {
    if (!lapack_available()) GTEST_SKIP() << "built without LAPACK";
    const Eigen::Index n = GetParam();
    const Eigen::MatrixXd a = symmetric(n, 5 + unsigned(n));
    const Reduced ours = tiled(a, 3);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> of_a(a, Eigen::EigenvaluesOnly);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> of_t;
    of_t.computeFromTridiagonal(ours.diagonal, ours.off.head(n - 1), Eigen::EigenvaluesOnly);
    ASSERT_EQ(of_t.info(), Eigen::Success);
    const double tol = 1e-12 * double(n) * of_a.eigenvalues().cwiseAbs().maxCoeff();
    EXPECT_LE((of_t.eigenvalues() - of_a.eigenvalues()).cwiseAbs().maxCoeff(), tol);
}

TEST_P(TridiagonalTest, SameBitsForEveryThreadCount) {
    if (!lapack_available()) GTEST_SKIP() << "built without LAPACK";
    const Eigen::Index n = GetParam();
    const Eigen::MatrixXd a = symmetric(n, 3 + unsigned(n));
    const Reduced one = tiled(a, 1);
    for (unsigned threads : {2u, 7u}) {
        const Reduced other = tiled(a, threads);
        EXPECT_TRUE(same_bits(one.diagonal.data(), other.diagonal.data(), n)) << threads;
        EXPECT_TRUE(same_bits(one.off.data(), other.off.data(), n - 1)) << threads;
        EXPECT_TRUE(same_bits(one.tau.data(), other.tau.data(), n - 1)) << threads;
        EXPECT_TRUE(same_lower_bits(one.a, other.a)) << threads;
    }
}

}  // namespace
}  // namespace mspcfit::model::detail
