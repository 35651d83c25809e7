// The result document writer: numbers written per second, for the whole
// document and for the float writer alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench_data.h"
#include "mspcfit/model/json_number.h"
#include "mspcfit/model/pca_model.h"

namespace {

// Numbers in the document of an n-variable model with `kept` components.
std::int64_t document_numbers(std::int64_t n, std::int64_t kept) {
    // 13 vectors of n, 6 scalars, COV and featVec n x n, selectVec n x kept, featValue n
    return 14 * n + 7 + 2 * n * n + n * kept;
}

void BM_WriteDocument(benchmark::State& state) {
    auto n = static_cast<std::size_t>(state.range(0));
    auto k = state.range(1);
    std::vector<double> x = mspcfit::bench::correlated_matrix(4 * n + 100, n, n / 4 + 1, 7);
    mspcfit::model::MatrixView view;
    view.data = x.data();
    view.rows = 4 * n + 100;
    view.cols = n;
    auto fit = mspcfit::model::fit_components(view);
    if (fit.status != mspcfit::model::FitStatus::ok) {
        state.SkipWithError("the fit refused the matrix");
        return;
    }
    auto model = mspcfit::model::build_model(fit.fit, view, k);
    std::size_t length = 0;
    for (auto _ : state) {
        std::string text = mspcfit::model::write_document(model, std::to_string(k));
        length = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * document_numbers(state.range(0), k));
    state.SetBytesProcessed(state.iterations() * std::int64_t(length));
}
BENCHMARK(BM_WriteDocument)
    ->ArgNames({"n", "k"})
    ->Args({20, 5})
    ->Args({200, 20})
    ->Args({1000, 50})
    ->Args({2000, 100})
    ->Args({4000, 200});

// Rounded values as the document holds them, and unrounded ones (the Q limits).
void BM_AppendFloat(benchmark::State& state) {
    const bool rounded = state.range(0) != 0;
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal(0.0, 30.0);
    std::vector<double> values(4096);
    for (double& v : values) v = rounded ? mspcfit::model::round3(normal(rng)) : normal(rng);
    std::string out;
    for (auto _ : state) {
        out.clear();
        for (double v : values) {
            mspcfit::model::append_float(out, v);
            out += ", ";
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(values.size()));
}
BENCHMARK(BM_AppendFloat)->ArgName("rounded")->Arg(1)->Arg(0);

void BM_Round3(benchmark::State& state) {
    std::mt19937_64 rng(12);
    std::normal_distribution<double> normal(0.0, 30.0);
    std::vector<double> values(4096);
    for (double& v : values) v = normal(rng);
    for (auto _ : state) {
        double sum = 0;
        for (double v : values) sum += mspcfit::model::round3(v);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(values.size()));
}
BENCHMARK(BM_Round3);

}  // namespace

BENCHMARK_MAIN();
