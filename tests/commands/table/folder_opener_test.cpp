#include "commands/table/folder_opener.hpp"
#include "commands/table/command.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;
using namespace vo::commands::table;

namespace {

// A stand-in xdg-open first on PATH that records its argument and exits with `status`.
fs::path fake_xdg_open(vo::test::TempHome& home, int status) {
    const auto bin = home.root() / "bin";
    const auto log = home.root() / "opened.txt";
    vo::test::write_file(bin / "xdg-open",
                         "#!/bin/sh\necho \"$1\" >> '" + log.string() + "'\nexit " + std::to_string(status) + "\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    home.set_env("PATH", bin.string());
    return log;
}

}  // namespace

TEST(FolderOpener, SystemOpenerWaitsForXdgOpenAndReportsItsFailure) {
    {
        vo::test::TempHome home;
        const auto log = fake_xdg_open(home, 0);
        ASSERT_TRUE(open_with_system("/srv/a folder"));
        // Waited for: the argument is recorded by the time the call returns.
        EXPECT_EQ(vo::test::read_file(log), "/srv/a folder\n");
    }
    {
        vo::test::TempHome home;
        fake_xdg_open(home, 3);
        auto failed = open_with_system("/srv");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "xdg-open exited with status 3");
    }
    {
        vo::test::TempHome home;
        home.set_env("PATH", (home.root() / "empty").string());
        auto missing = open_with_system("/srv");
        ASSERT_FALSE(missing);
        EXPECT_TRUE(missing.error().starts_with("could not start xdg-open: ")) << missing.error();
    }
}

// Every command that opens a folder goes through one seam: a registered opener
// takes every call, and without one the system's is used.
TEST(FolderOpener, RegisteredOpenerTakesPrecedenceOverTheSystems) {
    vo::test::TempHome home;
    const auto log = fake_xdg_open(home, 0);
    ManagedState state;
    Context ctx{nullptr, &state};
    ASSERT_TRUE(folder_opener(ctx).open("/srv/system"));
    std::string recorded;
    state.manage(std::make_shared<FolderOpener>(FolderOpener{[&](const std::string& path) {
        recorded = path;
        return std::expected<void, std::string>{};
    }}));
    ASSERT_TRUE(folder_opener(ctx).open("/srv/managed"));
    EXPECT_EQ(recorded, "/srv/managed");
    EXPECT_EQ(vo::test::read_file(log), "/srv/system\n");
}
