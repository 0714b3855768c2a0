// A project sync whose dependencies are all in the store already: the cost a
// user pays at every launch of a prepared project. Goal: under 10 ms for 50
// dependencies in a store that also holds 500 unrelated packages, and no file
// written (the "files_written" counter, from a before/after snapshot of the
// project's packages folder and the store). The reference in the same run is
// reading every manifest of that store, the least the sync once paid.
// VO_BENCH_SMOKE=1 uses 5 dependencies and 20 unrelated packages. The first
// sync (executable-bit stamps not yet written) is timed once and printed.

#include "bench_support.hpp"
#include "quarn/config/config.hpp"
#include "quarn/core/project/project_manager.hpp"
#include "quarn/core/store/store.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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
        const int unrelated = vo::bench::smoke() ? 20 : 500;
        for (int i = 0; i < unrelated; ++i) {
            const fs::path src = root / "other" / fmt::format("o{}", i);
            fs::create_directories(src / "otls");
            std::ofstream(src / "quarn.toml")
                << fmt::format("[package]\npath = \"other/o{}\"\nname = \"O\"\nversion = \"2.0.0\"\n", i);
            std::ofstream(src / "otls" / "a.hda") << "hda";
            auto installed = store->install_inner(src, quarn::core::InstallMode::Copy);
            if (!installed) throw std::runtime_error(installed.error().message());
        }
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
            << "[package]\npath = \"me/project\"\nname = \"Project\"\nversion = \"0.1.0\"\n"
            << deps;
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

// Every file under `dir` with what changes when it is written or replaced.
using Snapshot = std::map<std::string, std::tuple<ino_t, std::int64_t, off_t>>;
void snapshot(const fs::path& dir, Snapshot& out) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        out[e.path().string()] = {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000 + st.st_mtim.tv_nsec, st.st_size};
    }
}

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_SyncNoop(benchmark::State& state) {
    auto& f = fixture();
    Snapshot before;
    snapshot(f.root / "project", before);
    snapshot(f.config->storage.packages_dir, before);
    for (auto _ : state) f.sync();
    Snapshot after;
    snapshot(f.root / "project", after);
    snapshot(f.config->storage.packages_dir, after);
    double written = 0;
    for (const auto& [path, facts] : after) {
        auto it = before.find(path);
        if (it == before.end() || it->second != facts) ++written;
    }
    state.counters["files_written"] = written;
}

// The reference: every manifest of the same store read once.
void BM_ReadWholeStore(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto listed = f.store->list_installed();
        if (!listed) throw std::runtime_error(listed.error().message());
        benchmark::DoNotOptimize(listed->size());
    }
}

BENCHMARK(BM_SyncNoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadWholeStore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
