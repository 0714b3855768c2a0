// A JSON file 60,000 arrays deep in a project's Houdini package folder,
// launched through the running application's remote control API: every
// launch answers (the file names nothing, as one that does not parse), and
// the application stays up to answer the next call.

#include "support/files.hpp"
#include "support/mac_launch_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using nlohmann::json;

namespace {

class DeepPackageFileE2E : public vo::test::MacLaunchTest {};

TEST_F(DeepPackageFileE2E, LaunchesOfAProjectWhosePackageFolderHoldsAJsonFileSixtyThousandLevelsDeepAnswer) {
    // The window's sign-in check plays no part here.
    ASSERT_NO_FATAL_FAILURE(start_app({.await_sign_in_check = false}));
    const std::string id = vo::test::create_project(*driver, "Deep", "20.5.332");
    ASSERT_FALSE(id.empty());
    const auto packages = home.vostrelle() / "projects" / id / ".quarn" / "packages";
    const auto deep = packages / "deep.json";
    // About 120 KB, with a path at its bottom that a walk would have to reach.
    vo::test::write_file(deep, std::string(60'000, '[') + "\"/opt/deep\"" + std::string(60'000, ']'));

    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE(launch);
        const auto launched = remote("launch_project", {{"project_id", id}});
        ASSERT_EQ(launched["status"], 200) << launched.dump().substr(0, 2000);
        EXPECT_EQ(launched["body"]["success"], true) << launched;
        ASSERT_TRUE(std::filesystem::exists(deep)) << "the launch did not meet the file";
        EXPECT_EQ(remote("discover_houdini_installations", json::object())["status"], 200);
    }
}

}  // namespace
