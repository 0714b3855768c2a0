// From a launch request to the spawned Houdini, for a project whose 50
// packages are all installed in the package store: the required variables
// checked, the folder and manifest rewritten, the no-op sync, the declared
// variables read, Houdini found on disk, the environment layered, the log
// rotated and the child handed to its session. Goal: under 100 ms per launch.
// The product's registry is a loopback fake; the "registry_requests" counter
// shows a timed launch asked it nothing. The reference in the same run is the
// Houdini discovery alone, the one step a launch cannot skip.
// VO_BENCH_SMOKE=1 uses 5 packages.

#include "api/credentials.hpp"
#include "bench_support.hpp"
#include "commands/houdini/discovery.hpp"
#include "commands/launch/gate.hpp"
#include "commands/launch/sequence.hpp"
#include "commands/quarn/access.hpp"
#include "commands/settings/commands.hpp"
#include "db/db.hpp"
#include "model/host_platform.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/fake_registry.hpp"
#include "support/fake_web_service.hpp"
#include "support/temp_home.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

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
    // The product's registry, which wants the signed-in user's token.
    vo::test::FakeWebService web;
    vo::test::FakeRegistry product{web, "/v1/registry", vo::test::Auth::Bearer};
    std::shared_ptr<vo::foundation::events::AppEvents> events;
    std::shared_ptr<vo::session::SessionRegistry> sessions = std::make_shared<vo::session::SessionRegistry>();
    DevLaunchGate gate;
    LaunchServices services;
    LaunchTarget target;

    Fixture() {
        // The machine's own install roots stay out of the measurement.
        home.set_env("VO_PLATFORM_ROOT", home.root().string());
        if (!vo::db::initialize_db()) throw std::runtime_error("database");
        web.add_session("a0", "r0");
        vo::api::Credentials credentials;
        credentials.access_token = "a0";
        credentials.refresh_token = "r0";
        credentials.expires_at = 4'000'000'000;
        credentials.token_type = "Bearer";
        if (!vo::api::store_credentials_internal(credentials)) throw std::runtime_error("credentials");
        // The host's own install layout, so discovery and the launch take the path they take for real.
        if (vo::model::host_platform() == vo::model::project::Platform::Linux)
            tree.add_checking_in_linux_houdini("20.5.332");
        else tree.add_checking_in_houdini_fx("20.5.332");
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
        services.steps = package_steps();

        auto& project = target.project;
        project.id = "bench";
        project.name = "Bench";
        project.houdini_version = "20.5.332";
        project.include_default_package = false;
        project.env_vars = {{"SHOT", "010"}, {"API_KEY", "secret"}};
        const int count = vo::bench::smoke() ? 5 : 50;
        auto store = vo::commands::quarn::storage();
        if (!store) throw std::runtime_error(store.error().message);
        for (int i = 0; i < count; ++i) {
            const fs::path src = home.root() / "src" / fmt::format("p{}", i);
            fs::create_directories(src / "python");
            fs::create_directories(src / "otls");
            std::ofstream(src / "quarn.toml") << fmt::format(
                "[package]\npath = \"bench/p{}\"\nname = \"P\"\nversion = \"1.0.0\"\n[compat]\nhoudini = \">=20.5\"\n"
                "[runtime.P{}_HOME]\nmethod = \"set\"\nvalue = \"$QUARN_PACKAGE_ROOT\"\n",
                i, i);
            for (int f = 0; f < 20; ++f) std::ofstream(src / "python" / fmt::format("m{}.py", f)) << "x = 1\n";
            auto installed = store->second->install_inner(src, ::quarn::core::InstallMode::Copy);
            if (!installed) throw std::runtime_error(installed.error().message());
            project.package_ids.push_back(fmt::format("bench/p{}@1.0.0", i));
        }
        // The first launch writes the project's packages folder; the timed ones find it done.
        if (auto first = launch(); !first) throw std::runtime_error(first.error().message);
    }

    // Each launched Houdini's watcher records its end in the home's
    // sessions.json and holds the session registry until then; the home is
    // only given back once every one has let go, or the last ones would write
    // into the invoking user's home.
    ~Fixture() {
        const std::weak_ptr<vo::session::SessionRegistry> watched = sessions;
        services.sessions = {};
        sessions.reset();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!watched.expired()) {
            if (std::chrono::steady_clock::now() > give_up) {
                std::fputs("bench_launch: a launched Houdini is still running after 60 s\n", stderr);
                std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    [[nodiscard]] std::expected<LaunchResult, vo::model::AppError> launch() const {
        return run_launch_sequence(services, target, LaunchRequest{target.project.id});
    }
};

void BM_LaunchToSpawn(benchmark::State& state) {
    Fixture f;
    const auto asked_before = f.web.requests().size();
    for (auto _ : state) {
        auto launched = f.launch();
        if (!launched) {
            state.SkipWithError(launched.error().message.c_str());
            break;
        }
    }
    state.counters["packages"] = static_cast<double>(f.target.project.package_ids.size());
    state.counters["registry_requests"] = static_cast<double>(f.web.requests().size() - asked_before);
}
BENCHMARK(BM_LaunchToSpawn)->Unit(benchmark::kMillisecond);

void BM_ReferenceDiscoveryAlone(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) benchmark::DoNotOptimize(vo::commands::houdini::discover_houdini_installations());
}
BENCHMARK(BM_ReferenceDiscoveryAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
