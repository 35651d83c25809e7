// LAPACK and the BLAS (Debian's OpenBLAS) where they were found at build
// time: the symmetric eigen-decomposition (dsyevd's steps) and the matrix products
// of the wide passes (dgemm, dsyrk). Private to the model library.
//
// Every call runs on the calling thread alone: OpenBLAS's own thread count
// is set to 1 once, before the first call. Its threaded kernels sum in an
// order that depends on that count (the same matrix gives eigenvalues that
// differ in the last bit between 1, 2 and 7 threads), so the model splits
// the work itself, in pieces fixed by the shape, and the results stay the
// same for every thread count of the fit; a fit never runs more threads than
// it was given, and concurrent fits do not change each other's.
#ifndef MSPCFIT_MODEL_LAPACK_H
#define MSPCFIT_MODEL_LAPACK_H

#include <Eigen/Dense>

namespace mspcfit::model::detail {

// Whether this build calls LAPACK and the BLAS at all.
bool lapack_available();

// C += A B^T for column-major A (rows x depth, leading dimension lda), B
// (cols x depth, ldb) and C (rows x cols, ldc). Requires lapack_available().
void gemm_nt_add(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth, const double* a,
                 Eigen::Index lda, const double* b, Eigen::Index ldb, double* c, Eigen::Index ldc);

// C = op(A) B with op(A) = A^T when `transpose_a` (A is depth x rows) or A
// (rows x depth); B is depth x cols, C rows x cols, all column-major.
void gemm_set(bool transpose_a, Eigen::Index rows, Eigen::Index cols, Eigen::Index depth,
              const double* a, Eigen::Index lda, const double* b, Eigen::Index ldb, double* c,
              Eigen::Index ldc);

// The lower triangle of C (n x n, ldc) += A A^T, A n x depth (lda).
void syrk_lower_add(Eigen::Index n, Eigen::Index depth, const double* a, Eigen::Index lda,
                    double* c, Eigen::Index ldc);

// The routines index n x n storage with 32-bit Fortran integers.
constexpr Eigen::Index kMaxLapackOrder = 46340;  // 46340^2 < 2^31

// The symmetric `a` (lower triangle read) reduced in place to tridiagonal
// form T = Q^T A Q as LAPACK's dsytrd leaves it: T's diagonal in `diagonal`,
// its off-diagonal in `off` (n - 1 used), Q as reflectors below the
// subdiagonal of `a` with their factors in `tau`. tridiagonal_lapack calls
// dsytrd on one thread; tridiagonal_tiled runs the same blocked algorithm
// with the symmetric products and the trailing updates on `threads` threads
// (0: automatic, cpu_count.h) in pieces fixed by n, so that its bits are the
// same for every thread count (they differ from dsytrd's by rounding). Both
// return false when LAPACK is not there, the order is 0 or beyond
// kMaxLapackOrder, or a routine fails. Scratch: O(n) per panel column for
// tridiagonal_lapack, 32 n values for tridiagonal_tiled.
bool tridiagonal_lapack(Eigen::MatrixXd& a, Eigen::VectorXd& diagonal, Eigen::VectorXd& off,
                        Eigen::VectorXd& tau);
bool tridiagonal_tiled(Eigen::MatrixXd& a, Eigen::VectorXd& diagonal, Eigen::VectorXd& off,
                       Eigen::VectorXd& tau, unsigned threads);

// All eigenpairs of the symmetric tridiagonal T with diagonal `diagonal`
// (n values) and off-diagonal `off` (n - 1 used): the eigenvalues in
// increasing order into `diagonal`, equal ones in a stable order (the
// order of the unreduced blocks of T, then of the solver), unit
// eigenvectors as the columns of `vectors` (n x n); `off` is overwritten.
//
// The divide and conquer of Cuppen, with the deflation and the Gu-Eisenstat
// eigenvectors of LAPACK's dlaed1-3: T is split at negligible off-diagonals
// as dstedc splits it, each unreduced block of more than 128 rows scaled to
// max-norm 1 and torn by rank-one cuts into a tree fixed by its size
// (halving as dlaed0 does), the leaves solved side by side by dstedc on one
// thread each, then the merges level by level, the deflation of each merge
// by dlaed2 on one thread, its roots (dlaed4), the recomputed z and the new
// eigenvectors with their products on the team, in pieces fixed by the
// merge's sizes. The bits are the same for every thread count. Cost: about
// (4/3) n^3 flops in the products of the merges, less where many
// eigenvalues deflate (a covariance of a few factors and noise), and O(n^2)
// in the secular equations. Scratch: about one n x n matrix at the top
// merge (the compressed vectors of dlaed2), O(n) per unit of work besides.
// Returns false when LAPACK is not there, n is 0 or beyond kMaxLapackOrder,
// a value is not finite at the end, or a routine fails; the outputs are
// then unspecified. `threads`: 0 is automatic (cpu_count.h).
bool tridiagonal_eigen(Eigen::VectorXd& diagonal, Eigen::VectorXd& off, Eigen::MatrixXd& vectors,
                       unsigned threads);

// All eigenvalues of the symmetric `a` (lower triangle read) in increasing
// order into `values`, unit eigenvectors as the columns of `vectors`, by the
// steps of LAPACK's dsyevd (tridiagonal reduction, divide and conquer by
// tridiagonal_eigen, back-transformation), each on `threads` threads (0:
// automatic, cpu_count.h) in pieces fixed by the order, so that the bits are
// the same for every thread count. Returns false when LAPACK is not there,
// the order is beyond its 32-bit indices, or a routine reports a failure;
// `values` and `vectors` are then unspecified. Scratch: one copy of `a` (the
// reduction overwrites it), about one n x n matrix more at the top merge of
// the divide and conquer, O(n) per unit of work besides.
bool lapack_symmetric_eigen(const Eigen::MatrixXd& a, Eigen::VectorXd& values,
                            Eigen::MatrixXd& vectors, unsigned threads);

}  // namespace mspcfit::model::detail

#endif  // MSPCFIT_MODEL_LAPACK_H
