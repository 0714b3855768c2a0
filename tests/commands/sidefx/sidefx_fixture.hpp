#pragma once
// A sandbox for the SideFX tests: a temp home with a database, a signed-in
// session on the loopback web service with its SideFX routes and file host,
// the application's managed state with an event recorder, and stand-ins for
// hdiutil, installer, osascript and the Launcher's houdini_installer.

#include "../houdini/houdini_fixture.hpp"
#include "api/client.hpp"
#include "commands/sidefx/download_manager.hpp"
#include "commands/table/command.hpp"
#include "foundation/events.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_sidefx.hpp"
#include "support/fake_web_service.hpp"
#include "support/files.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vo::test {

struct SideFxSandbox : HoudiniSandbox {
    FakeWebService service;
    FakeSideFx sidefx{service};
    std::shared_ptr<EventRecorder> recorder = std::make_shared<EventRecorder>();
    commands::table::ManagedState state;
    commands::table::Context ctx{nullptr, &state};
    std::filesystem::path bin = home.root() / "bin";

    void SetUp() override {
        HoudiniSandbox::SetUp();
        service.add_session("a0", "r0");
        home.write(".vostrelle/credentials.json",
                   R"({"accessToken":"a0","refreshToken":"r0","expiresAt":4102444800,"tokenType":"Bearer",)"
                   R"("user":{"id":"u1","email":"ada@example.com","username":null,"avatarUrl":null}})");
        auto registry = std::make_shared<foundation::events::EventRegistry>();
        registry->add("SideFxProgressEvent", "side-fx-progress-event");
        state.manage(std::make_shared<api::ApiClient>());
        state.manage(std::make_shared<commands::sidefx::SideFxDownloadManager>());
        state.manage(std::make_shared<foundation::events::AppEvents>(registry, recorder));
        std::filesystem::create_directories(bin);
        const char* path = std::getenv("PATH");
        home.set_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    }

    const api::ApiClient& api() { return state.get<api::ApiClient>(); }
    commands::sidefx::SideFxDownloadManager& downloads() {
        return state.get<commands::sidefx::SideFxDownloadManager>();
    }
    std::filesystem::path downloads_dir() const { return home.vostrelle() / "downloads"; }

    // The progress events so far, as JSON objects.
    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> out;
        for (const auto& p : recorder->payloads("side-fx-progress-event")) out.push_back(nlohmann::json::parse(p));
        return out;
    }

    // An executable shell script.
    void script(const std::filesystem::path& path, const std::string& body) const {
        write_file(path, "#!/bin/sh\n" + body);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
};

}  // namespace vo::test
