// The fit and the model, step by step: the column statistics, the
// covariance of the standardised data, its eigen-decomposition, the residual
// statistics and the control limits (each step in a file of its own, through
// fit_passes.h). Every pass over the m x n sample matrix is blocked so the
// scratch is O(block x n), never O(m x n).
#include "mspcfit/model/pca_model.h"

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "fit_passes.h"
#include "mspcfit/model/block_sums.h"

namespace mspcfit::model {

namespace {

// Passes one and two: the column means, minima, maxima and standard
// deviations in result.fit, and the centred cross-product. False with
// result.status set when the matrix is refused before its columns' spread is
// known (a non-finite value, no rows, one row).
bool column_passes(const MatrixView& x, unsigned threads, FitResult& result,
                   detail::CentredCross& centred) {
    if (x.data == nullptr && x.rows != 0 && x.cols != 0)
        throw std::invalid_argument("fit_components: a matrix view without data");
    ComponentFit& fit = result.fit;
    fit.m = x.rows;
    fit.n = x.cols;
    if (!detail::column_ranges(x, threads, result)) return false;
    if (x.rows == 0) {
        result.status = FitStatus::no_rows;
        return false;
    }
    if (x.rows == 1) {
        result.status = FitStatus::single_row;
        return false;
    }
    // The diagonal of the centred cross-product holds each column's sum of
    // squared deviations from its mean: the host's two-pass standard deviation.
    centred = detail::centred_cross(x, fit.mean, threads);
    fit.std = (centred.cross.diagonal() / double(x.rows)).cwiseSqrt();
    return true;
}

// Column j's status by the fit's rule (column_status).
FitStatus status_of_column(const FitResult& result, const detail::CentredCross& centred,
                           Eigen::Index j) {
    const ComponentFit& fit = result.fit;
    return detail::column_status(fit.mean[j], fit.std[j], centred.sums[j], double(fit.m));
}

}  // namespace

std::vector<FitStatus> column_statuses(const MatrixView& x, unsigned threads) {
    FitResult result;
    detail::CentredCross centred;
    std::vector<FitStatus> statuses;
    if (!column_passes(x, threads, result, centred)) return statuses;
    statuses.reserve(x.cols);
    for (Eigen::Index j = 0; j < Eigen::Index(x.cols); ++j) {
        statuses.push_back(status_of_column(result, centred, j));
    }
    return statuses;
}

FitResult fit_components(const MatrixView& x, unsigned threads) {
    FitResult result;
    ComponentFit& fit = result.fit;
    detail::CentredCross centred;
    if (!column_passes(x, threads, result, centred)) return result;
    Eigen::MatrixXd& cross = centred.cross;
    const double m = double(x.rows);
    for (Eigen::Index j = 0; j < fit.std.size(); ++j) {
        const FitStatus status = status_of_column(result, centred, j);
        if (status != FitStatus::ok) {
            result.status = status;
            result.column = std::size_t(j);
            return result;
        }
    }

    // The covariance of the standardised data, made in C's own storage.
    detail::standardise_cross(cross, centred.sums, fit.std, m, double(x.rows - 1), threads);
    fit.cov = std::move(cross);
    if (!detail::ordered_eigen(fit.cov, fit, threads)) {
        result.status = FitStatus::no_convergence;
        return result;
    }
    return result;
}

namespace {

// eigenvectors[:, :k]: a k beyond n keeps all n columns.
Eigen::Index kept_columns(const ComponentFit& fit, std::int64_t k) {
    return detail::slice_bound(k, std::int64_t(fit.n));
}

// The model's members other than the covariance and the eigenvectors
// (already in `model`), from the fit and the residual sums of its m rows.
MonitoringModel complete_model(const ComponentFit& fit, MonitoringModel model,
                               const ResidualSums& residuals, std::int64_t k, ElementKind kind) {
    model.kind = kind;
    model.train_min = fit.min;
    model.train_max = fit.max;
    model.train_std = fit.std;
    model.train_mean = fit.mean;
    model.eigenvalues = fit.eigenvalues;
    model.loadings = model.eigenvectors.leftCols(kept_columns(fit, k));

    detail::residual_lines(residuals, double(fit.m), model);

    const ControlLimits limits = control_limits(fit.eigenvalues, k, fit.m);
    const double m = double(fit.m);
    model.q_limit_95 = limits.q_limit_95;
    model.q_limit_99 = limits.q_limit_99;
    model.t2_limit_95 = limits.t2_limit_95;
    model.t2_limit_99 = limits.t2_limit_99;
    model.combined_limit_95 = limits.combined_limit_95;
    model.combined_limit_99 = limits.combined_limit_99;
    model.t2_limit_95_line = detail::limit_line(limits.t2_limit_95, model.train_std, m);
    model.t2_limit_99_line = detail::limit_line(limits.t2_limit_99, model.train_std, m);
    model.combined_limit_95_line = detail::limit_line(limits.combined_limit_95, model.train_std, m);
    model.combined_limit_99_line = detail::limit_line(limits.combined_limit_99, model.train_std, m);
    return model;
}

// The model of `fit` whose covariance and eigenvectors are already in place.
MonitoringModel finish_model(const ComponentFit& fit, MonitoringModel model, const MatrixView& x,
                             std::int64_t k, unsigned threads) {
    if (x.rows != fit.m || x.cols != fit.n)
        throw std::invalid_argument("build_model: the matrix is not the one that was fitted");
    const ResidualSums residuals =
        detail::residual_sums(fit, x, model.eigenvectors.leftCols(kept_columns(fit, k)), threads);
    return complete_model(fit, std::move(model), residuals, k, x.kind);
}

}  // namespace

MonitoringModel build_model(const ComponentFit& fit, const MatrixView& x, std::int64_t k,
                            unsigned threads) {
    MonitoringModel model;
    model.cov = fit.cov;
    model.eigenvectors = fit.eigenvectors;
    return finish_model(fit, std::move(model), x, k, threads);
}

MonitoringModel build_model(ComponentFit&& fit, const MatrixView& x, std::int64_t k,
                            unsigned threads) {
    MonitoringModel model;
    model.cov = std::move(fit.cov);
    model.eigenvectors = std::move(fit.eigenvectors);
    return finish_model(fit, std::move(model), x, k, threads);
}

MonitoringModel model_from_sums(const ComponentFit& fit, const ResidualSums& residuals,
                                std::int64_t k, ElementKind kind) {
    MonitoringModel model;
    model.cov = fit.cov;
    model.eigenvectors = fit.eigenvectors;
    return complete_model(fit, std::move(model), residuals, k, kind);
}

}  // namespace mspcfit::model
