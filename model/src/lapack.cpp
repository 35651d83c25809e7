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
void dsyr2k_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
             const double* a, const int* lda, const double* b, const int* ldb, const double* beta,
             double* c, const int* ldc, std::size_t uplo_len, std::size_t trans_len);
void dsymv_(const char* uplo, const int* n, const double* alpha, const double* a, const int* lda,
            const double* x, const int* incx, const double* beta, double* y, const int* incy,
            std::size_t uplo_len);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y,
            const int* incy, std::size_t trans_len);
void dlarfg_(const int* n, double* alpha, double* x, const int* incx, double* tau);
void dscal_(const int* n, const double* alpha, double* x, const int* incx);
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
void daxpy_(const int* n, const double* alpha, const double* x, const int* incx, double* y,
            const int* incy);
void dsytd2_(const char* uplo, const int* n, double* a, const int* lda, double* d, double* e,
             double* tau, int* info, std::size_t uplo_len);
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

namespace {

// The tridiagonal reduction below: panels of kPanel columns, the symmetric
// products of a panel in row blocks of kSymvBlock from kParallelSymv rows on,
// the trailing update in kTile x kTile tiles. All of them fixed: every entry
// meets the same operations in the same order whatever the thread count.
constexpr int kPanel = 32;
constexpr int kSymvBlock = 128;
constexpr int kSymvChunk = 512;
constexpr int kParallelSymv = 512;
constexpr int kTile = 256;
constexpr int kColumnsPerThread = 256;
constexpr int kOne = 1;
constexpr double kPlus = 1.0, kMinus = -1.0, kZero = 0.0;

// y = A x for the symmetric m x m `a` (lower triangle, leading dimension
// lda), by column blocks of kSymvBlock: block [c0, c1) takes its diagonal
// block, then the rows below it in chunks of kSymvChunk, each chunk read from
// memory once for both of its products: A(R, c0:c1)^T x(R) into y(c0:c1) and
// A(R, c0:c1) x(c0:c1) into the block's own part of `scratch`. The parts are
// then added into y in block order. Each block writes its rows of y alone;
// `scratch` holds kSymvBlock-th of m^2 values at least (symv_scratch).
void blocked_symv(Team& team, int m, const double* a, int lda, const double* x, double* y,
                  double* scratch) {
    if (m < kParallelSymv) {
        dsymv_("L", &m, &kPlus, a, &lda, x, &kOne, &kZero, y, &kOne, 1);
        return;
    }
    const int blocks = (m + kSymvBlock - 1) / kSymvBlock;
    // block b's part: rows c1 .. m - 1, at offset b * m
    team.run(std::size_t(blocks), [&](std::size_t b) {
        const int c0 = int(b) * kSymvBlock, c1 = std::min(m, c0 + kSymvBlock), h = c1 - c0;
        const double* block = a + std::size_t(c0) * lda;
        dsymv_("L", &h, &kPlus, block + c0, &lda, x + c0, &kOne, &kZero, y + c0, &kOne, 1);
        double* part = scratch + std::size_t(b) * std::size_t(m);
        for (int r0 = c1; r0 < m; r0 += kSymvChunk) {
            const int rows = std::min(kSymvChunk, m - r0);
            dgemv_("T", &rows, &h, &kPlus, block + r0, &lda, x + r0, &kOne, &kPlus, y + c0, &kOne,
                   1);
            dgemv_("N", &rows, &h, &kPlus, block + r0, &lda, x + c0, &kOne, &kZero, part + r0,
                   &kOne, 1);
        }
    });
    for (int b = 0; b + 1 < blocks; ++b) {
        const int c1 = (b + 1) * kSymvBlock;
        const double* part = scratch + std::size_t(b) * std::size_t(m);
        for (int r = c1; r < m; ++r) y[r] += part[r];
    }
}

std::size_t symv_scratch(int n) {
    return std::size_t((n + kSymvBlock - 1) / kSymvBlock) * std::size_t(n);
}

// One panel of LAPACK's dlatrd (lower): reduces the first `nb` columns of
// the m x m `a` and forms W (m x nb, ldw) with A22 - V W^T - W V^T the
// trailing matrix that remains; the symmetric products through
// blocked_symv.
void reduce_panel(Team& team, int m, int nb, double* a, int lda, double* e, double* tau, double* w,
                  int ldw, double* scratch) {
    for (int i = 0; i < nb; ++i) {
        double* column = a + i + std::size_t(i) * lda;
        const int rows = m - i;
        if (i > 0) {
            dgemv_("N", &rows, &i, &kMinus, a + i, &lda, w + i, &ldw, &kPlus, column, &kOne, 1);
            dgemv_("N", &rows, &i, &kMinus, w + i, &ldw, a + i, &lda, &kPlus, column, &kOne, 1);
        }
        if (i + 1 >= m) continue;
        const int len = m - i - 1;
        double* v = column + 1;  // A(i+1:m, i), the reflector
        dlarfg_(&len, v, a + std::min(i + 2, m - 1) + std::size_t(i) * lda, &kOne, tau + i);
        e[i] = *v;
        *v = 1.0;
        double* wi = w + (i + 1) + std::size_t(i) * ldw;
        blocked_symv(team, len, a + (i + 1) + std::size_t(i + 1) * lda, lda, v, wi, scratch);
        if (i > 0) {
            double* t = w + std::size_t(i) * ldw;  // W(0:i, i) as scratch
            dgemv_("T", &len, &i, &kPlus, w + i + 1, &ldw, v, &kOne, &kZero, t, &kOne, 1);
            dgemv_("N", &len, &i, &kMinus, a + i + 1, &lda, t, &kOne, &kPlus, wi, &kOne, 1);
            dgemv_("T", &len, &i, &kPlus, a + i + 1, &lda, v, &kOne, &kZero, t, &kOne, 1);
            dgemv_("N", &len, &i, &kMinus, w + i + 1, &ldw, t, &kOne, &kPlus, wi, &kOne, 1);
        }
        dscal_(&len, tau + i, wi, &kOne);
        const double alpha = -0.5 * tau[i] * ddot_(&len, wi, &kOne, v, &kOne);
        daxpy_(&len, &alpha, v, &kOne, wi, &kOne);
    }
}

// C -= V W^T + W V^T on the lower triangle of the m x m `c`, V (lda) and W
// (ldw) m x k, in tiles of kTile, each tile by one thread.
void trailing_update(Team& team, int m, int k, const double* v, int lda, const double* w, int ldw,
                     double* c) {
    const int tiles = (m + kTile - 1) / kTile;
    std::vector<std::pair<int, int>> pairs;
    for (int bi = 0; bi < tiles; ++bi)
        for (int bj = 0; bj <= bi; ++bj) pairs.emplace_back(bi, bj);
    team.run(pairs.size(), [&](std::size_t u) {
        const int r0 = pairs[u].first * kTile, c0 = pairs[u].second * kTile;
        const int h = std::min(kTile, m - r0), cols = std::min(kTile, m - c0);
        double* tile = c + r0 + std::size_t(c0) * lda;
        if (r0 == c0) {
            dsyr2k_("L", "N", &h, &k, &kMinus, v + r0, &lda, w + r0, &ldw, &kPlus, tile, &lda, 1,
                    1);
            return;
        }
        dgemm_("N", "T", &h, &cols, &k, &kMinus, v + r0, &lda, w + c0, &ldw, &kPlus, tile, &lda, 1,
               1);
        dgemm_("N", "T", &h, &cols, &k, &kMinus, w + r0, &ldw, v + c0, &lda, &kPlus, tile, &lda, 1,
               1);
    });
}

}  // namespace

bool tridiagonal_lapack(Eigen::MatrixXd& a, Eigen::VectorXd& diagonal, Eigen::VectorXd& off,
                        Eigen::VectorXd& tau) {
    const Eigen::Index order = a.rows();
    if (order == 0 || order > kMaxLapackOrder || a.cols() != order) return false;
    single_threaded();
    const int n = int(order);
    int info = 0, query = -1;
    double work_size = 0;
    diagonal.resize(order);
    off.resize(order);
    tau.resize(order);
    dsytrd_("L", &n, a.data(), &n, diagonal.data(), off.data(), tau.data(), &work_size, &query,
            &info, 1);
    if (info != 0) return false;
    const int lwork = std::max(1, int(work_size));
    std::vector<double> work(static_cast<std::size_t>(lwork), 0.0);
    dsytrd_("L", &n, a.data(), &n, diagonal.data(), off.data(), tau.data(), work.data(), &lwork,
            &info, 1);
    return info == 0;
}

// LAPACK's blocked dsytrd (lower) with its two halves on the team: each
// panel by reduce_panel, the trailing update by trailing_update, the last
// columns by dsytd2.
bool tridiagonal_tiled(Eigen::MatrixXd& a, Eigen::VectorXd& diagonal, Eigen::VectorXd& off,
                       Eigen::VectorXd& tau, unsigned threads) {
    const Eigen::Index order = a.rows();
    if (order == 0 || order > kMaxLapackOrder || a.cols() != order) return false;
    single_threaded();
    const int n = int(order);
    diagonal.resize(order);
    off.resize(order);
    tau.resize(order);
    // Each column wakes the team twice; below kColumnsPerThread columns a
    // thread, waking it costs more than its share saves.
    Team team(worker_count(threads, std::max(1, n / kColumnsPerThread)));
    std::vector<double> w(std::size_t(n) * kPanel), scratch(symv_scratch(n));
    double* base = a.data();
    int i = 0;
    for (; n - i > kPanel; i += kPanel) {
        const int m = n - i;
        double* panel = base + i + std::size_t(i) * n;
        reduce_panel(team, m, kPanel, panel, n, off.data() + i, tau.data() + i, w.data(), m,
                     scratch.data());
        trailing_update(team, m - kPanel, kPanel, panel + kPanel, n, w.data() + kPanel, m,
                        panel + kPanel + std::size_t(kPanel) * n);
        for (int j = i; j < i + kPanel; ++j) {
            base[j + 1 + std::size_t(j) * n] = off[j];
            diagonal[j] = base[j + std::size_t(j) * n];
        }
    }
    const int rest = n - i;
    int info = 0;
    dsytd2_("L", &rest, base + i + std::size_t(i) * n, &n, diagonal.data() + i, off.data() + i,
            tau.data() + i, &info, 1);
    return info == 0;
}

// The steps of dsyevr, the first and the last split across the fit's
// threads: the reduction to tridiagonal form T = Q^T A Q (tridiagonal_tiled
// from kTiledOrder on, dsytrd below), all eigenpairs of T
// by MRRR (dstemr, O(n^2)), then the eigenvectors of A = Q times those of T
// (dormtr), in blocks of kVectorBlock columns fixed by n, each block by one
// thread: every column meets the same operations whatever the thread count.
bool lapack_symmetric_eigen(const Eigen::MatrixXd& a, Eigen::VectorXd& values,
                            Eigen::MatrixXd& vectors, unsigned threads) {
    constexpr Eigen::Index kVectorBlock = 64;
    const Eigen::Index order = a.rows();
    if (order == 0 || order > kMaxLapackOrder || a.cols() != order) return false;
    const int n = int(order);
    single_threaded();
    int info = 0, query = -1;
    double work_size = 0;

    // 1. A = Q T Q^T; the reflectors stay in the lower triangle of `reduced`.
    Eigen::MatrixXd reduced = a;
    // Below kTiledOrder the team's wake-ups cost about what its threads save.
    constexpr Eigen::Index kTiledOrder = 1024;
    Eigen::VectorXd diagonal, off, tau;
    const bool reduced_ok = order < kTiledOrder
                                ? tridiagonal_lapack(reduced, diagonal, off, tau)
                                : tridiagonal_tiled(reduced, diagonal, off, tau, threads);
    if (!reduced_ok) return false;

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

bool tridiagonal_lapack(Eigen::MatrixXd&, Eigen::VectorXd&, Eigen::VectorXd&, Eigen::VectorXd&) {
    return false;
}
bool tridiagonal_tiled(Eigen::MatrixXd&, Eigen::VectorXd&, Eigen::VectorXd&, Eigen::VectorXd&,
                       unsigned) {
    return false;
}
bool lapack_symmetric_eigen(const Eigen::MatrixXd&, Eigen::VectorXd&, Eigen::MatrixXd&, unsigned) {
    return false;
}

#endif

}  // namespace mspcfit::model::detail
