#pragma once
// A temp home with a database, the dev-build events recorded, a build buffer,
// and dev packages written as real folders with their quarn.toml.

#include "commands/launch/dev_build/console.hpp"
#include "commands/launch/records.hpp"
#include "db/db.hpp"
#include "db/package_links.hpp"
#include "support/event_recorder.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vo::commands::launch::dev_build::test {

inline std::shared_ptr<foundation::events::EventRegistry> dev_build_events() {
    auto registry = std::make_shared<foundation::events::EventRegistry>();
    registry->add<DevBuildStart>();
    registry->add<DevBuildLine>();
    registry->add<DevBuildOutcome>();
    registry->add<DevBuildLaunchError>();
    registry->add<LaunchProgressEvent>();
    return registry;
}

class DevBuildFixture : public ::testing::Test {
protected:
    DevBuildFixture() {
        EXPECT_TRUE(db::initialize_db().has_value());
        // Known majors without looking for Houdini on this machine.
        home_.set_env("QUARN_HOUDINI_MAJORS", "20 21");
        home_.set_env("VO_HOST_PLATFORM", "macos");
    }

    // A dev package of `project` in home()/<name> with `manifest_tail` after
    // the package table; `order` makes the listing order (higher is newer).
    std::filesystem::path add_package(std::string_view project, const std::string& name, int order,
                                      std::string_view manifest_tail) {
        const auto dir = home_.home() / "dev" / name;
        vo::test::write_file(dir / "quarn.toml", "[package]\npath = \"acme/" + name + "\"\nname = \"" + name +
                                                     "\"\nversion = \"1.0.0\"\n\n" + std::string(manifest_tail));
        auto conn = db::open_connection();
        EXPECT_TRUE(conn.has_value());
        EXPECT_TRUE(db::dev_packages::db_add_dev_package(*conn, name, dir.string(), project).has_value());
        EXPECT_TRUE(conn->execute("UPDATE dev_packages SET created_at = ?1 WHERE name = ?2 AND target_id = ?3",
                                  "2026-01-01T00:00:0" + std::to_string(order) + "+00:00", name, std::string(project))
                        .has_value());
        return dir;
    }

    [[nodiscard]] DevBuildChannel channel() { return DevBuildChannel{&events_, &buffer_}; }

    // The payloads of one event name, parsed.
    [[nodiscard]] std::vector<nlohmann::json> sent(std::string_view name) const {
        std::vector<nlohmann::json> out;
        for (const auto& p : recorder_->payloads(name)) out.push_back(nlohmann::json::parse(p));
        return out;
    }

    [[nodiscard]] std::filesystem::path build_dir() const { return home_.vostrelle() / "logs" / "build"; }

    vo::test::TempHome home_;
    std::shared_ptr<vo::test::EventRecorder> recorder_ = std::make_shared<vo::test::EventRecorder>();
    foundation::events::AppEvents events_{dev_build_events(), recorder_};
    DevBuildBuffer buffer_;
};

}  // namespace vo::commands::launch::dev_build::test
