// LAPACK and the BLAS from Debian's OpenBLAS (LP64: 32-bit Fortran
// integers). numpy and scipy bring their own OpenBLAS copies (separate
// libraries, loaded locally to their extension modules, numpy's with
// suffixed symbols); this one is the model's alone, and its process-wide
// thread count is set once, to 1.
#include "lapack.h"

#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

#if defined(MSPCFIT_HAVE_LAPACK)
extern "C" {
void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a,
             const int* lda, const double* vl, const double* vu, const int* il, const int* iu,
             const double* abstol, int* m, double* w, double* z, const int* ldz, int* isuppz,
             double* work, const int* lwork, int* iwork, const int* liwork, int* info,
             std::size_t jobz_len, std::size_t range_len, std::size_t uplo_len);
void dgemm_(const char* transa, const char* transb, const int* m, const int* n, const int* k,
            const double* alpha, const double* a, const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc, std::size_t transa_len,
            std::size_t transb_len);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc,
            std::size_t uplo_len, std::size_t trans_len);
void openblas_set_num_threads(int threads);
}
#endif

namespace mspcfit::model::detail {

#if defined(MSPCFIT_HAVE_LAPACK)

bool lapack_available() { return true; }

namespace {

// OpenBLAS on the calling thread only, set before the first call.
void single_threaded() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

}  // namespace

void gemm_nt_add(Eigen::Index rows, Eigen::Index cols, Eigen::Index depth, const double* a,
                 Eigen::Index lda, const double* b, Eigen::Index ldb, double* c, Eigen::Index ldc) {
    single_threaded();
    const int m = int(rows), n = int(cols), k = int(depth);
    const int la = int(lda), lb = int(ldb), lc = int(ldc);
    const double one = 1.0;
    dgemm_("N", "T", &m, &n, &k, &one, a, &la, b, &lb, &one, c, &lc, 1, 1);
}

void gemm_set(bool transpose_a, Eigen::Index rows, Eigen::Index cols, Eigen::Index depth,
              const double* a, Eigen::Index lda, const double* b, Eigen::Index ldb, double* c,
              Eigen::Index ldc) {
    single_threaded();
    const int m = int(rows), n = int(cols), k = int(depth);
    const int la = int(lda), lb = int(ldb), lc = int(ldc);
    const double one = 1.0, zero = 0.0;
    dgemm_(transpose_a ? "T" : "N", "N", &m, &n, &k, &one, a, &la, b, &lb, &zero, c, &lc, 1, 1);
}

void syrk_lower_add(Eigen::Index n, Eigen::Index depth, const double* a, Eigen::Index lda,
                    double* c, Eigen::Index ldc) {
    single_threaded();
    const int order = int(n), k = int(depth), la = int(lda), lc = int(ldc);
    const double one = 1.0;
    dsyrk_("L", "N", &order, &k, &one, a, &la, &one, c, &lc, 1, 1);
}

bool lapack_symmetric_eigen(const Eigen::MatrixXd& a, Eigen::VectorXd& values,
                            Eigen::MatrixXd& vectors) {
    // The driver indexes n x n storage with Fortran integers.
    constexpr Eigen::Index kMaxOrder = 46340;  // 46340^2 < 2^31
    const Eigen::Index order = a.rows();
    if (order == 0 || order > kMaxOrder || a.cols() != order) return false;
    const int n = int(order);
    single_threaded();

    Eigen::MatrixXd work_matrix = a;  // destroyed by the driver
    values.resize(order);
    vectors.resize(order, order);
    std::vector<int> support(2 * std::size_t(n));
    const double vl = 0, vu = 0;
    const int il = 0, iu = 0;
    // The safe minimum: eigenvalues to full accuracy.
    const double abstol = std::numeric_limits<double>::min();
    int found = 0, info = 0;

    double work_size = 0;
    int iwork_size = 0;
    int query = -1;
    dsyevr_("V", "A", "L", &n, work_matrix.data(), &n, &vl, &vu, &il, &iu, &abstol, &found,
            values.data(), vectors.data(), &n, support.data(), &work_size, &query, &iwork_size,
            &query, &info, 1, 1, 1);
    if (info != 0) return false;
    const int lwork = int(work_size);
    const int liwork = iwork_size;
    std::vector<double> work(std::size_t(lwork > 1 ? lwork : 1));
    std::vector<int> iwork(std::size_t(liwork > 1 ? liwork : 1));
    dsyevr_("V", "A", "L", &n, work_matrix.data(), &n, &vl, &vu, &il, &iu, &abstol, &found,
            values.data(), vectors.data(), &n, support.data(), work.data(), &lwork, iwork.data(),
            &liwork, &info, 1, 1, 1);
    return info == 0 && found == n;
}

#else

bool lapack_available() { return false; }

void gemm_nt_add(Eigen::Index, Eigen::Index, Eigen::Index, const double*, Eigen::Index,
                 const double*, Eigen::Index, double*, Eigen::Index) {}
void gemm_set(bool, Eigen::Index, Eigen::Index, Eigen::Index, const double*, Eigen::Index,
              const double*, Eigen::Index, double*, Eigen::Index) {}
void syrk_lower_add(Eigen::Index, Eigen::Index, const double*, Eigen::Index, double*,
                    Eigen::Index) {}

bool lapack_symmetric_eigen(const Eigen::MatrixXd&, Eigen::VectorXd&, Eigen::MatrixXd&) {
    return false;
}

#endif

}  // namespace mspcfit::model::detail
