// The history answer reader: MB/s of answer text turned into sample values,
// for the bare array and for the array sent as a JSON string.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "mspcfit/history/answer.h"

namespace {

// An answer as our service writes it: [["YYYY-MM-DD HH:MM:SS", value], ...],
// values with up to 17 significant digits.
std::string answer_text(std::size_t rows, bool wrapped) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal(250.0, 40.0);
    std::string text = wrapped ? "\"[" : "[";
    char buf[96];
    for (std::size_t i = 0; i < rows; ++i) {
        std::size_t s = i % 60, mi = (i / 60) % 60, h = (i / 3600) % 24;
        std::snprintf(buf, sizeof buf, "%s[\"2024-01-01 %02zu:%02zu:%02zu\", %.17g]", i ? ", " : "",
                      h, mi, s, normal(rng));
        text += buf;
    }
    text += wrapped ? "]\"" : "]";
    return text;
}

void BM_ReadRows(benchmark::State& state) {
    const std::string text = answer_text(static_cast<std::size_t>(state.range(0)), false);
    for (auto _ : state) {
        mspcfit::history::Column column;
        auto status = mspcfit::history::read_rows(text, column);
        if (status != mspcfit::history::ReadStatus::rows) {
            state.SkipWithError("the reader refused the answer");
            return;
        }
        benchmark::DoNotOptimize(column.samples.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadRows)->ArgName("rows")->Arg(5'000)->Arg(100'000);

// The whole text path of one answer: decoding check, unwrapping, reading.
void BM_UnwrapAndReadRows(benchmark::State& state) {
    const std::string body = answer_text(static_cast<std::size_t>(state.range(0)), true);
    for (auto _ : state) {
        std::string text;
        if (!mspcfit::history::decode_to_utf8(body, "utf-8", text)) {
            state.SkipWithError("the answer is not UTF-8");
            return;
        }
        mspcfit::history::Column column;
        auto status = mspcfit::history::read_rows(mspcfit::history::unwrap_answer(text), column);
        if (status != mspcfit::history::ReadStatus::rows) {
            state.SkipWithError("the reader refused the answer");
            return;
        }
        benchmark::DoNotOptimize(column.samples.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(body.size()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnwrapAndReadRows)->ArgName("rows")->Arg(5'000)->Arg(100'000);

// An answer as our service writes it for values imported with six decimals:
// the shortest digits that give the double back.
std::string service_text(std::size_t rows) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal(250.0, 40.0);
    std::string text = "[";
    char buf[96];
    for (std::size_t i = 0; i < rows; ++i) {
        std::size_t s = i % 60, mi = (i / 60) % 60, h = (i / 3600) % 24;
        std::snprintf(buf, sizeof buf, "%s[\"2024-01-01 %02zu:%02zu:%02zu\",%.6f]", i ? "," : "", h,
                      mi, s, normal(rng));
        text += buf;
    }
    return text + "]";
}

// The usual answer from the received body on: the one-pass plain reading.
void BM_ReadPlainAnswer(benchmark::State& state) {
    const std::string body = service_text(static_cast<std::size_t>(state.range(0)));
    const std::string charset = "utf-8";
    for (auto _ : state) {
        mspcfit::history::Column column;
        if (!mspcfit::history::read_plain_rows(body, charset, column)) {
            state.SkipWithError("the plain reading refused the answer");
            return;
        }
        benchmark::DoNotOptimize(column.samples.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(body.size()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadPlainAnswer)->ArgName("rows")->Arg(5'000)->Arg(100'000);

}  // namespace

BENCHMARK_MAIN();
