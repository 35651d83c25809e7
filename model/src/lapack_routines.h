// The LAPACK and BLAS routines that the model calls, as Debian's OpenBLAS
// exports them (LP64: 32-bit Fortran integers; each character argument
// followed by its hidden length). Private to the model library; included
// only where MSPCFIT_HAVE_LAPACK is defined.
#ifndef MSPCFIT_MODEL_LAPACK_ROUTINES_H
#define MSPCFIT_MODEL_LAPACK_ROUTINES_H

#include <cstddef>

extern "C" {
// An lwork of -1 only asks for the workspace size, returned in work[0]. Otherwise the chosen
// triangle of `a` is overwritten by the reflectors, which need `tau` to be applied later.
void dsytrd_(const char* uplo, const int* n, double* a, const int* lda, double* d, double* e,
             double* tau, double* work, const int* lwork, int* info, std::size_t uplo_len);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, std::size_t transa_len,
            std::size_t transb_len);
// Writes the `uplo` triangle of c alone, so a caller needing the full matrix must mirror it.
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc,
            std::size_t uplo_len, std::size_t trans_len);
void dsyr2k_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
             const double* a, const int* lda, const double* b, const int* ldb, const double* beta,
             double* c, const int* ldc, std::size_t uplo_len, std::size_t trans_len);
// Reads one triangle of `a`, so the other may hold unrelated values.
void dsymv_(const char* uplo, const int* n, const double* alpha, const double* a, const int* lda,
            const double* x, const int* incx, const double* beta, double* y, const int* incy,
            std::size_t uplo_len);
// m and n describe `a` as stored: with trans 'T', x has m elements and y has n.
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y,
            const int* incy, std::size_t trans_len);
// n counts alpha too: n = 4 means three values in x. On return alpha is the resulting entry, not
// the reflector's leading 1, which must be supplied before the vector enters a product. A tau of 0
// means the identity.
void dlarfg_(const int* n, double* alpha, double* x, const int* incx, double* tau);
void dscal_(const int* n, const double* alpha, double* x, const int* incx);
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
void daxpy_(const int* n, const double* alpha, const double* x, const int* incx, double* y,
            const int* incy);
void dsytd2_(const char* uplo, const int* n, double* a, const int* lda, double* d, double* e,
             double* tau, int* info, std::size_t uplo_len);
// With compz 'V', z must hold the reducing orthogonal matrix on entry; with 'I' its input is
// ignored. `e` is destroyed, and a positive info means failure to converge.
void dstedc_(const char* compz, const int* n, double* d, double* e, double* z, const int* ldz,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info,
             std::size_t compz_len);
// Deflation shrinks the merge to k entries; later steps must use that k and the modified rho.
// Index arrays are 1-based.
void dlaed2_(int* k, const int* n, const int* n1, double* d, double* q, const int* ldq, int* indxq,
             double* rho, double* z, double* dlamda, double* w, double* q2, int* indx, int* indxc,
             int* indxp, int* coltyp, int* info);
// i is 1-based. For n > 2, delta holds the differences d[j] - lambda, more accurate than
// subtracting dlam afterwards; for n = 2 it holds eigenvector components instead.
void dlaed4_(const int* n, const int* i, const double* d, const double* z, double* delta,
             const double* rho, double* dlam, int* info);
// The index is 1-based: for a = {1, 4, 2, 3}, n1 = n2 = 2 and both strides 1 it becomes {1, 3, 4,
// 2}. A stride of -1 marks a decreasing run.
void dlamrg_(const int* n1, const int* n2, const double* a, const int* dtrd1, const int* dtrd2,
             int* index);
// Multiplies by cto / cfrom in steps, so the ratio itself cannot overflow; cfrom must not be zero.
void dlascl_(const char* type, const int* kl, const int* ku, const double* cfrom, const double* cto,
             const int* m, const int* n, double* a, const int* lda, int* info,
             std::size_t type_len);
double dlanst_(const char* norm, const int* n, const double* d, const double* e,
               std::size_t norm_len);
// 'E' gives the rounding unit, half of std::numeric_limits<double>::epsilon().
double dlamch_(const char* cmach, std::size_t cmach_len);
double dnrm2_(const int* n, const double* x, const int* incx);
void dlarft_(const char* direct, const char* storev, const int* n, const int* k, const double* v,
             const int* ldv, const double* tau, double* t, const int* ldt, std::size_t direct_len,
             std::size_t storev_len);
// `work` needs k columns of ldwork rows, with ldwork at least n for side 'L' and m for 'R'.
void dlarfb_(const char* side, const char* trans, const char* direct, const char* storev,
             const int* m, const int* n, const int* k, const double* v, const int* ldv,
             const double* t, const int* ldt, double* c, const int* ldc, double* work,
             const int* ldwork, std::size_t side_len, std::size_t trans_len, std::size_t direct_len,
             std::size_t storev_len);
}

namespace mspcfit::model::detail {

// The scalar arguments passed by address: unit strides and counts, and the
// factors alpha and beta of the products.
constexpr int kOne = 1;
// As beta, kZero makes a product overwrite its output without reading it, so the output may start
// uninitialised; kPlus accumulates.
constexpr double kPlus = 1.0, kMinus = -1.0, kZero = 0.0;

// OpenBLAS on the calling thread only (where the BLAS is OpenBLAS): set
// once, before the first call of any routine above (lapack.cpp).
void single_threaded();

}  // namespace mspcfit::model::detail

#endif  // MSPCFIT_MODEL_LAPACK_ROUTINES_H
