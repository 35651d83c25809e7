// The fused residual kernel: residuals and their statistics against the
// formula evaluated in long double, on the edges of its panels and vectors
// (samples not a multiple of four, variables not a multiple of four or
// eight, one variable, one component, every component); the memory beyond
// each row left alone; the residual statistics of the whole pass against the
// same formula and the same bits for every thread count.
#include "../../../model/src/residual_kernel.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "case_names.h"
#include "mspcfit/model/pca_model.h"
#include "sample_matrices.h"

namespace mspcfit::model {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using test_data::RowMajor;
using test_data::same_bits;
using test_data::view;

struct Shape {
    std::size_t rows, n, k;
};

// Orthonormal loadings: the first k columns of Q of a random n x n matrix.
Eigen::MatrixXd loadings(std::size_t n, std::size_t k, std::mt19937_64& rng) {
    std::normal_distribution<double> normal;
    Eigen::MatrixXd a(n, n);
    for (Eigen::Index i = 0; i < a.size(); ++i) a(i) = normal(rng);
    const Eigen::MatrixXd q = Eigen::HouseholderQR<Eigen::MatrixXd>(a).householderQ();
    return q.leftCols(Eigen::Index(k));
}

// The residuals e = x - (f std + mean), f = P P^T ((x - mean) / std), in long
// double, with the scale |x| + |mean| + std |P| |P^T| |z| that bounds the
// rounding of the double evaluation.
struct Reference {
    std::vector<long double> e;
    std::vector<double> scale;
};

Reference reference(const std::vector<double>& x, std::size_t ldx, const Shape& s,
                    const Eigen::MatrixXd& p, const std::vector<double>& mean,
                    const std::vector<double>& sd) {
    Reference ref;
    ref.e.resize(s.rows * s.n);
    ref.scale.resize(s.rows * s.n);
    std::vector<long double> z(s.n), t(s.k);
    std::vector<double> tz(s.k);
    for (std::size_t i = 0; i < s.rows; ++i) {
        for (std::size_t j = 0; j < s.n; ++j)
            z[j] = ((long double)x[i * ldx + j] - mean[j]) / sd[j];
        for (std::size_t c = 0; c < s.k; ++c) {
            t[c] = 0;
            tz[c] = 0;
            for (std::size_t j = 0; j < s.n; ++j) {
                t[c] += (long double)p(Eigen::Index(j), Eigen::Index(c)) * z[j];
                tz[c] += std::abs(p(Eigen::Index(j), Eigen::Index(c)) * double(z[j]));
            }
        }
        for (std::size_t j = 0; j < s.n; ++j) {
            long double f = 0;
            double bound = 0;
            for (std::size_t c = 0; c < s.k; ++c) {
                f += (long double)p(Eigen::Index(j), Eigen::Index(c)) * t[c];
                bound += std::abs(p(Eigen::Index(j), Eigen::Index(c))) * tz[c];
            }
            ref.e[i * s.n + j] = (long double)x[i * ldx + j] - (f * sd[j] + mean[j]);
            ref.scale[i * s.n + j] = std::abs(x[i * ldx + j]) + std::abs(mean[j]) + sd[j] * bound;
        }
    }
    return ref;
}

class KernelShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(KernelShapes, ResidualsAndStatisticsAreTheFormulas) {
    if (!detail::residual_kernel_available()) GTEST_SKIP() << "no AVX2/FMA on this CPU";
    const Shape s = GetParam();
    std::mt19937_64 rng(s.rows * 131 + s.n * 7 + s.k);
    std::normal_distribution<double> normal;
    const Eigen::MatrixXd p = loadings(s.n, s.k, rng);
    std::vector<double> mean(s.n), sd(s.n);
    for (std::size_t j = 0; j < s.n; ++j) {
        mean[j] = 100.0 * double(j) - 40.0;
        sd[j] = 0.5 + double(j % 5);
    }
    // Rows padded with NaN: a read beyond a row would show in the residuals.
    const std::size_t ldx = s.n + 3, lde = s.n + 2;
    std::vector<double> x(s.rows * ldx, kNaN);
    for (std::size_t i = 0; i < s.rows; ++i)
        for (std::size_t j = 0; j < s.n; ++j) x[i * ldx + j] = mean[j] + sd[j] * normal(rng);
    const double sentinel = -12345.0;
    std::vector<double> e(s.rows * lde, sentinel);
    // The statistics carry on from what they hold.
    std::vector<double> abs_max(s.n, 0.25), abs_min(s.n, 0.5), abs_sum(s.n, 1.0), sum(s.n, -2.0);
    const detail::ResidualLoadings packed(p.data(), sd.data(), s.n, s.k);
    std::vector<double> work(packed.work_size());
    detail::residual_sweep(packed, s.rows, x.data(), ldx, mean.data(), sd.data(), e.data(), lde,
                           work.data(), abs_max.data(), abs_min.data(), abs_sum.data(), sum.data());

    const Reference ref = reference(x, ldx, s, p, mean, sd);
    const double tol = 4.0 * double(s.n + s.k + 4) * kEps;
    for (std::size_t j = 0; j < s.n; ++j) {
        long double want_max = 0.25, want_min = 0.5, want_abs = 1.0, want_sum = -2.0;
        double scale_sum = 3.0;
        for (std::size_t i = 0; i < s.rows; ++i) {
            const long double want = ref.e[i * s.n + j];
            const double bound = tol * ref.scale[i * s.n + j];
            ASSERT_NEAR(e[i * lde + j], double(want), bound) << "sample " << i << " variable " << j;
            want_max = std::max(want_max, std::abs(want));
            want_min = std::min(want_min, std::abs(want));
            want_abs += std::abs(want);
            want_sum += want;
            scale_sum += ref.scale[i * s.n + j];
        }
        const double bound = tol * scale_sum + double(s.rows + 2) * kEps * double(want_abs);
        EXPECT_NEAR(abs_max[j], double(want_max), bound) << "variable " << j;
        EXPECT_NEAR(abs_min[j], double(want_min), bound) << "variable " << j;
        EXPECT_NEAR(abs_sum[j], double(want_abs), bound) << "variable " << j;
        EXPECT_NEAR(sum[j], double(want_sum), bound) << "variable " << j;
    }
    for (std::size_t i = 0; i < s.rows; ++i)
        for (std::size_t j = s.n; j < lde; ++j)
            ASSERT_EQ(e[i * lde + j], sentinel) << "sample " << i << " beyond the row";
}

// rows, n, k: samples and variables around the panel of four and the vectors
// of four and eight; one variable; one component; every component; the most
// components and variables the kernel takes.
INSTANTIATE_TEST_SUITE_P(Table, KernelShapes,
                         ::testing::Values(Shape{1, 1, 1}, Shape{2, 3, 1}, Shape{3, 5, 2},
                                           Shape{4, 4, 4}, Shape{5, 7, 7}, Shape{6, 8, 3},
                                           Shape{7, 9, 9}, Shape{9, 12, 12}, Shape{10, 13, 5},
                                           Shape{13, 50, 10}, Shape{17, 1, 1}, Shape{11, 17, 16},
                                           Shape{655, 50, 10}, Shape{258, 256, 24},
                                           Shape{5, 30, 24}),
                         case_names::named_by([](const Shape& c) {
                             return case_names::label("rows", c.rows, "n", c.n, "k", c.k);
                         }));

// Columns offset by 50.0 times their index.
RowMajor correlated(Eigen::Index m, Eigen::Index n, unsigned seed) {
    return test_data::correlated(m, n, seed, 50.0);
}

struct PassShape {
    Eigen::Index m, n, k;
};

class PassShapes : public ::testing::TestWithParam<PassShape> {};

// The residual statistics of the whole pass against the formula in long
// double on the fit's own mean, standard deviation and loadings, and the
// same bits on 1, 2, 3, 7 and 15 threads.
TEST_P(PassShapes, StatisticsAreTheFormulasAndTheSameForEveryThreadCount) {
    const PassShape s = GetParam();
    const RowMajor x = correlated(s.m, s.n, unsigned(s.m + s.n));
    const FitResult fit = fit_components(view(x), 1);
    ASSERT_EQ(fit.status, FitStatus::ok);
    const MonitoringModel one = build_model(fit.fit, view(x), s.k, 1);
    for (unsigned threads : {2u, 3u, 7u, 15u}) {
        const MonitoringModel many = build_model(fit.fit, view(x), s.k, threads);
        EXPECT_TRUE(same_bits(one.bias_max, many.bias_max)) << threads << " threads";
        EXPECT_TRUE(same_bits(one.bias_min, many.bias_min)) << threads << " threads";
        EXPECT_TRUE(same_bits(one.bias_mean, many.bias_mean)) << threads << " threads";
        EXPECT_TRUE(same_bits(one.q_limit_95_line, many.q_limit_95_line)) << threads << " threads";
        EXPECT_TRUE(same_bits(one.q_limit_99_line, many.q_limit_99_line)) << threads << " threads";
    }

    const Eigen::MatrixXd& p = one.loadings;
    const Eigen::VectorXd &mean = fit.fit.mean, &sd = fit.fit.std;
    const double m = double(s.m);
    using Wide = Eigen::Matrix<long double, Eigen::Dynamic, Eigen::Dynamic>;
    Wide z(s.m, s.n);
    for (Eigen::Index i = 0; i < s.m; ++i)
        for (Eigen::Index l = 0; l < s.n; ++l) z(i, l) = ((long double)x(i, l) - mean[l]) / sd[l];
    const Wide pw = p.cast<long double>();
    const Wide rebuilt = (z * pw) * pw.transpose();
    for (Eigen::Index j = 0; j < s.n; ++j) {
        long double big = 0, small = INFINITY, abs_sum = 0, sum = 0, squares = 0;
        std::vector<long double> e(std::size_t(s.m));
        for (Eigen::Index i = 0; i < s.m; ++i) {
            e[std::size_t(i)] = x(i, j) - (rebuilt(i, j) * sd[j] + mean[j]);
            big = std::max(big, std::abs(e[std::size_t(i)]));
            small = std::min(small, std::abs(e[std::size_t(i)]));
            abs_sum += std::abs(e[std::size_t(i)]);
            sum += e[std::size_t(i)];
        }
        for (const long double v : e) squares += (v - sum / m) * (v - sum / m);
        const long double sigma = std::sqrt(squares / m), mean_abs = abs_sum / m;
        const double upper95 = double(std::abs(1.96L * sigma + mean_abs));
        const double lower95 = double(std::abs(1.96L * sigma - mean_abs));
        // Residuals of values about 50 j + 10 (j + 1): their rounding.
        const double tol = 1e-11 * (50.0 * double(j) + 10.0 * double(j + 1));
        EXPECT_NEAR(one.bias_max[j], double(big), tol) << "variable " << j;
        EXPECT_NEAR(one.bias_min[j], double(small), tol) << "variable " << j;
        EXPECT_NEAR(one.bias_mean[j], double(mean_abs), tol) << "variable " << j;
        EXPECT_NEAR(one.q_limit_95_line[j], std::max(upper95, lower95), 4 * tol)
            << "variable " << j;
    }
}

// Samples that leave a short last panel in blocks and slices; one variable;
// variables that leave a masked tail; every component; many components;
// loadings too many for the kernel, on the plain path.
INSTANTIATE_TEST_SUITE_P(Table, PassShapes,
                         ::testing::Values(PassShape{2, 3, 1}, PassShape{3, 2, 2},
                                           PassShape{9999, 1, 1}, PassShape{20003, 7, 3},
                                           PassShape{5001, 6, 6}, PassShape{30001, 50, 10},
                                           PassShape{4001, 40, 30}, PassShape{3001, 70, 64}),
                         case_names::named_by([](const PassShape& c) {
                             return case_names::label("m", c.m, "n", c.n, "k", c.k);
                         }));

}  // namespace
}  // namespace mspcfit::model
