// Reading a manifest with a large `dependencies` table beside parsing the
// same text alone, the reference for what reading the records adds. Every
// insert into the table once searched it from the start, so 40,000 entries
// took seconds; with the keys indexed both grow alike. Sizes: 200 and 40,000
// entries (400 with VO_BENCH_SMOKE=1).

#include "bench_support.hpp"
#include "quarn/package/manifest.hpp"
#include "quarn/package/toml_reader.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

namespace {

std::string make_manifest(std::size_t count) {
    std::string s = "[package]\npath = \"acme/tools\"\nname = \"Tools\"\nversion = \"1.0.0\"\n\n[dependencies]\n";
    for (std::size_t i = 0; i < count; ++i) s += fmt::format("\"acme/dep-{}\" = \"^1.{}\"\n", i, i % 10);
    return s;
}

void BM_ReadManifest(benchmark::State& state) {
    const std::string text = make_manifest(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto manifest = quarn::package::manifest::parse_manifest_str(text);
        if (!manifest) state.SkipWithError("manifest did not read");
        benchmark::DoNotOptimize(manifest);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ParseOnly(benchmark::State& state) {
    const std::string text = make_manifest(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto doc = quarn::package::parse_toml(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(200);
    b->Arg(vo::bench::smoke() ? 400 : 40'000);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ReadManifest)->Apply(sizes);
BENCHMARK(BM_ParseOnly)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
