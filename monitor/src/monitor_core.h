// Applying a principal-component monitoring model to new rows: the monitoring
// statistics, their reconstruction-based and classical contributions, and the
// scores of rows with missing values. Plain C++ (Eigen), no Python.
//
// Every quantity is taken in standardised units, z = (x - mean) / std, with
// the n x k loading matrix P (orthonormal columns), the k retained
// eigenvalues lambda and, for rows with gaps, the n x n covariance S of the
// standardised training data:
//
//   t = P^T z,  T2 = sum_a t_a^2 / lambda_a,  e = z - P t,  Q = e^T e,
//   phi_level = Q / Q_limit[level] + T2 / T2_limit[level].
//
// Rows with NaN in some variables are scored from the variables present by
// trimmed score regression: with o the observed variables, P_o their rows of
// P and S_oo their block of S, the scores are estimated as
//   t = Lambda P_o^T P_o (P_o^T S_oo P_o)^+ P_o^T z_o
// (the regression of the full scores on the trimmed scores P_o^T z_o under
// the model's covariance), and Q is the squared residual of the observed
// variables, e_o = z_o - P_o t. A row with no variable present gives NaN. A
// model with k = 0 has no scores to estimate: such a row has T2 = 0 and
// Q = |z_o|^2.
//
// Sources: the combined index after Yue and Qin (2001); reconstruction-based
// contributions after Alcala and Qin (2009); trimmed score regression after
// Arteaga and Ferrer (2002).
//
// Cost: one pass over the m x n input in blocks of rows, O(m n k) (two small
// matrix products a block); no m x n temporary, scratch of one block per
// thread. A row with gaps adds O(n_o^2 k + k^3). Threads: the rows are cut
// into slices fixed by the matrix shape (mspcfit/model/parallel.h); each slice
// writes its own rows of the outputs, so every thread count gives the same
// bits.
#ifndef MSPCMON_MONITOR_CORE_H
#define MSPCMON_MONITOR_CORE_H

#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>

#include "mspcfit/model/pca_model.h"

namespace mspcmon {

// The two confidence levels of the limits, in this order.
enum Level { level_95 = 0, level_99 = 1 };

// The parts of a model that applying it needs. NaN limits mean "no limit":
// the combined index of that level is then NaN and nothing alarms.
struct ScoringModel {
    Eigen::VectorXd mean, std;    // n
    Eigen::MatrixXd loadings;     // n x k, P
    Eigen::VectorXd eigenvalues;  // k, lambda
    Eigen::MatrixXd cov;          // n x n, S (used only for rows with gaps)
    double q_limit[2] = {0, 0};
    double t2_limit[2] = {0, 0};
    // How far each loading may be off its exact value: 0 for a fitted
    // model, 0.0005 for one read from a document (three decimals). It sets
    // the tolerance below which a diagonal of M counts as 0 (contributions).
    double loadings_rounding = 0;
};

// The rows to apply a model to are given as the model core's read-only
// row-major view of a sample matrix (its element kind is not used).
using mspcfit::model::MatrixView;

// Why rows could not be applied: an infinite value (NaN is a gap, not a
// failure), `row` and `column` naming the first one in row order; or rows
// and model of different widths (the model's parts disagreeing among
// themselves counts as that too).
enum class ApplyStatus { ok, infinite, shape_mismatch };
struct ApplyResult {
    ApplyStatus status = ApplyStatus::ok;
    std::size_t row = 0, column = 0;
};

// Output buffers of score(), m values each.
struct ScoreOutput {
    double* t2 = nullptr;
    double* q = nullptr;
    double* phi95 = nullptr;
    double* phi99 = nullptr;
    std::uint8_t* estimated = nullptr;  // 1 where the row had a gap
};

// The statistics of every row. The outputs hold x.rows values; rows of
// another width than the model's give shape_mismatch and touch no output.
// Thread-safe for distinct outputs.
ApplyResult score(const ScoringModel& model, const MatrixView& x, const ScoreOutput& out,
                  unsigned threads = 0);

enum class Index { q, t2, phi };
enum class Method { rbc, classical };

// The m x n contributions (row-major into `out`) of `index`; `level` picks
// the limits that weigh the combined index. RBC_i = (M z)_i^2 / M_ii with M
// the index's quadratic form (Q: I - P P^T; T2: P Lambda^-1 P^T; phi: their
// sum weighted by the inverse limits); classical: the squared elements of
// M^(1/2) z, which add up to the index (e_i^2 for Q). M z is formed from the
// factors (z - P t, P Lambda^-1 t), never from the n x n M. A variable the
// model explains fully (M_ii = 0) has a NaN RBC; M_ii counts as 0 when it is
// at or below diagonal_tolerance (rounding, not the model), so that an RBC
// is never negative or blown up by noise. Rows with gaps use the
// completed row z_m = (P t)_m of the estimated scores; the missing
// variables' contributions are NaN.
ApplyResult contributions(const ScoringModel& model, const MatrixView& x, Index index,
                          Method method, Level level, double* out, unsigned threads = 0);

// The RBC's own control limits after Alcala and Qin (2011), n values into
// `out`: for rows whose standardised values follow N(0, S) (S the model's
// covariance), RBC_i / ((M S M)_ii / M_ii) is chi-square with one degree of
// freedom, so the limit of RBC_i at a level is (M S M)_ii / M_ii times that
// quantile, `chi2_quantile` (6.635 at 99 %). NaN where M_ii counts as 0.
// False, touching nothing, when the model's parts disagree in shape.
// Cost O(n^2 (n + k)).
bool rbc_limits(const ScoringModel& model, Index index, Level level, double chi2_quantile,
                double* out);

// The tolerance of M_jj = w_q (1 - |P_j|^2) + w_t sum_a P_ja^2 / lambda_a:
// the most that rounding can move its residual part,
//   w_q (2 delta sum_a |P_ja| + k delta^2 + 16 (k + 1) eps),
// with delta the rounding of the loadings (model.loadings_rounding) and eps
// the double precision; the score part is a sum of non-negative terms
// computed to a few eps of itself and cannot turn the sign. 0 when w_q = 0.
double diagonal_tolerance(const ScoringModel& model, Eigen::Index j, double w_q);

}  // namespace mspcmon

#endif  // MSPCMON_MONITOR_CORE_H
