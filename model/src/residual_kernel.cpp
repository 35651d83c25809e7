// The fused first sweep of the residual pass; see residual_kernel.h.
//
// A panel is four samples. The scores of a panel are its rows times the
// loadings laid out row by row: a sample's value broadcast, four components
// in a vector, so no transposition is needed. The rebuilt values come
// four or eight variables to a vector, from the loadings' columns and the
// scores broadcast. Each score and each rebuilt value sums its terms in
// order (variables, then components) by fused multiply-adds.
#include "residual_kernel.h"

#include <algorithm>
#include <cmath>

#include "vector_units.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MSPCFIT_RESIDUAL_KERNEL 1
#include <immintrin.h>
#define MSPCFIT_AVX2_FMA __attribute__((target("avx2,fma")))
#define MSPCFIT_KERNEL_INLINE inline __attribute__((always_inline, target("avx2,fma")))
#endif

namespace mspcfit::model::detail {

namespace {

constexpr std::size_t kPanel = 4;
// Components of the scores held in registers at once: three vectors for
// each of the panel's four samples (twelve accumulators).
constexpr std::size_t kScoreVectors = 3;
// The most loadings (variables times components padded to four) the kernel
// is taken for: each of its two layouts of them, 32 KB, stays in the
// first-level cache. Beyond, the BLAS products, which block for the caches,
// run as fast or faster (measured on 1 and 15 threads at n 64 .. 500,
// k 8 .. 64).
constexpr std::size_t kKernelMaxLoadings = 4096;

}  // namespace

bool residual_kernel_available() {
#ifdef MSPCFIT_RESIDUAL_KERNEL
    return avx2() && fma();
#else
    return false;
#endif
}

bool residual_kernel_fits(std::size_t n, std::size_t k) {
    return n > 0 && k > 0 && n <= kKernelMaxLoadings && n * ((k + 3) / 4 * 4) <= kKernelMaxLoadings;
}

ResidualLoadings::ResidualLoadings(const double* loadings, const double* std_dev, std::size_t n,
                                   std::size_t k)
    : columns_(loadings), n_(n), k_(k), padded_k_((k + 3) / 4 * 4), scaled_(n * padded_k_, 0.0) {
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t j = 0; j < n; ++j)
            scaled_[j * padded_k_ + c] = loadings[c * n + j] / std_dev[j];
}

#ifdef MSPCFIT_RESIDUAL_KERNEL

namespace {

// d = x - mean of the panel's rows into d (row r at d + r n).
MSPCFIT_KERNEL_INLINE void centre_panel(std::size_t n, const double* const* row,
                                        const double* __restrict mean, double* __restrict d) {
    for (std::size_t r = 0; r < kPanel; ++r) {
        const double* __restrict xr = row[r];
        double* __restrict dr = d + r * n;
        for (std::size_t j = 0; j < n; ++j) dr[j] = xr[j] - mean[j];
    }
}

// Scores of components [c0, c0 + 4 V) of the panel: t = d Q, Q the
// loadings over the standard deviations row by row (p + j kp), into t (row
// r at t + r kp).
template <std::size_t V>
MSPCFIT_KERNEL_INLINE void panel_scores(std::size_t n, std::size_t kp, const double* z,
                                        const double* p, std::size_t c0, double* t) {
    __m256d acc[kPanel][V];
    for (std::size_t r = 0; r < kPanel; ++r)
        for (std::size_t v = 0; v < V; ++v) acc[r][v] = _mm256_setzero_pd();
    for (std::size_t j = 0; j < n; ++j) {
        __m256d pv[V];
        for (std::size_t v = 0; v < V; ++v) pv[v] = _mm256_loadu_pd(p + j * kp + c0 + 4 * v);
        for (std::size_t r = 0; r < kPanel; ++r) {
            const __m256d b = _mm256_broadcast_sd(z + r * n + j);
            for (std::size_t v = 0; v < V; ++v) acc[r][v] = _mm256_fmadd_pd(b, pv[v], acc[r][v]);
        }
    }
    for (std::size_t r = 0; r < kPanel; ++r)
        for (std::size_t v = 0; v < V; ++v) _mm256_storeu_pd(t + r * kp + c0 + 4 * v, acc[r][v]);
}

MSPCFIT_AVX2_FMA void scores(std::size_t n, std::size_t kp, const double* z, const double* p,
                             double* t) {
    std::size_t c0 = 0;
    for (; c0 + 4 * kScoreVectors <= kp; c0 += 4 * kScoreVectors)
        panel_scores<kScoreVectors>(n, kp, z, p, c0, t);
    if (kp - c0 == 8) panel_scores<2>(n, kp, z, p, c0, t);
    if (kp - c0 == 4) panel_scores<1>(n, kp, z, p, c0, t);
}

// The per-variable statistics of the residuals.
struct Sums {
    double *abs_max, *abs_min, *abs_sum, *sum;
};

// Loads and stores of four variables, the last vector of a row only the
// lanes of `mask` (the memory beyond the row is not touched).
template <bool Tail>
MSPCFIT_KERNEL_INLINE __m256d load(const double* p, __m256i mask) {
    return Tail ? _mm256_maskload_pd(p, mask) : _mm256_loadu_pd(p);
}

template <bool Tail>
MSPCFIT_KERNEL_INLINE void store(double* p, __m256i mask, __m256d v) {
    if (Tail) {
        _mm256_maskstore_pd(p, mask, v);
    } else {
        _mm256_storeu_pd(p, v);
    }
}

// Rebuilt values and residuals of variables [j0, j0 + 4 W) (with Tail, one
// vector of the lanes of `mask`) for the panel's first `real` samples; the
// statistics are held in registers over the panel and take its samples in
// order.
template <std::size_t W, bool Tail>
MSPCFIT_KERNEL_INLINE void panel_residuals(std::size_t n, std::size_t k, std::size_t kp,
                                           const double* pcol, const double* t, std::size_t j0,
                                           __m256i mask, std::size_t real, const double* const* row,
                                           double* const* out, const double* mean,
                                           const double* std_dev, const Sums& s) {
    __m256d f[kPanel][W];
    for (std::size_t r = 0; r < kPanel; ++r)
        for (std::size_t w = 0; w < W; ++w) f[r][w] = _mm256_setzero_pd();
    for (std::size_t c = 0; c < k; ++c) {
        __m256d pv[W];
        for (std::size_t w = 0; w < W; ++w) pv[w] = load<Tail>(pcol + c * n + j0 + 4 * w, mask);
        for (std::size_t r = 0; r < kPanel; ++r) {
            const __m256d b = _mm256_broadcast_sd(t + r * kp + c);
            for (std::size_t w = 0; w < W; ++w) f[r][w] = _mm256_fmadd_pd(b, pv[w], f[r][w]);
        }
    }
    const __m256d sign = _mm256_set1_pd(-0.0);
    for (std::size_t w = 0; w < W; ++w) {
        const std::size_t j = j0 + 4 * w;
        const __m256d sd = load<Tail>(std_dev + j, mask), mu = load<Tail>(mean + j, mask);
        __m256d abs_max = load<Tail>(s.abs_max + j, mask),
                abs_min = load<Tail>(s.abs_min + j, mask);
        __m256d abs_sum = load<Tail>(s.abs_sum + j, mask), sum = load<Tail>(s.sum + j, mask);
        // Bounded by the panel, not by `real`, so that f stays in registers.
        for (std::size_t r = 0; r < kPanel; ++r) {
            if (r >= real) break;
            // e = x - (f * std + mean), multiplied and added apart as the
            // plain sweep does.
            const __m256d rebuilt = _mm256_add_pd(_mm256_mul_pd(f[r][w], sd), mu);
            const __m256d e = _mm256_sub_pd(load<Tail>(row[r] + j, mask), rebuilt);
            store<Tail>(out[r] + j, mask, e);
            const __m256d a = _mm256_andnot_pd(sign, e);
            // max/min(a, b) give a when a > b (a < b), else b: the plain
            // sweep's comparisons, NaN included.
            abs_max = _mm256_max_pd(a, abs_max);
            abs_min = _mm256_min_pd(a, abs_min);
            abs_sum = _mm256_add_pd(abs_sum, a);
            sum = _mm256_add_pd(sum, e);
        }
        store<Tail>(s.abs_max + j, mask, abs_max);
        store<Tail>(s.abs_min + j, mask, abs_min);
        store<Tail>(s.abs_sum + j, mask, abs_sum);
        store<Tail>(s.sum + j, mask, sum);
    }
}

MSPCFIT_AVX2_FMA void residuals(const ResidualLoadings& p, const double* t, std::size_t real,
                                const double* const* row, double* const* out, const double* mean,
                                const double* std_dev, const Sums& s) {
    const std::size_t n = p.n(), k = p.k(), kp = p.padded_k();
    const double* pcol = p.columns();
    const __m256i all = _mm256_set1_epi64x(-1);
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8)
        panel_residuals<2, false>(n, k, kp, pcol, t, j, all, real, row, out, mean, std_dev, s);
    if (j + 4 <= n) {
        panel_residuals<1, false>(n, k, kp, pcol, t, j, all, real, row, out, mean, std_dev, s);
        j += 4;
    }
    if (j < n) {
        const auto left = static_cast<long long>(n - j);
        const __m256i lanes = _mm256_set_epi64x(3, 2, 1, 0);
        const __m256i mask = _mm256_cmpgt_epi64(_mm256_set1_epi64x(left), lanes);
        panel_residuals<1, true>(n, k, kp, pcol, t, j, mask, real, row, out, mean, std_dev, s);
    }
}

MSPCFIT_AVX2_FMA void sweep(const ResidualLoadings& p, std::size_t rows, const double* x,
                            std::size_t ldx, const double* mean, const double* std_dev, double* e,
                            std::size_t lde, double* work, const Sums& s) {
    const std::size_t n = p.n();
    double* z = work;
    double* t = work + kPanel * n;
    for (std::size_t i = 0; i < rows; i += kPanel) {
        const std::size_t real = std::min(kPanel, rows - i);
        // A short last panel repeats its last sample; only the real ones
        // are kept.
        const double* row[kPanel];
        double* out[kPanel];
        for (std::size_t r = 0; r < kPanel; ++r) {
            const std::size_t at = i + std::min(r, real - 1);
            row[r] = x + at * ldx;
            out[r] = e + at * lde;
        }
        // The panel after next on its way from memory while this one is
        // worked on: the samples are read once, by this sweep.
        const std::size_t ahead = i + 2 * kPanel;
        if (ahead < rows) {
            const char* from = reinterpret_cast<const char*>(x + ahead * ldx);
            const std::size_t bytes = std::min(kPanel, rows - ahead) * ldx * sizeof(double);
            for (std::size_t b = 0; b < bytes; b += 64) _mm_prefetch(from + b, _MM_HINT_T0);
        }
        centre_panel(n, row, mean, z);
        scores(n, p.padded_k(), z, p.scaled_rows(), t);
        residuals(p, t, real, row, out, mean, std_dev, s);
    }
}

}  // namespace

void residual_sweep(const ResidualLoadings& p, std::size_t rows, const double* x, std::size_t ldx,
                    const double* mean, const double* std_dev, double* e, std::size_t lde,
                    double* work, double* abs_max, double* abs_min, double* abs_sum, double* sum) {
    sweep(p, rows, x, ldx, mean, std_dev, e, lde, work, Sums{abs_max, abs_min, abs_sum, sum});
}

#else

void residual_sweep(const ResidualLoadings&, std::size_t, const double*, std::size_t, const double*,
                    const double*, double*, std::size_t, double*, double*, double*, double*,
                    double*) {}

#endif

}  // namespace mspcfit::model::detail
