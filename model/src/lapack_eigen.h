// The symmetric eigen-decomposition through LAPACK's MRRR driver (dsyevr),
// where the library was found at build time. Private to the model library.
#ifndef MSPCFIT_MODEL_LAPACK_EIGEN_H
#define MSPCFIT_MODEL_LAPACK_EIGEN_H

#include <Eigen/Dense>

namespace mspcfit::model::detail {

// Whether this build calls LAPACK at all.
bool lapack_available();

// All eigenvalues of the symmetric `a` (lower triangle read) in increasing
// order into `values`, unit eigenvectors as the columns of `vectors`.
// Returns false when LAPACK is not there, the order is beyond its 32-bit
// indices, or the driver reports a failure; `values` and `vectors` are then
// unspecified. Scratch: one copy of `a` (the driver destroys its input) and
// O(n) workspace. The BLAS runs on the calling thread alone, so the result
// is the same whatever thread count the caller uses, and concurrent callers
// do not change each other's.
bool lapack_symmetric_eigen(const Eigen::MatrixXd& a, Eigen::VectorXd& values,
                            Eigen::MatrixXd& vectors);

}  // namespace mspcfit::model::detail

#endif  // MSPCFIT_MODEL_LAPACK_EIGEN_H
