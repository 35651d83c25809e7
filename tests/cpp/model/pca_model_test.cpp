#include "mspcfit/model/pca_model.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "case_names.h"
#include "sample_matrices.h"

namespace mspcfit::model {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The worked case: three samples of two variables.
const std::vector<double> kWorked = {1, 1, 2, 3, 3, 2};

MatrixView view(const std::vector<double>& values, std::size_t cols,
                ElementKind kind = ElementKind::floating) {
    return MatrixView{values.data(), values.size() / cols, cols, kind};
}

MonitoringModel worked_model(std::int64_t k) {
    const MatrixView x = view(kWorked, 2);
    FitResult fit = fit_components(x);
    EXPECT_EQ(fit.status, FitStatus::ok);
    return build_model(fit.fit, x, k);
}

void expect_all(const Eigen::VectorXd& v, double want, double tol) {
    for (Eigen::Index j = 0; j < v.size(); ++j) EXPECT_NEAR(v[j], want, tol) << "element " << j;
}

void expect_all_nan(const Eigen::VectorXd& v) {
    for (Eigen::Index j = 0; j < v.size(); ++j) EXPECT_TRUE(std::isnan(v[j])) << "element " << j;
}

TEST(WorkedCase, Fit) {
    const FitResult r = fit_components(view(kWorked, 2));
    ASSERT_EQ(r.status, FitStatus::ok);
    const ComponentFit& f = r.fit;
    EXPECT_EQ(f.m, 3u);
    EXPECT_EQ(f.n, 2u);
    expect_all(f.mean, 2.0, 1e-15);
    expect_all(f.std, std::sqrt(2.0 / 3.0), 1e-15);
    expect_all(f.min, 1.0, 0);
    expect_all(f.max, 3.0, 0);
    EXPECT_NEAR(f.cov(0, 0), 1.5, 1e-14);
    EXPECT_NEAR(f.cov(1, 1), 1.5, 1e-14);
    EXPECT_NEAR(f.cov(0, 1), 0.75, 1e-14);
    EXPECT_NEAR(f.cov(1, 0), 0.75, 1e-14);
    EXPECT_NEAR(f.eigenvalues[0], 2.25, 1e-14);
    EXPECT_NEAR(f.eigenvalues[1], 0.75, 1e-14);
    const double h = std::sqrt(0.5);
    EXPECT_NEAR(std::abs(f.eigenvectors(0, 0)), h, 1e-14);
    EXPECT_NEAR(f.eigenvectors(0, 0), f.eigenvectors(1, 0), 1e-14);
    EXPECT_NEAR(f.eigenvectors(0, 1), -f.eigenvectors(1, 1), 1e-14);
    EXPECT_NEAR(f.eigenvectors.col(1).norm(), 1.0, 1e-15);
}

TEST(Contract, ViewsThatBreakThePreconditionsAreRefused) {
    // No data behind a shape, and a model asked of another matrix than the
    // fitted one: the caller's errors, reported instead of read past.
    EXPECT_THROW(fit_components(MatrixView{nullptr, 3, 2, ElementKind::floating}),
                 std::invalid_argument);
    const FitResult fit = fit_components(view(kWorked, 2));
    ASSERT_EQ(fit.status, FitStatus::ok);
    const std::vector<double> other = {1, 1, 2, 3};
    EXPECT_THROW(build_model(fit.fit, view(other, 2), 1), std::invalid_argument);
    EXPECT_EQ(fit_components(MatrixView{nullptr, 0, 2, ElementKind::floating}).status,
              FitStatus::no_rows);
}

TEST(WorkedCase, ResidualStatistics) {
    const MonitoringModel md = worked_model(1);
    expect_all(md.bias_max, 0.5, 1e-14);
    expect_all(md.bias_min, 0.0, 1e-14);
    expect_all(md.bias_mean, 1.0 / 3.0, 1e-14);
    // sigma_e = sqrt(1/6); band = |1.96 sigma + 1/3|.
    const double sigma = std::sqrt(1.0 / 6.0);
    expect_all(md.q_limit_95_line, 1.96 * sigma + 1.0 / 3.0, 1e-14);
    expect_all(md.q_limit_99_line, 2.58 * sigma + 1.0 / 3.0, 1e-14);
    expect_all(md.q_limit_95_line, 1.133500, 1e-6);
    expect_all(md.q_limit_99_line, 1.386614, 1e-6);
    EXPECT_EQ(md.loadings.rows(), 2);
    EXPECT_EQ(md.loadings.cols(), 1);
}

TEST(WorkedCase, ControlLimits) {
    const MonitoringModel md = worked_model(1);
    // scipy/numpy evaluation of the limit formulas at featValue = (2.25, 0.75).
    EXPECT_NEAR(md.q_limit_95, 2.8100728820879737, 1e-12);
    EXPECT_NEAR(md.q_limit_99, 4.939329822695065, 1e-12);
    EXPECT_NEAR(md.t2_limit_95, 24.683760683760664, 1e-11);
    EXPECT_NEAR(md.t2_limit_99, 131.3366834170853, 1e-10);
    EXPECT_NEAR(md.combined_limit_95, 1.0756711996995103, 1e-12);
    EXPECT_NEAR(md.combined_limit_99, 1.0045369388434167, 1e-12);
    expect_all(md.t2_limit_95_line, 2.342067, 1e-6);
    expect_all(md.t2_limit_99_line, 5.402400, 1e-6);
    expect_all(md.combined_limit_95_line, 0.488915, 1e-6);
    expect_all(md.combined_limit_99_line, 0.472473, 1e-6);
    // The line is sqrt(limit) * std / sqrt(m).
    expect_all(md.t2_limit_95_line,
               std::sqrt(24.683760683760664) * std::sqrt(2.0 / 3.0) / std::sqrt(3.0), 1e-13);
}

TEST(WorkedCase, AllComponentsKept) {
    const MonitoringModel md = worked_model(2);
    expect_all(md.bias_max, 0.0, 1e-14);
    expect_all(md.q_limit_95_line, 0.0, 1e-13);
    EXPECT_TRUE(std::isnan(md.q_limit_95));
    EXPECT_TRUE(std::isnan(md.q_limit_99));
    EXPECT_TRUE(std::isnan(md.combined_limit_95));
    EXPECT_TRUE(std::isnan(md.combined_limit_99));
    expect_all_nan(md.combined_limit_95_line);
    expect_all_nan(md.combined_limit_99_line);
    // m = 3 > n = 2: the T^2 limits stay finite (scipy: 1063.9999999999984).
    EXPECT_NEAR(md.t2_limit_95, 1064.0, 1e-9);
    EXPECT_NEAR(md.t2_limit_99, 26664.0, 1e-7);
}

TEST(WorkedCase, NoComponentKept) {
    const MonitoringModel md = worked_model(0);
    EXPECT_EQ(md.loadings.cols(), 0);
    // Residual = column minus mean: |e| = (1, 0, 1), mean 2/3, sigma_e = std.
    expect_all(md.bias_max, 1.0, 1e-14);
    expect_all(md.bias_mean, 2.0 / 3.0, 1e-14);
    expect_all(md.q_limit_95_line, 1.96 * std::sqrt(2.0 / 3.0) + 2.0 / 3.0, 1e-14);
    EXPECT_NEAR(md.q_limit_95, 9.741380152160778, 1e-12);
    EXPECT_NEAR(md.q_limit_99, 16.52316237413099, 1e-11);
    for (double v : {md.t2_limit_95, md.t2_limit_99, md.combined_limit_95, md.combined_limit_99})
        EXPECT_TRUE(std::isnan(v));
    expect_all_nan(md.t2_limit_95_line);
    expect_all_nan(md.combined_limit_99_line);
}

TEST(WorkedCase, NegativeKCountsFromTheEnd) {
    const MonitoringModel md = worked_model(-1);
    EXPECT_EQ(md.loadings.cols(), 1);
    EXPECT_NEAR(md.q_limit_95, 2.8100728820879737, 1e-12);
    EXPECT_TRUE(std::isnan(md.t2_limit_95));  // numerator degrees of freedom -1
    EXPECT_EQ(worked_model(-5).loadings.cols(), 0);
}

// A k beyond the columns, or far below them, keeps what the host's slice
// featVec[:, :k] keeps; the degrees of freedom still use k itself.
struct KeptCase {
    std::int64_t k;
    Eigen::Index kept;
};

class KeptColumns : public ::testing::TestWithParam<KeptCase> {};

TEST_P(KeptColumns, FollowSlicing) {
    const KeptCase& c = GetParam();
    const MonitoringModel md = worked_model(c.k);
    ASSERT_EQ(md.loadings.rows(), 2);
    ASSERT_EQ(md.loadings.cols(), c.kept);
    const MonitoringModel same = worked_model(c.kept);
    EXPECT_TRUE(md.loadings == same.loadings);
    // Kept columns equal those of k = kept: the same residual statistics.
    EXPECT_TRUE(md.bias_max == same.bias_max);
    EXPECT_TRUE(md.q_limit_95_line == same.q_limit_95_line);
}

INSTANTIATE_TEST_SUITE_P(Bounds, KeptColumns,
                         ::testing::Values(KeptCase{3, 2}, KeptCase{100000000, 2},
                                           KeptCase{std::numeric_limits<std::int64_t>::max(), 2},
                                           KeptCase{-1, 1}, KeptCase{-2, 0}, KeptCase{-3, 0},
                                           KeptCase{std::numeric_limits<std::int64_t>::min(), 0}),
                         case_names::named_by([](const KeptCase& c) {
                             return case_names::label("k", c.k);
                         }));

TEST(KeptColumns, KBeyondTheColumnsStillEntersTheDegreesOfFreedom) {
    // k = 3 on three samples of two variables: F(3, 0) is undefined, so the
    // T^2 limits are NaN where k = 2 gives finite ones.
    const MonitoringModel md = worked_model(3);
    EXPECT_TRUE(std::isnan(md.t2_limit_95));
    EXPECT_TRUE(std::isnan(md.t2_limit_99));
    EXPECT_TRUE(std::isfinite(worked_model(2).t2_limit_95));
}

// --- control limits over chosen spectra -------------------------------------

struct LimitCase {
    const char* name;
    std::vector<double> eigenvalues;
    std::int64_t k;
    std::size_t m;
    ControlLimits want;  // scipy/numpy evaluation of the same formulas; NaN where NaN
};

class LimitTable : public ::testing::TestWithParam<LimitCase> {};

void expect_limit(const char* what, double got, double want) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what << " = " << got;
    } else {
        EXPECT_NEAR(got, want, 1e-10 * std::abs(want)) << what;
    }
}

TEST_P(LimitTable, MatchesReference) {
    const LimitCase& c = GetParam();
    const Eigen::VectorXd values =
        Eigen::Map<const Eigen::VectorXd>(c.eigenvalues.data(), Eigen::Index(c.eigenvalues.size()));
    const ControlLimits got = control_limits(values, c.k, c.m);
    expect_limit("QCUL_95", got.q_limit_95, c.want.q_limit_95);
    expect_limit("QCUL_99", got.q_limit_99, c.want.q_limit_99);
    expect_limit("T2CUL_95", got.t2_limit_95, c.want.t2_limit_95);
    expect_limit("T2CUL_99", got.t2_limit_99, c.want.t2_limit_99);
    expect_limit("Kesi_95", got.combined_limit_95, c.want.combined_limit_95);
    expect_limit("Kesi_99", got.combined_limit_99, c.want.combined_limit_99);
}

const std::vector<double> kTail = {3.0, 1.0, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1};

INSTANTIATE_TEST_SUITE_P(
    Spectra, LimitTable,
    ::testing::Values(
        LimitCase{"worked",
                  {2.25, 0.75},
                  1,
                  3,
                  {2.8100728820879737, 4.939329822695065, 24.683760683760664, 131.3366834170853,
                   1.0756711996995103, 1.0045369388434167}},
        LimitCase{
            "fewer_rows_than_components", {2.25, 0.75}, 2, 2, {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}},
        LimitCase{"zero_discarded_eigenvalue",
                  {2.25, 0.0},
                  1,
                  3,
                  {kNaN, kNaN, 24.683760683760664, 131.3366834170853, kNaN, kNaN}},
        // 2 theta1 theta3 > 3 theta2^2: h0 = -0.1129..., B still positive.
        LimitCase{"negative_h0",
                  kTail,
                  1,
                  50,
                  {5.246799030581448, 9.392691415836191, 4.119160486356699, 7.325785432591087,
                   1.4874741697326737, 1.1694076417261634}},
        LimitCase{"long_tail",
                  kTail,
                  2,
                  50,
                  {1.82917820650305, 2.323935121786794, 6.644689677071098, 10.572152378256844,
                   1.5694774902840558, 1.4124047956296408}},
        LimitCase{"four_values",
                  {4.0, 2.0, 1.0, 0.5},
                  2,
                  1000,
                  {4.659128337488322, 7.590713574326338, 6.021522420239212, 9.271505359056956,
                   1.5776740084315894, 1.4033742336740724}},
        // Rounding can leave covX with slightly negative eigenvalues; a
        // negative base under the fractional power 1 / h0 gives NaN.
        LimitCase{"negative_base",
                  {100.0, 0.82, 0.33, -1.3},
                  1,
                  50,
                  {kNaN, kNaN, 4.119160486356699, 7.325785432591087, kNaN, kNaN}},
        LimitCase{"negative_base_at_99_only",
                  {100.0, -0.17},
                  1,
                  50,
                  {-2.3101861328416514e-09, kNaN, 4.119160486356699, 7.325785432591087,
                   282681984.3014496, kNaN}}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

TEST(ControlLimits, HugeRowCountStaysFinite) {
    // k (m - 1)(m + 1) overflows 64 bits; the double product takes over.
    const Eigen::Vector3d values(2.0, 1.0, 0.5);
    const ControlLimits got = control_limits(values, 2, std::size_t(1) << 40);
    EXPECT_TRUE(std::isfinite(got.t2_limit_95));
    // For m -> infinity the limit tends to chi2_0.95(2) = 5.991464547107979.
    EXPECT_NEAR(got.t2_limit_95, 5.991464547107979, 1e-6);
}

// --- statuses -----------------------------------------------------------------

struct StatusCase {
    const char* name;
    std::vector<double> values;
    std::size_t cols;
    FitStatus status;
    std::size_t row, column;
};

class Statuses : public ::testing::TestWithParam<StatusCase> {};

TEST_P(Statuses, AreReported) {
    const StatusCase& c = GetParam();
    const FitResult r = fit_components(view(c.values, c.cols));
    EXPECT_EQ(r.status, c.status);
    if (c.status == FitStatus::non_finite) {
        EXPECT_EQ(r.row, c.row);
    }
    if (c.status == FitStatus::non_finite || c.status == FitStatus::constant_column) {
        EXPECT_EQ(r.column, c.column);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Statuses,
    ::testing::Values(
        StatusCase{"nan", {1, 2, 3, kNaN, 5, kNaN}, 2, FitStatus::non_finite, 1, 1},
        StatusCase{"inf", {1, 2, -kInf, 4, 5, 6}, 2, FitStatus::non_finite, 1, 0},
        StatusCase{"nan_in_single_row", {1, kNaN}, 2, FitStatus::non_finite, 0, 1},
        StatusCase{
            "constant_column", {1, 7, 5, 2, 7, 5, 3, 7, 5}, 3, FitStatus::constant_column, 0, 1},
        StatusCase{"single_row", {1, 2}, 2, FitStatus::single_row, 0, 0},
        StatusCase{"no_rows", {}, 2, FitStatus::no_rows, 0, 0}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// --- against a textbook implementation ----------------------------------------

// Dense, unblocked, straight from the definitions: full Z, covariance of
// the re-centred Z, the general eigen-solver, full residual matrix.
struct Textbook {
    Eigen::VectorXd mean, std, cov_eigenvalues, bias_max, bias_min, bias_mean, sigma_e;
    Eigen::MatrixXd cov, projector;  // P P^T, independent of eigenvector signs
};

Textbook textbook(const Eigen::MatrixXd& x, Eigen::Index k) {
    Textbook t;
    const double m = double(x.rows());
    t.mean = x.colwise().mean().transpose();
    const Eigen::MatrixXd centred = x.rowwise() - t.mean.transpose();
    t.std = (centred.array().square().colwise().sum() / m).sqrt().transpose();
    const Eigen::MatrixXd z = centred.array().rowwise() / t.std.transpose().array();
    const Eigen::MatrixXd zc = z.rowwise() - z.colwise().mean();
    t.cov = zc.transpose() * zc / (m - 1);
    Eigen::EigenSolver<Eigen::MatrixXd> solver(t.cov);
    const Eigen::VectorXd values = solver.eigenvalues().real();
    const Eigen::MatrixXd vectors = solver.eigenvectors().real();
    std::vector<Eigen::Index> order(std::size_t(values.size()));
    std::iota(order.begin(), order.end(), Eigen::Index(0));
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return values[a] > values[b]; });
    t.cov_eigenvalues.resize(values.size());
    Eigen::MatrixXd p(x.cols(), k);
    for (Eigen::Index j = 0; j < values.size(); ++j) {
        t.cov_eigenvalues[j] = values[order[std::size_t(j)]];
        if (j < k) p.col(j) = vectors.col(order[std::size_t(j)]).normalized();
    }
    t.projector = p * p.transpose();
    const Eigen::MatrixXd recon =
        ((z * t.projector).array().rowwise() * t.std.transpose().array()).rowwise() +
        t.mean.transpose().array();
    const Eigen::MatrixXd e = x - recon;
    t.bias_max = e.cwiseAbs().colwise().maxCoeff().transpose();
    t.bias_min = e.cwiseAbs().colwise().minCoeff().transpose();
    t.bias_mean = (e.cwiseAbs().colwise().sum() / m).transpose();
    const Eigen::MatrixXd ec = e.rowwise() - e.colwise().mean();
    t.sigma_e = (ec.array().square().colwise().sum() / m).sqrt().transpose();
    return t;
}

void expect_near(const Eigen::MatrixXd& got, const Eigen::MatrixXd& want, double tol,
                 const char* what) {
    ASSERT_EQ(got.rows(), want.rows()) << what;
    ASSERT_EQ(got.cols(), want.cols()) << what;
    EXPECT_LE((got - want).cwiseAbs().maxCoeff(), tol) << what;
}

TEST(RandomMatrix, AgreesWithTextbookImplementation) {
    // 1000 rows: several blocks and a partial last one. Correlated columns
    // with different offsets and scales.
    const Eigen::Index m = 1000, n = 7, k = 3;
    const test_data::RowMajor rows = test_data::correlated(m, n, 12345, 100.0);
    const Eigen::MatrixXd x = rows;
    const MatrixView v = test_data::view(rows);
    const FitResult r = fit_components(v);
    ASSERT_EQ(r.status, FitStatus::ok);
    const MonitoringModel md = build_model(r.fit, v, k);
    const Textbook t = textbook(x, k);

    expect_near(md.train_mean, t.mean, 1e-10, "mean");
    expect_near(md.train_std, t.std, 1e-10, "std");
    expect_near(md.train_min, x.colwise().minCoeff().transpose(), 0, "min");
    expect_near(md.train_max, x.colwise().maxCoeff().transpose(), 0, "max");
    expect_near(md.cov, t.cov, 1e-12, "cov");
    expect_near(md.eigenvalues, t.cov_eigenvalues, 1e-11, "eigenvalues");
    expect_near(md.loadings * md.loadings.transpose(), t.projector, 1e-10, "P P^T");
    for (Eigen::Index j = 0; j < n; ++j) EXPECT_NEAR(md.eigenvectors.col(j).norm(), 1.0, 1e-14);
    expect_near(md.bias_max, t.bias_max, 1e-9, "bias_max");
    expect_near(md.bias_min, t.bias_min, 1e-9, "bias_min");
    expect_near(md.bias_mean, t.bias_mean, 1e-9, "bias_mean");
    const Eigen::VectorXd upper95 = (1.96 * t.sigma_e + t.bias_mean).cwiseAbs();
    const Eigen::VectorXd upper99 = (2.58 * t.sigma_e + t.bias_mean).cwiseAbs();
    expect_near(md.q_limit_95_line, upper95, 1e-9, "QCUL_95_line");
    expect_near(md.q_limit_99_line, upper99, 1e-9, "QCUL_99_line");
    // Lines scale each column's spread: sqrt(limit) * std / sqrt(m).
    expect_near(md.t2_limit_95_line, std::sqrt(md.t2_limit_95) * t.std / std::sqrt(double(m)),
                1e-10, "T2CUL_95_line");
}

// A column of one repeated value is constant even where its mean does not
// come out exactly as that value (0.1 three times, a sensor stuck at 23.7),
// and a small genuine spread is not. Column 1 of an m x 2 matrix.
struct ColumnCase {
    const char* name;
    std::size_t rows;
    double value, spread;  // value, value + spread, value - spread, ...
    FitStatus want;
};

class ColumnRule : public ::testing::TestWithParam<ColumnCase> {};

TEST_P(ColumnRule, ConstantUpToRoundingIsConstant) {
    const ColumnCase& c = GetParam();
    std::vector<double> values;
    for (std::size_t i = 0; i < c.rows; ++i) {
        values.push_back(double(i % 7) - 3.0 * double(i % 2));
        values.push_back(c.value + (i % 2 ? -c.spread : c.spread));
    }
    const FitResult r = fit_components(view(values, 2));
    EXPECT_EQ(r.status, c.want);
    if (c.want != FitStatus::ok) {
        EXPECT_EQ(r.column, 1u);
    }
    // Every column's status, as the request checker asks it, by the same rule.
    const std::vector<FitStatus> statuses = column_statuses(view(values, 2));
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], FitStatus::ok);
    EXPECT_EQ(statuses[1], c.want);
}

// Each column is judged, not only the first refused one; a matrix refused
// before the spread is looked at has no statuses.
TEST(ColumnStatuses, EveryColumnIsJudged) {
    const std::vector<double> values = {5, 1, 2, 5, 3, 2, 5, 2, 2, 5, 7, 2};  // 4 x 3
    EXPECT_EQ(column_statuses(view(values, 3)),
              (std::vector<FitStatus>{FitStatus::constant_column, FitStatus::ok,
                                      FitStatus::constant_column}));
    const std::vector<double> one_row = {1, 2, 3};
    EXPECT_TRUE(column_statuses(view(one_row, 3)).empty());
    const std::vector<double> with_nan = {1, 2, std::nan(""), 4};
    EXPECT_TRUE(column_statuses(view(with_nan, 2)).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ColumnRule,
    ::testing::Values(ColumnCase{"tenths", 3, 0.1, 0, FitStatus::constant_column},
                      ColumnCase{"stuck", 10000, 23.7, 0, FitStatus::constant_column},
                      ColumnCase{"tep", 500, 0.24987, 0, FitStatus::constant_column},
                      ColumnCase{"zero", 100, 0.0, 0, FitStatus::constant_column},
                      ColumnCase{"one_ulp", 10000, 23.7, 3.6e-15, FitStatus::constant_column},
                      ColumnCase{"nano", 10000, 23.7, 1e-9, FitStatus::ok},
                      ColumnCase{"tiny_around_zero", 100, 0.0, 1e-150, FitStatus::ok},
                      ColumnCase{"large", 100, 1e150, 1e140, FitStatus::ok},
                      ColumnCase{"too_large", 100, 1e200, 1e190, FitStatus::overflow},
                      ColumnCase{"too_large_spread", 100, 0.0, 1e155, FitStatus::overflow}),
    [](const ::testing::TestParamInfo<ColumnCase>& info) { return std::string(info.param.name); });

// The covariance is centred again on the standardised means, as the host's
// covariance is: with a column close to its rounding, the deviations from
// the rounded mean do not sum to zero, and the diagonal is below m / (m - 1).
TEST(RandomMatrix, CovarianceIsCentredOnTheStandardisedMeans) {
    const std::size_t m = 10000;
    std::vector<double> values;
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    for (std::size_t i = 0; i < m; ++i) {
        const double a = normal(rng);
        values.push_back(a);
        values.push_back(23.7 + (rng() % 2 ? 1e-10 : -1e-10));
        values.push_back(a + normal(rng));
    }
    const FitResult r = fit_components(view(values, 3));
    ASSERT_EQ(r.status, FitStatus::ok);
    // The defining sums in long double from the fit's own mean and std.
    std::vector<long double> zbar(3, 0.0L);
    auto z = [&](std::size_t i, std::size_t j) {
        return ((long double)values[i * 3 + j] - r.fit.mean[Eigen::Index(j)]) /
               r.fit.std[Eigen::Index(j)];
    };
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < 3; ++j) zbar[j] += z(i, j) / m;
    for (std::size_t a = 0; a < 3; ++a) {
        for (std::size_t b = 0; b < 3; ++b) {
            long double sum = 0;
            for (std::size_t i = 0; i < m; ++i) sum += (z(i, a) - zbar[a]) * (z(i, b) - zbar[b]);
            const double want = double(sum / (m - 1));
            EXPECT_NEAR(r.fit.cov(Eigen::Index(a), Eigen::Index(b)), want, 1e-9)
                << "covX[" << a << "][" << b << "]";
        }
    }
    EXPECT_LT(r.fit.cov(1, 1), double(m) / double(m - 1) - 1e-6);  // the centring is visible
}

}  // namespace
// One variable: the covariance is the 1 x 1 matrix m / (m - 1), its one
// eigenvector is +-1. (The host's literal path fails here; the model fits.)
TEST(OneVariable, FitsWithAOneByOneCovariance) {
    const std::vector<double> values{1, 2, 4};
    const MatrixView x{values.data(), 3, 1, ElementKind::integer};
    const FitResult result = fit_components(x);
    ASSERT_EQ(result.status, FitStatus::ok);
    EXPECT_NEAR(result.fit.cov(0, 0), 1.5, 1e-12);
    EXPECT_NEAR(result.fit.eigenvalues[0], 1.5, 1e-12);
    EXPECT_NEAR(std::abs(result.fit.eigenvectors(0, 0)), 1.0, 1e-12);
    const MonitoringModel model = build_model(result.fit, x, 1);
    EXPECT_TRUE(std::isnan(model.q_limit_95));  // nothing discarded
    EXPECT_NEAR(model.bias_max[0], 0.0, 1e-12);
}

}  // namespace mspcfit::model
