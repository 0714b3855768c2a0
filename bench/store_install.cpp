// Installing a package by copy into the content store against the common
// tools copying the same 20,000-file tree. The reference that counts is
// eight `cp` processes in parallel, each given an eighth of the files (the
// strongest plain-tool copy, using the cores as we do); one `cp -a` follows
// for scale, though beside it the ratio mostly measures free cores.
// Interleaved pairs, alternating which side goes first, each from a warm
// page cache and from a cold one: the source's own pages dropped
// (posix_fadvise), or, with VO_BENCH_DROP_CACHES=1 where this process may
// (root), every cache of the machine (/proc/sys/vm/drop_caches, 3: pages,
// folders and inodes), and the line says which. Each goal line carries the
// median ratio and the machine's load average (1, 5, 15 min).
// Goals: at least 1.3x eight parallel cp, warm and cold; at least 2.5x
// `cp -a` warm and 1x cold. VO_BENCH_SMOKE=1 shrinks the tree.

#include "bench_support.hpp"
#include "quarn/config/config.hpp"
#include "quarn/core/store/store.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;

struct Fixture {
    vo::bench::ScratchDir scratch{"store"};
    fs::path root = scratch.path();
    fs::path source;
    std::size_t files = 0;

    Fixture() {
        source = root / "src";
        fs::create_directories(source);
        std::ofstream(source / "quarn.toml")
            << "[package]\npath = \"acme/bench\"\nname = \"Bench\"\nversion = \"1.0.0\"\n";
        // A package's usual mix: many small scripts and a few large assets,
        // 20,000 files in all.
        const std::size_t small = vo::bench::smoke() ? 50 : 19978;
        for (std::size_t i = 0; i < small; ++i) {
            const fs::path dir = source / "python" / fmt::format("m{}", i % 200);
            if (i < 200) fs::create_directories(dir);
            std::ofstream(dir / fmt::format("f{}.py", i)) << std::string(500 + i % 1500, 'x');
        }
        const std::size_t big = vo::bench::smoke() ? 2 : 20;
        fs::create_directories(source / "otls");
        const std::string blob(vo::bench::smoke() ? (64 << 10) : (4 << 20), 'h');
        for (std::size_t i = 0; i < big; ++i) std::ofstream(source / "otls" / fmt::format("a{}.hda", i)) << blob;
        // One large asset.
        std::ofstream(source / "otls" / "large.bgeo") << std::string(vo::bench::smoke() ? (64 << 10) : (64 << 20), 'g');
        files = small + big + 2;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

enum class Tool { CpA, EightCp };
enum class Cache { Warm, Cold };

void compare(benchmark::State& state, Tool tool, Cache cache, double goal) {
    auto config = quarn::config::StorageConfig::under(fixture().root / "store");
    auto store = quarn::core::StorageManager::create(config);
    if (!store) throw std::runtime_error(store.error().message());
    const fs::path source = fixture().source;
    const fs::path cp_target = fixture().root / "cp" / "bench@1.0.0";
    fs::create_directories(cp_target.parent_path());
    // Eight parallel cp: the folders made first, then the files dealt out in
    // eighths, each cp keeping the paths below the source.
    const std::string command =
        tool == Tool::CpA
            ? fmt::format("cp -a '{}' '{}'", source.string(), cp_target.string())
            : fmt::format(
                  "mkdir -p '{0}' && cd '{1}' && find . -type d -print0 | (cd '{0}' && xargs -0 mkdir -p) && "
                  "find . -type f -print0 | xargs -0 -P8 -n {2} cp -p --parents -t '{0}'",
                  cp_target.string(), source.string(), (fixture().files + 7) / 8);
    std::string_view dropped = "warm";
    auto before = [&] {
        fs::remove_all(config.packages_dir / "bench@1.0.0");
        fs::remove_all(cp_target);
        ::sync();
        // A cold run meets the disk for metadata too where the whole cache
        // may be dropped: folders and inodes go with the pages.
        if (cache == Cache::Cold) dropped = vo::bench::drop_cached(source, "3");
    };
    auto ours = [&] {
        const auto start = std::chrono::steady_clock::now();
        auto r = store->install_inner(source, quarn::core::InstallMode::Copy);
        const double s = vo::bench::seconds_since(start);
        if (!r) throw std::runtime_error(r.error().message());
        return s;
    };
    auto theirs = [&] {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
        return vo::bench::seconds_since(start);
    };
    vo::bench::Pairs pairs;
    for (auto _ : state) state.SetIterationTime(pairs.run(ours, theirs, before));
    const auto m = pairs.medians();
    const std::string_view name = tool == Tool::CpA ? "cp -a" : "eight parallel cp";
    state.counters["reference_ms"] = 1000 * m.theirs;
    state.counters["ours_ms"] = 1000 * m.ours;
    vo::bench::print_goal(
        fmt::format("install by copy, {} files, {} ({}), {} pairs, load (1, 5, 15 min) {}", fixture().files,
                    cache == Cache::Cold ? "cold" : "warm", dropped, pairs.count(), vo::bench::load_average()),
        m.speedup(), name, ">=", goal);
    fs::remove_all(fixture().root / "store");
    fs::remove_all(fixture().root / "cp");
}

void BM_InstallWarmVsEightCp(benchmark::State& s) { compare(s, Tool::EightCp, Cache::Warm, 1.3); }
void BM_InstallColdVsEightCp(benchmark::State& s) { compare(s, Tool::EightCp, Cache::Cold, 1.3); }
void BM_InstallWarmVsCpA(benchmark::State& s) { compare(s, Tool::CpA, Cache::Warm, 2.5); }
void BM_InstallColdVsCpA(benchmark::State& s) { compare(s, Tool::CpA, Cache::Cold, 1); }

const int kPairs = vo::bench::smoke() ? 1 : 7;
BENCHMARK(BM_InstallWarmVsEightCp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPairs);
BENCHMARK(BM_InstallColdVsEightCp)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPairs);
BENCHMARK(BM_InstallWarmVsCpA)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPairs);
BENCHMARK(BM_InstallColdVsCpA)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kPairs);

}  // namespace

BENCHMARK_MAIN();
