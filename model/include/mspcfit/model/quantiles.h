// Quantile functions of the normal, F and chi-square distributions for the
// control limits. Boost.Math underneath, with a policy that turns every
// domain, pole, overflow and evaluation error into a NaN (or an infinity for
// an overflow) instead of an exception, so degenerate degrees of freedom
// travel into the limits as NaN. Thread-safe, no state.
#ifndef MSPCFIT_MODEL_QUANTILES_H
#define MSPCFIT_MODEL_QUANTILES_H

namespace mspcfit::model {

// The standard normal quantile at p (mean 0, standard deviation 1).
double normal_quantile(double p);

// The x with P(X <= x) = p for X ~ F(dfn, dfd). NaN when either degree of
// freedom is not a positive number.
double f_quantile(double p, double dfn, double dfd);

// The x with P(X <= x) = p for X ~ chi-square(df), df any positive real.
// NaN when df is not a positive number.
double chi2_quantile(double p, double df);

}  // namespace mspcfit::model

#endif  // MSPCFIT_MODEL_QUANTILES_H
