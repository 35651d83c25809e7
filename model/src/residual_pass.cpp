// The residual pass of the model: one pass over the sample matrix that
// rebuilds every sample from the kept components, and the residual
// statistics and per-variable limits made from its residuals.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "fit_passes.h"
#include "lapack.h"
#include "mspcfit/model/block_sums.h"
#include "mspcfit/model/parallel.h"
#include "residual_kernel.h"
#include "vector_units.h"

namespace mspcfit::model {
namespace {

using detail::input_bytes;
using detail::RowRange;
using detail::Slices;
using detail::use_blas;

// Rows per block of the residual pass: about 256 KB of values as well, but
// down to 64 rows for a wide matrix, since every thread holds such a block
// of standardised values while the pass runs.
std::size_t residual_block_rows(std::size_t cols) {
    return std::clamp<std::size_t>((std::size_t(1) << 15) / std::max<std::size_t>(cols, 1), 64,
                                   4096);
}

// Band factors of the residual limits (fixed constants, 2.58 and not 2.576).
constexpr double kBand95 = 1.96;
constexpr double kBand99 = 2.58;

// --- residual statistics -------------------------------------------------

// The sweeps of a block of the residual pass over `rows` samples of n
// variables, on raw pointers that do not alias, so that the loops run on
// vectors.
//
// Sweep one: x the samples (row i at x + i ldx), f their rebuilt values in
// standardised units (sample i at f + i ldf), which become the residuals
// e = x - (f * std + mean); the largest, smallest and summed |e| per
// variable and the sums of e.
MSPCFIT_INLINE_BODY void residuals_and_sums_body(
    std::size_t n, std::size_t rows, const double* __restrict x, std::size_t ldx,
    const double* __restrict mean, const double* __restrict std_dev, double* __restrict f,
    std::size_t ldf, double* __restrict abs_max, double* __restrict abs_min,
    double* __restrict abs_sum, double* __restrict sum) {
    for (std::size_t i = 0; i < rows; ++i) {
        const double* row = x + i * ldx;
        double* v = f + i * ldf;
        for (std::size_t j = 0; j < n; ++j) {
            const double e = row[j] - (v[j] * std_dev[j] + mean[j]);
            v[j] = e;
            const double a = std::abs(e);
            abs_max[j] = a > abs_max[j] ? a : abs_max[j];
            abs_min[j] = a < abs_min[j] ? a : abs_min[j];
            abs_sum[j] += a;
            sum[j] += e;
        }
    }
}

MSPCFIT_AVX2 void residuals_and_sums_avx2(std::size_t n, std::size_t rows, const double* x,
                                          std::size_t ldx, const double* mean,
                                          const double* std_dev, double* f, std::size_t ldf,
                                          double* abs_max, double* abs_min, double* abs_sum,
                                          double* sum) {
    residuals_and_sums_body(n, rows, x, ldx, mean, std_dev, f, ldf, abs_max, abs_min, abs_sum, sum);
}

void residuals_and_sums(std::size_t n, std::size_t rows, const double* x, std::size_t ldx,
                        const double* mean, const double* std_dev, double* f, std::size_t ldf,
                        double* abs_max, double* abs_min, double* abs_sum, double* sum) {
    if (detail::avx2()) {
        residuals_and_sums_avx2(n, rows, x, ldx, mean, std_dev, f, ldf, abs_max, abs_min, abs_sum,
                                sum);
    } else {
        residuals_and_sums_body(n, rows, x, ldx, mean, std_dev, f, ldf, abs_max, abs_min, abs_sum,
                                sum);
    }
}

// Sweep two: the sums of the squared deviations of the residuals e (sample
// i at e + i lde) from their block's mean.
MSPCFIT_INLINE_BODY void squared_deviations_body(std::size_t n, std::size_t rows,
                                                 const double* __restrict e, std::size_t lde,
                                                 const double* __restrict block_mean,
                                                 double* __restrict sum) {
    for (std::size_t i = 0; i < rows; ++i) {
        const double* v = e + i * lde;
        for (std::size_t j = 0; j < n; ++j) {
            const double d = v[j] - block_mean[j];
            sum[j] += d * d;
        }
    }
}

MSPCFIT_AVX2 void squared_deviations_avx2(std::size_t n, std::size_t rows, const double* e,
                                          std::size_t lde, const double* block_mean, double* sum) {
    squared_deviations_body(n, rows, e, lde, block_mean, sum);
}

void squared_deviations(std::size_t n, std::size_t rows, const double* e, std::size_t lde,
                        const double* block_mean, double* sum) {
    if (detail::avx2()) {
        squared_deviations_avx2(n, rows, e, lde, block_mean, sum);
    } else {
        squared_deviations_body(n, rows, e, lde, block_mean, sum);
    }
}

// Z = (x - mean) / std of `rows` samples (row i at x + i ldx) as the
// columns of z (sample i at z + i ldz).
MSPCFIT_INLINE_BODY void standardise_body(std::size_t n, std::size_t rows,
                                          const double* __restrict x, std::size_t ldx,
                                          const double* __restrict mean,
                                          const double* __restrict std_dev, double* __restrict z,
                                          std::size_t ldz) {
    for (std::size_t i = 0; i < rows; ++i) {
        const double* row = x + i * ldx;
        double* zc = z + i * ldz;
        for (std::size_t j = 0; j < n; ++j) zc[j] = (row[j] - mean[j]) / std_dev[j];
    }
}

MSPCFIT_AVX2 void standardise_avx2(std::size_t n, std::size_t rows, const double* x,
                                   std::size_t ldx, const double* mean, const double* std_dev,
                                   double* z, std::size_t ldz) {
    standardise_body(n, rows, x, ldx, mean, std_dev, z, ldz);
}

void standardise(std::size_t n, std::size_t rows, const double* x, std::size_t ldx,
                 const double* mean, const double* std_dev, double* z, std::size_t ldz) {
    if (detail::avx2()) {
        standardise_avx2(n, rows, x, ldx, mean, std_dev, z, ldz);
    } else {
        standardise_body(n, rows, x, ldx, mean, std_dev, z, ldz);
    }
}

// Per-column accumulators of the residual pass. The signed residuals are
// merged block by block (mean and centred sum of squares per block, then
// the pairwise update of Chan et al.), which keeps the standard deviation
// sound without a second pass over the data.
// The pairwise update of Chan et al. of one set of per-column means and
// centred sums of squares by the next `rows` rows' own.
void merge_column_moments(double& count, Eigen::VectorXd& mean, Eigen::VectorXd& m2, double rows,
                          const Eigen::VectorXd& other_mean, const Eigen::VectorXd& other_m2) {
    if (rows == 0) return;
    const double total = count + rows;
    for (Eigen::Index j = 0; j < mean.size(); ++j) {
        const double delta = other_mean[j] - mean[j];
        mean[j] += delta * (rows / total);
        m2[j] += other_m2[j] + delta * delta * (count * rows / total);
    }
    count = total;
}

struct ResidualAccumulator : ResidualSums {
    explicit ResidualAccumulator(Eigen::Index n) {
        abs_max = Eigen::VectorXd::Constant(n, -std::numeric_limits<double>::infinity());
        abs_min = Eigen::VectorXd::Constant(n, std::numeric_limits<double>::infinity());
        abs_sum = Eigen::VectorXd::Zero(n);
        mean = Eigen::VectorXd::Zero(n);
        m2 = Eigen::VectorXd::Zero(n);
    }

    // Turns the rebuilt samples of rows [first, first + rows) of `x`, held
    // as the columns of `f` (n x rows, in standardised units), into their
    // residuals e = x - (f * std + mean) in place, in the host's order of
    // operations, and adds them. The residuals are summed as they are made;
    // a second sweep takes their squared deviations from the block's mean.
    void add_residuals(const MatrixView& x, std::size_t first, const Eigen::VectorXd& mean,
                       const Eigen::VectorXd& std_dev, Eigen::Ref<Eigen::MatrixXd> f,
                       Eigen::VectorXd& scratch) {
        const Eigen::Index n = f.rows(), rows = f.cols();
        if (rows == 0) return;
        scratch.setZero(n);
        residuals_and_sums(std::size_t(n), std::size_t(rows), x.data + first * x.cols, x.cols,
                           mean.data(), std_dev.data(), f.data(), std::size_t(f.outerStride()),
                           abs_max.data(), abs_min.data(), abs_sum.data(), scratch.data());
        add_moments(f, scratch);
    }

    // The same from the samples themselves by the fused kernel, the
    // residuals written to the columns of `e`.
    void add_fused(const detail::ResidualLoadings& p, const MatrixView& x, std::size_t first,
                   const Eigen::VectorXd& mean, const Eigen::VectorXd& std_dev,
                   Eigen::Ref<Eigen::MatrixXd> e, Eigen::VectorXd& scratch, double* work) {
        const Eigen::Index n = e.rows(), rows = e.cols();
        if (rows == 0) return;
        scratch.setZero(n);
        detail::residual_sweep(p, std::size_t(rows), x.data + first * x.cols, x.cols, mean.data(),
                               std_dev.data(), e.data(), std::size_t(e.outerStride()), work,
                               abs_max.data(), abs_min.data(), abs_sum.data(), scratch.data());
        add_moments(e, scratch);
    }

    // Adds the accumulator of the rows that follow.
    void add(const ResidualAccumulator& later) { merge_residuals(*this, later); }

  private:
    // The block's residuals e (as columns) and their sums in `scratch`:
    // their mean and centred sum of squares merged into the totals.
    void add_moments(Eigen::Ref<Eigen::MatrixXd> e, Eigen::VectorXd& scratch) {
        const Eigen::Index n = e.rows(), rows = e.cols();
        const Eigen::VectorXd block_mean = scratch / double(rows);
        scratch.setZero();
        squared_deviations(std::size_t(n), std::size_t(rows), e.data(),
                           std::size_t(e.outerStride()), block_mean.data(), scratch.data());
        merge_moments(double(rows), block_mean, scratch);
    }

    void merge_moments(double rows, const Eigen::VectorXd& other_mean,
                       const Eigen::VectorXd& other_m2) {
        merge_column_moments(count, mean, m2, rows, other_mean, other_m2);
    }
};

// The residual pass over one slice: per block, Z = (X - mean) / std held as
// columns, the rebuilt samples P (P^T Z) in engineering units and the
// residual e = x - recon, in the host's order of operations. The rebuilt
// samples and then the residuals take Z's place once the scores are made.
// With `fused`, the fused kernel makes the block's residuals instead.
void residual_slice(const ComponentFit& fit, const MatrixView& x, const Eigen::MatrixXd& loadings,
                    const Eigen::MatrixXd& loadings_t, const detail::ResidualLoadings* fused,
                    RowRange range, ResidualAccumulator& acc) {
    const auto n = Eigen::Index(x.cols);
    const std::size_t step = residual_block_rows(x.cols);
    const auto width = Eigen::Index(std::min(step, range.count));
    Eigen::MatrixXd z(n, width), scores(fused ? 0 : loadings.cols(), width);
    Eigen::VectorXd scratch(n);
    std::vector<double> work(fused ? fused->work_size() : 0);
    const bool none_kept = loadings.cols() == 0 || n == 0;
    const bool blas = use_blas(x.cols);
    for (std::size_t done = 0; done < range.count; done += step) {
        const auto count = Eigen::Index(std::min(step, range.count - done));
        const std::size_t first = range.first + done;
        auto zb = z.leftCols(count);
        if (fused) {
            acc.add_fused(*fused, x, first, fit.mean, fit.std, zb, scratch, work.data());
            continue;
        }
        if (none_kept) {
            zb.setZero();  // nothing kept: every sample rebuilds as the mean
        } else {
            standardise(x.cols, std::size_t(count), x.data + first * x.cols, x.cols,
                        fit.mean.data(), fit.std.data(), z.data(), std::size_t(n));
            auto sb = scores.leftCols(count);
            if (blas) {
                const Eigen::Index kept = loadings.cols();
                detail::gemm_set(true, kept, count, n, loadings.data(), n, z.data(), n,
                                 scores.data(), kept);
                detail::gemm_set(false, n, count, kept, loadings.data(), n, scores.data(), kept,
                                 z.data(), n);
            } else {
                sb.noalias() = loadings_t * zb;
                zb.noalias() = loadings * sb;
            }
        }
        acc.add_residuals(x, first, fit.mean, fit.std, zb, scratch);
    }
}

// One pass over the matrix for the residual statistics, slice by slice; the
// slices' accumulators are added in slice order. Narrow matrices with few
// kept components take the fused kernel where the CPU has its units; the
// choice depends on the shape and the machine only.
ResidualAccumulator residual_pass(const ComponentFit& fit, const MatrixView& x,
                                  const Eigen::MatrixXd& loadings, unsigned threads) {
    const auto n = Eigen::Index(x.cols);
    ResidualAccumulator acc(n);
    const Eigen::MatrixXd loadings_t = loadings.transpose();
    std::optional<detail::ResidualLoadings> fused;
    if (detail::residual_kernel_available() &&
        detail::residual_kernel_fits(x.cols, std::size_t(loadings.cols()))) {
        fused.emplace(loadings.data(), fit.std.data(), x.cols, std::size_t(loadings.cols()));
    }
    const Slices slices(x.rows, detail::min_slice_rows(x.cols));
    auto merge = [&acc](const ResidualAccumulator& later) { acc.add(later); };
    detail::OrderedSum<ResidualAccumulator, decltype(merge)> total(slices.count(), merge);
    // Z (then the rebuilt samples, then the residuals) as columns, the scores.
    const std::size_t scratch =
        (x.cols + std::size_t(loadings.cols())) * residual_block_rows(x.cols) * sizeof(double);
    const std::size_t workers = detail::worker_count(
        threads, std::min(slices.count(), detail::memory_cap(input_bytes(x), scratch)));
    detail::run_units(slices.count(), workers, [&](std::size_t s) {
        auto partial = std::make_unique<ResidualAccumulator>(n);
        residual_slice(fit, x, loadings, loadings_t, fused ? &*fused : nullptr, slices[s],
                       *partial);
        total.deliver(s, std::move(partial));
    });
    return acc;
}

}  // namespace

namespace detail {

void residual_lines(const ResidualSums& acc, double m, MonitoringModel& model) {
    model.bias_max = acc.abs_max;
    model.bias_min = acc.abs_min;
    model.bias_mean = acc.abs_sum / m;
    const auto n = acc.mean.size();
    model.q_limit_95_line.resize(n);
    model.q_limit_99_line.resize(n);
    for (Eigen::Index j = 0; j < n; ++j) {
        const double sigma = std::sqrt(acc.m2[j] / m);
        const double mean_abs = model.bias_mean[j];
        const double upper95 = std::abs(kBand95 * sigma + mean_abs);
        const double upper99 = std::abs(kBand99 * sigma + mean_abs);
        const double lower95 = std::abs(kBand95 * sigma - mean_abs);
        const double lower99 = std::abs(kBand99 * sigma - mean_abs);
        // Strictly greater: ties and NaN take the upper band.
        model.q_limit_95_line[j] = lower95 > upper95 ? lower95 : upper95;
        model.q_limit_99_line[j] = lower99 > upper99 ? lower99 : upper99;
    }
}

ResidualSums residual_sums(const ComponentFit& fit, const MatrixView& x,
                           const Eigen::MatrixXd& loadings, unsigned threads) {
    return residual_pass(fit, x, loadings, threads);
}

void residual_statistics(const ComponentFit& fit, const MatrixView& x,
                         const Eigen::MatrixXd& loadings, unsigned threads,
                         MonitoringModel& model) {
    residual_lines(residual_pass(fit, x, loadings, threads), double(fit.m), model);
}

}  // namespace detail

void merge_residuals(ResidualSums& into, const ResidualSums& later) {
    if (later.count == 0) return;
    if (into.count == 0) {
        into = later;
        return;
    }
    if (into.abs_max.size() != later.abs_max.size())
        throw std::invalid_argument("merge_residuals: sums of another number of columns");
    into.abs_max = into.abs_max.cwiseMax(later.abs_max);
    into.abs_min = into.abs_min.cwiseMin(later.abs_min);
    into.abs_sum += later.abs_sum;
    merge_column_moments(into.count, into.mean, into.m2, later.count, later.mean, later.m2);
}

}  // namespace mspcfit::model
