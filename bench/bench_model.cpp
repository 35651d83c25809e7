// The numeric core on plant-history sized matrices: the fit (two passes and
// the eigen-decomposition), the model (residual pass and limits) and the
// document text.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "mspcfit/model/pca_model.h"

namespace {

using namespace mspcfit::model;

// Correlated columns: a few latent factors plus noise.
std::vector<double> sample_matrix(std::size_t m, std::size_t n) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal(0.0, 1.0);
    const std::size_t factors = 5;
    std::vector<double> loading(factors * n);
    for (double& v : loading) v = normal(rng);
    std::vector<double> x(m * n);
    std::vector<double> latent(factors);
    for (std::size_t i = 0; i < m; ++i) {
        for (double& v : latent) v = normal(rng);
        for (std::size_t j = 0; j < n; ++j) {
            double v = 0.3 * normal(rng) + double(j);
            for (std::size_t f = 0; f < factors; ++f) v += latent[f] * loading[f * n + j];
            x[i * n + j] = v;
        }
    }
    return x;
}

void BM_Fit(benchmark::State& state) {
    const auto m = std::size_t(state.range(0)), n = std::size_t(state.range(1));
    const std::vector<double> x = sample_matrix(m, n);
    const MatrixView view{x.data(), m, n, ElementKind::floating};
    for (auto _ : state) benchmark::DoNotOptimize(fit_components(view));
    state.SetItemsProcessed(std::int64_t(state.iterations() * m * n));
}

void BM_Model(benchmark::State& state) {
    const auto m = std::size_t(state.range(0)), n = std::size_t(state.range(1));
    const std::vector<double> x = sample_matrix(m, n);
    const MatrixView view{x.data(), m, n, ElementKind::floating};
    const FitResult fit = fit_components(view);
    for (auto _ : state) benchmark::DoNotOptimize(build_model(fit.fit, view, 5));
    state.SetItemsProcessed(std::int64_t(state.iterations() * m * n));
}

void BM_Document(benchmark::State& state) {
    const auto n = std::size_t(state.range(0));
    const std::vector<double> x = sample_matrix(2 * n, n);
    const MatrixView view{x.data(), 2 * n, n, ElementKind::floating};
    const FitResult fit = fit_components(view);
    const MonitoringModel model = build_model(fit.fit, view, 5);
    for (auto _ : state) benchmark::DoNotOptimize(write_document(model, "5"));
}

BENCHMARK(BM_Fit)
    ->Args({100000, 20})
    ->Args({1000000, 100})
    ->Args({20000, 1000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Model)
    ->Args({100000, 20})
    ->Args({1000000, 100})
    ->Args({20000, 1000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Document)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
