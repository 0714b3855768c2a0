// The package tree hash against the common tools that hash the same bytes:
// `sha256sum` and `openssl dgst -sha256` (which, unlike Debian's sha256sum,
// uses the CPU's SHA extensions), for (a) one large file and (b) 20,000 small
// files in a package-like tree, each from a warm page cache and from a cold
// one (see vo::bench::drop_cached). Runs are interleaved pairs, alternating
// which side goes first; each prints its median ratio beside its goal:
//   20,000 files, cold: at least 2x sha256sum;  20,000 files, warm: at least
//   1x openssl;  one large file, warm: at least 1x openssl.
// The reported time is hash_tree's. VO_BENCH_SMOKE=1 shrinks the data from
// 256 MB and 20,000 files to 4 MB and 200 files.

#include "quarn/core/store/tree_hash.hpp"
#include "bench_support.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Sizes {
    std::size_t big_file;
    std::size_t small_files;
};

Sizes sizes() { return vo::bench::smoke() ? Sizes{4u << 20, 200} : Sizes{256u << 20, 20'000}; }

void write_random(const fs::path& path, std::size_t size, std::mt19937_64& rng) {
    std::vector<std::uint64_t> block(std::min<std::size_t>(size, 1u << 20) / 8 + 1);
    std::ofstream out(path, std::ios::binary);
    std::size_t left = size;
    while (left > 0) {
        for (auto& w : block) w = rng();
        const std::size_t n = std::min(left, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The fixtures live for the whole run and are removed at exit.
struct Fixture {
    vo::bench::ScratchDir scratch{"tree"};
    fs::path root = scratch.path();
    fs::path big_dir;
    fs::path small_dir;
    std::vector<std::string> big_files{"payload.bin"};
    std::vector<std::string> small_files;  // relative to small_dir
    std::size_t small_bytes = 0;

    Fixture() {
        big_dir = root / "big";
        small_dir = root / "small";
        fs::create_directories(big_dir);
        std::mt19937_64 rng(7);
        const auto s = sizes();
        write_random(big_dir / "payload.bin", s.big_file, rng);

        // A package-like spread: 100 folders, files of 200 bytes to 8 KiB.
        std::uniform_int_distribution<std::size_t> len(200, 8192);
        for (std::size_t i = 0; i < s.small_files; ++i) {
            const auto rel = fmt::format("d{:03}/f{:05}.py", i % 100, i);
            fs::create_directories(small_dir / fs::path(rel).parent_path());
            const std::size_t n = len(rng);
            write_random(small_dir / rel, n, rng);
            small_files.push_back(rel);
            small_bytes += n;
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double time_hash_tree(const fs::path& dir) {
    const auto start = std::chrono::steady_clock::now();
    auto digest = quarn::core::tree_hash::hash_tree(dir);
    const double s = vo::bench::seconds_since(start);
    if (!digest) throw std::runtime_error(digest.error().message());
    benchmark::DoNotOptimize(digest);
    return s;
}

enum class Tool { Sha256sum, Openssl };
enum class Cache { Warm, Cold };

double time_tool(Tool tool, const fs::path& dir, const std::vector<std::string>& files) {
    std::vector<std::string> args = tool == Tool::Sha256sum ? std::vector<std::string>{"sha256sum", "--"}
                                                            : std::vector<std::string>{"openssl", "dgst", "-sha256"};
    args.insert(args.end(), files.begin(), files.end());
    return vo::bench::time_program(std::move(args), dir);
}

void compare(benchmark::State& state, const fs::path& dir, const std::vector<std::string>& files, std::size_t bytes,
             Tool tool, Cache cache, std::string_view what, double goal) {
    std::string_view dropped = "warm";
    auto before = [&] {
        if (cache == Cache::Cold) dropped = vo::bench::drop_cached(dir);
    };
    // Warm both readers' caches (and the files') once.
    time_hash_tree(dir);
    time_tool(tool, dir, files);
    vo::bench::Pairs pairs;
    for (auto _ : state)
        state.SetIterationTime(
            pairs.run([&] { return time_hash_tree(dir); }, [&] { return time_tool(tool, dir, files); }, before));
    const auto m = pairs.medians();
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * pairs.count()));
    const std::string_view name = tool == Tool::Sha256sum ? "sha256sum" : "openssl dgst -sha256";
    state.counters["reference_ms"] = 1000 * m.theirs;
    state.counters["ours_ms"] = 1000 * m.ours;
    vo::bench::print_goal(fmt::format("tree hash, {}, {} ({})", what, cache == Cache::Cold ? "cold" : "warm", dropped),
                          m.speedup(), name, ">=", goal);
}

void BM_SmallFilesColdVsSha256sum(benchmark::State& s) {
    auto& f = fixture();
    compare(s, f.small_dir, f.small_files, f.small_bytes, Tool::Sha256sum, Cache::Cold,
            fmt::format("{} small files", f.small_files.size()), 2);
}
void BM_SmallFilesColdVsOpenssl(benchmark::State& s) {
    auto& f = fixture();
    compare(s, f.small_dir, f.small_files, f.small_bytes, Tool::Openssl, Cache::Cold,
            fmt::format("{} small files", f.small_files.size()), 1);
}
void BM_SmallFilesWarmVsOpenssl(benchmark::State& s) {
    auto& f = fixture();
    compare(s, f.small_dir, f.small_files, f.small_bytes, Tool::Openssl, Cache::Warm,
            fmt::format("{} small files", f.small_files.size()), 1);
}
void BM_SmallFilesWarmVsSha256sum(benchmark::State& s) {
    auto& f = fixture();
    compare(s, f.small_dir, f.small_files, f.small_bytes, Tool::Sha256sum, Cache::Warm,
            fmt::format("{} small files", f.small_files.size()), 1);
}
void BM_LargeFileWarmVsOpenssl(benchmark::State& s) {
    auto& f = fixture();
    compare(s, f.big_dir, f.big_files, sizes().big_file, Tool::Openssl, Cache::Warm, "one large file", 1);
}
void BM_LargeFileColdVsOpenssl(benchmark::State& s) {
    auto& f = fixture();
    compare(s, f.big_dir, f.big_files, sizes().big_file, Tool::Openssl, Cache::Cold, "one large file", 1);
}
void BM_LargeFileWarmVsSha256sum(benchmark::State& s) {
    auto& f = fixture();
    compare(s, f.big_dir, f.big_files, sizes().big_file, Tool::Sha256sum, Cache::Warm, "one large file", 1);
}

const int kPairs = vo::bench::smoke() ? 1 : 7;
BENCHMARK(BM_SmallFilesColdVsSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kPairs);
BENCHMARK(BM_SmallFilesColdVsOpenssl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kPairs);
BENCHMARK(BM_SmallFilesWarmVsOpenssl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kPairs);
BENCHMARK(BM_SmallFilesWarmVsSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kPairs);
BENCHMARK(BM_LargeFileWarmVsOpenssl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kPairs);
BENCHMARK(BM_LargeFileColdVsOpenssl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kPairs);
BENCHMARK(BM_LargeFileWarmVsSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kPairs);

}  // namespace

BENCHMARK_MAIN();
