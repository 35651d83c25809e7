// Sample matrices for the benchmarks: k strong latent factors plus noise, each
// column with its own offset and scale, from a fixed seed.
#ifndef MSPCFIT_BENCH_DATA_H
#define MSPCFIT_BENCH_DATA_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace mspcfit::bench {

// Row-major m x n values. Cost O(m n factors).
inline std::vector<double> correlated_matrix(std::size_t m, std::size_t n, std::size_t factors,
                                             std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform(-100.0, 100.0);
    std::vector<double> mixing(factors * n), offset(n), scale(n);
    for (double& w : mixing) w = normal(rng);
    for (std::size_t j = 0; j < n; ++j) {
        offset[j] = uniform(rng);
        scale[j] = 0.5 + (uniform(rng) + 100.0) / 10.0;
    }
    std::vector<double> x(m * n), latent(factors);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t f = 0; f < factors; ++f)
            latent[f] = normal(rng) * (3.0 - 2.5 * double(f) / double(factors));
        for (std::size_t j = 0; j < n; ++j) {
            double v = 0.5 * normal(rng);
            for (std::size_t f = 0; f < factors; ++f) v += latent[f] * mixing[f * n + j];
            x[i * n + j] = v * scale[j] + offset[j];
        }
    }
    return x;
}

}  // namespace mspcfit::bench

#endif  // MSPCFIT_BENCH_DATA_H
