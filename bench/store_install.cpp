// Installing a package by copy into the content store against `cp -a` of the
// same 20,000-file tree, in one run. Goal: at least 3x as fast as `cp -a`
// (median of the paired runs). VO_BENCH_SMOKE=1 shrinks the tree.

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
        // One asset large enough to be copied in ranges.
        std::ofstream(source / "otls" / "large.bgeo") << std::string(vo::bench::smoke() ? (64 << 10) : (64 << 20), 'g');
        files = small + big + 2;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration times both, interleaved; the reported time is ours.
void BM_InstallCopyAgainstCpA(benchmark::State& state) {
    auto config = quarn::config::StorageConfig::under(fixture().root / "store");
    auto store = quarn::core::StorageManager::create(config);
    if (!store) throw std::runtime_error(store.error().message());
    const fs::path cp_target = fixture().root / "cp" / "bench@1.0.0";
    fs::create_directories(cp_target.parent_path());
    const std::string command = fmt::format("cp -a '{}' '{}'", fixture().source.string(), cp_target.string());
    std::vector<double> ours;
    std::vector<double> theirs;
    for (auto _ : state) {
        fs::remove_all(config.packages_dir / "bench@1.0.0");
        fs::remove_all(cp_target);
        ::sync();
        // Alternating which goes first, so neither always meets the other's writeback.
        const auto run_ours = [&] {
            const auto start = std::chrono::steady_clock::now();
            auto r = store->install_inner(fixture().source, quarn::core::InstallMode::Copy);
            ours.push_back(seconds_since(start));
            if (!r) throw std::runtime_error(r.error().message());
        };
        const auto run_cp = [&] {
            const auto start = std::chrono::steady_clock::now();
            if (std::system(command.c_str()) != 0) throw std::runtime_error("cp -a failed");
            theirs.push_back(seconds_since(start));
        };
        if (ours.size() % 2 == 0) {
            run_ours();
            run_cp();
        } else {
            run_cp();
            run_ours();
        }
        state.SetIterationTime(ours.back());
    }
    const double mine = vo::bench::median(ours);
    const double cp = vo::bench::median(theirs);
    state.counters["cp_a_ms"] = 1000 * cp;
    std::printf("store_install: %zu files, medians of %zu: ours %.1f ms, cp -a %.1f ms\n", fixture().files, ours.size(),
                1000 * mine, 1000 * cp);
    vo::bench::print_goal(fmt::format("install by copy, {} files", fixture().files), cp / mine, "as fast as cp -a",
                          ">=", 3);
    fs::remove_all(fixture().root / "store");
    fs::remove_all(fixture().root / "cp");
}

BENCHMARK(BM_InstallCopyAgainstCpA)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(vo::bench::smoke() ? 1 : 5);

}  // namespace

BENCHMARK_MAIN();
