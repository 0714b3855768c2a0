// A project sync whose dependencies are all in the store already: the cost a
// user pays at every launch of a prepared project. Goal: under 40 ms for 50
// dependencies. VO_BENCH_SMOKE=1 uses 5. The first sync (executable-bit
// stamps not yet written) is timed once and printed.

#include "bench_support.hpp"
#include "quarn/config/config.hpp"
#include "quarn/core/project/project_manager.hpp"
#include "quarn/core/store/store.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {
namespace fs = std::filesystem;

struct Fixture {
    vo::bench::ScratchDir scratch{"sync"};
    fs::path root = scratch.path();
    std::shared_ptr<quarn::config::Config> config = std::make_shared<quarn::config::Config>();
    std::shared_ptr<quarn::core::StorageManager> store;
    std::unique_ptr<quarn::core::ProjectManager> manager;

    Fixture() {
        config->storage = quarn::config::StorageConfig::under(root / "q");
        auto created = quarn::core::StorageManager::create(config->storage);
        if (!created) throw std::runtime_error(created.error().message());
        store = std::make_shared<quarn::core::StorageManager>(std::move(*created));

        const int count = vo::bench::smoke() ? 5 : 50;
        std::string deps = "[dependencies]\n";
        for (int i = 0; i < count; ++i) {
            const fs::path src = root / "src" / fmt::format("p{}", i);
            fs::create_directories(src / "python");
            fs::create_directories(src / "otls");
            std::ofstream(src / "quarn.toml") << fmt::format(
                "[package]\npath = \"acme/p{}\"\nname = \"P\"\nversion = \"1.0.0\"\n[compat]\nhoudini = \">=20.5\"\n"
                "[runtime.P{}_HOME]\nmethod = \"set\"\nvalue = \"$QUARN_PACKAGE_ROOT\"\n",
                i, i);
            for (int f = 0; f < 20; ++f) std::ofstream(src / "python" / fmt::format("m{}.py", f)) << "x = 1\n";
            auto installed = store->install_inner(src, quarn::core::InstallMode::Copy);
            if (!installed) throw std::runtime_error(installed.error().message());
            // Never contacted: the package is in the store with this exact version.
            deps += fmt::format("p{} = {{ url = \"http://127.0.0.1:1/p{}.zip\", version = \"1.0.0\" }}\n", i, i);
        }
        const fs::path project = root / "project";
        fs::create_directories(project);
        std::ofstream(project / "quarn.toml")
            << "[package]\npath = \"me/project\"\nname = \"Project\"\nversion = \"0.1.0\"\n" << deps;
        auto pm = quarn::core::ProjectManager::create(project, store, config);
        if (!pm) throw std::runtime_error(pm.error().message());
        manager = std::make_unique<quarn::core::ProjectManager>(std::move(*pm));

        const auto start = std::chrono::steady_clock::now();
        sync();
        const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        fmt::print(stderr, "first sync of {} dependencies: {:.2f} ms\n", count, ms);
    }
    void sync() const {
        auto r = manager->sync_dependencies();
        if (!r) throw std::runtime_error(r.error().message());
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_SyncNoop(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) f.sync();
}

BENCHMARK(BM_SyncNoop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
