#pragma once
// A sandbox for the Houdini-installation tests: a temp home with a database,
// the fixed install roots moved inside it, and helpers to point the search
// paths at fake trees.

#include "commands/houdini/discovery.hpp"
#include "commands/houdini/platform_paths.hpp"
#include "commands/settings/commands.hpp"
#include "db/db.hpp"
#include "support/fake_houdini_tree.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vo::test {

// One discovered installation as the tests compare them.
struct FoundInstall {
    std::string version;
    std::string build;
    std::filesystem::path path;
    friend bool operator==(const FoundInstall&, const FoundInstall&) = default;
    friend std::ostream& operator<<(std::ostream& os, const FoundInstall& f) {
        return os << f.version << " (" << f.build << ") " << f.path;
    }
};

// What discovery lists, in its order, each record checked for what a fresh
// discovery on `platform` gives: that platform, valid, symbols not yet looked at.
inline std::vector<FoundInstall> discover_installs(std::string_view platform) {
    auto list = commands::houdini::discover_houdini_installations();
    EXPECT_TRUE(list.has_value());
    std::vector<FoundInstall> out;
    for (const auto& h : list.value_or(std::vector<commands::houdini::HoudiniInstallation>{})) {
        EXPECT_EQ(h.platform, platform);
        EXPECT_TRUE(h.is_valid);
        EXPECT_FALSE(h.symbols_present.has_value());
        out.push_back({h.version, h.build_number, h.path});
    }
    return out;
}

// How the Linux scripts delete a tree (`word` already quoted for the shell):
// never off the file system it starts on, nor a tree that is a mount point.
inline std::string linux_tree_removal(const std::string& word) {
    return "rm -rf --one-file-system --preserve-root=all -- " + word;
}

// How a Linux uninstall's script moves a build aside (both paths as they
// stand, without quotes): a build that is itself a mount point is not moved,
// and the script says why on its standard error.
inline std::string linux_move_aside(const std::string& build, const std::string& aside) {
    return "if mountpoint -q -- '" + build + "'; then printf \"cannot remove '%s': it is a mount point\\n\" '" + build +
           "' >&2; false; else mv -- '" + build + "' '" + aside + "'; fi";
}

// The head of an uninstall's script that deletes what earlier uninstalls left
// in `folder` (its path already quoted for the shell): find lists them by
// their hidden name itself, on Linux without leaving the folder's file system.
// `kept` is the find's own exclusions (" ! -name '…'").
inline std::string remains_sweep(const std::string& quoted_folder, std::string_view platform = "macos",
                                 const std::string& kept = "") {
    std::string hex;
    for (int i = 0; i < 16; ++i) hex += "[0123456789abcdef]";
    const bool linux = platform == "linux";
    return "find '" + quoted_folder + "'" + (linux ? " -xdev" : "") +
           " -mindepth 1 -maxdepth 1 -type d -name '.*.removing-" + hex + "'" + kept + " -exec " +
           (linux ? linux_tree_removal("{}") : "rm -rf {}") + " + >/dev/null 2>&1; ";
}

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

// The Linux layer: "/opt" and the home folder as fixed roots ("/opt" also the
// install target), a recording `pkexec` first on PATH.
struct LinuxHoudiniSandbox : ::testing::Test {
    TempHome home;
    std::filesystem::path opt = home.root() / "opt";
    std::filesystem::path launcher = opt / "sidefx" / "launcher" / "bin" / "houdini_installer";
    std::filesystem::path bin = home.root() / "bin";

    void SetUp() override {
        ASSERT_TRUE(db::initialize_db().has_value());
        home.set_env("VO_HOST_PLATFORM", "linux");
        std::filesystem::create_directories(opt);
        std::filesystem::create_directories(bin);
        const char* path = std::getenv("PATH");
        home.set_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
        commands::houdini::set_platform_paths({{opt, home.home()}, launcher, opt});
    }
    void TearDown() override { commands::houdini::set_platform_paths(commands::houdini::default_platform_paths()); }

    void set_search_paths(const std::vector<std::string>& paths) {
        ASSERT_TRUE(commands::settings::set_houdini_search_paths(paths).has_value());
    }
};

}  // namespace vo::test
