// The fit split across threads: the same results for every thread count,
// the host's column means, the first non-finite value in row order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "mspcfit/model/pca_model.h"
#include "sample_matrices.h"

namespace mspcfit::model {
namespace {

using test_data::RowMajor;
using test_data::same_bits;
using test_data::view;

// Enough rows for many slices, a column count that leaves a partial group.
constexpr Eigen::Index kRows = 100000, kCols = 13, kKept = 4;

// Columns offset by 1000.0 times their index.
RowMajor correlated(Eigen::Index m, Eigen::Index n, unsigned seed) {
    return test_data::correlated(m, n, seed, 1000.0);
}

class ThreadCounts : public ::testing::TestWithParam<unsigned> {};

TEST_P(ThreadCounts, GiveTheResultsOfOneThreadToTheLastBit) {
    const RowMajor x = correlated(kRows, kCols, 7);
    const FitResult one = fit_components(view(x), 1);
    const FitResult many = fit_components(view(x), GetParam());
    ASSERT_EQ(one.status, FitStatus::ok);
    ASSERT_EQ(many.status, FitStatus::ok);
    EXPECT_TRUE(same_bits(one.fit.mean, many.fit.mean));
    EXPECT_TRUE(same_bits(one.fit.std, many.fit.std));
    EXPECT_TRUE(same_bits(one.fit.min, many.fit.min));
    EXPECT_TRUE(same_bits(one.fit.max, many.fit.max));
    EXPECT_TRUE(same_bits(one.fit.cov, many.fit.cov));
    EXPECT_TRUE(same_bits(one.fit.eigenvalues, many.fit.eigenvalues));

    const MonitoringModel a = build_model(one.fit, view(x), kKept, 1);
    const MonitoringModel b = build_model(one.fit, view(x), kKept, GetParam());
    EXPECT_TRUE(same_bits(a.bias_max, b.bias_max));
    EXPECT_TRUE(same_bits(a.bias_min, b.bias_min));
    EXPECT_TRUE(same_bits(a.bias_mean, b.bias_mean));
    EXPECT_TRUE(same_bits(a.q_limit_95_line, b.q_limit_95_line));
    EXPECT_TRUE(same_bits(a.q_limit_99_line, b.q_limit_99_line));
}

// 0 is one thread per hardware thread; 240 is more threads than slices.
INSTANTIATE_TEST_SUITE_P(Table, ThreadCounts, ::testing::Values(0u, 2u, 3u, 8u, 240u));

TEST(ManySlices, MeansAreSummedRowAfterRowAndTheRestAgreesWithDenseArithmetic) {
    const RowMajor x = correlated(kRows, kCols, 11);
    const FitResult r = fit_components(view(x), 0);
    ASSERT_EQ(r.status, FitStatus::ok);
    const double m = double(kRows);
    for (Eigen::Index j = 0; j < kCols; ++j) {
        double sum = 0;  // the host's column mean: row after row
        for (Eigen::Index i = 0; i < kRows; ++i) sum += x(i, j);
        EXPECT_EQ(r.fit.mean[j], sum / m) << "column " << j;
    }

    // Dense reference: full Z, covariance, residuals of the kept components.
    const Eigen::MatrixXd dense = x;
    const Eigen::MatrixXd centred = dense.rowwise() - r.fit.mean.transpose();
    const Eigen::VectorXd std = (centred.array().square().colwise().sum() / m).sqrt().transpose();
    EXPECT_LE((r.fit.std - std).cwiseAbs().maxCoeff() / std.maxCoeff(), 1e-13);
    const Eigen::MatrixXd z = centred.array().rowwise() / std.transpose().array();
    const Eigen::MatrixXd cov = z.transpose() * z / (m - 1);
    EXPECT_LE((r.fit.cov - cov).cwiseAbs().maxCoeff(), 1e-12);

    const MonitoringModel md = build_model(r.fit, view(x), kKept, 0);
    const Eigen::MatrixXd p = md.loadings;
    const Eigen::MatrixXd recon =
        ((z * p * p.transpose()).array().rowwise() * std.transpose().array()).rowwise() +
        r.fit.mean.transpose().array();
    const Eigen::MatrixXd e = dense - recon;
    const Eigen::VectorXd abs_max = e.cwiseAbs().colwise().maxCoeff().transpose();
    const Eigen::VectorXd abs_min = e.cwiseAbs().colwise().minCoeff().transpose();
    const Eigen::VectorXd abs_mean = (e.cwiseAbs().colwise().sum() / m).transpose();
    const Eigen::MatrixXd ec = e.rowwise() - e.colwise().mean();
    const Eigen::VectorXd sigma = (ec.array().square().colwise().sum() / m).sqrt().transpose();
    const Eigen::VectorXd upper95 = (1.96 * sigma + abs_mean).cwiseAbs();
    EXPECT_LE((md.bias_max - abs_max).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LE((md.bias_min - abs_min).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LE((md.bias_mean - abs_mean).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LE((md.q_limit_95_line - upper95).cwiseAbs().maxCoeff(), 1e-9);
}

// A wide matrix: its covariance is summed tile by tile of the output; the
// last tile is narrower than the others.
constexpr Eigen::Index kWideRows = 1500, kWideCols = 600, kWideKept = 7;

class WideThreadCounts : public ::testing::TestWithParam<unsigned> {};

TEST_P(WideThreadCounts, GiveTheResultsOfOneThreadToTheLastBit) {
    const RowMajor x = correlated(kWideRows, kWideCols, 5);
    const FitResult one = fit_components(view(x), 1);
    const FitResult many = fit_components(view(x), GetParam());
    ASSERT_EQ(one.status, FitStatus::ok);
    ASSERT_EQ(many.status, FitStatus::ok);
    EXPECT_TRUE(same_bits(one.fit.std, many.fit.std));
    EXPECT_TRUE(same_bits(one.fit.cov, many.fit.cov));
    EXPECT_TRUE(same_bits(one.fit.eigenvalues, many.fit.eigenvalues));
    EXPECT_TRUE(same_bits(one.fit.eigenvectors, many.fit.eigenvectors));
    const MonitoringModel a = build_model(one.fit, view(x), kWideKept, 1);
    const MonitoringModel b = build_model(one.fit, view(x), kWideKept, GetParam());
    EXPECT_TRUE(same_bits(a.bias_max, b.bias_max));
    EXPECT_TRUE(same_bits(a.bias_mean, b.bias_mean));
    EXPECT_TRUE(same_bits(a.q_limit_99_line, b.q_limit_99_line));
}

// The document of `md` on `threads` threads, as text, as its announced
// length and as written into a buffer: `one`, the text of one thread.
void expect_text_of_one_thread(const MonitoringModel& md, const std::string& one,
                               unsigned threads) {
    EXPECT_EQ(write_document(md, "7", threads), one);
    ASSERT_EQ(document_length(md, "7", threads), one.size());
    std::string into(one.size(), '\0');
    write_document_into(md, "7", &into[0], threads);
    EXPECT_EQ(into, one);
}

// The document of a wide model: its n x n members are formatted on several
// threads; the text and its announced length are those of one thread.
TEST_P(WideThreadCounts, WriteTheDocumentOfOneThread) {
    const RowMajor x = correlated(kWideRows, kWideCols, 5);
    const FitResult r = fit_components(view(x), 0);
    ASSERT_EQ(r.status, FitStatus::ok);
    const MonitoringModel md = build_model(r.fit, view(x), kWideKept, 0);
    const std::string one = write_document(md, "7", 1);
    expect_text_of_one_thread(md, one, GetParam());
}

// Values outside the integer form (NaN, infinities, huge ones, negative
// zero) in the rows formatted side by side: the same text as one thread.
TEST_P(WideThreadCounts, WriteSpecialValuesAsOneThread) {
    const RowMajor x = correlated(kWideRows, kWideCols, 5);
    const FitResult r = fit_components(view(x), 0);
    ASSERT_EQ(r.status, FitStatus::ok);
    MonitoringModel md = build_model(r.fit, view(x), kWideKept, 0);
    const double special[] = {std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              1e300,
                              -2.5e16,
                              999999999.9996,
                              -0.0004,
                              0.0};
    for (Eigen::Index i = 0; i < md.cov.rows(); i += 7)
        md.cov(i, (3 * i) % md.cov.cols()) = special[std::size_t(i / 7) % 8];
    md.eigenvectors(md.eigenvectors.rows() - 1, 0) = 1e300;
    const std::string one = write_document(md, "7", 1);
    EXPECT_NE(one.find("NaN"), std::string::npos);
    EXPECT_NE(one.find("-2.5e+16"), std::string::npos);
    expect_text_of_one_thread(md, one, GetParam());
}

// From 1,024 variables on the tridiagonal reduction runs on the fit's threads
// as well.
TEST_P(WideThreadCounts, DecomposeTheWidestAsOneThread) {
    const RowMajor x = correlated(1100, 1030, 3);
    const FitResult one = fit_components(view(x), 1);
    const FitResult many = fit_components(view(x), GetParam());
    ASSERT_EQ(one.status, FitStatus::ok);
    ASSERT_EQ(many.status, FitStatus::ok);
    EXPECT_TRUE(same_bits(one.fit.eigenvalues, many.fit.eigenvalues));
    EXPECT_TRUE(same_bits(one.fit.eigenvectors, many.fit.eigenvectors));
}

INSTANTIATE_TEST_SUITE_P(Table, WideThreadCounts, ::testing::Values(0u, 2u, 7u));

TEST(Wide, CovarianceAgreesWithDenseArithmetic) {
    const RowMajor x = correlated(kWideRows, kWideCols, 9);
    const FitResult r = fit_components(view(x), 0);
    ASSERT_EQ(r.status, FitStatus::ok);
    const double m = double(kWideRows);
    const Eigen::MatrixXd dense = x;
    const Eigen::VectorXd mean = dense.colwise().mean().transpose();
    const Eigen::MatrixXd centred = dense.rowwise() - mean.transpose();
    const Eigen::VectorXd std = (centred.array().square().colwise().sum() / m).sqrt().transpose();
    EXPECT_LE((r.fit.std - std).cwiseAbs().maxCoeff() / std.maxCoeff(), 1e-13);
    const Eigen::MatrixXd z = centred.array().rowwise() / std.transpose().array();
    const Eigen::MatrixXd cov = z.transpose() * z / (m - 1);
    EXPECT_LE((r.fit.cov - cov).cwiseAbs().maxCoeff(), 1e-12);
}

// The wide covariance's pieces at their edges: rows in chunks of a quarter
// of the matrix but at least 256 (the last chunk of one row, a single chunk,
// two rows, chunks enough to reuse both buffers), blocks of 96 columns up to
// 896 and of 128 above (the last block full, of one column, one short).
struct WideShape {
    const char* name;
    Eigen::Index rows, cols;
};

class WideShapes : public ::testing::TestWithParam<WideShape> {};

TEST_P(WideShapes, CovarianceIsTheDefinitionsAndTheSameForEveryThreadCount) {
    const WideShape& shape = GetParam();
    const RowMajor x = correlated(shape.rows, shape.cols, 17);
    const FitResult one = fit_components(view(x), 1);
    ASSERT_EQ(one.status, FitStatus::ok);
    for (unsigned threads : {3u, 0u}) {
        const FitResult many = fit_components(view(x), threads);
        ASSERT_EQ(many.status, FitStatus::ok);
        EXPECT_TRUE(same_bits(one.fit.std, many.fit.std)) << threads << " threads";
        EXPECT_TRUE(same_bits(one.fit.cov, many.fit.cov)) << threads << " threads";
    }

    const double m = double(shape.rows);
    const Eigen::MatrixXd dense = x;
    const Eigen::MatrixXd centred = dense.rowwise() - one.fit.mean.transpose();
    const Eigen::VectorXd std = (centred.array().square().colwise().sum() / m).sqrt().transpose();
    EXPECT_LE((one.fit.std - std).cwiseAbs().maxCoeff() / std.maxCoeff(), 1e-13);
    Eigen::MatrixXd z = centred.array().rowwise() / std.transpose().array();
    z.rowwise() -= z.colwise().mean();
    const Eigen::MatrixXd cov = z.transpose() * z / (m - 1);
    EXPECT_LE((one.fit.cov - cov).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_TRUE(same_bits(one.fit.cov, Eigen::MatrixXd(one.fit.cov.transpose())));
}

INSTANTIATE_TEST_SUITE_P(Table, WideShapes,
                         ::testing::Values(WideShape{"two_rows", 2, 600},
                                           WideShape{"one_chunk_exactly", 256, 600},
                                           WideShape{"last_chunk_one_row", 257, 600},
                                           WideShape{"four_chunks_two_pieces_each", 1100, 600},
                                           WideShape{"five_chunks_last_one_row", 1537, 700},
                                           WideShape{"narrowest_wide", 300, 512},
                                           WideShape{"last_block_one_short", 300, 575},
                                           WideShape{"blocks_exactly", 300, 576},
                                           WideShape{"last_block_one_column", 300, 577},
                                           WideShape{"widest_small_blocks", 300, 896},
                                           WideShape{"large_blocks_last_one_column", 300, 897}),
                         [](const ::testing::TestParamInfo<WideShape>& info) {
                             return std::string(info.param.name);
                         });

// The model built from a fit that is given up holds the same values as the
// one built from a fit that is kept.
TEST(Wide, ModelFromAGivenUpFitIsTheSame) {
    const RowMajor x = correlated(kWideRows, kWideCols, 13);
    FitResult r = fit_components(view(x), 0);
    ASSERT_EQ(r.status, FitStatus::ok);
    const MonitoringModel kept = build_model(r.fit, view(x), kWideKept, 0);
    const MonitoringModel moved = build_model(std::move(r.fit), view(x), kWideKept, 0);
    EXPECT_TRUE(same_bits(kept.cov, moved.cov));
    EXPECT_TRUE(same_bits(kept.eigenvectors, moved.eigenvectors));
    EXPECT_TRUE(same_bits(kept.loadings, moved.loadings));
    EXPECT_TRUE(same_bits(kept.bias_mean, moved.bias_mean));
    EXPECT_EQ(write_document(kept, "7"), write_document(moved, "7"));
}

// Shapes around the strips of pass one (2^15 values of whole rows: 655 rows
// of 50 columns, 32768 rows of one): the means are the host's, summed row
// after row, and the extremes the columns' own, for every thread count.
struct Shape {
    const char* name;
    Eigen::Index rows, cols;
};

class StripShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(StripShapes, GiveTheHostsMeansAndTheColumnsExtremes) {
    const RowMajor x = correlated(GetParam().rows, GetParam().cols, 17);
    for (unsigned threads : {1u, 2u, 3u, 0u, 240u}) {
        const FitResult r = fit_components(view(x), threads);
        ASSERT_EQ(r.status, FitStatus::ok) << threads << " threads";
        for (Eigen::Index j = 0; j < x.cols(); ++j) {
            double sum = 0;
            for (Eigen::Index i = 0; i < x.rows(); ++i) sum += x(i, j);
            EXPECT_EQ(r.fit.mean[j], sum / double(x.rows())) << threads << " threads, column " << j;
            EXPECT_EQ(r.fit.min[j], x.col(j).minCoeff()) << threads << " threads, column " << j;
            EXPECT_EQ(r.fit.max[j], x.col(j).maxCoeff()) << threads << " threads, column " << j;
        }
    }
}

// The covariance and the standard deviations, summed over strips, have the
// bits of one thread for every thread count, and the covariance is the
// defining sums in long double from the fit's own means and deviations.
TEST_P(StripShapes, GiveTheCovarianceOfOneThreadAndOfTheDefinition) {
    const RowMajor x = correlated(GetParam().rows, GetParam().cols, 31);
    const FitResult one = fit_components(view(x), 1);
    ASSERT_EQ(one.status, FitStatus::ok);
    for (unsigned threads : {2u, 3u, 7u, 15u}) {
        const FitResult r = fit_components(view(x), threads);
        ASSERT_EQ(r.status, FitStatus::ok) << threads << " threads";
        EXPECT_TRUE(same_bits(one.fit.std, r.fit.std)) << threads << " threads";
        EXPECT_TRUE(same_bits(one.fit.cov, r.fit.cov)) << threads << " threads";
    }
    const Eigen::Index m = x.rows(), n = x.cols();
    std::vector<long double> zbar(std::size_t(n), 0.0L);
    auto z = [&](Eigen::Index i, Eigen::Index j) {
        return ((long double)x(i, j) - one.fit.mean[j]) / one.fit.std[j];
    };
    for (Eigen::Index i = 0; i < m; ++i)
        for (Eigen::Index j = 0; j < n; ++j) zbar[std::size_t(j)] += z(i, j) / m;
    // Three columns against all: the first, one in the middle, the last.
    for (const Eigen::Index a : {Eigen::Index(0), n / 2, n - 1}) {
        for (Eigen::Index b = 0; b < n; ++b) {
            long double sum = 0;
            for (Eigen::Index i = 0; i < m; ++i)
                sum += (z(i, a) - zbar[std::size_t(a)]) * (z(i, b) - zbar[std::size_t(b)]);
            EXPECT_NEAR(one.fit.cov(a, b), double(sum / (m - 1)), 1e-12)
                << "covX[" << a << "][" << b << "]";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StripShapes,
    ::testing::Values(Shape{"two_rows", 2, 3}, Shape{"one_strip_less_a_row", 654, 50},
                      Shape{"four_strips", 4 * 655, 50},
                      Shape{"four_strips_and_a_row", 4 * 655 + 1, 50},
                      Shape{"many_strips", 100003, 50}, Shape{"one_column", 3 * 32768 + 5, 1},
                      Shape{"partial_column_block", 5000, 11}),
    [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// Of two equal extremes, 0 and -0, the first in row order is kept, also when
// the two are in different strips.
TEST(StripShapes, KeepTheFirstOfEqualExtremes) {
    RowMajor x = correlated(3000, 50, 19);
    x.col(0) = x.col(0).cwiseAbs().array() + 1;     // minimum 0 then -0
    x.col(1) = x.col(1).cwiseAbs().array() + 1;     // minimum -0 then 0
    x.col(2) = -(x.col(2).cwiseAbs().array() + 1);  // maximum -0 then 0
    x(10, 0) = 0.0;
    x(2000, 0) = -0.0;
    x(5, 1) = -0.0;
    x(1999, 1) = 0.0;
    x(654, 2) = -0.0;
    x(655, 2) = 0.0;
    for (unsigned threads : {1u, 3u, 0u}) {
        const FitResult r = fit_components(view(x), threads);
        ASSERT_EQ(r.status, FitStatus::ok);
        EXPECT_EQ(r.fit.min[0], 0.0);
        EXPECT_FALSE(std::signbit(r.fit.min[0])) << threads << " threads";
        EXPECT_TRUE(std::signbit(r.fit.min[1])) << threads << " threads";
        EXPECT_EQ(r.fit.max[2], 0.0);
        EXPECT_TRUE(std::signbit(r.fit.max[2])) << threads << " threads";
    }
}

struct Bad {
    Eigen::Index row, column;
    double value;
};

struct NonFiniteCase {
    const char* name;
    std::vector<Bad> bad;
    std::size_t row, column;  // the first in row order
    Eigen::Index rows = kRows, cols = kCols;
};

class NonFinite : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(NonFinite, TheFirstInRowOrderIsReported) {
    RowMajor x = correlated(GetParam().rows, GetParam().cols, 3);
    for (const Bad& b : GetParam().bad) x(b.row, b.column) = b.value;
    for (unsigned threads : {1u, 0u, 3u, 240u}) {
        const FitResult r = fit_components(view(x), threads);
        EXPECT_EQ(r.status, FitStatus::non_finite) << threads << " threads";
        EXPECT_EQ(r.row, GetParam().row) << threads << " threads";
        EXPECT_EQ(r.column, GetParam().column) << threads << " threads";
    }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Table, NonFinite,
    ::testing::Values(
        NonFiniteCase{"last_value", {{kRows - 1, kCols - 1, kNaN}}, kRows - 1, kCols - 1},
        // the later column group holds the earlier row
        NonFiniteCase{"groups_disagree", {{70000, 2, kNaN}, {69999, 12, kInf}}, 69999, 12},
        // same row in both groups: the smaller column
        NonFiniteCase{"same_row", {{50000, 11, -kInf}, {50000, 3, kNaN}}, 50000, 3},
        // two in one group and one check block: row order decides
        NonFiniteCase{"one_group", {{1025, 0, kNaN}, {1024, 7, kInf}}, 1024, 7},
        // Pass one reads strips of 2^15 values of whole rows (50 columns:
        // 655 rows a strip). The later strip's value is in an earlier column.
        NonFiniteCase{"later_strip_earlier_column",
                      {{3 * 655 + 10, 2, kNaN}, {655 + 7, 40, kInf}},
                      655 + 7,
                      40,
                      4 * 655 + 3,
                      50},
        // the last row of a strip and the first of the next
        NonFiniteCase{"strip_boundary", {{655, 0, kNaN}, {654, 49, -kInf}}, 654, 49, 2000, 50},
        // an early strip and many strips after it, which need not be read
        NonFiniteCase{"first_strip_of_many", {{0, 49, kNaN}, {150000, 0, kNaN}}, 0, 49, 200000, 50},
        // the last row of a partial last strip
        NonFiniteCase{
            "partial_last_strip", {{3 * 655 + 4, 0, kInf}}, 3 * 655 + 4, 0, 3 * 655 + 5, 50},
        // one column: strips of 32768 rows
        NonFiniteCase{"one_column", {{65535, 0, kInf}, {32768, 0, kNaN}}, 32768, 0, 70000, 1},
        NonFiniteCase{"two_rows", {{1, 0, kNaN}, {0, 2, kInf}}, 0, 2, 2, 3}),
    [](const ::testing::TestParamInfo<NonFiniteCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace mspcfit::model
