// The steps of the wide eigen-decomposition by order, on the correlation
// matrix of a few factors plus noise (the spectrum a plant-wide fit sees):
// the whole decomposition, and the tridiagonal eigenpairs by divide and
// conquer alone, each on every hardware thread (0) and on one, so that a
// run shows the threads' gain beside the times:
//
//     build/bench/bench/bench_eigen --benchmark_filter=Tridiagonal
#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cstddef>
#include <map>
#include <random>
#include <utility>

#include "../model/src/lapack.h"
#include "mspcfit/model/pca_model.h"

namespace {

using mspcfit::model::detail::lapack_symmetric_eigen;
using mspcfit::model::detail::tridiagonal_eigen;
using mspcfit::model::detail::tridiagonal_tiled;
using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The fit's covariance of 2n samples of n / 10 factors and noise, made once
// per n (by a whole fit, on every hardware thread).
const Eigen::MatrixXd& correlation(Eigen::Index n) {
    static std::map<Eigen::Index, Eigen::MatrixXd> made;
    auto found = made.find(n);
    if (found != made.end()) return found->second;
    std::mt19937_64 rng(20240601);
    std::normal_distribution<double> normal;
    const Eigen::Index m = 2 * n, factors = std::max<Eigen::Index>(1, n / 10);
    Eigen::MatrixXd latent(m, factors), mixing(factors, n);
    RowMajor x(m, n);
    for (Eigen::Index i = 0; i < latent.size(); ++i) latent(i) = normal(rng);
    for (Eigen::Index i = 0; i < mixing.size(); ++i) mixing(i) = normal(rng);
    for (Eigen::Index i = 0; i < x.size(); ++i) x(i) = 0.5 * normal(rng);
    x.noalias() += latent * mixing;
    const mspcfit::model::MatrixView view{x.data(), std::size_t(m), std::size_t(n)};
    mspcfit::model::FitResult fit = mspcfit::model::fit_components(view, 0);
    return made.emplace(n, std::move(fit.fit.cov)).first->second;
}

void BM_SymmetricEigen(benchmark::State& state) {
    const Eigen::MatrixXd& a = correlation(state.range(0));
    const unsigned threads = unsigned(state.range(1));
    for (auto _ : state) {
        Eigen::VectorXd values;
        Eigen::MatrixXd vectors;
        if (!lapack_symmetric_eigen(a, values, vectors, threads)) {
            state.SkipWithError("the decomposition failed");
            return;
        }
        benchmark::DoNotOptimize(vectors.data());
    }
}

void BM_TridiagonalEigen(benchmark::State& state) {
    Eigen::MatrixXd reduced = correlation(state.range(0));
    Eigen::VectorXd diagonal, off, tau;
    if (!tridiagonal_tiled(reduced, diagonal, off, tau, 0)) {
        state.SkipWithError("the reduction failed");
        return;
    }
    const unsigned threads = unsigned(state.range(1));
    for (auto _ : state) {
        Eigen::VectorXd values = diagonal, scratch = off;
        Eigen::MatrixXd vectors;
        if (!tridiagonal_eigen(values, scratch, vectors, threads)) {
            state.SkipWithError("the tridiagonal eigenpairs failed");
            return;
        }
        benchmark::DoNotOptimize(vectors.data());
    }
}

void orders(benchmark::internal::Benchmark* b) {
    b->ArgNames({"n", "threads"});
    // one thread only up to 2,000: at 4,000 the reduction alone takes 10 s
    for (int n : {1000, 2000, 4000})
        for (int threads : {0, 1})
            if (threads == 0 || n <= 2000) b->Args({n, threads});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_SymmetricEigen)->Apply(orders);
BENCHMARK(BM_TridiagonalEigen)->Apply(orders);

BENCHMARK_MAIN();
