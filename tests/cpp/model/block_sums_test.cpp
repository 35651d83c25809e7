#include "mspcfit/model/block_sums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "case_names.h"
#include "sample_matrices.h"

namespace mspcfit::model {
namespace {

using test_data::correlated;
using test_data::RowMajor;
using test_data::view;

// Rows [first, first + count) of x as a view.
MatrixView rows_of(const RowMajor& x, std::size_t first, std::size_t count) {
    return MatrixView{x.data() + first * std::size_t(x.cols()), count, std::size_t(x.cols()),
                      ElementKind::floating};
}

// The model of x summed in blocks of `block` rows, both passes.
MonitoringModel model_by_blocks(const RowMajor& x, std::size_t block, std::int64_t k) {
    const std::size_t m = std::size_t(x.rows());
    ColumnMoments total;
    for (std::size_t first = 0; first < m; first += block) {
        BlockMoments part = block_moments(rows_of(x, first, std::min(block, m - first)), 1);
        EXPECT_EQ(part.status, FitStatus::ok);
        merge_moments(total, part.moments);
    }
    const FitResult fit = fit_from_moments(total, 1);
    EXPECT_EQ(fit.status, FitStatus::ok);
    ResidualSums sums;
    for (std::size_t first = 0; first < m; first += block) {
        merge_residuals(
            sums, block_residuals(fit.fit, rows_of(x, first, std::min(block, m - first)), k, 1));
    }
    return model_from_sums(fit.fit, sums, k, ElementKind::floating);
}

void expect_close(const Eigen::MatrixXd& got, const Eigen::MatrixXd& want, double tolerance,
                  const char* what) {
    ASSERT_EQ(got.rows(), want.rows()) << what;
    ASSERT_EQ(got.cols(), want.cols()) << what;
    for (Eigen::Index i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got(i), want(i), tolerance * std::max(1.0, std::abs(want(i))))
            << what << " element " << i;
    }
}

// Equal to a relative `tolerance`, or both NaN (a limit the case has not).
void expect_limit(double got, double want, const char* what) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what;
    } else {
        EXPECT_NEAR(got, want, 1e-11 * std::abs(want)) << what;
    }
}

struct BlockCase {
    Eigen::Index m, n;
    std::int64_t k;
    std::size_t block;
};

class BlockSumsTest : public ::testing::TestWithParam<BlockCase> {};

// The model of the blocks is the in-memory model to rounding: statistics,
// covariance, spectrum, residual statistics and limits.
TEST_P(BlockSumsTest, MatchesTheInMemoryModel) {
    const BlockCase c = GetParam();
    const RowMajor x = correlated(c.m, c.n, 11, 3.0);
    FitResult whole = fit_components(view(x), 1);
    ASSERT_EQ(whole.status, FitStatus::ok);
    const MonitoringModel want = build_model(whole.fit, view(x), c.k, 1);
    const MonitoringModel got = model_by_blocks(x, c.block, c.k);
    expect_close(got.train_mean, want.train_mean, 1e-12, "mean");
    expect_close(got.train_std, want.train_std, 1e-12, "std");
    expect_close(got.train_min, want.train_min, 0, "min");
    expect_close(got.train_max, want.train_max, 0, "max");
    expect_close(got.cov, want.cov, 1e-12, "cov");
    expect_close(got.eigenvalues, want.eigenvalues, 1e-12, "eigenvalues");
    expect_close(got.loadings, want.loadings, 1e-9, "loadings");
    expect_close(got.bias_max, want.bias_max, 1e-9, "bias_max");
    expect_close(got.bias_mean, want.bias_mean, 1e-9, "bias_mean");
    expect_close(got.q_limit_95_line, want.q_limit_95_line, 1e-9, "q_limit_95_line");
    expect_limit(got.q_limit_95, want.q_limit_95, "q_limit_95");
    expect_limit(got.t2_limit_99, want.t2_limit_99, "t2_limit_99");
    expect_limit(got.combined_limit_99, want.combined_limit_99, "combined_limit_99");
}

INSTANTIATE_TEST_SUITE_P(Shapes, BlockSumsTest,
                         ::testing::Values(BlockCase{200, 4, 2, 1}, BlockCase{200, 4, 2, 7},
                                           BlockCase{200, 4, 2, 200}, BlockCase{1000, 30, 5, 64},
                                           BlockCase{3, 2, 1, 1}, BlockCase{500, 6, 0, 33},
                                           BlockCase{500, 6, 6, 33}),
                         case_names::named_by([](const BlockCase& c) {
                             return case_names::label("m", c.m, "n", c.n, "k", c.k, "block",
                                                      c.block);
                         }));

// The pairwise update against the definition on a hand-checked case: rows
// (1, 1), (2, 3), (3, 2) in blocks of one and two rows.
TEST(BlockSums, MergeOfTheWorkedCase) {
    RowMajor x(3, 2);
    x << 1, 1, 2, 3, 3, 2;
    ColumnMoments total = block_moments(rows_of(x, 0, 1), 1).moments;
    merge_moments(total, block_moments(rows_of(x, 1, 2), 1).moments);
    EXPECT_EQ(total.count, 3u);
    EXPECT_DOUBLE_EQ(total.mean[0], 2.0);
    EXPECT_DOUBLE_EQ(total.mean[1], 2.0);
    // sum (x - 2)^T (x - 2) = [[2, 1], [1, 2]]
    EXPECT_DOUBLE_EQ(total.comoment(0, 0), 2.0);
    EXPECT_DOUBLE_EQ(total.comoment(0, 1), 1.0);
    EXPECT_DOUBLE_EQ(total.comoment(1, 0), 1.0);
    EXPECT_DOUBLE_EQ(total.comoment(1, 1), 2.0);
}

TEST(BlockSums, EmptyBlocksMergeAsNothing) {
    const RowMajor x = correlated(10, 3, 2, 0.0);
    ColumnMoments total;
    merge_moments(total, block_moments(rows_of(x, 0, 0), 1).moments);
    EXPECT_EQ(total.count, 0u);
    merge_moments(total, block_moments(rows_of(x, 0, 10), 1).moments);
    merge_moments(total, ColumnMoments{});
    EXPECT_EQ(total.count, 10u);
    EXPECT_EQ(fit_from_moments(ColumnMoments{}, 1).status, FitStatus::no_rows);
}

TEST(BlockSums, NonFiniteValueNamesItsRowInTheBlock) {
    RowMajor x = correlated(10, 3, 3, 0.0);
    x(7, 2) = std::numeric_limits<double>::infinity();
    const BlockMoments part = block_moments(rows_of(x, 5, 5), 1);
    EXPECT_EQ(part.status, FitStatus::non_finite);
    EXPECT_EQ(part.row, 2u);
    EXPECT_EQ(part.column, 2u);
}

TEST(BlockSums, ConstantColumnAndSingleRowRefusedAsInMemory) {
    RowMajor x = correlated(12, 3, 4, 0.0);
    x.col(1).setConstant(0.1);
    ColumnMoments total;
    for (std::size_t first = 0; first < 12; first += 5)
        merge_moments(
            total,
            block_moments(rows_of(x, first, std::min<std::size_t>(5, 12 - first)), 1).moments);
    const FitResult fit = fit_from_moments(total, 1);
    EXPECT_EQ(fit.status, FitStatus::constant_column);
    EXPECT_EQ(fit.column, 1u);
    EXPECT_EQ(fit_from_moments(block_moments(rows_of(x, 0, 1), 1).moments, 1).status,
              FitStatus::single_row);
}

TEST(BlockSums, MergeOfAnotherWidthThrows) {
    const RowMajor a = correlated(4, 2, 5, 0.0), b = correlated(4, 3, 6, 0.0);
    ColumnMoments total = block_moments(view(a), 1).moments;
    EXPECT_THROW(merge_moments(total, block_moments(view(b), 1).moments), std::invalid_argument);
}

}  // namespace
}  // namespace mspcfit::model
