// The model fit by size: fit_components (statistics, covariance, eigen) and
// build_model (residual statistics, limits), alone and together.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bench_data.h"
#include "mspcfit/model/pca_model.h"

namespace {

using mspcfit::model::MatrixView;

struct Input {
    std::vector<double> values;
    MatrixView view;
};

Input make_input(const benchmark::State& state) {
    auto m = static_cast<std::size_t>(state.range(0));
    auto n = static_cast<std::size_t>(state.range(1));
    auto k = static_cast<std::size_t>(state.range(2));
    Input in;
    in.values = mspcfit::bench::correlated_matrix(m, n, std::min(n, 2 * k), 20240601);
    in.view.data = in.values.data();
    in.view.rows = m;
    in.view.cols = n;
    return in;
}

void set_counters(benchmark::State& state) {
    // bytes of input per second: comparable across shapes
    state.SetBytesProcessed(state.iterations() * state.range(0) * state.range(1) *
                            std::int64_t(sizeof(double)));
}

void BM_FitComponents(benchmark::State& state) {
    Input in = make_input(state);
    for (auto _ : state) {
        auto fit = mspcfit::model::fit_components(in.view);
        benchmark::DoNotOptimize(fit.fit.eigenvalues.data());
    }
    set_counters(state);
}

void BM_BuildModel(benchmark::State& state) {
    Input in = make_input(state);
    auto fit = mspcfit::model::fit_components(in.view);
    if (fit.status != mspcfit::model::FitStatus::ok) {
        state.SkipWithError("the fit refused the matrix");
        return;
    }
    for (auto _ : state) {
        auto model = mspcfit::model::build_model(fit.fit, in.view, state.range(2));
        benchmark::DoNotOptimize(model.q_limit_95);
    }
    set_counters(state);
}

void BM_Fit(benchmark::State& state) {
    Input in = make_input(state);
    for (auto _ : state) {
        auto fit = mspcfit::model::fit_components(in.view);
        auto model = mspcfit::model::build_model(fit.fit, in.view, state.range(2));
        benchmark::DoNotOptimize(model.q_limit_95);
    }
    set_counters(state);
}

// m, n, k: the shapes the side-by-side runner compares against the baseline.
void shapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"m", "n", "k"});
    b->Args({10'000, 20, 5});
    b->Args({100'000, 50, 10});
    b->Args({1'000'000, 50, 10});
    b->Args({200'000, 200, 20});
    b->Args({20'000, 1'000, 50});
    b->Unit(benchmark::kMillisecond);
    b->UseRealTime();
}

BENCHMARK(BM_FitComponents)->Apply(shapes);
BENCHMARK(BM_BuildModel)->Apply(shapes);
BENCHMARK(BM_Fit)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
