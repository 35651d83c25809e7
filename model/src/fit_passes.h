// The steps of the fit and of the model that pca_model.cpp arranges, each in
// a file of its own. Private to the model library.
#ifndef MSPCFIT_MODEL_FIT_PASSES_H
#define MSPCFIT_MODEL_FIT_PASSES_H

#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>

#include "mspcfit/model/block_sums.h"
#include "mspcfit/model/pca_model.h"

namespace mspcfit::model::detail {

inline std::size_t input_bytes(const MatrixView& x) { return x.rows * x.cols * sizeof(double); }

// From this many columns on, the cross-product is cut into tiles of the
// output instead of slices of the rows: an n x n partial per slice would
// then cost megabytes each, and bounding them would leave cores idle.
constexpr std::size_t kWideCols = 512;

// Whether the products of an n-column pass go to the BLAS (the build has it
// and n is wide enough for it to pay).
bool use_blas(std::size_t cols);

// --- column_stats.cpp ----------------------------------------------------

// Pass one: fills result.fit's mean, min and max; false with
// result.status = non_finite (and the row and column) when the matrix holds
// a NaN or an infinity. Scratch: a few n-value scans per thread.
bool column_ranges(const MatrixView& x, unsigned threads, FitResult& result);

// ok, constant_column or overflow for a column of m values with this mean,
// population standard deviation and sum of deviations from the mean.
FitStatus column_status(double mean, double std_dev, double deviation_sum, double m);

// --- cross_products.cpp --------------------------------------------------

// The centred cross-product C (lower triangle) and the sums of the
// deviations from the column means, sum_i (x_ij - mean_j): the means are
// rounded, so the deviations do not sum to zero exactly.
struct CentredCross {
    Eigen::MatrixXd cross;
    Eigen::VectorXd sums;
};

// Pass two over the matrix; the bits do not depend on `threads`.
CentredCross centred_cross(const MatrixView& x, const Eigen::VectorXd& mean, unsigned threads);

// The covariance of the standardised data from `cross`, in place, both
// triangles (divisor `dof`).
void standardise_cross(Eigen::MatrixXd& cross, const Eigen::VectorXd& s,
                       const Eigen::VectorXd& std_dev, double m, double dof, unsigned threads);

// --- eigen_order.cpp -----------------------------------------------------

// fit.eigenvalues (largest first) and fit.eigenvectors of `cov`; false when
// the solver does not converge.
bool ordered_eigen(const Eigen::MatrixXd& cov, ComponentFit& fit, unsigned threads);

// --- residual_pass.cpp ---------------------------------------------------

// The residual pass with the kept `loadings` (n x kept): fills the model's
// bias_* members and its two Q lines. One pass over `x`.
void residual_statistics(const ComponentFit& fit, const MatrixView& x,
                         const Eigen::MatrixXd& loadings, unsigned threads, MonitoringModel& model);

// The same pass's sums alone (mergeable with merge_residuals), and the
// model's residual members and Q lines from the sums of all m rows.
ResidualSums residual_sums(const ComponentFit& fit, const MatrixView& x,
                           const Eigen::MatrixXd& loadings, unsigned threads);
void residual_lines(const ResidualSums& sums, double m, MonitoringModel& model);

// --- control_limits.cpp --------------------------------------------------

// The host's slice bound of k over n values (negative counts from the end,
// clamped to [0, n]).
Eigen::Index slice_bound(std::int64_t k, std::int64_t n);

// sqrt(limit) * std / sqrt(m), element by element.
Eigen::VectorXd limit_line(double limit, const Eigen::VectorXd& std_dev, double m);

}  // namespace mspcfit::model::detail

#endif  // MSPCFIT_MODEL_FIT_PASSES_H
