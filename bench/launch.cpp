// From a launch request to the spawned Houdini, for a project whose 50
// packages are all installed: the folder and manifest rewritten, Houdini found on disk, the environment layered, the log rotated and
// the child handed to its session. Goal: under 100 ms per launch. The
// reference in the same run is the Houdini discovery alone, the one step a
// launch cannot skip. VO_BENCH_SMOKE=1 uses 5 packages. The package steps
// (required variables, the no-op sync, declared variables) are left out: they
// need a package store and registry, and the no-op sync has its own
// benchmark (sync_noop).

#include "bench_support.hpp"
#include "commands/houdini/discovery.hpp"
#include "commands/launch/gate.hpp"
#include "commands/launch/sequence.hpp"
#include "commands/settings/commands.hpp"
#include "db/db.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace {
namespace fs = std::filesystem;
using namespace vo::commands::launch;

// No UI: events go nowhere.
class NullSink : public vo::foundation::events::EventSink {
public:
    std::expected<void, std::string> deliver(std::string_view, std::string_view) override { return {}; }
};

struct Fixture {
    vo::test::TempHome home;
    vo::test::FakeHoudiniTree tree{home.root() / "apps"};
    std::shared_ptr<vo::foundation::events::AppEvents> events;
    std::shared_ptr<vo::session::SessionRegistry> sessions = std::make_shared<vo::session::SessionRegistry>();
    DevLaunchGate gate;
    LaunchServices services;
    LaunchTarget target;

    Fixture() {
        if (!vo::db::initialize_db()) throw std::runtime_error("database");
        const auto bundle = vo::test::FakeHoudiniTree::bundle(tree.add_version("Houdini20.5.332", "20.5.332"),
                                                              "Houdini FX", "20.5.332");
        fs::remove(bundle / "Contents/MacOS/Houdini FX");
        fs::copy_file(fs::path(VO_TOOLS_DIR) / "fake_houdini", bundle / "Contents/MacOS/Houdini FX");
        if (!vo::commands::settings::set_houdini_search_paths({tree.root().string()}))
            throw std::runtime_error("search paths");

        auto registry = std::make_shared<vo::foundation::events::EventRegistry>();
        registry->add<LaunchProgressEvent>();
        registry->add<ProjectPackagesMissingEvent>();
        registry->add("SessionChangedEvent", "session-changed-event");
        events = std::make_shared<vo::foundation::events::AppEvents>(registry, std::make_shared<NullSink>());
        services.events = events.get();
        services.sessions = vo::session::SessionHub{sessions, events};
        services.gate = &gate;
        services.steps = PackageSteps{};

        auto& project = target.project;
        project.id = "bench";
        project.name = "Bench";
        project.houdini_version = "20.5.332";
        project.include_default_package = false;
        project.env_vars = {{"SHOT", "010"}, {"API_KEY", "secret"}};
        const int count = vo::bench::smoke() ? 5 : 50;
        const auto packages = home.vostrelle() / "projects" / project.id / ".quarn" / "packages";
        fs::create_directories(packages);
        for (int i = 0; i < count; ++i) {
            project.package_ids.push_back(fmt::format("bench/p{}@1.0.0", i));
            std::ofstream(packages / fmt::format("p{}.json", i)) << R"({"hpath": []})";
        }
    }
};

void BM_LaunchToSpawn(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        auto launched = run_launch_sequence(f.services, f.target, LaunchRequest{f.target.project.id});
        if (!launched) {
            state.SkipWithError(launched.error().message.c_str());
            break;
        }
    }
    state.counters["packages"] = static_cast<double>(f.target.project.package_ids.size());
}
BENCHMARK(BM_LaunchToSpawn)->Unit(benchmark::kMillisecond);

void BM_ReferenceDiscoveryAlone(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) benchmark::DoNotOptimize(vo::commands::houdini::discover_houdini_installations());
}
BENCHMARK(BM_ReferenceDiscoveryAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
