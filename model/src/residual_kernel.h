// The first sweep of the residual pass over a block of samples, fused into
// one kernel of our own for narrow matrices with few kept components:
// standardise, scores, rebuilt samples, residuals and their sums, with the
// samples of a panel of four taken together. Private to the model library.
//
// The two thin products of this sweep (k scores of n variables, n rebuilt
// values of k scores) are far too small for a BLAS call to reach the speed
// of the vector units, and the standardised panel, its scores and the
// rebuilt values stay in registers and the first-level cache here. The
// kernel uses fused multiply-adds, so the residuals' last bits differ from
// those of the plain sweep; the statistics take the samples in the same
// order as there, and every product sums its terms in an order fixed by the
// shape, so that the results do not depend on the thread count.
#ifndef MSPCFIT_MODEL_RESIDUAL_KERNEL_H
#define MSPCFIT_MODEL_RESIDUAL_KERNEL_H

#include <cstddef>
#include <vector>

namespace mspcfit::model::detail {

// Whether the CPU has the units the kernel is compiled for (AVX2 and FMA).
bool residual_kernel_available();

// Whether the kernel is taken for n variables and k kept components: where
// it runs ahead of the BLAS products (narrow matrices, few components: the
// loadings fit the first-level cache).
bool residual_kernel_fits(std::size_t n, std::size_t k);

// The kept loadings P in the two layouts the kernel reads: as given (n x k,
// column-major), and divided by each variable's standard deviation row by
// row, each row padded with zeros to a multiple of four components. The
// scores are then t = Q^T (x - mean), Q_jc = P_jc / std_j: the division of
// every value by its standard deviation, the slowest step of the sweep, is
// made once per loading instead. Costs n x k doubles more.
class ResidualLoadings {
  public:
    ResidualLoadings(const double* loadings, const double* std_dev, std::size_t n, std::size_t k);

    std::size_t n() const { return n_; }
    std::size_t k() const { return k_; }
    std::size_t padded_k() const { return padded_k_; }
    const double* columns() const { return columns_; }
    const double* scaled_rows() const { return scaled_.data(); }
    // Doubles of scratch that `residual_sweep` needs.
    std::size_t work_size() const { return 4 * (n_ + padded_k_); }

  private:
    const double* columns_;
    std::size_t n_, k_, padded_k_;
    std::vector<double> scaled_;
};

// For `rows` samples (row i at x + i ldx): the scores t = Q^T (x - mean),
// the rebuilt values f = P t (standardised units) and the residuals
// e = x - (f * std + mean), written to e (sample i at e + i lde); per
// variable, the largest, smallest and summed |e| are updated and the
// residuals are added to `sum`, sample after sample. `work` holds
// `work_size()` doubles. Requires residual_kernel_available().
void residual_sweep(const ResidualLoadings& p, std::size_t rows, const double* x, std::size_t ldx,
                    const double* mean, const double* std_dev, double* e, std::size_t lde,
                    double* work, double* abs_max, double* abs_min, double* abs_sum, double* sum);

}  // namespace mspcfit::model::detail

#endif  // MSPCFIT_MODEL_RESIDUAL_KERNEL_H
