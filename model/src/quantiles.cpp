#include "mspcfit/model/quantiles.h"

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <limits>

namespace mspcfit::model {
namespace {

namespace bmp = boost::math::policies;

// Errors become return values (NaN for a domain error, an infinity for an
// overflow), never exceptions and never errno. Doubles are computed as
// doubles, so the results do not depend on the width of long double on the
// platform at hand.
using QuietPolicy =
    bmp::policy<bmp::domain_error<bmp::ignore_error>, bmp::pole_error<bmp::ignore_error>,
                bmp::overflow_error<bmp::ignore_error>, bmp::underflow_error<bmp::ignore_error>,
                bmp::denorm_error<bmp::ignore_error>, bmp::evaluation_error<bmp::ignore_error>,
                bmp::rounding_error<bmp::ignore_error>,
                bmp::indeterminate_result_error<bmp::ignore_error>, bmp::promote_double<false>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool valid_probability(double p) { return p >= 0.0 && p <= 1.0; }

// Degrees of freedom must be positive; NaN fails the comparison too.
bool valid_df(double df) { return df > 0.0; }

}  // namespace

double normal_quantile(double p) {
    if (!valid_probability(p)) return kNaN;
    return boost::math::quantile(boost::math::normal_distribution<double, QuietPolicy>(0.0, 1.0),
                                 p);
}

double f_quantile(double p, double dfn, double dfd) {
    if (!valid_probability(p) || !valid_df(dfn) || !valid_df(dfd)) return kNaN;
    return boost::math::quantile(boost::math::fisher_f_distribution<double, QuietPolicy>(dfn, dfd),
                                 p);
}

double chi2_quantile(double p, double df) {
    if (!valid_probability(p) || !valid_df(df)) return kNaN;
    return boost::math::quantile(boost::math::chi_squared_distribution<double, QuietPolicy>(df), p);
}

}  // namespace mspcfit::model
