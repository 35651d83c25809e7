// The eigen-decomposition of the covariance in the model's order: largest
// eigenvalue first, each eigenvector's sign fixed.
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

#include "fit_passes.h"
#include "lapack.h"

namespace mspcfit::model {
namespace {

// From this order on the covariance is decomposed by LAPACK's routines (a
// blocked tridiagonal reduction, divide and conquer for the tridiagonal
// problem, the blocked back-transformation), below it by Eigen's solver, which reduces with level-2
// operations and iterates with implicit QR steps: about 5 times slower at
// n = 1000, on a par below some dozens of variables.
constexpr Eigen::Index kLapackOrder = 64;

// The sign of an eigenvector is the solver's own choice; the model fixes it:
// the component of largest magnitude is positive. Components within a
// relative 1e-9 of that magnitude count as equally large, and the first of
// them decides, so that rounding noise between two equal components (the
// vector (1, -1) / sqrt(2)) cannot flip the sign.
void fix_sign(Eigen::Ref<Eigen::VectorXd> v) {
    const double largest = v.cwiseAbs().maxCoeff();
    for (Eigen::Index i = 0; i < v.size(); ++i) {
        if (std::abs(v[i]) >= largest * (1 - 1e-9)) {
            if (v[i] < 0) v = -v;
            return;
        }
    }
}

}  // namespace

namespace detail {

// The eigenvalues largest first and their unit eigenvectors as columns,
// each with its largest component positive (fix_sign). Both solvers give
// the eigenvalues in increasing order; equal eigenvalues keep the solver's
// relative order (a diagonal covariance: the columns' order). Returns false
// when the solver does not converge.
bool ordered_eigen(const Eigen::MatrixXd& cov, ComponentFit& fit, unsigned threads) {
    if (cov.size() == 0) {  // no variables: an empty spectrum
        fit.eigenvalues.resize(0);
        fit.eigenvectors.resize(0, 0);
        return true;
    }
    Eigen::VectorXd values;
    Eigen::MatrixXd vectors;
    if (cov.rows() >= kLapackOrder &&
        detail::lapack_symmetric_eigen(cov, values, vectors, threads)) {
        // decomposed by LAPACK
    } else {
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(cov, Eigen::ComputeEigenvectors);
        if (solver.info() != Eigen::Success) return false;
        values = solver.eigenvalues();
        vectors = solver.eigenvectors();
    }
    std::vector<Eigen::Index> order(std::size_t(values.size()));
    std::iota(order.begin(), order.end(), Eigen::Index(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](Eigen::Index a, Eigen::Index b) { return values[a] > values[b]; });
    // Columns put in order in place, cycle by cycle: no second n x n matrix.
    const auto n = values.size();
    fit.eigenvalues.resize(n);
    for (Eigen::Index j = 0; j < n; ++j) fit.eigenvalues[j] = values[order[std::size_t(j)]];
    std::vector<bool> placed(std::size_t(n), false);
    Eigen::VectorXd held(n);
    for (Eigen::Index start = 0; start < n; ++start) {
        if (placed[std::size_t(start)]) continue;
        // column j receives column order[j]
        held = vectors.col(start);
        Eigen::Index j = start;
        while (true) {
            placed[std::size_t(j)] = true;
            const Eigen::Index from = order[std::size_t(j)];
            if (from == start) {
                vectors.col(j) = held;
                break;
            }
            vectors.col(j) = vectors.col(from);
            j = from;
        }
    }
    for (Eigen::Index j = 0; j < n; ++j) fix_sign(vectors.col(j));
    fit.eigenvectors = std::move(vectors);
    return true;
}

}  // namespace detail

}  // namespace mspcfit::model
