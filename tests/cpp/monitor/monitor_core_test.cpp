// Applying a model natively: the first infinity in row order, the same bits
// for every thread count, and rows whose statistics are known by
// construction.
#include "monitor_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace mspcmon {
namespace {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Three of the seven directions are kept, which leaves four for the residual that Q measures.
constexpr Eigen::Index kVariables = 7, kKept = 3;

// A model with orthonormal loadings (the Q factor of a random matrix).
ScoringModel model() {
    // The fixed seed gives the same loadings on each call. model_with() repeats these draws in
    // this order to arrive at the same q.
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    Eigen::MatrixXd raw(kVariables, kVariables);
    for (Eigen::Index i = 0; i < raw.size(); ++i) raw(i) = normal(rng);
    const Eigen::MatrixXd q = Eigen::HouseholderQR<Eigen::MatrixXd>(raw).householderQ();
    ScoringModel m;
    m.mean = Eigen::VectorXd::LinSpaced(kVariables, -3.0, 3.0);
    m.std = Eigen::VectorXd::LinSpaced(kVariables, 0.5, 4.0);
    m.loadings = q.leftCols(kKept);
    m.eigenvalues = Eigen::Vector3d(3.0, 2.0, 1.5);
    // cov is built on the same q as the loadings: variances 3, 2 and 1.5 along the kept
    // directions, 0.25 along each of the other four.
    Eigen::VectorXd all = Eigen::VectorXd::Constant(kVariables, 0.25);
    all.head(kKept) = m.eigenvalues;
    m.cov = q * all.asDiagonal() * q.transpose();
    // The limits are set by hand, not derived from the eigenvalues; RowsKnownByConstruction needs
    // the 3.0 for its phi99 of 4/3.
    m.q_limit[level_95] = 2.0;
    m.q_limit[level_99] = 3.0;
    m.t2_limit[level_95] = 8.0;
    m.t2_limit[level_99] = 12.0;
    return m;
}

RowMajor rows(Eigen::Index m, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    RowMajor x(m, kVariables);
    // The linear index follows the storage order, so x fills row by row, and a larger m with the
    // same seed only appends rows.
    for (Eigen::Index i = 0; i < x.size(); ++i) x(i) = 3.0 * normal(rng);
    return x;
}

// Hands over x's own buffer, so x has to outlive the view. A column-major matrix passed here would
// convert to a temporary RowMajor, and a view kept past that statement would dangle.
MatrixView view(const RowMajor& x) {
    return MatrixView{x.data(), std::size_t(x.rows()), std::size_t(x.cols())};
}

// Owns the output buffers, one entry per row. out() gives raw pointers into them, so the Scores
// must stay alive and keep its size while score() writes.
struct Scores {
    std::vector<double> t2, q, phi95, phi99;
    std::vector<std::uint8_t> estimated;
    explicit Scores(std::size_t m) : t2(m), q(m), phi95(m), phi99(m), estimated(m) {}
    ScoreOutput out() {
        return ScoreOutput{t2.data(), q.data(), phi95.data(), phi99.data(), estimated.data()};
    }
};

TEST(MonitorCore, FirstInfinityInRowOrderForEveryThreadCount) {
    RowMajor x = rows(200000, 1);  // many slices
    // With several threads this later infinity may be met before the one in row 20000; the lower
    // row must be reported all the same.
    x(150000, 2) = std::numeric_limits<double>::infinity();
    x(20000, 5) = -std::numeric_limits<double>::infinity();
    // The NaN stands left of the infinity in the same row. It is a gap and no infinity, so the
    // reported column is 5, not 1.
    x(20000, 1) = std::nan("");
    for (unsigned threads : {1u, 4u, 16u}) {
        Scores s(std::size_t(x.rows()));
        const ApplyResult result = score(model(), view(x), s.out(), threads);
        EXPECT_EQ(result.status, ApplyStatus::infinite);
        EXPECT_EQ(result.row, 20000u);
        EXPECT_EQ(result.column, 5u);
        std::vector<double> c(std::size_t(x.size()));
        const ApplyResult rbc =
            contributions(model(), view(x), Index::q, Method::rbc, level_99, c.data(), threads);
        EXPECT_EQ(rbc.row, 20000u);
    }
}

TEST(MonitorCore, SameBitsForEveryThreadCount) {
    RowMajor x = rows(150000, 2);
    // Two rows with gaps, far apart, bring the estimated rows into the comparison. The results are
    // compared with memcmp because == would let 0.0 pass for -0.0 and would fail on equal NaNs.
    x(3, 1) = std::nan("");
    x(100001, 0) = std::nan("");
    Scores one(std::size_t(x.rows()));
    ASSERT_EQ(score(model(), view(x), one.out(), 1).status, ApplyStatus::ok);
    std::vector<double> c1(std::size_t(x.size())), c2(c1.size());
    contributions(model(), view(x), Index::phi, Method::rbc, level_95, c1.data(), 1);
    for (unsigned threads : {3u, 0u}) {
        Scores many(std::size_t(x.rows()));
        score(model(), view(x), many.out(), threads);
        EXPECT_EQ(std::memcmp(one.q.data(), many.q.data(), one.q.size() * sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(one.t2.data(), many.t2.data(), one.t2.size() * sizeof(double)), 0);
        EXPECT_EQ(one.estimated, many.estimated);
        contributions(model(), view(x), Index::phi, Method::rbc, level_95, c2.data(), threads);
        EXPECT_EQ(std::memcmp(c1.data(), c2.data(), c1.size() * sizeof(double)), 0);
    }
}

TEST(MonitorCore, RowsKnownByConstruction) {
    const ScoringModel m = model();
    // Row 0: the mean (all zero). Row 1: t = (1, 2, 0) in the model plane,
    // T2 = 1/3 + 4/2. Row 2: a residual direction of length 2 (Q = 4).
    // Row 3: no value at all.
    const Eigen::Vector3d t(1.0, 2.0, 0.0);
    // Taking the model-plane part out of a unit vector leaves a direction orthogonal to the
    // loadings, hence T2 = 0. Scaling it to length 2 makes Q = 2 * 2 = 4.
    Eigen::VectorXd residual = Eigen::VectorXd::Unit(kVariables, 0);
    residual -= m.loadings * (m.loadings.transpose() * residual);
    residual *= 2.0 / residual.norm();
    const Eigen::VectorXd z_rows[] = {Eigen::VectorXd::Zero(kVariables), m.loadings * t, residual};
    RowMajor x(4, kVariables);
    // Undoes the standardization (z * std + mean), so that scoring gets back the chosen z up to
    // rounding.
    for (int i = 0; i < 3; ++i)
        x.row(i) = (z_rows[i].array() * m.std.array() + m.mean.array()).matrix().transpose();
    x.row(3).setConstant(std::nan(""));
    Scores s(4);
    ASSERT_EQ(score(m, view(x), s.out()).status, ApplyStatus::ok);
    EXPECT_NEAR(s.t2[0], 0.0, 1e-24);
    EXPECT_NEAR(s.q[0], 0.0, 1e-24);
    EXPECT_NEAR(s.t2[1], 1.0 / 3.0 + 2.0, 1e-12);
    EXPECT_NEAR(s.q[1], 0.0, 1e-12);
    EXPECT_NEAR(s.t2[2], 0.0, 1e-12);
    EXPECT_NEAR(s.q[2], 4.0, 1e-12);
    // T2 is zero here, so phi99 is Q over q_limit[level_99] alone: 4 / 3.
    EXPECT_NEAR(s.phi99[2], 4.0 / 3.0, 1e-12);
    EXPECT_TRUE(std::isnan(s.t2[3]) && std::isnan(s.q[3]) && std::isnan(s.phi95[3]));
    // The row without values is still flagged as estimated, although its statistics are NaN.
    EXPECT_EQ(s.estimated, (std::vector<std::uint8_t>{0, 0, 0, 1}));
}

}  // namespace
}  // namespace mspcmon

namespace mspcmon {
namespace {

TEST(MonitorCore, RowsOfAnotherWidthAreRefused) {
    const RowMajor x = RowMajor::Zero(3, kVariables + 1);
    Scores s(3);
    // The -1 marks the buffer: it must still be there after the refusal, so the width has to be
    // checked before q is written.
    s.q.assign(3, -1.0);
    EXPECT_EQ(score(model(), view(x), s.out()).status, ApplyStatus::shape_mismatch);
    EXPECT_EQ(s.q, std::vector<double>(3, -1.0));
    std::vector<double> c(std::size_t(x.size()));
    EXPECT_EQ(contributions(model(), view(x), Index::q, Method::rbc, level_99, c.data()).status,
              ApplyStatus::shape_mismatch);
}

}  // namespace
}  // namespace mspcmon

namespace mspcmon {
namespace {

// The model of model() with its first `k` components (0 to kVariables).
ScoringModel model_with(Eigen::Index k) {
    // Mean, std, limits and cov stay those of model(); only the loadings and eigenvalues are
    // replaced. For k = 0 both are empty.
    ScoringModel m = model();
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    Eigen::MatrixXd raw(kVariables, kVariables);
    for (Eigen::Index i = 0; i < raw.size(); ++i) raw(i) = normal(rng);
    const Eigen::MatrixXd q = Eigen::HouseholderQR<Eigen::MatrixXd>(raw).householderQ();
    m.loadings = q.leftCols(k);
    m.eigenvalues = Eigen::VectorXd::LinSpaced(k, 3.0, 1.0);
    return m;
}

// Rows with gaps for every count of present variables, and none present.
RowMajor rows_with_gaps() {
    // Row i loses its first i values: row 0 is whole, row 3 keeps columns 3 to 6, row 7 has
    // nothing left.
    RowMajor x = rows(kVariables + 1, 11);
    for (Eigen::Index i = 0; i <= kVariables; ++i)
        for (Eigen::Index j = 0; j < i; ++j) x(i, j) = std::nan("");
    return x;
}

// Without components the whole of z is residual: Q is the sum of z * z over the present variables,
// T2 is exactly 0, and each present variable contributes its own z * z.
TEST(MonitorCore, NoComponentsScoreGapRowsFromThePresentVariables) {
    const ScoringModel m = model_with(0);
    const RowMajor x = rows_with_gaps();
    Scores s(std::size_t(x.rows()));
    ASSERT_EQ(score(m, view(x), s.out()).status, ApplyStatus::ok);
    std::vector<double> c(std::size_t(x.size()));
    ASSERT_EQ(contributions(m, view(x), Index::q, Method::rbc, level_99, c.data()).status,
              ApplyStatus::ok);
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        double present = 0;
        for (Eigen::Index j = i; j < kVariables; ++j) {
            const double z = (x(i, j) - m.mean[j]) / m.std[j];
            present += z * z;
            EXPECT_NEAR(c[std::size_t(i * kVariables + j)], z * z, 1e-12 * (1 + z * z));
        }
        // The row with no value must give NaN; the empty sum of 0 would look like a perfect fit.
        if (i == kVariables) {
            EXPECT_TRUE(std::isnan(s.q[std::size_t(i)]) && std::isnan(s.t2[std::size_t(i)]));
        } else {
            EXPECT_EQ(s.t2[std::size_t(i)], 0.0);
            EXPECT_NEAR(s.q[std::size_t(i)], present, 1e-12 * present);
        }
        EXPECT_EQ(s.estimated[std::size_t(i)], i > 0 ? 1 : 0);
    }
}

TEST(MonitorCore, RbcOfADiagonalWithinRoundingIsNaN) {
    // k = n: 1 - |P_j|^2 is rounding alone. With loadings rounding of
    // 0.0005, a residual diagonal below the bound counts as 0 too.
    const RowMajor x = rows(5, 12);
    std::vector<double> c(std::size_t(x.size()));
    ASSERT_EQ(
        contributions(model_with(kVariables), view(x), Index::q, Method::rbc, level_99, c.data())
            .status,
        ApplyStatus::ok);
    // These rows have no gaps, so the NaNs can only come from the vanishing diagonal.
    for (double value : c) EXPECT_TRUE(std::isnan(value));
    ScoringModel m = model_with(kVariables - 1);
    // With six of seven components one residual direction is left. The diagonal holds its squared
    // entries, which add up to 1 but may be tiny for single variables.
    const Eigen::VectorXd diagonal =
        Eigen::VectorXd::Ones(kVariables) - m.loadings.rowwise().squaredNorm();
    m.loadings_rounding = 0.0005;
    ASSERT_EQ(contributions(m, view(x), Index::q, Method::rbc, level_99, c.data()).status,
              ApplyStatus::ok);
    for (Eigen::Index j = 0; j < kVariables; ++j) {
        const bool doubtful = diagonal[j] <= diagonal_tolerance(m, j, 1.0);
        // c[j] lies in row 0; one row is enough, as the diagonal depends on the variable and not
        // on the data.
        EXPECT_EQ(doubtful, std::isnan(c[std::size_t(j)])) << "variable " << j;
        // An error e in each loading shifts |P_j|^2 by up to about 2 * e * sum|P_jk|. A loading of
        // 0.5 that is off by 0.0005 moves its square by about 0.0005.
        EXPECT_GE(diagonal_tolerance(m, j, 1.0), 2 * 0.0005 * m.loadings.row(j).cwiseAbs().sum());
    }
}

}  // namespace
}  // namespace mspcmon
