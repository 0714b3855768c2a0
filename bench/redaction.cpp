// Throughput of log redaction over a mixed corpus of log lines, beside the
// same corpus with nothing to scrub (the cost every clean line pays).
// VO_BENCH_SMOKE=1 shrinks the corpus from about 10 MB to about 200 KB.

#include "bench_support.hpp"
#include "foundation/log/redact.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::string_view kHome = "/home/artist";

size_t corpus_bytes() { return vo::bench::smoke() ? 200'000 : 10'000'000; }

std::vector<std::string> make_corpus(bool with_secrets) {
    std::mt19937 rng(42);
    const char* clean[] = {
        "Syncing 12 packages for project Forest Fire (houdini 20.5.332)",
        "Resolved acme/wave-tools 1.4.2 from registry default in 18 ms",
        "session 3f2a9c1e-7d1b-4e8a-9a51-2b6f3c4d5e6f changed state running -> unresponsive",
        "Wrote Houdini package file acme.wave-tools.json (2 env entries, 1 path)",
        "GET https://api.vostrelle.com/v1/projects?page=2&limit=50 -> 200 in 143 ms",
    };
    const char* dirty[] = {
        "Opening /home/artist/projects/forest/scene_v012.hip for jane.doe@studio.example.com",
        "Request failed: Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w",
        "Callback vostrelle://auth?code=Zm9vYmFyYmF6&state=c3RhdGUxMjM0 received",
        R"(config {"apiKey": "sk_live_51HcX2bKz", "region": "eu"} loaded from /Users/bob/.quarn/config.toml)",
        "download https://cdn.example.com/h.dmg?X-Amz-Credential=AKIA%2F2024&X-Amz-Signature=9f8e7d&x=1",
        "env QUARN_SIGNING_KEY=ed25519:Zm9vYmFy SERVICE_TOKEN=abc123 set for hook prepare",
    };
    std::vector<std::string> lines;
    size_t total = 0;
    const size_t want = corpus_bytes();
    for (size_t i = 0; total < want; ++i) {
        bool secret = with_secrets && rng() % 3 == 0;
        std::string line = secret ? dirty[rng() % std::size(dirty)] : clean[rng() % std::size(clean)];
        line += fmt::format(" #{}", i);
        total += line.size();
        lines.push_back(std::move(line));
    }
    return lines;
}

void run(benchmark::State& state, const std::vector<std::string>& lines) {
    size_t bytes = 0;
    for (const auto& line : lines) bytes += line.size();
    for (auto _ : state) {
        for (const auto& line : lines) benchmark::DoNotOptimize(vo::foundation::redact::redact_with_home(line, kHome));
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

void BM_RedactMixedLog(benchmark::State& state) {
    static const auto lines = make_corpus(true);
    run(state, lines);
}

void BM_RedactCleanLog(benchmark::State& state) {
    static const auto lines = make_corpus(false);
    run(state, lines);
}

}  // namespace

BENCHMARK(BM_RedactMixedLog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedactCleanLog)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
