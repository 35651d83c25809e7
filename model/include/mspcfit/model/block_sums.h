// The fit's statistics as sums over blocks of rows that merge exactly, for
// a sample matrix that is read block by block (out of core, or spread over
// worker processes) instead of held whole. Plain C++ (Eigen), no Python.
//
//   ColumnMoments total;                       // pass one, block by block
//   for (block : blocks) merge_moments(total, block_moments(block));
//   FitResult fit = fit_from_moments(total);   // covariance, eigen-decomposition
//   ResidualSums residuals;                    // pass two, the same blocks again
//   for (block : blocks) merge_residuals(residuals, block_residuals(fit.fit, block, k));
//   MonitoringModel model = model_from_sums(fit.fit, residuals, k, kind);
//
// Pass one keeps per column the count, the mean, the minimum and maximum,
// and the n x n centred co-moment M2 = sum (x - mean)^T (x - mean); two
// blocks merge by the pairwise update of Chan, Golub and LeVeque (1979):
//   n = na + nb, d = mean_b - mean_a, mean = mean_a + d nb / n,
//   M2 = M2a + M2b + d d^T na nb / n.
// Pass two keeps per column the largest, smallest and summed |residual| and
// the count, mean and centred sum of squares of the signed residuals (the
// same update, on the diagonal). Merges are associative up to rounding, so
// the blocks may be summed in any tree; the result equals the in-memory fit
// of the same rows to within a few units in the last place of each
// statistic (the in-memory fit sums its columns row after row), and its
// document to its three printed decimals except where a value lies within
// that rounding of a half-way point.
//
// Cost: pass one O(rows n^2 / 2) a block (the in-memory fit's own
// cross-product kernel on the block), a merge O(n^2); pass two O(rows n k).
// Memory: the block and a few n x n matrices; nothing grows with the row
// count.
#ifndef MSPCFIT_MODEL_BLOCK_SUMS_H
#define MSPCFIT_MODEL_BLOCK_SUMS_H

#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>

#include "mspcfit/model/pca_model.h"

namespace mspcfit::model {

// The first pass's sums over some rows. `count` 0: no rows yet (the vectors
// empty), which merges as the identity.
struct ColumnMoments {
    std::size_t count = 0;
    Eigen::VectorXd mean, min, max;  // n each
    Eigen::MatrixXd comoment;        // n x n, both triangles
};

// A block's moments, or the status non_finite with `row` and `column` of
// the first NaN or infinity in the block (row within the block).
struct BlockMoments {
    FitStatus status = FitStatus::ok;
    std::size_t row = 0, column = 0;
    ColumnMoments moments;
};

// The moments of one block (any number of rows, 0 included). Thread-safe.
BlockMoments block_moments(const MatrixView& block, unsigned threads = 0);

// `later` added to `into` (the rows of `later` follow those of `into`; for
// minima and maxima of equal value the earlier is kept). Blocks of another
// width than `into`'s throw std::invalid_argument.
void merge_moments(ColumnMoments& into, const ColumnMoments& later);

// The fit of the rows summed in `total`: the same statuses as
// fit_components (no_rows, single_row, constant_column, overflow,
// no_convergence), the same covariance of the standardised data and the
// same ordered, sign-fixed eigen-decomposition.
FitResult fit_from_moments(const ColumnMoments& total, unsigned threads = 0);

// The second pass's sums over some rows.
struct ResidualSums {
    double count = 0;
    Eigen::VectorXd abs_max, abs_min, abs_sum;  // |e| per column
    Eigen::VectorXd mean, m2;                   // signed residuals
};

// The residual sums of one block under the fit and its first k components
// (the host's slicing rule of k, as build_model). Thread-safe.
ResidualSums block_residuals(const ComponentFit& fit, const MatrixView& block, std::int64_t k,
                             unsigned threads = 0);

// `later` added to `into`.
void merge_residuals(ResidualSums& into, const ResidualSums& later);

// The monitoring model of the fit and its rows' residual sums: what
// build_model gives for the whole matrix. `kind` is how the rows held their
// values (the minima and maxima are written by it).
MonitoringModel model_from_sums(const ComponentFit& fit, const ResidualSums& residuals,
                                std::int64_t k, ElementKind kind);

}  // namespace mspcfit::model

#endif  // MSPCFIT_MODEL_BLOCK_SUMS_H
