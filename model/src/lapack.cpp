// LAPACK and the BLAS from Debian's OpenBLAS (LP64: 32-bit Fortran
// integers). numpy and scipy bring their own OpenBLAS copies (separate
// libraries, loaded locally to their extension modules, numpy's with
// suffixed symbols); this one is the model's alone, and its process-wide
// thread count is set once, to 1.
#include "lapack.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

#include "parallel.h"

#if defined(MSPCFIT_HAVE_LAPACK)
extern "C" {
void dsytrd_(const char* uplo, const int* n, double* a, const int* lda, double* d, double* e,
             double* tau, double* work, const int* lwork, int* info, std::size_t uplo_len);
void dstemr_(const char* jobz, const char* range, const int* n, double* d, double* e,
             const double* vl, const double* vu, const int* il, const int* iu, int* m, double* w,
             double* z, const int* ldz, const int* nzc, int* isuppz, int* tryrac, double* work,
             const int* lwork, int* iwork, const int* liwork, int* info, std::size_t jobz_len,
             std::size_t range_len);
void dormtr_(const char* side, const char* uplo, const char* trans, const int* m, const int* n,
             const double* a, const int* lda, const double* tau, double* c, const int* ldc,
             double* work, const int* lwork, int* info, std::size_t side_len, std::size_t uplo_len,
             std::size_t trans_len);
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

// The steps of dsyevr, with the last one split across the fit's threads:
// the reduction to tridiagonal form T = Q^T A Q (dsytrd), all eigenpairs of T
// by MRRR (dstemr, O(n^2)), then the eigenvectors of A = Q times those of T
// (dormtr), in blocks of kVectorBlock columns fixed by n, each block by one
// thread: every column meets the same operations whatever the thread count.
bool lapack_symmetric_eigen(const Eigen::MatrixXd& a, Eigen::VectorXd& values,
                            Eigen::MatrixXd& vectors, unsigned threads) {
    // The routines index n x n storage with Fortran integers.
    constexpr Eigen::Index kMaxOrder = 46340;  // 46340^2 < 2^31
    constexpr Eigen::Index kVectorBlock = 64;
    const Eigen::Index order = a.rows();
    if (order == 0 || order > kMaxOrder || a.cols() != order) return false;
    const int n = int(order);
    single_threaded();
    int info = 0, query = -1;
    double work_size = 0;

    // 1. A = Q T Q^T; the reflectors stay in the lower triangle of `reduced`.
    Eigen::MatrixXd reduced = a;
    Eigen::VectorXd diagonal(order), off(order), tau(order);
    dsytrd_("L", &n, reduced.data(), &n, diagonal.data(), off.data(), tau.data(), &work_size,
            &query, &info, 1);
    if (info != 0) return false;
    {
        const int lwork = std::max(1, int(work_size));
        std::vector<double> work(static_cast<std::size_t>(lwork), 0.0);
        dsytrd_("L", &n, reduced.data(), &n, diagonal.data(), off.data(), tau.data(), work.data(),
                &lwork, &info, 1);
        if (info != 0) return false;
    }

    // 2. T's eigenpairs, eigenvalues in increasing order.
    values.resize(order);
    vectors.resize(order, order);
    {
        const double vl = 0, vu = 0;
        const int il = 0, iu = 0;
        int found = 0, columns = n, relative = 1, iwork_size = 0;
        std::vector<int> support(2 * std::size_t(n));
        dstemr_("V", "A", &n, diagonal.data(), off.data(), &vl, &vu, &il, &iu, &found,
                values.data(), vectors.data(), &n, &columns, support.data(), &relative, &work_size,
                &query, &iwork_size, &query, &info, 1, 1);
        if (info != 0) return false;
        const int lwork = std::max(1, int(work_size)), liwork = std::max(1, iwork_size);
        std::vector<double> work(static_cast<std::size_t>(lwork));
        std::vector<int> iwork(static_cast<std::size_t>(liwork));
        dstemr_("V", "A", &n, diagonal.data(), off.data(), &vl, &vu, &il, &iu, &found,
                values.data(), vectors.data(), &n, &columns, support.data(), &relative, work.data(),
                &lwork, iwork.data(), &liwork, &info, 1, 1);
        if (info != 0 || found != n) return false;
    }

    // 3. The eigenvectors of A: Q times T's, block of columns by block.
    // dormtr sets the unit diagonal of each reflector (here the subdiagonal
    // of `reduced`, which held T's off-diagonal, now in `off`) for the time
    // of its work and restores it after; with every such element 1
    // beforehand, the calls that run side by side read the reflectors as
    // they are and change nothing.
    for (Eigen::Index j = 0; j + 1 < order; ++j) reduced(j + 1, j) = 1.0;
    const Eigen::Index blocks = (order + kVectorBlock - 1) / kVectorBlock;
    const int width = int(std::min(order, kVectorBlock));
    dormtr_("L", "L", "N", &n, &width, reduced.data(), &n, tau.data(), vectors.data(), &n,
            &work_size, &query, &info, 1, 1, 1);
    if (info != 0) return false;
    const int lwork = std::max(1, int(work_size));
    std::atomic<bool> failed{false};
    run_units(std::size_t(blocks), worker_count(threads, std::size_t(blocks)), [&](std::size_t b) {
        const Eigen::Index first = Eigen::Index(b) * kVectorBlock;
        const int cols = int(std::min(kVectorBlock, order - first));
        std::vector<double> work(static_cast<std::size_t>(lwork));
        int block_info = 0;
        dormtr_("L", "L", "N", &n, &cols, reduced.data(), &n, tau.data(),
                vectors.data() + first * order, &n, work.data(), &lwork, &block_info, 1, 1, 1);
        if (block_info != 0) failed = true;
    });
    return !failed;
}

#else

bool lapack_available() { return false; }

void gemm_nt_add(Eigen::Index, Eigen::Index, Eigen::Index, const double*, Eigen::Index,
                 const double*, Eigen::Index, double*, Eigen::Index) {}
void gemm_set(bool, Eigen::Index, Eigen::Index, Eigen::Index, const double*, Eigen::Index,
              const double*, Eigen::Index, double*, Eigen::Index) {}
void syrk_lower_add(Eigen::Index, Eigen::Index, const double*, Eigen::Index, double*,
                    Eigen::Index) {}

bool lapack_symmetric_eigen(const Eigen::MatrixXd&, Eigen::VectorXd&, Eigen::MatrixXd&, unsigned) {
    return false;
}

#endif

}  // namespace mspcfit::model::detail
