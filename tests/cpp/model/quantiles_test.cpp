/*
 * Checks the normal, F and chi-squared quantile functions against tabulated values. The F and
 * chi-squared tables feed parameterized tests, one test per row, and each row goes through a
 * shared relative comparison. The median of the normal is compared absolutely instead. A last test
 * covers degrees of freedom outside the domain, where the answer has to be NaN rather than a
 * number.
 */
#include "mspcfit/model/quantiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "case_names.h"

namespace mspcfit::model {
namespace {

// NaN compares false with everything, so a guard written as df <= 0 would let it through; it is
// tested beside 0 and -1 for that reason.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTolerance = 1e-12;  // relative

// The allowance grows with the expected value: 98.5 permits an error of about 9.85e-11. An
// expected zero would permit none, and a NaN result fails.
void expect_close(double got, double want) {
    EXPECT_NEAR(got, want, kTolerance * std::abs(want)) << "want " << want;
}

// Expected values from scipy.stats (norm.ppf, f.ppf, chi2.ppf).
TEST(NormalQuantile, MatchesReference) {
    expect_close(normal_quantile(0.95), 1.6448536269514722);
    expect_close(normal_quantile(0.99), 2.3263478740408408);
    // The expected value is zero, where a relative tolerance shrinks to nothing, so the bound is
    // absolute.
    EXPECT_NEAR(normal_quantile(0.5), 0.0, 1e-15);
}

// p is the cumulative probability from below: 0.95 asks for the value exceeded with probability
// 0.05.
struct FCase {
    double p, dfn, dfd, want;
};

class FQuantile : public ::testing::TestWithParam<FCase> {};

TEST_P(FQuantile, MatchesReference) {
    const FCase& c = GetParam();
    expect_close(f_quantile(c.p, c.dfn, c.dfd), c.want);
}

INSTANTIATE_TEST_SUITE_P(Table, FQuantile,
                         ::testing::Values(FCase{0.95, 1, 2, 0.9025 / 0.04875},
                                           FCase{0.99, 1, 2, 98.50251256281399},
                                           FCase{0.95, 2, 10, 4.1028210151304005},
                                           FCase{0.95, 3, 997, 2.613830399456913},
                                           FCase{0.99, 10, 5, 10.05101721957127},
                                           FCase{0.95, 0.5, 3.5, 9.35053660649028},
                                           // For denominators near a million scipy drifts by
                                           // ~1e-10; these two come from a 50-digit evaluation.
                                           FCase{0.5, 200, 1e6, 0.99666931383679891},
                                           FCase{0.99, 5, 2e6, 3.0172636107331012}),
                         case_names::named_by([](const FCase& c) {
                             // GoogleTest needs distinct names within a suite, and some rows
                             // differ only in p, so p is part of the label.
                             return case_names::label("p", c.p, "df", c.dfn, c.dfd);
                         }));

struct Chi2Case {
    double p, df, want;
};

class Chi2Quantile : public ::testing::TestWithParam<Chi2Case> {};

TEST_P(Chi2Quantile, MatchesReference) {
    const Chi2Case& c = GetParam();
    expect_close(chi2_quantile(c.p, c.df), c.want);
}

// With one degree of freedom the value is the square of the normal quantile at (1 + p) / 2:
// 1.95996^2 is about 3.8415 for p = 0.95. Fractional degrees of freedom are valid input too.
INSTANTIATE_TEST_SUITE_P(Table, Chi2Quantile,
                         ::testing::Values(Chi2Case{0.95, 1, 3.841458820694124},
                                           Chi2Case{0.95, 3, 7.814727903251179},
                                           Chi2Case{0.99, 3, 11.344866730144373},
                                           Chi2Case{0.95, 1.296744, 4.537499444402256},
                                           Chi2Case{0.99, 0.01, 0.16361202464505492},
                                           Chi2Case{0.95, 250.5, 288.4182981714488}),
                         case_names::named_by([](const Chi2Case& c) {
                             return case_names::label("p", c.p, "df", c.df);
                         }));

TEST(Quantiles, DegreesOfFreedomNotPositiveGiveNaN) {
    for (double bad : {0.0, -1.0, kNaN}) {
        // The other arguments stay valid, so a NaN can only come from the bad one, tried in each
        // position in turn.
        EXPECT_TRUE(std::isnan(f_quantile(0.95, bad, 2))) << bad;
        EXPECT_TRUE(std::isnan(f_quantile(0.95, 2, bad))) << bad;
        EXPECT_TRUE(std::isnan(chi2_quantile(0.95, bad))) << bad;
    }
}

}  // namespace
}  // namespace mspcfit::model
