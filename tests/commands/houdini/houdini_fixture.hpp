#pragma once
// A sandbox for the Houdini-installation tests: a temp home with a database,
// the fixed install roots moved inside it, and helpers to point the search
// paths at fake trees.

#include "commands/houdini/platform_paths.hpp"
#include "commands/settings/commands.hpp"
#include "db/db.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vo::test {

struct HoudiniSandbox : ::testing::Test {
    TempHome home;
    std::filesystem::path applications = home.root() / "Applications";
    std::filesystem::path launcher = applications / "Houdini Launcher.app" / "Contents" / "MacOS" / "houdini_installer";

    void SetUp() override {
        ASSERT_TRUE(db::initialize_db().has_value());
        // The macOS layer, through its stand-ins (the Linux tests say so).
        home.set_env("VO_HOST_PLATFORM", "macos");
        commands::houdini::set_platform_paths({{applications, applications / "Houdini"}, launcher});
    }
    void TearDown() override { commands::houdini::set_platform_paths(commands::houdini::default_platform_paths()); }

    void set_search_paths(const std::vector<std::string>& paths) {
        ASSERT_TRUE(commands::settings::set_houdini_search_paths(paths).has_value());
    }
};

}  // namespace vo::test
