// Installing a package by copy into the content store against `cp -a` of the
// same tree, in one run. VO_BENCH_SMOKE=1 shrinks the tree.

#include "bench_support.hpp"
#include "quarn/config/config.hpp"
#include "quarn/core/store/store.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {
namespace fs = std::filesystem;

struct Fixture {
    vo::bench::ScratchDir scratch{"store"};
    fs::path root = scratch.path();
    fs::path source;

    Fixture() {
        source = root / "src";
        fs::create_directories(source);
        std::ofstream(source / "quarn.toml")
            << "[package]\npath = \"acme/bench\"\nname = \"Bench\"\nversion = \"1.0.0\"\n";
        // A package's usual mix: many small scripts and a few large assets.
        const std::size_t small = vo::bench::smoke() ? 50 : 5000;
        for (std::size_t i = 0; i < small; ++i) {
            const fs::path dir = source / "python" / fmt::format("m{}", i % 50);
            if (i < 50) fs::create_directories(dir);
            std::ofstream(dir / fmt::format("f{}.py", i)) << std::string(500 + i % 1500, 'x');
        }
        const std::size_t big = vo::bench::smoke() ? 2 : 20;
        fs::create_directories(source / "otls");
        const std::string blob(vo::bench::smoke() ? (64 << 10) : (4 << 20), 'h');
        for (std::size_t i = 0; i < big; ++i) std::ofstream(source / "otls" / fmt::format("a{}.hda", i)) << blob;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_InstallCopy_Ours(benchmark::State& state) {
    auto config = quarn::config::StorageConfig::under(fixture().root / "store");
    auto store = quarn::core::StorageManager::create(config);
    if (!store) throw std::runtime_error(store.error().message());
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(config.packages_dir / "bench@1.0.0");
        state.ResumeTiming();
        auto r = store->install_inner(fixture().source, quarn::core::InstallMode::Copy);
        if (!r) throw std::runtime_error(r.error().message());
    }
    fs::remove_all(fixture().root / "store");
}

void BM_InstallCopy_CpA(benchmark::State& state) {
    const fs::path target = fixture().root / "cp" / "bench@1.0.0";
    fs::create_directories(target.parent_path());
    const std::string command = fmt::format("cp -a '{}' '{}'", fixture().source.string(), target.string());
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) throw std::runtime_error("cp -a failed");
    }
    fs::remove_all(fixture().root / "cp");
}

BENCHMARK(BM_InstallCopy_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InstallCopy_CpA)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
