// Applying a model to rows (see monitor_core.h).
#include "monitor_core.h"

#include <cmath>
#include <limits>
#include <vector>

#include "mspcfit/model/parallel.h"

namespace mspcmon {

namespace {

namespace detail = mspcfit::model::detail;

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRows = Eigen::Map<const RowMatrix>;
using OutRows = Eigen::Map<RowMatrix>;

// Rows per block: the block's z, t and e (256 x n each) stay in cache, and
// the two products of a block are large enough for Eigen's kernels.
constexpr std::size_t kBlockRows = 256;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// The row slices of a pass and the threads that take them.
struct Split {
    detail::Slices slices;
    std::size_t threads;
    Split(const MatrixView& x, unsigned requested)
        : slices(x.rows, detail::min_slice_rows(x.cols)),
          threads(detail::worker_count(requested, slices.count())) {}
};

// Where a slice met an infinite value, if it did.
struct SliceFailure {
    bool failed = false;
    std::size_t row = 0, column = 0;
};

// The first failure in slice order, which is the first in row order.
ApplyResult first_failure(const std::vector<SliceFailure>& failures) {
    ApplyResult result;
    for (const SliceFailure& f : failures) {
        if (f.failed) {
            result.status = ApplyStatus::infinite;
            result.row = f.row;
            result.column = f.column;
            break;
        }
    }
    return result;
}

// What a row holds: all values finite, a gap (NaN, no infinity), or an
// infinity at `column`.
enum class RowKind { complete, gap, infinite };

RowKind inspect_row(const double* row, std::size_t n, std::size_t& column) {
    RowKind kind = RowKind::complete;
    for (std::size_t j = 0; j < n; ++j) {
        if (std::isnan(row[j])) {
            kind = RowKind::gap;
        } else if (std::isinf(row[j])) {
            column = j;
            return RowKind::infinite;
        }
    }
    return kind;
}

// The scores of a row with gaps by trimmed score regression, and the row
// completed with the model's reconstruction of the missing variables.
// `z` holds the standardised row (NaN where missing) and is completed in
// place. False when no variable is present.
bool estimate_scores(const ScoringModel& model, Eigen::VectorXd& z, Eigen::VectorXd& t) {
    const Eigen::Index n = z.size(), k = model.loadings.cols();
    std::vector<Eigen::Index> observed;
    for (Eigen::Index j = 0; j < n; ++j)
        if (!std::isnan(z[j])) observed.push_back(j);
    if (observed.empty()) return false;
    if (k == 0) {
        // No scores to estimate; the model rebuilds every variable as 0.
        t.resize(0);
        for (Eigen::Index j = 0; j < n; ++j)
            if (std::isnan(z[j])) z[j] = 0.0;
        return true;
    }
    const Eigen::Index no = static_cast<Eigen::Index>(observed.size());
    Eigen::MatrixXd p_o(no, k), s_oo(no, no);
    Eigen::VectorXd z_o(no);
    for (Eigen::Index a = 0; a < no; ++a) {
        p_o.row(a) = model.loadings.row(observed[a]);
        z_o[a] = z[observed[a]];
        for (Eigen::Index b = 0; b < no; ++b) s_oo(a, b) = model.cov(observed[a], observed[b]);
    }
    // (P_o^T S_oo P_o)^+ by its eigen-decomposition: fewer variables present
    // than components leave it singular, and the pseudo-inverse then keeps
    // the directions the present variables do determine.
    const Eigen::MatrixXd a_matrix = p_o.transpose() * s_oo * p_o;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(a_matrix);
    const Eigen::VectorXd& values = solver.eigenvalues();
    const double largest = values.cwiseAbs().maxCoeff();
    const double cut = largest * static_cast<double>(k) * kEpsilon * 16;
    Eigen::VectorXd inverse = Eigen::VectorXd::Zero(values.size());
    for (Eigen::Index a = 0; a < values.size(); ++a)
        if (values[a] > cut) inverse[a] = 1.0 / values[a];
    const Eigen::VectorXd trimmed = p_o.transpose() * z_o;
    const Eigen::VectorXd solved =
        solver.eigenvectors() *
        (inverse.asDiagonal() * (solver.eigenvectors().transpose() * trimmed));
    t = model.eigenvalues.asDiagonal() * (p_o.transpose() * (p_o * solved));
    const Eigen::VectorXd rebuilt = model.loadings * t;
    for (Eigen::Index j = 0; j < n; ++j)
        if (std::isnan(z[j])) z[j] = rebuilt[j];
    return true;
}

// The standardised rows [first, first + count) of x into z.
void standardise(const ScoringModel& model, const MatrixView& x, std::size_t first,
                 std::size_t count, RowMatrix& z) {
    const ConstRows rows(x.data + first * x.cols, static_cast<Eigen::Index>(count),
                         static_cast<Eigen::Index>(x.cols));
    z.noalias() = ((rows.rowwise() - model.mean.transpose()).array().rowwise() /
                   model.std.transpose().array())
                      .matrix();
}

// Scans rows [first, first + count) for gaps and infinities: the gap rows
// are listed, an infinity is recorded in `failure` (false then).
bool scan_block(const MatrixView& x, std::size_t first, std::size_t count,
                std::vector<std::size_t>& gaps, SliceFailure& failure) {
    gaps.clear();
    for (std::size_t i = first; i < first + count; ++i) {
        std::size_t column = 0;
        switch (inspect_row(x.data + i * x.cols, x.cols, column)) {
            case RowKind::complete:
                break;
            case RowKind::gap:
                gaps.push_back(i);
                break;
            case RowKind::infinite:
                failure.failed = true;
                failure.row = i;
                failure.column = column;
                return false;
        }
    }
    return true;
}

// One block of rows standardised, with their scores t = z P (meaningful
// for the complete rows only) and the rows that have gaps.
struct Block {
    std::size_t first = 0, count = 0;
    RowMatrix z, t;
    std::vector<std::size_t> gaps;

    // The row of block row r in x.
    std::size_t row(Eigen::Index r) const { return first + static_cast<std::size_t>(r); }
};

// Calls on_block(block) for blocks of at most kBlockRows rows of every
// slice, on the threads of `requested`, each block standardised, scored
// and scanned. Only a block whose standardised values are not all finite
// is scanned value by value: the vectorised test of the whole block is far
// cheaper than a test per value. A block that meets an infinity stops its
// slice; the first in row order is the result.
template <typename OnBlock>
ApplyResult for_each_block(const ScoringModel& model, const MatrixView& x, unsigned requested,
                           const OnBlock& on_block) {
    const Split split(x, requested);
    std::vector<SliceFailure> failures(split.slices.count());
    detail::run_units(split.slices.count(), split.threads, [&](std::size_t s) {
        const detail::RowRange range = split.slices[s];
        Block block;
        for (std::size_t done = 0; done < range.count; done += kBlockRows) {
            block.first = range.first + done;
            block.count = std::min(kBlockRows, range.count - done);
            standardise(model, x, block.first, block.count, block.z);
            block.gaps.clear();
            if (!block.z.allFinite() &&
                !scan_block(x, block.first, block.count, block.gaps, failures[s]))
                return;
            block.t.noalias() = block.z * model.loadings;
            on_block(block);
        }
    });
    return first_failure(failures);
}

// For every row of the block with gaps: on_estimated(r, z, t) with the row
// completed and its scores estimated (trimmed score regression), or
// on_empty(r) when no variable of the row is present.
template <typename OnEstimated, typename OnEmpty>
void for_each_gap_row(const ScoringModel& model, const Block& block,
                      const OnEstimated& on_estimated, const OnEmpty& on_empty) {
    Eigen::VectorXd z, t;
    for (std::size_t i : block.gaps) {
        const Eigen::Index r = static_cast<Eigen::Index>(i - block.first);
        z = block.z.row(r).transpose();
        if (estimate_scores(model, z, t))
            on_estimated(r, z, t);
        else
            on_empty(r);
    }
}

// Whether the model's parts and the rows agree in width.
bool shapes_agree(const ScoringModel& model, const MatrixView& x) {
    const Eigen::Index n = model.loadings.rows(), k = model.loadings.cols();
    return static_cast<Eigen::Index>(x.cols) == n && model.mean.size() == n &&
           model.std.size() == n && model.eigenvalues.size() == k && model.cov.rows() == n &&
           model.cov.cols() == n;
}

ApplyResult shape_mismatch() {
    ApplyResult result;
    result.status = ApplyStatus::shape_mismatch;
    return result;
}

double combined(double q, double t2, double q_limit, double t2_limit) {
    return q / q_limit + t2 / t2_limit;
}

// The weights of the residual part and of the score part of the quadratic
// form of an index: M = w_q (I - P P^T) + w_t P Lambda^-1 P^T.
struct Weights {
    double w_q = 0, w_t = 0;
};

Weights index_weights(const ScoringModel& model, Index index, Level level) {
    Weights weights;
    switch (index) {
        case Index::q:
            weights.w_q = 1;
            break;
        case Index::t2:
            weights.w_t = 1;
            break;
        case Index::phi:
            weights.w_q = 1 / model.q_limit[level];
            weights.w_t = 1 / model.t2_limit[level];
            break;
    }
    return weights;
}

// M_jj, and NaN where it counts as 0 (diagonal_tolerance): an RBC is
// undefined there. A weight of zero leaves its part out, so that a NaN or
// infinite factor of an unused part cannot spoil the other.
Eigen::VectorXd rbc_diagonal(const ScoringModel& model, const Weights& weights) {
    const Eigen::Index n = model.loadings.rows();
    Eigen::VectorXd diagonal(n);
    for (Eigen::Index j = 0; j < n; ++j) {
        const double leverage = model.loadings.row(j).squaredNorm();
        const double weighted = (model.loadings.row(j).array().square() *
                                 model.eigenvalues.transpose().array().inverse())
                                    .sum();
        const double value = (weights.w_q != 0 ? weights.w_q * (1 - leverage) : 0.0) +
                             (weights.w_t != 0 ? weights.w_t * weighted : 0.0);
        diagonal[j] = value > diagonal_tolerance(model, j, weights.w_q) ? value : kNaN;
    }
    return diagonal;
}

}  // namespace

ApplyResult score(const ScoringModel& model, const MatrixView& x, const ScoreOutput& out,
                  unsigned threads) {
    if (!shapes_agree(model, x)) return shape_mismatch();
    const Eigen::RowVectorXd inv_lambda = model.eigenvalues.cwiseInverse().transpose();
    auto write = [&](std::size_t i, double t2, double q, bool estimated) {
        out.t2[i] = t2;
        out.q[i] = q;
        out.phi95[i] = combined(q, t2, model.q_limit[level_95], model.t2_limit[level_95]);
        out.phi99[i] = combined(q, t2, model.q_limit[level_99], model.t2_limit[level_99]);
        out.estimated[i] = estimated ? 1 : 0;
    };
    return for_each_block(model, x, threads, [&](const Block& block) {
        RowMatrix e = block.z;
        e.noalias() -= block.t * model.loadings.transpose();
        for (Eigen::Index r = 0; r < static_cast<Eigen::Index>(block.count); ++r) {
            const double t2 = block.t.row(r).array().square().matrix().dot(inv_lambda);
            write(block.row(r), t2, e.row(r).squaredNorm(), false);
        }
        // The completed variables rebuild exactly: the residual of a row
        // with gaps is the observed variables' alone.
        for_each_gap_row(
            model, block,
            [&](Eigen::Index r, const Eigen::VectorXd& z, const Eigen::VectorXd& t) {
                write(block.row(r), t.array().square().matrix().dot(inv_lambda.transpose()),
                      (z - model.loadings * t).squaredNorm(), true);
            },
            [&](Eigen::Index r) { write(block.row(r), kNaN, kNaN, true); });
    });
}

ApplyResult contributions(const ScoringModel& model, const MatrixView& x, Index index,
                          Method method, Level level, double* out, unsigned threads) {
    if (!shapes_agree(model, x)) return shape_mismatch();
    const Eigen::Index n = model.loadings.rows(), k = model.loadings.cols();
    const Weights weights = index_weights(model, index, level);
    const double w_q = weights.w_q, w_t = weights.w_t;
    // rbc: M z = w_q e + w_t P Lambda^-1 t, over M_ii.
    // classical: M^(1/2) z = sqrt(w_q) e + sqrt(w_t) P Lambda^-1/2 t (the two
    // parts are orthogonal projections, so the root splits).
    // With e = z - P t both are a z + t C^T, C = P diag(c): one product a
    // block, c = w_t / lambda - w_q (rbc) or sqrt(w_t / lambda) - sqrt(w_q).
    // A weight of zero leaves its part out altogether, so that an infinite
    // or NaN factor of an unused part cannot spoil the other.
    const bool rbc = method == Method::rbc;
    const bool use_residual = w_q != 0, use_scores = w_t != 0;
    const double residual_scale = use_residual ? (rbc ? w_q : std::sqrt(w_q)) : 0.0;
    Eigen::VectorXd score_scale = Eigen::VectorXd::Zero(k);
    if (use_scores)
        score_scale = rbc ? Eigen::VectorXd(w_t * model.eigenvalues.cwiseInverse())
                          : Eigen::VectorXd((w_t * model.eigenvalues.cwiseInverse()).cwiseSqrt());
    const Eigen::MatrixXd combined_loadings =
        model.loadings * (score_scale - Eigen::VectorXd::Constant(k, residual_scale)).asDiagonal();
    const Eigen::RowVectorXd diagonal = rbc_diagonal(model, weights).transpose();
    auto finish = [&](RowMatrix& mz, std::size_t first, std::size_t count) {
        OutRows target(out + first * static_cast<std::size_t>(n), static_cast<Eigen::Index>(count),
                       n);
        if (rbc)
            target = (mz.array().square().rowwise() / diagonal.array()).matrix();
        else
            target = mz.array().square().matrix();
    };
    return for_each_block(model, x, threads, [&](const Block& block) {
        RowMatrix mz;
        mz.noalias() = block.t * combined_loadings.transpose();
        if (use_residual) mz += residual_scale * block.z;
        for_each_gap_row(
            model, block,
            [&](Eigen::Index r, const Eigen::VectorXd& z, const Eigen::VectorXd& t) {
                Eigen::VectorXd mzi = combined_loadings * t;
                if (use_residual) mzi += residual_scale * z;
                for (Eigen::Index j = 0; j < n; ++j)
                    if (std::isnan(block.z(r, j))) mzi[j] = kNaN;
                mz.row(r) = mzi.transpose();
            },
            [&](Eigen::Index r) { mz.row(r).setConstant(kNaN); });
        finish(mz, block.first, block.count);
    });
}

double diagonal_tolerance(const ScoringModel& model, Eigen::Index j, double w_q) {
    if (w_q == 0) return 0.0;
    const double k = static_cast<double>(model.loadings.cols());
    const double delta = model.loadings_rounding;
    return w_q * (2 * delta * model.loadings.row(j).cwiseAbs().sum() + k * delta * delta +
                  16 * (k + 1) * kEpsilon);
}

bool rbc_limits(const ScoringModel& model, Index index, Level level, double chi2_quantile,
                double* out) {
    const Eigen::Index n = model.loadings.rows(), k = model.loadings.cols();
    if (model.cov.rows() != n || model.cov.cols() != n || model.eigenvalues.size() != k)
        return false;
    const Weights weights = index_weights(model, index, level);
    const Eigen::VectorXd diagonal = rbc_diagonal(model, weights);
    // M = w_q I + P diag(c) P^T, c = w_t / lambda - w_q (each part left out
    // when its weight is 0), and (M S M)_jj = sum_i (M S)_ji M_ij.
    Eigen::VectorXd c = Eigen::VectorXd::Zero(k);
    if (weights.w_t != 0) c += weights.w_t * model.eigenvalues.cwiseInverse();
    if (weights.w_q != 0) c -= Eigen::VectorXd::Constant(k, weights.w_q);
    Eigen::MatrixXd m = model.loadings * c.asDiagonal() * model.loadings.transpose();
    if (weights.w_q != 0) m.diagonal().array() += weights.w_q;
    const Eigen::MatrixXd ms = m * model.cov;
    Eigen::Map<Eigen::VectorXd> target(out, n);
    target =
        (ms.array() * m.array()).rowwise().sum().matrix().cwiseQuotient(diagonal) * chi2_quantile;
    return true;
}

}  // namespace mspcmon
