// LAPACK and the BLAS from Debian's OpenBLAS (LP64: 32-bit Fortran
// integers). numpy and scipy bring their own OpenBLAS copies (separate
// libraries, loaded locally to their extension modules, numpy's with
// suffixed symbols); this one is the model's alone, and its process-wide
// thread count is set once, to 1: the fit's own threads call it, one call
// each, so the fit's thread count governs it too and no second pool of
// threads competes for the cores. A BLAS without OpenBLAS's setter is used
// as it comes.
#include "lapack.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

#include "mspcfit/model/parallel.h"

#if defined(MSPCFIT_HAVE_LAPACK)
#include "lapack_routines.h"
#include "platform_symbols.h"
#endif

namespace mspcfit::model::detail {

#if defined(MSPCFIT_HAVE_LAPACK)

bool lapack_available() { return true; }

void single_threaded() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Looked up beside dgemm_, in the library that the products run in.
        using SetThreads = void (*)(int);
        const AnyFunction found =
            function_beside(reinterpret_cast<AnyFunction>(&dgemm_), "openblas_set_num_threads");
        if (found != nullptr) reinterpret_cast<SetThreads>(found)(1);
    });
}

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

namespace {

// The back-transformation below: reflectors in blocks of kReflectorBlock,
// the eigenvectors in blocks of kVectorBlock columns, both fixed by n.
constexpr int kReflectorBlock = 32;
constexpr int kVectorBlock = 64;

// The reflectors that the reduction leaves below the subdiagonal of an
// n x n matrix, packed block by block with their triangular factors, so
// that the n x n matrix can go before the eigenvectors of T are formed: Q's
// first row and column are the identity's, and Q acts on rows 1 .. n - 1 as
// the n - 1 reflectors of order m = n - 1, as dormtr hands them to dormqr.
// Block b holds reflectors i0 .. i0 + width - 1 (i0 = b kReflectorBlock),
// their rows i0 .. m - 1 as a column-major (m - i0) x width matrix with unit
// diagonal (not read), and the upper triangular factor T of I - V T V^T
// (dlarft). About n^2 / 2 values.
struct Reflectors {
    int m = 0, blocks = 0;
    std::vector<std::size_t> offset;  // of block b in `values`
    std::vector<double> values, factors;
    Eigen::VectorXd tau;

    double* block(int b) { return values.data() + offset[std::size_t(b)]; }
    double* factor(int b) {
        return factors.data() + std::size_t(b) * std::size_t(kReflectorBlock * kReflectorBlock);
    }
};

// Packs the reflectors of `reduced` and forms their factors, one block a
// unit: the factors are formed once for all columns, where a dormtr call
// per block of columns forms every one of them again (level-2 work that
// streams all reflectors per call: about three quarters of the
// back-transformation's time at n = 2000 on 15 threads).
Reflectors pack_reflectors(const Eigen::MatrixXd& reduced, Eigen::VectorXd tau, Team& team) {
    Reflectors r;
    const int n = int(reduced.rows()), nb = kReflectorBlock;
    r.m = n - 1;
    r.blocks = (r.m + nb - 1) / nb;
    r.tau = std::move(tau);
    r.offset.resize(std::size_t(r.blocks) + 1, 0);
    for (int b = 0; b < r.blocks; ++b) {
        const int i0 = b * nb, width = std::min(nb, r.m - i0);
        r.offset[std::size_t(b) + 1] = r.offset[std::size_t(b)] + std::size_t(r.m - i0) * width;
    }
    r.values.resize(r.offset.back());
    r.factors.resize(std::size_t(r.blocks) * std::size_t(nb * nb));
    team.run(std::size_t(r.blocks), [&](std::size_t u) {
        const int b = int(u), i0 = b * nb, width = std::min(nb, r.m - i0), length = r.m - i0;
        double* v = r.block(b);
        for (int j = 0; j < width; ++j)  // reduced(1 + i0 .. n - 1, i0 + j)
            std::copy_n(&reduced(1 + i0, i0 + j), length, v + std::size_t(j) * length);
        dlarft_("F", "C", &length, &width, v, &length, r.tau.data() + i0, r.factor(b), &nb, 1, 1);
    });
    return r;
}

// C = Q C for the n x n `c`: rows 1 .. n - 1 take the blocks of reflectors
// from the last to the first, each as I - V T V^T (dlarfb), the columns of C
// in blocks of kVectorBlock, one block a unit: every column meets the same
// operations whatever the thread count. Scratch: kReflectorBlock x
// kVectorBlock per unit.
void apply_reflectors(Reflectors& r, Eigen::MatrixXd& c, Team& team) {
    const int n = int(c.rows()), ld = n, nb = kReflectorBlock;
    if (r.m < 1) return;
    double* rows = c.data() + 1;  // c(1, 0)
    const int column_blocks = (n + kVectorBlock - 1) / kVectorBlock;
    team.run(std::size_t(column_blocks), [&](std::size_t u) {
        const int c0 = int(u) * kVectorBlock, cols = std::min(kVectorBlock, n - c0);
        std::vector<double> work(std::size_t(cols) * std::size_t(nb));
        for (int b = r.blocks - 1; b >= 0; --b) {
            const int i0 = b * nb, width = std::min(nb, r.m - i0), length = r.m - i0;
            dlarfb_("L", "N", "F", "C", &length, &cols, &width, r.block(b), &length, r.factor(b),
                    &nb, rows + i0 + std::size_t(c0) * ld, &ld, work.data(), &cols, 1, 1, 1, 1);
        }
    });
}

}  // namespace

// The steps of dsyevd, each split across the fit's threads: the reduction
// to tridiagonal form T = Q^T A Q (tridiagonal_tiled from kTiledOrder on,
// dsytrd below), all eigenpairs of T by divide and conquer
// (tridiagonal_eigen), then the eigenvectors of A = Q times those of T
// (apply_reflectors), all in pieces fixed by n.
bool lapack_symmetric_eigen(const Eigen::MatrixXd& a, Eigen::VectorXd& values,
                            Eigen::MatrixXd& vectors, unsigned threads) {
    const Eigen::Index order = a.rows();
    if (order == 0 || order > kMaxLapackOrder || a.cols() != order) return false;
    single_threaded();

    // 1. A = Q T Q^T; the reflectors stay in the lower triangle of `reduced`.
    Eigen::MatrixXd reduced = a;
    // Below kTiledOrder the team's wake-ups cost about what its threads save.
    constexpr Eigen::Index kTiledOrder = 1024;
    Eigen::VectorXd off, tau;
    const bool reduced_ok = order < kTiledOrder
                                ? tridiagonal_lapack(reduced, values, off, tau)
                                : tridiagonal_tiled(reduced, values, off, tau, threads);
    if (!reduced_ok) return false;

    // The reflectors packed, the n x n copy released: the eigenvectors of T
    // and the merges' scratch take its place.
    // One thread per kColumnsPerThread reflectors: below that, starting a
    // thread costs about what its share of the copies and factors saves.
    Reflectors reflectors;
    {
        Team team(worker_count(threads, std::size_t(std::max(1, int(order) / kColumnsPerThread))));
        reflectors = pack_reflectors(reduced, std::move(tau), team);
    }
    reduced = Eigen::MatrixXd();

    // 2. T's eigenpairs, eigenvalues in increasing order.
    if (!tridiagonal_eigen(values, off, vectors, threads)) return false;

    // 3. The eigenvectors of A.
    const Eigen::Index column_blocks = (order + kVectorBlock - 1) / kVectorBlock;
    Team team(worker_count(threads, std::size_t(column_blocks)));
    apply_reflectors(reflectors, vectors, team);
    return true;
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
