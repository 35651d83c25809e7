// The fit's statistics as mergeable sums over blocks of rows: each block
// through the in-memory fit's own passes (column ranges, the centred
// cross-product, the residual pass), the blocks merged by the pairwise
// update of Chan, Golub and LeVeque.
#include "mspcfit/model/block_sums.h"

#include <stdexcept>
#include <utility>

#include "fit_passes.h"

namespace mspcfit::model {

BlockMoments block_moments(const MatrixView& block, unsigned threads) {
    if (block.data == nullptr && block.rows != 0 && block.cols != 0)
        throw std::invalid_argument("block_moments: a matrix view without data");
    BlockMoments out;
    if (block.rows == 0) return out;  // no rows: the identity of the merge
    FitResult ranges;
    ranges.fit.m = block.rows;
    ranges.fit.n = block.cols;
    if (!detail::column_ranges(block, threads, ranges)) {
        out.status = ranges.status;
        out.row = ranges.row;
        out.column = ranges.column;
        return out;
    }
    ColumnMoments& moments = out.moments;
    moments.count = block.rows;
    moments.mean = std::move(ranges.fit.mean);
    moments.min = std::move(ranges.fit.min);
    moments.max = std::move(ranges.fit.max);
    detail::CentredCross centred = detail::centred_cross(block, moments.mean, threads);
    // About the block's own mean, which is rounded: C - s s^T / rows, with s
    // the sums of the deviations from it.
    const double rows = double(block.rows);
    Eigen::MatrixXd& c = centred.cross;
    const Eigen::VectorXd& s = centred.sums;
    for (Eigen::Index b = 0; b < c.cols(); ++b) {
        for (Eigen::Index a = b; a < c.rows(); ++a) {
            c(a, b) -= (s[a] / rows) * s[b];
            c(b, a) = c(a, b);
        }
    }
    moments.comoment = std::move(c);
    return out;
}

void merge_moments(ColumnMoments& into, const ColumnMoments& later) {
    if (later.count == 0) return;
    if (into.count == 0) {
        into = later;
        return;
    }
    if (into.mean.size() != later.mean.size())
        throw std::invalid_argument("merge_moments: moments of another number of columns");
    const double na = double(into.count), nb = double(later.count);
    const double total = na + nb;
    const Eigen::VectorXd delta = later.mean - into.mean;
    into.comoment += later.comoment;
    into.comoment.noalias() += (delta * (na * nb / total)) * delta.transpose();
    into.mean += delta * (nb / total);
    for (Eigen::Index j = 0; j < into.min.size(); ++j) {
        // Of two equal extremes (0 and -0) the earlier row's is kept.
        if (later.min[j] < into.min[j]) into.min[j] = later.min[j];
        if (later.max[j] > into.max[j]) into.max[j] = later.max[j];
    }
    into.count += later.count;
}

FitResult fit_from_moments(const ColumnMoments& total, unsigned threads) {
    FitResult result;
    ComponentFit& fit = result.fit;
    fit.m = total.count;
    fit.n = std::size_t(total.mean.size());
    if (total.count == 0) {
        result.status = FitStatus::no_rows;
        return result;
    }
    if (total.count == 1) {
        result.status = FitStatus::single_row;
        return result;
    }
    const double m = double(total.count);
    fit.mean = total.mean;
    fit.min = total.min;
    fit.max = total.max;
    fit.std = (total.comoment.diagonal() / m).cwiseSqrt();
    for (Eigen::Index j = 0; j < fit.std.size(); ++j) {
        // The merged co-moment is centred on the merged mean: its deviations
        // sum to zero up to rounding, which the rule does not need.
        const FitStatus status = detail::column_status(fit.mean[j], fit.std[j], 0.0, m);
        if (status != FitStatus::ok) {
            result.status = status;
            result.column = std::size_t(j);
            return result;
        }
    }
    Eigen::MatrixXd cov = total.comoment;
    const Eigen::VectorXd no_offset = Eigen::VectorXd::Zero(cov.rows());
    detail::standardise_cross(cov, no_offset, fit.std, m, m - 1, threads);
    fit.cov = std::move(cov);
    if (!detail::ordered_eigen(fit.cov, fit, threads)) result.status = FitStatus::no_convergence;
    return result;
}

ResidualSums block_residuals(const ComponentFit& fit, const MatrixView& block, std::int64_t k,
                             unsigned threads) {
    if (block.cols != fit.n)
        throw std::invalid_argument("block_residuals: a block of another width than the fit");
    if (block.rows == 0) return ResidualSums{};
    const Eigen::MatrixXd loadings =
        fit.eigenvectors.leftCols(detail::slice_bound(k, std::int64_t(fit.n)));
    return detail::residual_sums(fit, block, loadings, threads);
}

}  // namespace mspcfit::model
