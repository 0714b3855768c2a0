// Strict record reading (parse keeping duplicates and positions, then typed
// reading) beside nlohmann's plain parse of the same reply, the reference for
// what the extra checks cost, on a typical reply of 20 records and a large one
// of 20,000 (200 with VO_BENCH_SMOKE=1).

#include "foundation/json/json_reader.hpp"
#include "bench_support.hpp"
#include "model/app_error.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

namespace {

// A reply of `count` records.
std::string make_reply(std::size_t count) {
    std::string s = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) s += ',';
        s += fmt::format(R"({{"path":"acme/tool-{}","slug":"tool-{}","reason":"NOT_PUBLISHED","note":"x\u00e9"}})", i,
                         i);
    }
    return s + "]";
}

void BM_StrictRead(benchmark::State& state) {
    const std::string text = make_reply(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto list = vo::foundation::json::read_text<std::vector<vo::model::PublishBlocker>>(text);
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_StrictParseOnly(benchmark::State& state) {
    const std::string text = make_reply(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto v = vo::foundation::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
    const std::string text = make_reply(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto j = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// A typical service reply, and one large enough to leave the caches.
void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(20);
    b->Arg(vo::bench::smoke() ? 200 : 20'000);
}

BENCHMARK(BM_StrictRead)->Apply(sizes);
BENCHMARK(BM_StrictParseOnly)->Apply(sizes);
BENCHMARK(BM_NlohmannParse)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
