// The symmetric tridiagonal eigenproblem by divide and conquer and the whole
// LAPACK eigen-decomposition built on it: the defining properties of an
// eigen-decomposition (T V = V diag(w), V^T V = I, to a few n eps ||T||),
// the eigenvalues against Eigen's solver on the same matrix, on matrices
// that make the merges deflate (clusters, exact repeats, splits, Wilkinson's
// matrices, a tiny glue between copies) and on sizes around the leaves and
// the cuts of the tree; the order of equal eigenvalues; the same bits for
// every thread count.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "../../../model/src/lapack.h"
#include "sample_matrices.h"

namespace mspcfit::model::detail {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

struct Tridiagonal {
    Eigen::VectorXd d, e;  // e: n - 1 values
};

Eigen::MatrixXd dense(const Tridiagonal& t) {
    const Eigen::Index n = t.d.size();
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n, n);
    for (Eigen::Index i = 0; i < n; ++i) {
        a(i, i) = t.d[i];
        if (i + 1 < n) a(i + 1, i) = a(i, i + 1) = t.e[i];
    }
    return a;
}

Tridiagonal random_tridiagonal(Eigen::Index n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Tridiagonal t{Eigen::VectorXd(n), Eigen::VectorXd(std::max<Eigen::Index>(n - 1, 0))};
    for (Eigen::Index i = 0; i < n; ++i) t.d[i] = normal(rng);
    for (Eigen::Index i = 0; i + 1 < n; ++i) t.e[i] = normal(rng);
    return t;
}

// Wilkinson's W(n): d_i = |(n - 1) / 2 - i|, e = 1; its eigenvalues come in
// pairs that agree to many digits.
Tridiagonal wilkinson(Eigen::Index n) {
    Tridiagonal t{Eigen::VectorXd(n), Eigen::VectorXd::Ones(n - 1)};
    for (Eigen::Index i = 0; i < n; ++i) t.d[i] = std::abs(double(n - 1) / 2 - double(i));
    return t;
}

// `copies` copies of `t` joined by off-diagonals `glue`: 0 splits them
// (exactly repeated eigenvalues), a tiny glue keeps them one block with
// clusters that deflate at the merges.
Tridiagonal glued(const Tridiagonal& t, int copies, double glue) {
    const Eigen::Index m = t.d.size(), n = m * copies;
    Tridiagonal g{Eigen::VectorXd(n), Eigen::VectorXd(n - 1)};
    for (int c = 0; c < copies; ++c) {
        g.d.segment(c * m, m) = t.d;
        g.e.segment(c * m, m - 1) = t.e;
        if (c + 1 < copies) g.e[c * m + m - 1] = glue;
    }
    return g;
}

// The symmetric A = Q diag(lambda) Q^T with a random orthogonal Q.
Eigen::MatrixXd with_spectrum(const Eigen::VectorXd& lambda, unsigned seed) {
    const Eigen::Index n = lambda.size();
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd g(n, n);
    for (Eigen::Index i = 0; i < g.size(); ++i) g(i) = normal(rng);
    const Eigen::MatrixXd q = Eigen::HouseholderQR<Eigen::MatrixXd>(g).householderQ();
    Eigen::MatrixXd a = q * lambda.asDiagonal() * q.transpose();
    return (a + a.transpose()) / 2;
}

// The correlation matrix of a few factors plus noise: a few large
// eigenvalues and a cluster of small ones, as the fits see them.
Eigen::MatrixXd factors_and_noise(Eigen::Index n, Eigen::Index factors, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    const Eigen::Index m = 3 * n;
    Eigen::MatrixXd latent(m, factors), mixing(factors, n), x(m, n);
    for (Eigen::Index i = 0; i < latent.size(); ++i) latent(i) = normal(rng);
    for (Eigen::Index i = 0; i < mixing.size(); ++i) mixing(i) = normal(rng);
    for (Eigen::Index i = 0; i < x.size(); ++i) x(i) = 0.3 * normal(rng);
    x += latent * mixing;
    x = x.rowwise() - x.colwise().mean();
    const Eigen::VectorXd scale = x.colwise().norm().cwiseInverse().transpose();
    x = x * scale.asDiagonal();
    return x.transpose() * x;
}

// T by the reduction of a symmetric matrix (dsytrd).
Tridiagonal reduced(const Eigen::MatrixXd& a) {
    Eigen::MatrixXd copy = a;
    Eigen::VectorXd d, e, tau;
    EXPECT_TRUE(tridiagonal_lapack(copy, d, e, tau));
    return Tridiagonal{d, e.head(a.rows() - 1)};
}

struct Solved {
    bool ok = false;
    Eigen::VectorXd values;
    Eigen::MatrixXd vectors;
};

Solved solve(const Tridiagonal& t, unsigned threads) {
    Solved s;
    s.values = t.d;
    Eigen::VectorXd off(t.d.size());
    off.head(t.e.size()) = t.e;
    if (off.size() > t.e.size()) off[off.size() - 1] = 0;
    s.ok = tridiagonal_eigen(s.values, off, s.vectors, threads);
    return s;
}

using test_data::same_bits;

// The properties of an eigen-decomposition of `a` and its eigenvalues
// against Eigen's.
void expect_decomposition(const Eigen::MatrixXd& a, const Eigen::VectorXd& reference,
                          const Eigen::VectorXd& values, const Eigen::MatrixXd& vectors) {
    const Eigen::Index n = a.rows();
    ASSERT_EQ(values.size(), n);
    ASSERT_EQ(vectors.rows(), n);
    ASSERT_EQ(vectors.cols(), n);
    const double norm = std::max(a.norm(), std::numeric_limits<double>::min());
    const double tol = 8 * double(n) * kEps;
    for (Eigen::Index j = 1; j < n; ++j) EXPECT_LE(values[j - 1], values[j]) << j;
    EXPECT_LE((a * vectors - vectors * values.asDiagonal()).norm(), tol * norm);
    EXPECT_LE((vectors.transpose() * vectors - Eigen::MatrixXd::Identity(n, n)).norm(), tol);
    EXPECT_LE((values - reference).cwiseAbs().maxCoeff(), tol * norm);
}

struct TridiagonalCase {
    std::string name;
    std::function<Tridiagonal()> make;
};

std::ostream& operator<<(std::ostream& out, const TridiagonalCase& c) { return out << c.name; }

class TridiagonalCases : public ::testing::TestWithParam<TridiagonalCase> {};

TEST_P(TridiagonalCases, AreEigenDecompositions) {
    if (!lapack_available()) GTEST_SKIP() << "built without LAPACK";
    const Tridiagonal t = GetParam().make();
    const Solved s = solve(t, 4);
    ASSERT_TRUE(s.ok);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> reference;
    reference.computeFromTridiagonal(t.d, t.e, Eigen::EigenvaluesOnly);
    ASSERT_EQ(reference.info(), Eigen::Success);
    expect_decomposition(dense(t), reference.eigenvalues(), s.values, s.vectors);
}

TEST_P(TridiagonalCases, GiveTheBitsOfOneThreadOnAnyNumber) {
    if (!lapack_available()) GTEST_SKIP() << "built without LAPACK";
    const Tridiagonal t = GetParam().make();
    const Solved one = solve(t, 1);
    ASSERT_TRUE(one.ok);
    for (unsigned threads : {2u, 3u, 7u, 15u}) {
        const Solved many = solve(t, threads);
        ASSERT_TRUE(many.ok);
        EXPECT_TRUE(same_bits(one.values, many.values)) << threads;
        EXPECT_TRUE(same_bits(one.vectors, many.vectors)) << threads;
    }
}

Eigen::VectorXd clustered_spectrum(Eigen::Index n) {
    // three exactly repeated values and a spread tail
    Eigen::VectorXd lambda(n);
    for (Eigen::Index i = 0; i < n; ++i) lambda[i] = i < n / 2 ? 1.0 : i < 3 * n / 4 ? 2.0 : 5.0;
    for (Eigen::Index i = 0; i < n / 10; ++i) lambda[i] = 10.0 + double(i);
    return lambda;
}

// Leaves hold at most 128 rows; a block of 129 is two leaves and one merge,
// 257 three levels with leaves of 64 and 65.
INSTANTIATE_TEST_SUITE_P(
    Table, TridiagonalCases,
    ::testing::Values(
        TridiagonalCase{"n1", [] { return random_tridiagonal(1, 1); }},
        TridiagonalCase{"n2", [] { return random_tridiagonal(2, 2); }},
        TridiagonalCase{"n3", [] { return random_tridiagonal(3, 3); }},
        TridiagonalCase{"n127", [] { return random_tridiagonal(127, 4); }},
        TridiagonalCase{"n128", [] { return random_tridiagonal(128, 5); }},
        TridiagonalCase{"n129", [] { return random_tridiagonal(129, 6); }},
        TridiagonalCase{"n256", [] { return random_tridiagonal(256, 7); }},
        TridiagonalCase{"n257", [] { return random_tridiagonal(257, 8); }},
        TridiagonalCase{"n1000", [] { return random_tridiagonal(1000, 9); }},
        TridiagonalCase{"factors_and_noise", [] { return reduced(factors_and_noise(600, 12, 3)); }},
        TridiagonalCase{"repeated",
                        [] { return reduced(with_spectrum(clustered_spectrum(400), 4)); }},
        TridiagonalCase{"diagonal",
                        [] {
                            Tridiagonal t = random_tridiagonal(300, 10);
                            t.e.setZero();
                            return t;
                        }},
        TridiagonalCase{"splits",
                        [] {
                            // blocks of 50, 200, 1, 129 and 20 rows
                            Tridiagonal t = random_tridiagonal(400, 11);
                            for (int cut : {49, 249, 250, 379}) t.e[cut] = 0;
                            return t;
                        }},
        TridiagonalCase{"wilkinson_301", [] { return wilkinson(301); }},
        TridiagonalCase{"glued_wilkinson", [] { return glued(wilkinson(21), 20, 1e-10); }},
        TridiagonalCase{"split_copies", [] { return glued(random_tridiagonal(150, 12), 3, 0.0); }},
        TridiagonalCase{"zero",
                        [] {
                            Tridiagonal t = random_tridiagonal(200, 13);
                            t.d.setZero();
                            t.e.setZero();
                            return t;
                        }},
        TridiagonalCase{"scaled_up",
                        [] {
                            Tridiagonal t = random_tridiagonal(300, 14);
                            t.d *= 1e150;
                            t.e *= 1e150;
                            return t;
                        }}),
    [](const ::testing::TestParamInfo<TridiagonalCase>& info) { return info.param.name; });

// A diagonal T: the eigenvalues are its entries in increasing order, equal
// ones in the order of their rows, and the eigenvectors the unit vectors in
// that order (worked by hand: a stable sort of the entries).
TEST(TridiagonalOrder, EqualEigenvaluesKeepTheOrderOfTheirRows) {
    if (!lapack_available()) GTEST_SKIP() << "built without LAPACK";
    const std::vector<double> entries = {3, 1, 3, 2, 1, 3, 2, 1};
    Tridiagonal t{Eigen::VectorXd(8), Eigen::VectorXd::Zero(7)};
    for (int i = 0; i < 8; ++i) t.d[i] = entries[std::size_t(i)];
    const Solved s = solve(t, 3);
    ASSERT_TRUE(s.ok);
    const std::vector<int> rows = {1, 4, 7, 3, 6, 0, 2, 5};
    for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(s.values[j], entries[std::size_t(rows[std::size_t(j)])]) << j;
        EXPECT_EQ(s.vectors.col(j), Eigen::VectorXd::Unit(8, rows[std::size_t(j)])) << j;
    }
}

// Copies of one block split apart: each eigenvalue appears once per copy
// with the same bits, and the copies' vectors follow in the order of the
// copies (the first of equal eigenvalues lives on the first block).
TEST(TridiagonalOrder, EqualEigenvaluesOfSplitBlocksFollowTheBlocks) {
    if (!lapack_available()) GTEST_SKIP() << "built without LAPACK";
    const Eigen::Index m = 140;
    const Solved s = solve(glued(random_tridiagonal(m, 21), 2, 0.0), 5);
    ASSERT_TRUE(s.ok);
    for (Eigen::Index j = 0; j < 2 * m; j += 2) {
        EXPECT_EQ(s.values[j], s.values[j + 1]) << j;
        EXPECT_EQ(s.vectors.col(j).tail(m).norm(), 0.0) << j;
        EXPECT_EQ(s.vectors.col(j + 1).head(m).norm(), 0.0) << j;
    }
}

TEST(Tridiagonal, RefusesAnEmptyMatrix) {
    Eigen::VectorXd d, e;
    Eigen::MatrixXd v;
    EXPECT_FALSE(tridiagonal_eigen(d, e, v, 1));
}

// The whole decomposition of a symmetric matrix (reduction, divide and
// conquer, back-transformation).
struct DenseCase {
    std::string name;
    std::function<Eigen::MatrixXd()> make;
};

std::ostream& operator<<(std::ostream& out, const DenseCase& c) { return out << c.name; }

class DenseCases : public ::testing::TestWithParam<DenseCase> {};

TEST_P(DenseCases, AreEigenDecompositions) {
    if (!lapack_available()) GTEST_SKIP() << "built without LAPACK";
    const Eigen::MatrixXd a = GetParam().make();
    Eigen::VectorXd values;
    Eigen::MatrixXd vectors;
    ASSERT_TRUE(lapack_symmetric_eigen(a, values, vectors, 4));
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> reference(a, Eigen::EigenvaluesOnly);
    expect_decomposition(a, reference.eigenvalues(), values, vectors);
}

TEST_P(DenseCases, GiveTheBitsOfOneThreadOnAnyNumber) {
    if (!lapack_available()) GTEST_SKIP() << "built without LAPACK";
    const Eigen::MatrixXd a = GetParam().make();
    Eigen::VectorXd values_one;
    Eigen::MatrixXd vectors_one;
    ASSERT_TRUE(lapack_symmetric_eigen(a, values_one, vectors_one, 1));
    for (unsigned threads : {2u, 3u, 7u, 15u}) {
        Eigen::VectorXd values;
        Eigen::MatrixXd vectors;
        ASSERT_TRUE(lapack_symmetric_eigen(a, values, vectors, threads));
        EXPECT_TRUE(same_bits(values_one, values)) << threads;
        EXPECT_TRUE(same_bits(vectors_one, vectors)) << threads;
    }
}

// 1100: the threaded reduction; 65 and 97: one and a part block of the
// back-transformation's reflectors and columns.
INSTANTIATE_TEST_SUITE_P(
    Table, DenseCases,
    ::testing::Values(
        DenseCase{"n1", [] { return Eigen::MatrixXd::Constant(1, 1, 2.5); }},
        DenseCase{"n2", [] { return with_spectrum(Eigen::Vector2d(1.0, 3.0), 1); }},
        DenseCase{"n3", [] { return with_spectrum(Eigen::Vector3d(-1.0, 0.5, 4.0), 2); }},
        DenseCase{"n65", [] { return factors_and_noise(65, 4, 5); }},
        DenseCase{"n97_repeated", [] { return with_spectrum(clustered_spectrum(97), 6); }},
        DenseCase{"factors_and_noise", [] { return factors_and_noise(500, 10, 7); }},
        DenseCase{"repeated", [] { return with_spectrum(clustered_spectrum(300), 8); }},
        DenseCase{"n1100", [] { return factors_and_noise(1100, 20, 9); }}),
    [](const ::testing::TestParamInfo<DenseCase>& info) { return info.param.name; });

}  // namespace
}  // namespace mspcfit::model::detail
